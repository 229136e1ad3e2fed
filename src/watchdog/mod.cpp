#include "watchdog/mod.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "audiosetup/repair.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "defaultmic/defaultmic.hpp"
#include "doctor/journal.hpp"
#include "doctor/mod.hpp"
#include "doctor/pass.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/mod.hpp"
#include "json/writer.hpp"
#include "mixer/apps/apps.hpp"
#include "platform/audio.hpp"
#include "platform/desktop.hpp"
#include "platform/elevation.hpp"
#include "platform/platform.hpp"
#include "platform/services.hpp"
#include "plugins/app.hpp"
#include "routing/mod.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"
#include "watchdog/bindings.hpp"
#include "watchdog/plan.hpp"

namespace bnk::watchdog {

using namespace std::chrono_literals;
using doctor::Trigger;

// The module's own state: the thread, its wake-ups, and what the commands reach.
class WatchdogShared {
public:
    std::shared_ptr<platform::Platform> platform;
    std::shared_ptr<BindingStore> bindings;
    audiosetup::WatchdogRepairState repair;
    std::atomic<bool> running{false};

    // The change channel: what the notification handlers, the resume handler and the
    // driver installer post, in order; only the thread "watchdog" takes from it.
    struct Posted {
        bool resume = false;
        std::string text;  // a device change's description
        platform::SteadyTime at{};  // when it was posted: the burst counts from there
    };
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::deque<Posted> channel;
    std::thread thread;
    std::uint64_t power_handle = 0;
    bool power_subscribed = false;

    void post(Posted p) {
        p.at = platform->clock().steady_now();
        {
            std::lock_guard g(m);
            channel.push_back(std::move(p));
        }
        cv.notify_all();
    }
    void post_change(std::string text) { post({false, std::move(text)}); }

