/*
 * Connects safe mode to the running program: it builds the links to other modules, runs the
 * watcher thread, and answers the automation and the control API. start_module must come first,
 * because start_thread, stop_module and publish_api_parts look the module up in the app and do
 * nothing without it. The watcher then scans, waits and scans again until the stop flag is set or
 * the module is gone. Links, switch, watcher and API handlers hold weak handles and take a strong
 * one only while they work, so none of them keeps a module alive for good.
 */
#include "anticheat/module.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "automation_shared/modules.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "doctor/journal.hpp"
#include "doctor/mod.hpp"
#include "doctor/pass.hpp"
#include "engine/engine.hpp"
#include "engine/output/mod.hpp"
#include "mixer/mod.hpp"
#include "mixer/scenes/snapshot.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "vmics/mod.hpp"

namespace bnk::anticheat {

namespace {

constexpr std::string_view kLog = "brannock_lib::anticheat";
// Counted from the end of one scan to the start of the next, so a slow scan lengthens the cycle
// and scans never overlap on this thread.
constexpr auto kScanEvery = std::chrono::seconds(3);

// Each link locks its weak handle when called and falls back to an empty, false or failed result
// once the target is gone. Apart from the mixer, the targets are looked up here, once, so a module
// that the app does not yet hold at this point stays unreachable through its link.
AntiCheatLinks app_links(shell::App& app, platform::Platform& platform) {
    AntiCheatLinks l;
    std::weak_ptr<doctor::CheckPass> pass = app.try_state<doctor::CheckPass>();
    l.watchdog_pass = [pass] {
        if (auto p = pass.lock()) (void)p->run(doctor::Trigger::AntiCheat, true);
    };
    l.preferred = [pass](const std::string& role) -> std::optional<std::string> {
        auto p = pass.lock();
        if (!p) return std::nullopt;
        const auto bindings = p->bindings();
        auto it = bindings.find(role);
        if (it == bindings.end() || !it->second.preferred) return std::nullopt;
        return it->second.preferred->name;
    };
    // The mixer loads after this module: it is looked up when safe mode needs it.
    std::weak_ptr<shell::App> weak_app = app.weak_from_this();
    auto mixer_of = [weak_app]() -> std::shared_ptr<mixer::MixerShared> {
        auto a = weak_app.lock();
        return a ? a->try_state<mixer::MixerShared>() : nullptr;
    };
    l.mixer_running = [mixer_of] {
        auto m = mixer_of();
        // Running alone is not enough: the mixer must also report itself ready before this link
        // says yes.
        return m && m->running() && m->ready();
    };
    l.mixer_apps = [mixer_of]() -> Result<std::vector<MixerAppRoute>> {
        auto m = mixer_of();
        if (!m) return fail("the mixer is not running");
        auto snap = m->published_state();
        if (!snap) return fail(snap.error());
        std::vector<MixerAppRoute> out;
        for (const auto& a : snap->apps)
            out.push_back({a.exe, a.output.target, a.output.endpointId, a.output.endpointName});
        return out;
    };
    l.route_app = [mixer_of](const std::string& exe, const std::string& target) -> Status {
        auto m = mixer_of();
        if (!m) return fail("the mixer is not running");
        auto r = mixer::mixer_request(*m, mixer::req::SetAppOutput{exe, target});
        if (!r) return fail(r.error());
        return {};
    };
    std::weak_ptr<engine::output::OutputEngine> out = app.try_state<engine::output::OutputEngine>();
    l.speakers = [out]() -> std::pair<std::optional<std::string>, std::optional<std::string>> {
        auto o = out.lock();
        if (!o) return {};
        // Source and output are copied under one lock, so the pair belongs to the same moment.
        std::lock_guard g(o->lock);
        return {o->params.sourceDevice, o->params.outputDevice};
    };
    std::weak_ptr<engine::EngineShared> eng = app.try_state<engine::EngineShared>();
    l.mic_output = [eng]() -> std::optional<std::string> {
        auto e = eng.lock();
        if (!e) return std::nullopt;
        return engine::engine_params_snapshot(*e).outputDevice;
    };
    std::weak_ptr<vmics::VmicsShared> vm = app.try_state<vmics::VmicsShared>();
    l.vmics_on = [vm]() -> std::pair<bool, bool> {
        auto v = vm.lock();
        if (!v) return {false, false};
        // Should several outputs carry the same id, one enabled entry is enough to count that mic
        // as on.
        bool stream = false, chat = false;
        for (const auto& o : vmics::vmics_config_snapshot(*v).outputs) {
            if (o.id == "stream") stream = stream || o.enabled;
            if (o.id == "chat") chat = chat || o.enabled;
        }
        return {stream, chat};
    };
    // The path is copied into the link, so the link does not depend on the platform reference,
    // while the folder lookup itself runs at each call.
    const auto exe = platform.desktop().exe_path();
    l.driver_script = [exe]() { return doctor::driver_package_dir(exe, "uninstall.ps1"); };
    // An unset or empty HOME leaves the link without a folder, rather than with an empty path that
    // would resolve against the working directory.
    if (const char* home = std::getenv("HOME"); home && *home) l.home = std::filesystem::path(home);
    return l;
}

// The hotkeys' and the automation's view of safe mode.
class SafeModeSwitch final : public automation::AntiCheatTarget {
public:
    explicit SafeModeSwitch(std::weak_ptr<AntiCheatModule> m) : m_(std::move(m)) {}
    // Tells whether safe mode is in effect now, not which mode is set: with "auto" the answer can
    // be either. A module that is gone counts as not engaged.
    bool safe_mode_engaged() override {
        auto m = m_.lock();
        if (!m) return false;
        std::lock_guard g(m->safe_m);
        return m->safe.active;
    }
    // Takes the words of parse_safe_mode, so "on" means always. The state record returned on
    // success is dropped, as callers here need only success or the error.
    Status set_safe_mode(std::string_view mode) override {
        auto m = m_.lock();
        if (!m) return fail("Anti-cheat safe mode is not available in this process");
        auto parsed = parse_safe_mode(mode);
        if (!parsed) return fail(parsed.error());
        auto r = anticheat_set_safe_mode(*m, *parsed);
        if (!r) return fail(r.error());
        return {};
    }

private:
    std::weak_ptr<AntiCheatModule> m_;
};

// Called by stop_module and again by the destructor. The first call moves the thread out, so a
// later one finds nothing to join, and the join runs without thread_m held.
void stop_watcher(AntiCheatModule& m) {
    std::thread t;
    {
        std::lock_guard g(m.thread_m);
        t = std::move(m.thread);
    }
    {
        std::lock_guard g(m.stop_m);
        // Set under the mutex the watcher waits with; otherwise the notification could fall
        // between its check of the flag and its sleep, and the stop would wait out the interval.
        m.stop = true;
    }
    m.stop_cv.notify_all();
    if (t.joinable()) {
        // The watcher holds a strong handle during a turn, so it can be the last owner and run the
        // destructor itself. A thread cannot join itself, so it detaches and ends at its next
        // failed lock of the weak handle.
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

}  // namespace

// A std::thread destroyed while still joinable terminates the program, so the watcher is dealt
// with before the members go.
AntiCheatModule::~AntiCheatModule() { stop_watcher(*this); }

void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform) {
    auto m = std::make_shared<AntiCheatModule>();
    m->links = app_links(app, *platform);
    // Through the module's handle, so that the record goes wherever the program's journal is.
    std::weak_ptr<AntiCheatModule> handle = m;
    // The link is stored inside the module, so a strong handle here would make the module own
    // itself and never be freed.
    m->links.record = [handle](const std::string& message, std::optional<std::string> action) {
        auto mod = handle.lock();
        if (!mod) return;
        std::shared_ptr<shell::App> a;
        {
            // The lock covers only the copy of the handle and is released before the journal entry
            // is written.
            std::lock_guard g(mod->handle_m);
            a = mod->app.lock();
        }
        if (a)
            (void)doctor::watchdog_record_repair(*a, {"antiCheat", message, true, true, "antiCheat", std::move(action),
                                                      std::nullopt});
    };
    // Moved only now, since app_links above still reads the platform through this pointer.
    m->platform = std::move(platform);
    m->path = anticheat_config_path();
    m->config = load_anticheat_file(m->path);
    {
        std::lock_guard g(m->handle_m);
        m->app = app.weak_from_this();
    }
    // The configuration, path and links are filled in before this, so whoever finds the module
    // through the app sees it complete.
    app.manage(m);
    std::weak_ptr<AntiCheatModule> weak = m;
    automation::update_automation_modules(
        [&](automation::AutomationModules& a) { a.antiCheat = std::make_shared<SafeModeSwitch>(weak); });
}

// Each call renews the app handle, but only the first starts a thread: the exchange returns the
// old flag, and true means a watcher was already started.
void start_thread(shell::App& app) {
    auto m = app.try_state<AntiCheatModule>();
    if (!m) return;
    {
        std::lock_guard g(m->handle_m);
        m->app = app.weak_from_this();
    }
    std::lock_guard g(m->thread_m);
    if (m->watcher_started.exchange(true)) return;
    {
        std::lock_guard s(m->stop_m);
        // A flag left set by an earlier stop would end the new thread right after its first scan.
        m->stop = false;
    }
    std::weak_ptr<AntiCheatModule> weak = m;
    // A raw pointer is enough: the thread uses the clock only while it holds the module, which
    // shares ownership of the platform.
    platform::Clock* clock = &m->platform->clock();
    try {
        m->thread = crash::start_thread("anticheat", [weak, clock] {
            for (;;) {
                {
                    // Held through the wait as well as the scan, so dropping the other handles
                    // does not wake the thread; stop_module is what ends it promptly.
                    auto st = weak.lock();
                    if (!st) return;
                    anticheat_scan(*st);
                    // Declared after the strong handle and so destroyed before it: the mutex is
                    // unlocked while the module that contains it still exists.
                    std::unique_lock lk(st->stop_m);
                    if (clock->wait_for(lk, st->stop_cv, kScanEvery, [&] { return st->stop; })) return;
                }
            }
        });
    } catch (const std::system_error& e) {
        // Cleared so that a later call can try again; the program goes on without periodic scans.
        m->watcher_started = false;
        log::warn(kLog, "anticheat: could not start its thread: {}", e.what());
    }
}

// Returns after the watcher has ended, which can take as long as a scan in progress.
void stop_module(shell::App& app) {
    if (auto m = app.try_state<AntiCheatModule>()) stop_watcher(*m);
}

void publish_api_parts(shell::App& app) {
    auto module = app.try_state<AntiCheatModule>();
    if (!module) return;
    std::weak_ptr<AntiCheatModule> weak = module;
    using nlohmann::json;
    shell::set_status_part("antiCheat", shell::weak_part(module, [](AntiCheatModule& m) {
        // The mode and the active flag are read under separate locks, each released before the
        // next step, so no two are held together here and the two values may stem from slightly
        // different moments. Without a reason the member is null, not left out.
        std::string mode;
        {
            std::lock_guard g(m.config_m);
            mode = std::string(mode_text(m.config.mode));
        }
        bool active = false;
        {
            std::lock_guard g(m.safe_m);
            active = m.safe.active;
        }
        auto reason = anticheat_mode_status(m);
        return json{{"active", active}, {"mode", mode}, {"reason", reason ? json(*reason) : json(nullptr)}};
    }));
    // Shared by both actions: a call that arrives after the module is gone gets the "unavailable"
    // error instead of touching freed state.
    auto fetch = [weak]() -> std::expected<std::shared_ptr<AntiCheatModule>, remote::ApiError> {
        auto m = weak.lock();
        if (!m) return std::unexpected(remote::module_unavailable(remote::unavailable::kAntiCheat));
        return m;
    };
    remote::set_action_handler("anticheat.state",
                               [fetch](const std::shared_ptr<remote::ApiHub>&, const json&) -> remote::ApiResult {
                                   auto m = fetch();
                                   if (!m) return std::unexpected(m.error());
                                   return serialize_anticheat_status(anticheat_evaluate(**m));
                               });
    remote::set_action_handler(
        "anticheat.safeMode", [fetch](const std::shared_ptr<remote::ApiHub>&, const json& args) -> remote::ApiResult {
            auto m = fetch();
            if (!m) return std::unexpected(m.error());
            // Arguments that are no object count as an absent mode, the same as a null one.
            const auto it = args.is_object() ? args.find("mode") : args.end();
            std::string text;
            if (it == args.end() || it->is_null()) {
                std::lock_guard g((*m)->safe_m);
                // Without a mode the action is a toggle on what is in effect: active gives "off",
                // inactive gives "always", and "auto" has to be named. The lock ends with this
                // branch, before the switch below.
                text = (*m)->safe.active ? "off" : "always";
            } else if (it->is_string()) {
                text = it->get<std::string>();
            } else {
                return remote::api_fail("\"mode\" must be \"off\", \"auto\" or \"always\"");
            }
            auto mode = parse_safe_mode(text);
            if (!mode) return remote::api_fail(mode.error());
            auto r = anticheat_set_safe_mode(**m, *mode);
            // A setting that could not be saved is the operation's refusal.
            if (!r) return remote::api_fail(r.error());
            // The setter returns JSON as text; parsing it makes the answer a JSON value rather
            // than a quoted string.
            return json::parse(*r);
        });
}

}  // namespace bnk::anticheat
