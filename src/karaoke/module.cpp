// The karaoke module's place in the running program: its neighbours linked from the
// modules start-up registered, the event sink, the thread and the exit step.
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "automation/events.hpp"
#include "automation/localapi.hpp"
#include "automation_shared/modules.hpp"
#include "log/log.hpp"
#include "dmca/guard.hpp"
#include "engine/dsp/karaoke/worker_module.hpp"
#include "engine/engine.hpp"
#include "engine/output/karaoke.hpp"
#include "engine/output/mod.hpp"
#include "karaoke/commands.hpp"
#include "karaoke/mod.hpp"
#include "karaoke/overlay.hpp"
#include "mixer/mod.hpp"
#include "musicbus/bus.hpp"
#include "musicbus/state.hpp"
#include "platform/clock.hpp"
#include "platform/platform.hpp"
#include "platform/audio.hpp"
#include "remote/dispatch.hpp"
#include "replay/mod.hpp"
#include "remote/hub.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "vmics/mod.hpp"

namespace bnk::karaoke {

namespace {

// Each link captures a weak pointer and locks it per call, so the links never keep a neighbour
// alive, and one that is gone gives a fallback or an error. The lookups run once, here: a
// neighbour registered with the app after this call stays absent to karaoke.
KaraokeLinks app_links(shell::App& app) {
    KaraokeLinks l;
    std::weak_ptr<engine::output::OutputEngine> out = app.try_state<engine::output::OutputEngine>();
    l.speakers = [out] {
        SpeakersView v;
        if (auto o = out.lock()) {
            // Held across all three reads, so the running flag and the two devices belong to the
            // same moment.
            std::lock_guard g(o->lock);
            v.running = engine::output::chain_live(*o);
            v.source = o->params.sourceDevice;
            v.output = o->params.outputDevice;
        }
        return v;
    };
    std::weak_ptr<mixer::MixerShared> mx = app.try_state<mixer::MixerShared>();
    l.mixer_running = [mx] {
        auto m = mx.lock();
        // The mixer counts as running only when it is both started and ready; an absent mixer
        // answers false.
        return m && m->running() && m->ready();
    };
    l.mixer_snapshot = [mx]() -> Result<mixer::MixerSnapshot> {
        auto m = mx.lock();
        if (!m) return fail("the mixer is not running");
        return m->published_state();
    };
    l.route_app = [mx](const std::string& exe, const std::string& device) -> Status {
        auto m = mx.lock();
        if (!m) return fail("the mixer is not running");
        // Only success or the error text passes on; whatever value the request returns is dropped.
        auto r = mixer::mixer_request(*m, mixer::req::SetAppOutput{exe, device});
        if (!r) return fail(r.error());
        return {};
    };
    std::weak_ptr<replay::ReplayShared> rp = app.try_state<replay::ReplayShared>();
    l.music_apps = [rp]() -> std::optional<std::vector<std::string>> {
        auto r = rp.lock();
        // No value means the replay module is absent, which the caller can tell from a present
        // module with an empty app list.
        if (!r) return std::nullopt;
        return r->settings_snapshot().musicApps;
    };
    l.load_track = [](const std::string& path) { return load_backing_track(std::filesystem::path(path)); };
    l.analyser_key = []() -> std::optional<FollowedKey> {
        auto bus = musicbus::music_bus_handle();
        if (!bus) return std::nullopt;
        const auto st = musicbus::music_state_snapshot(*bus);
        // A scale other than major or minor counts as no key at all, so a caller sees just these
        // two names from the analyser.
        if (!st.key || (st.key->scale != "major" && st.key->scale != "minor")) return std::nullopt;
        // The remainder keeps the tonic within KEY_NAMES: a key of 14 would become 2, "D".
        return FollowedKey{st.key->scale, static_cast<std::uint8_t>(st.key->key % 12), "analyser"};
    };
    std::weak_ptr<engine::EngineShared> eng = app.try_state<engine::EngineShared>();
    l.own_pid = [eng]() -> std::uint32_t {
        auto e = eng.lock();
        return e ? e->platform().audio().own_pid() : 0;
    };
    l.music_source = [eng]() -> std::string {
        auto e = eng.lock();
        // With the engine gone the name is empty and so never equals "followMusic".
        return e ? engine::engine_params_snapshot(*e).music.source : std::string();
    };
    l.push_music_context = [eng](const MusicContext& c) -> Status {
        auto e = eng.lock();
        if (!e) return fail(std::string("the engine is not running"));
        auto r = musicbus::push_music_context(*e, musicbus::MusicContextUpdate{c.key, c.scale, c.tempo});
        if (!r) return fail(r.error());
        return {};
    };
    return l;
}

// The virtual microphones' view of karaoke: the backing app and the fed flag.
class FeedHook final : public vmics::KaraokeFeedHook {
public:
    // The hook is handed to the virtual microphones, so it holds karaoke weakly. Once karaoke is
    // gone, no exe is the backing app and the fed flag goes nowhere, both without an error.
    explicit FeedHook(std::weak_ptr<Karaoke> k) : k_(std::move(k)) {}
    bool is_backing_app(std::string_view exe) override {
        auto k = k_.lock();
        return k && k->is_backing_app(exe);
    }
    void set_vmic_fed(bool fed) override {
        if (auto k = k_.lock()) k->set_vmic_fed(fed);
    }

private:
    std::weak_ptr<Karaoke> k_;
};

// The hotkey's target.
class HotkeyTarget final : public automation::KaraokeTarget {
public:
    explicit HotkeyTarget(std::weak_ptr<Karaoke> k) : k_(std::move(k)) {}
    bool is_on() override {
        auto k = k_.lock();
        return k && k->is_on();
    }
    // Maps to modes 1 and 0, never to the toggle mode 2, so repeating the same request does not
    // flip karaoke. The status that set_on returns is dropped.
    Status set_on(bool on) override {
        auto k = k_.lock();
        if (!k) return fail("Karaoke is not running");
        auto r = k->set_on(on ? 1 : 0);
        if (!r) return fail(r.error());
        return {};
    }

private:
    std::weak_ptr<Karaoke> k_;
};

remote::ApiResult api_answer(const Result<KaraokeStatus>& r) {
    if (!r) return remote::api_fail(r.error());
    return r->to_value();
}

// The control APIs' "karaoke.*" actions; paths from outside go through the same setter
// as the front-end's.
void install_hooks(shell::App& app, const std::shared_ptr<Karaoke>& k) {
    // Everything registered below captures this weak pointer. stop_module takes back just the
    // virtual microphones' hook, so the other handlers must be able to answer after karaoke is
    // gone.
    std::weak_ptr<Karaoke> weak = k;
    automation::set_payload_summary(kStateEvent, [](const nlohmann::json& payload) { return karaoke_status_paths(payload); });
    shell::set_status_part("karaoke", shell::weak_part(k, [](Karaoke& m) {
        return m.status_summary();
    }));
    automation::update_automation_modules(
        [&](automation::AutomationModules& m) { m.karaoke = std::make_shared<HotkeyTarget>(weak); });
    if (auto vm = app.try_state<vmics::VmicsShared>()) vmics::set_karaoke_hook(*vm, std::make_shared<FeedHook>(weak));
    if (auto api = app.try_state<automation::LocalApiState>())
        automation::set_overlay_routes(*api, overlay_routes(weak, api->hub));
    if (auto guard = app.try_state<dmca::DmcaGuard>()) {
        // The present sources are copied, one field is replaced and the whole is set again, so
        // what others put in the remaining fields stays.
        dmca::DmcaSources src = guard->sources();
        src.karaoke = [weak]() -> std::optional<dmca::KaraokeFacts> {
            auto k = weak.lock();
            if (!k) return std::nullopt;
            const auto s = k->settings();
            // The middle fact is true for every source but "file".
            return dmca::KaraokeFacts{k->is_on(), s.source != "file", s.app};
        };
        guard->set_sources(std::move(src));
    }
    using Body = std::function<remote::ApiResult(Karaoke&, const nlohmann::json&)>;
    using HubBody = std::function<remote::ApiResult(Karaoke&, const nlohmann::json&, const remote::ApiHub*)>;
    // A refusal of the arguments, answered before the module is looked up.
    using Check = std::function<std::optional<remote::ApiResult>(const nlohmann::json&)>;
    // Order of one action: arguments made an object, check, karaoke looked up, body. Bad arguments
    // therefore get their own message even while karaoke is gone; good ones then get a 503. The
    // body receives a plain hub pointer that may be null and must not be kept beyond the call.
    auto action_hub = [weak](std::string name, HubBody body, Check check = {}) {
        remote::set_action_handler(std::move(name), [weak, body, check](const std::shared_ptr<remote::ApiHub>& hub,
                                                                        const nlohmann::json& args) -> remote::ApiResult {
            // Null or array arguments become an empty object, because value() on a JSON non-object
            // throws. The conditional yields a temporary, and binding it to this reference keeps
            // it alive for the whole handler.
            const nlohmann::json& a = args.is_object() ? args : nlohmann::json::object();
            if (check)
                if (auto refused = check(a)) return std::move(*refused);
            // The locked pointer also keeps karaoke alive until the body returns.
            auto k = weak.lock();
            if (!k) return remote::api_fail(std::string(remote::unavailable::kKaraoke), 503);
            return body(*k, a, hub.get());
        });
    };
    auto action = [action_hub](std::string name, Body body, Check check = {}) {
        action_hub(
            std::move(name), [body](Karaoke& k, const nlohmann::json& a, const remote::ApiHub*) { return body(k, a); },
            std::move(check));
    };
    action("karaoke.state", [](Karaoke& k, const nlohmann::json&) -> remote::ApiResult { return k.build_status().to_value(); });
    action("karaoke.toggle", [](Karaoke& k, const nlohmann::json& a) {
        // A missing "on" and an explicit null both read as null and toggle (mode 2). True gives 1,
        // false gives 0, and a number such as 1 is refused.
        const auto on = a.value("on", nlohmann::json());
        if (!on.is_null() && !on.is_boolean()) return remote::ApiResult(remote::api_fail("\"on\" must be true or false"));
        return api_answer(k.set_on(on.is_null() ? 2 : (on.get<bool>() ? 1 : 0)));
    });
    // Runs before the body, which relies on it: operator[] on a const object must not be given a
    // missing key. "value" only has to be present, so an explicit null reaches the setter.
    const Check set_args = [](const nlohmann::json& a) -> std::optional<remote::ApiResult> {
        if (!a.contains("path") || !a["path"].is_string())
            return remote::api_fail("missing \"path\" (e.g. bleed, transpose, model, player.tempo)");
        if (!a.contains("value")) return remote::api_fail("missing \"value\"");
        return std::nullopt;
    };
    action_hub("karaoke.set", [](Karaoke& k, const nlohmann::json& a, const remote::ApiHub* hub) {
        const std::string path = a["path"].get<std::string>();
        nlohmann::json value = a["value"];
        // A file named from outside is opened (decoded, or run as a model): the phone never
        // names files on this machine, a local tool only existing files in the user's folders.
        if ((path == "player.file" || path == "waveformPath") && value.is_string()) {
            // A call without a hub is not taken for the phone and goes on to the folder check.
            if (hub && hub->label == "remote")
                return remote::ApiResult(remote::api_fail("Files cannot be chosen from the phone remote", 403));
            std::vector<std::filesystem::path> folders;
            // An unset or empty HOME adds no folder; building a path from a null pointer would be
            // undefined.
            if (const char* home = std::getenv("HOME"); home && *home) folders.emplace_back(home);
            auto file = remote::action_file_in(value.get<std::string>(), folders);
            if (!file) return remote::ApiResult(remote::api_fail(file.error()));
            // The setter gets the path that the check returned, not the caller's text, so the file
            // checked is the file named.
            value = file->string();
        }
        return api_answer(k.apply_setting(path, value));
    }, set_args);
    action(
        "karaoke.player",
        [](Karaoke& k, const nlohmann::json& a) {
            std::optional<double> at;
            // Integers count as numbers here, so 12 becomes 12.0. An "at" of another type is
            // ignored, not refused: a seek with "at" as the text "12" reaches player_op without a
            // position.
            if (a.contains("at") && a["at"].is_number()) at = a["at"].get<double>();
            return api_answer(k.player_op(a["op"].get<std::string>(), at));
        },
        [](const nlohmann::json& a) -> std::optional<remote::ApiResult> {
            // Only the type is tested; an unknown operation name passes on to player_op.
            if (!a.contains("op") || !a["op"].is_string()) return remote::api_fail("missing \"op\" (play, pause, stop, seek)");
            return std::nullopt;
        });
    std::weak_ptr<shell::App> weak_app = app.shared_from_this();
    action("karaoke.download", [weak_app](Karaoke& k, const nlohmann::json& a) {
        // A missing or non-text "model" falls back to the default instead of being refused.
        const std::string model = a.contains("model") && a["model"].is_string() ? a["model"].get<std::string>() : "spleeter";
        platform::Desktop* desktop = nullptr;
        // Declared outside the lookup so that it owns the engine, and with it the desktop pointer,
        // until the download call returns. Without an app or engine the desktop stays null.
        std::shared_ptr<engine::EngineShared> engine;
        if (auto app = weak_app.lock()) engine = app->try_state<engine::EngineShared>();
        if (engine) desktop = &engine->platform().desktop();
        return api_answer(start_model_download(k, model, desktop));
    });
    action("karaoke.singing", [](Karaoke& k, const nlohmann::json&) -> remote::ApiResult {
        return k.overlay_snapshot().to_value();
    });
    action("karaoke.score.reset", [](Karaoke& k, const nlohmann::json&) -> remote::ApiResult {
        // Clears the counts, the note in progress and the singer's trail under the score lock; the
        // tolerance and octave choice survive. The answer is the overlay's snapshot, not the full
        // status.
        k.edit_score([](ScoreState& sc) { sc.reset(); });
        return k.overlay_snapshot().to_value();
    });
}

}  // namespace

std::shared_ptr<Karaoke> karaoke_load_state(KaraokeSettings settings, std::optional<std::filesystem::path> path,
                                            std::shared_ptr<kd::WorkerLink> link, KaraokeLinks links) {
    return std::make_shared<Karaoke>(std::move(settings), std::move(path), std::move(link), std::move(links));
}

void load_module(shell::App& app) {
    // Makes a second call harmless: start_module calls this again and must not replace a state
    // that others already hold.
    if (app.try_state<Karaoke>()) return;
    auto worker = app.try_state<kd::KaraokeWorkerState>();
    if (!worker) {
        // Registered with the app at once, so later lookups find the same worker state and the
        // link given to karaoke is the shared one.
        worker = std::make_shared<kd::KaraokeWorkerState>();
        app.manage(worker);
    }
    std::optional<std::filesystem::path> path;
    // Without a data folder the path stays empty, for loading here and for the object afterwards.
    if (auto dir = settings::app_data_dir()) path = *dir / "karaoke.json";
    auto k = karaoke_load_state(load_karaoke_settings(path), path, worker->link, app_links(app));
    std::weak_ptr<shell::App> weak = app.shared_from_this();
    // The app owns karaoke, and karaoke owns this sink. A strong app pointer in it would close a
    // cycle that frees neither.
    k->set_emitter([weak](std::string_view event, std::string payload) {
        if (auto a = weak.lock()) a->emit(event, std::move(payload));
    });
    app.manage(k);
}

// Registered by the setup hook's start, so that it runs once per app.
struct KaraokeStarted {};

void start_module(shell::App& app) {
    load_module(app);
    auto k = app.try_state<Karaoke>();
    // A second start finds the marker already registered and returns before it could install the
    // hooks or start the threads again.
    if (!k || !app.manage(std::make_shared<KaraokeStarted>())) return;
    // The worker's thread first: karaoke sends it music.
    kd::start_worker_module(app);
    install_hooks(app, k);
    // The machine's own clock (simulated time on the simulated machine).
    auto engine = app.try_state<engine::EngineShared>();
    k->start_thread(engine ? engine->platform().clock() : platform::clock());
}

// The virtual microphones lose their hook first, so they stop asking while karaoke goes down.
// Karaoke is then switched off before its thread is ended. Without a registered state there is
// nothing to undo.
void stop_module(shell::App& app) {
    auto k = app.try_state<Karaoke>();
    if (!k) return;
    if (auto vm = app.try_state<vmics::VmicsShared>()) vmics::set_karaoke_hook(*vm, nullptr);
    k->stop();
    k->stop_thread();
}

}  // namespace bnk::karaoke