    std::mutex install_m;  // one driver installation at a time
};

namespace {

std::shared_ptr<doctor::CheckPass> pass_of(shell::App& app) { return app.try_state<doctor::CheckPass>(); }

void emit_status(shell::App& app) {
    auto w = app.try_state<WatchdogShared>();
    if (!w) return;
    app.emit(kStatusEvent, watchdog_status_json(app, *w));
}

std::string_view state_word(platform::EndpointState st) {
    switch (st) {
        case platform::EndpointState::Active: return "Active";
        case platform::EndpointState::Disabled: return "Disabled";
        case platform::EndpointState::NotPresent: return "NotPresent";
        case platform::EndpointState::Unplugged: return "Unplugged";
    }
    return {};
}

// The text a device notification posts; none for one that says nothing of use.
std::optional<std::string> change_text(const platform::DeviceNotification& n) {
    using K = platform::DeviceNotification::Kind;
    switch (n.kind) {
        case K::Added: return n.id.empty() ? std::nullopt : std::optional(n.id + " was added");
        case K::Removed: return n.id.empty() ? std::nullopt : std::optional(n.id + " was removed");
        case K::StateChanged: {
            const auto word = state_word(n.state);
            if (n.id.empty() || word.empty()) return std::nullopt;
            return fmt::format("{} is now {}", n.id, word);
        }
        case K::DefaultChanged: {
            const std::string_view flow = n.flow == platform::Flow::Capture ? "Capture" : "Render";
            const std::string_view role = n.role == platform::Role::Console      ? "Console"
                                          : n.role == platform::Role::Multimedia ? "Multimedia"
                                                                                 : "Communications";
            return fmt::format("default {}/{} is now {}", flow, role, n.id);
        }
        case K::PropertyChanged: return n.id.empty() ? std::nullopt : std::optional(n.id + " was renamed");
    }
    return std::nullopt;
}

// Runs passes: 5 s after start, 2 s after the last of a burst of endpoint changes (8 s
// at most after its first), 4 s after waking, else 30 s after the previous pass ended.
void watch(std::weak_ptr<WatchdogShared> weak_w, std::weak_ptr<shell::App> weak_app) {
    auto w = weak_w.lock();
    if (!w) return;
    auto& clock = w->platform->clock();
    // The endpoint notifications post on the channel.
    std::shared_ptr<platform::DeviceEnumerator> enumerator;
    platform::Subscription subscription;
    if (auto e = w->platform->audio().create_enumerator(); !e) {
        log::warn(doctor::kWatchdogLog, "watchdog: Could not open the audio device enumerator: {}", e.error().describe());
    } else {
        enumerator = *e;
        auto sub = enumerator->register_listener([weak_w](const platform::DeviceNotification& n) {
            auto text = change_text(n);
            if (!text) return;
            if (auto s = weak_w.lock()) s->post_change(std::move(*text));
        });
        if (!sub) log::warn(doctor::kWatchdogLog, "watchdog: Could not subscribe to device changes: {}", sub.error().describe());
        else subscription = std::move(*sub);
    }
    const auto start = clock.steady_now();
    auto last_pass = start;
    // The trigger waiting to run, while has_pending.
    Trigger pending = Trigger::Startup;
    bool has_pending = true;
    auto deadline = start + std::chrono::seconds(5);
    auto burst_start = start;
    std::unique_lock lk(w->m);
    while (!w->stop) {
        const auto wake = has_pending ? deadline : last_pass + std::chrono::seconds(30);
        clock.wait_until(lk, w->cv, wake, [&] { return w->stop || !w->channel.empty(); });
        if (w->stop) break;
        if (w->channel.empty()) {
            const Trigger t = has_pending ? pending : Trigger::Periodic;
            lk.unlock();
            {
                auto app = weak_app.lock();
                if (!app) return;
                if (auto p = pass_of(*app)) (void)p->run(t, false);
            }
            lk.lock();
            last_pass = clock.steady_now();
            has_pending = false;
            continue;
        }
        auto posted = std::move(w->channel.front());
        w->channel.pop_front();
        const auto now = posted.at;
        if (posted.resume) {
            log::info(doctor::kWatchdogLog, "watchdog: system resumed; checking the audio setup in {} s", 4);
            deadline = now + std::chrono::seconds(4);
            burst_start = now;
            pending = Trigger::Resume;
            has_pending = true;
            continue;
        }
        log::debug(doctor::kWatchdogLog, "watchdog: DeviceChange({})", nlohmann::json(posted.text).dump());
        const auto b = has_pending ? burst_start : now;
        burst_start = b;
        deadline = std::min(now + std::chrono::seconds(2), b + std::chrono::seconds(8));
        if (!has_pending || (pending != Trigger::Startup && pending != Trigger::Resume)) pending = Trigger::DeviceChange;
        has_pending = true;
    }
    lk.unlock();
    subscription.reset();
}

std::string issues_json(const std::vector<doctor::OpenIssue>& issues) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& i : issues)
        a.push_back({{"key", i.key},
                     {"kind", i.kind},
                     {"message", i.message},
                     {"fix", i.fix ? nlohmann::ordered_json(*i.fix) : nlohmann::ordered_json(nullptr)}});
    return a.dump();
}

nlohmann::ordered_json opt(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// The text shown when the Linux machine is asked to install the Windows driver.
constexpr std::string_view kNoDriverHere =
    "There is no Brannock driver to install on this system: the virtual devices are Brannock's own devices in the sound "
    "server, which need no driver.";
constexpr std::string_view kNoPackage =
    "This build does not include the Brannock driver package. Install VB-CABLE instead (https://vb-audio.com/Cable/).";

std::string driver_exit_message(std::uint32_t code) {
    switch (code) {
        case 0: return "The Brannock driver is installed.";
        case 2:
            return "The driver needs Windows test signing (bcdedit /set testsigning on, then reboot) until it is "
                   "attestation-signed; see docs/DRIVER.md.";
        case 3: return "The driver installer was not elevated; nothing was changed.";
        default: return fmt::format("The driver installer failed (exit code {}); see the window it opened.", code);
    }
}

}  // namespace

std::string watchdog_status_json(shell::App& app, WatchdogShared& w) {
    auto pass = pass_of(app);
    auto journal = app.try_state<doctor::Journal>();
    const doctor::WatchdogStatusFields f = pass ? pass->status() : doctor::WatchdogStatusFields{};
    bool auto_repair = true;
    if (auto s = app.try_state<settings::SettingsState>()) auto_repair = s->snapshot().autoRepair;
    std::string history = "[";
    if (journal) {
        auto h = journal->history();
        std::size_t n = 0;
        for (auto it = h.rbegin(); it != h.rend() && n < 100; ++it, ++n) {
            if (n) history += ",";
            history += doctor::repair_record_json(*it);
        }
    }
    history += "]";
    bool package = false;
    package = doctor::driver_package_dir(w.platform->desktop().exe_path(), "install.ps1").has_value();
    nlohmann::ordered_json head = nlohmann::ordered_json::object();
    head["autoRepair"] = auto_repair;
    head["running"] = w.running.load();
    head["lastCheckAt"] = opt(f.lastCheckAt);
    head["lastTrigger"] = opt(f.lastTrigger);
    head["lastError"] = opt(f.lastError);
    head["checks"] = f.checks;
    std::string out = head.dump();
    out.pop_back();
    out += ",\"issues\":" + issues_json(f.issues) + ",\"history\":" + history;
    out += ",\"sessionStartedAt\":" + nlohmann::json(journal ? journal->session_started_at() : std::string()).dump();
    if (journal) out += ",\"sessionFirstId\":" + std::to_string(journal->session_first_id());
    out += std::string(",\"driverPackage\":") + (package ? "true" : "false") + "}";
    return out;
}

void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform) {
    auto pass = pass_of(app);
    if (!pass) return;
    auto w = std::make_shared<WatchdogShared>();
    w->platform = platform;
    w->bindings = BindingStore::load();
    for (const auto& [role, b] : w->bindings->snapshot()) pass->set_binding(role, b);
    w->repair.platform = platform;
    w->repair.engine = app.try_state<engine::EngineShared>();
    w->repair.speakers = app.try_state<engine::output::OutputEngine>();
    w->repair.routing = app.try_state<routing::RoutingState>();
    std::weak_ptr<doctor::CheckPass> weak_pass = pass;
    std::weak_ptr<BindingStore> store = w->bindings;
    w->repair.save_device_bindings = [weak_pass, store](const std::string& role, const audiosetup::DeviceBinding& b) {
        if (auto s = store.lock()) (void)s->save(role, b);
        if (auto p = weak_pass.lock()) p->set_binding(role, b);
    };
    std::weak_ptr<WatchdogShared> weak_w = w;
    pass->set_repairs([](const doctor::PlanInputs& in) { return plan_repairs(in); }, [weak_w](const audiosetup::RepairStep& step) -> Status {
        auto s = weak_w.lock();
        if (!s) return fail("the watchdog has stopped");
        return audiosetup::apply_repair_step(s->repair, step);
    });
    app.manage(w);
}

void start_thread(shell::App& app) {
    auto w = app.try_state<WatchdogShared>();
    auto pass = pass_of(app);
    if (!w || !pass) return;
    std::weak_ptr<shell::App> weak_app = app.shared_from_this();
    pass->set_status_sink([weak_app](const std::string&) {
        if (auto a = weak_app.lock()) emit_status(*a);
    });
    // Plug-in host crashes reach the journal.
    std::weak_ptr<doctor::Journal> journal = app.try_state<doctor::Journal>();
    plugins::set_crash_notice_sink([journal](std::string_view kind, const std::string& text) {
        if (auto j = journal.lock()) (void)j->record({std::string(kind), text, false, true, "plugins", std::nullopt, std::nullopt});
    });
    if (w->running.exchange(true)) return;
    std::weak_ptr<WatchdogShared> weak_w = w;
    if (auto h = w->platform->power().subscribe([weak_w](std::uint32_t type) {
            // Resume from suspend, by the user or automatic.
            if (type != platform::kPowerResumeSuspend && type != platform::kPowerResumeAutomatic) return;
            if (auto s = weak_w.lock()) s->post({true, {}});
        })) {
        w->power_handle = *h;
        w->power_subscribed = true;
    } else {
        log::warn(doctor::kWatchdogLog, "watchdog: sleep/wake notifications unavailable: {}", h.error());
    }
    try {
        w->thread = crash::start_thread("watchdog", [weak_w, weak_app] { watch(weak_w, weak_app); });
    } catch (const std::system_error& e) {
        log::warn(doctor::kWatchdogLog, "watchdog: could not start its thread: {}", e.what());
    }
}

void stop_module(shell::App& app) {
    auto w = app.try_state<WatchdogShared>();
    if (!w) return;
    {
        std::lock_guard g(w->m);
        w->stop = true;
    }
    w->cv.notify_all();
    if (w->power_subscribed) w->platform->power().unsubscribe(w->power_handle);
    if (w->thread.joinable()) w->thread.join();
}

void watchdog_status(shell::App& app, shell::InvokeRequest&& req) {
    auto w = shell::state_or_refuse<WatchdogShared>(app, req);
    if (!w) return;
    req.reply.resolve_json(watchdog_status_json(app, *w));
}

void watchdog_check(shell::App& app, shell::InvokeRequest&& req) {
    auto w = shell::state_or_refuse<WatchdogShared>(app, req);
    if (!w) return;
    auto fix = shell::arg<bool>(req, "fix");
    if (!fix) return (void)req.reply.reject(fix.error());
    auto self = app.shared_from_this();
    shell::run_blocking(app, std::move(req), "The check", [self, w, fix = *fix](shell::InvokeRequest& r) {
        auto pass = pass_of(*self);
        if (!pass) {
            r.reply.reject("The check did not finish: the check pass is not running");
            return;
        }
        (void)pass->run(Trigger::Manual, fix);
        r.reply.resolve_json(watchdog_status_json(*self, *w));
    }, shell::AbortWording::DidNotFinish);
}

void watchdog_clear_history(shell::App& app, shell::InvokeRequest&& req) {
    auto w = shell::state_or_refuse<WatchdogShared>(app, req);
    if (!w) return;
    if (auto j = app.try_state<doctor::Journal>()) j->clear();
    emit_status(app);
    req.reply.resolve_json(watchdog_status_json(app, *w));
}

void watchdog_dismiss(shell::App& app, shell::InvokeRequest&& req) {
    auto w = shell::state_or_refuse<WatchdogShared>(app, req);
    if (!w) return;
    auto id = shell::arg<nlohmann::json>(req, "id");
    if (!id) return (void)req.reply.reject(id.error());
    // The front-end keeps ids as texts; either form names the record.
    std::optional<std::uint64_t> n;
    if (id->is_number_unsigned()) n = id->get<std::uint64_t>();
    else if (id->is_string()) {
        const std::string t = id->get<std::string>();
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) n = v;
    }
    if (!n) return (void)req.reply.reject(shell::invalid_arg_text("id", "watchdog_dismiss", "expected a notice id"));
    auto journal = app.try_state<doctor::Journal>();
    if (!journal || !journal->dismiss(*n)) return (void)req.reply.reject(fmt::format("No notice {} in the history", *n));
    emit_status(app);
    req.reply.resolve_json(watchdog_status_json(app, *w));
}

void watchdog_keep_windows_default(shell::App& app, shell::InvokeRequest&& req) {
    auto w = shell::state_or_refuse<WatchdogShared>(app, req);
    if (!w) return;
    auto endpoint = shell::arg<std::optional<std::string>>(req, "endpointId");
    if (!endpoint) return (void)req.reply.reject(endpoint.error());
    auto self = app.shared_from_this();
    shell::run_blocking(app, std::move(req), "Keeping the default", [self, w, id = *endpoint](shell::InvokeRequest& r) {
        if (!defaultmic::system_defaults_path()) {
            r.reply.reject("no application data folder");
            return;
        }
        if (auto s = defaultmic::update_system_defaults([](defaultmic::SystemDefaults& d) { d.chosen.reset(); }); !s) {
            r.reply.reject(s.error());
            return;
        }
        if (id) {
            auto list = doctor::scan_endpoints(w->platform->audio());
            if (!list) {
                r.reply.reject(list.error());
                return;
            }
            for (const auto& e : *list) {
                if (e.flow != "capture" || e.id != *id) continue;
                const std::vector<platform::Role> all = {platform::Role::Console, platform::Role::Multimedia,
                                                         platform::Role::Communications};
                if (auto s = mixer::set_system_default_endpoint(w->platform->audio(), e.id, e.name, all); !s) {
                    r.reply.reject(s.error());
                    return;
                }
                (void)doctor::watchdog_record_repair(
                    *self, {"defaultMic",
                            fmt::format("Kept the system's choice: \"{}\" is the default microphone, and Brannock "
                                        "no longer changes it.",
                                        e.name),
                            true, true, "manual", std::nullopt, std::nullopt});
                break;
            }
        }
        r.reply.resolve_json(watchdog_status_json(*self, *w));
    });
}

void watchdog_install_driver(shell::App& app, shell::InvokeRequest&& req) {
    auto w = shell::state_or_refuse<WatchdogShared>(app, req);
    if (!w) return;
    if (w->platform->kind() == platform::Kind::Linux) {
        req.reply.reject(std::string(kNoDriverHere));
        return;
    }
    auto self = app.shared_from_this();
    shell::run_blocking(app, std::move(req), "The driver installer", [self, w](shell::InvokeRequest& r) {
        auto script = doctor::driver_package_dir(w->platform->desktop().exe_path(), "install.ps1");
        if (!script) {
            r.reply.reject(std::string(kNoPackage));
            return;
        }
        std::unique_lock one(w->install_m, std::try_to_lock);
        if (!one.owns_lock()) {
            r.reply.reject("The driver installer is already running.");
            return;
        }
        const std::filesystem::path ps = doctor::powershell_path();
        auto code = platform::elevation_of(w->platform)
                        .run_elevated(ps, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script->string(), "-Pause"},
                                      true);
        // The next installation may start once this one has ended, before the answer.
        one.unlock();
        // Not started, declined, or ended without an exit code: nothing to report as installed.
        if (!code) {
            r.reply.reject(platform::elevation_failure_text(ps, code.error()));
            return;
        }
        const std::string message = driver_exit_message(*code);
        (void)doctor::watchdog_record_repair(*self, {"virtualMic", message, *code == 0, *code == 0, "manual",
                                                     std::nullopt, std::nullopt});
        w->post_change("driver installed");
        if (*code == 0) r.reply.resolve_json(nlohmann::json(message).dump());
        else r.reply.reject(message);
    }, shell::AbortWording::DidNotFinish);
}

void doctor_open_sound_settings(shell::App& app, shell::InvokeRequest&& req) {
    auto w = shell::state_or_refuse<WatchdogShared>(app, req);
    if (!w) return;
    auto flow = shell::arg<std::string>(req, "flow");
    if (!flow) return (void)req.reply.reject(flow.error());
    if (auto s = w->platform->desktop().open_sound_settings(*flow == "capture"); !s) {
        req.reply.reject(s.error());
        return;
    }
    req.reply.resolve_json("null");
}

void doctor_open_power_options(shell::App& app, shell::InvokeRequest&& req) {
    auto w = shell::state_or_refuse<WatchdogShared>(app, req);
    if (!w) return;
    auto advanced = shell::arg<bool>(req, "advanced");
    if (!advanced) return (void)req.reply.reject(advanced.error());
    req.reply.reject("This system has no Power Options panel; its power settings live in the desktop's own settings.");
}

}  // namespace bnk::watchdog
