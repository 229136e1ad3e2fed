/*
 * Connects the singing session to the rest of the program through a table of callbacks, and
 * carries the session from start to shutdown. Each callback looks up the mic engine, speakers
 * chain, karaoke or other app state when it is called, and answers with an empty value, a default
 * or an error text when that state is absent. The session and its recorder are built first and
 * registered with the app. Starting the thread then attaches events and the song API, puts back
 * borrowed settings and starts the recorder last. The exit functions do nothing if the module was
 * never registered.
 */
#include "sing/module.hpp"

#include <nlohmann/json.hpp>

#include "automation/events.hpp"
#include "log/log.hpp"
#include "device/manager.hpp"
#include "doctor/devices.hpp"
#include "engine/ab.hpp"
#include "engine/aec.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "engine/status.hpp"
#include "karaoke/mod.hpp"
#include "musicbus/state.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "producer/producer.hpp"
#include "replay/mod.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"
#include "settings_files/paths.hpp"
#include "sing/api.hpp"
#include "sing/commands.hpp"
#include "sing/recorder.hpp"
#include "takes/mod.hpp"

namespace bnk::sing {

namespace {

// Whether a language-model key exists, asked of the credential store at most every 2 s.
class KeyPresence {
public:
    explicit KeyPresence(std::shared_ptr<platform::Credentials> store) : store_(std::move(store)) {}
    // The lock stays held during the store query, so callers arriving together wait for one answer
    // instead of each asking. A key added or removed in between can go unnoticed until the 2 s are
    // over.
    bool get(platform::Clock& clock) {
        std::lock_guard g(m_);
        const auto now = clock.steady_now();
        // Asked at 10.0 s, a call at 11.9 s gets the kept answer and one at 12.0 s asks again. A
        // time earlier than the last query also asks again; otherwise a clock that stepped back
        // would hold the old answer until it caught up.
        if (!asked_ || now < *asked_ || now - *asked_ >= std::chrono::seconds(2)) {
            present_ = producer::producer_api_key(store_.get()).has_value();
            asked_ = now;
        }
        return present_;
    }

private:
    std::mutex m_;
    std::shared_ptr<platform::Credentials> store_;
    std::optional<platform::SteadyTime> asked_;
    bool present_ = false;
};

// Picks the song's key and the file's tempo out of karaoke's status JSON. A missing or non-object
// section leaves its facts unset, so a result with neither is normal.
std::optional<KaraokeFacts> facts_of(karaoke::Karaoke& k) {
    const nlohmann::ordered_json body = k.build_status().body;
    KaraokeFacts f;
    if (auto it = body.find("key"); it != body.end() && it->is_object()) {
        // The remainder keeps the index within the twelve key names: a tonic of 14 is taken as 2.
        // A missing tonic counts as 0.
        const auto tonic = it->value("tonic", 0) % 12;
        const std::string scale = it->value("scale", std::string());
        const std::string from = it->value("from", std::string());
        // Any origin other than "file", a missing one included, is reported as "music".
        f.key = SongKey{static_cast<std::uint8_t>(tonic), scale, std::string(karaoke::KEY_NAMES[tonic]) + " " + scale,
                        from == "file" ? "file" : "music"};
    }
    if (auto it = body.find("player"); it != body.end() && it->is_object()) {
        // The tempo can be absent or null while a player section exists, so its type is checked
        // before the conversion, which would throw on null.
        const auto bpm = it->find("bpm");
        if (bpm != it->end() && bpm->is_number()) f.file_bpm = bpm->get<float>();
    }
    return f;
}

// The values are matched to the snapshot's fields by position, so this order must follow the
// struct's declaration; two neighbouring flags swapped would still compile.
KaraokeSnapshot snapshot_of(const karaoke::KaraokeSettings& k) {
    return KaraokeSnapshot{k.source,          k.app,               k.model,          k.player.removeVocals,
                           k.player.loopOn, k.player.loopStartS, k.player.loopEndS, k.player.file};
}

// Whether the two-stem model is installed and its runtime can run it now.
bool spleeter_usable(karaoke::Karaoke& k) {
    const nlohmann::ordered_json body = k.build_status().body;
    const auto models = body.find("models");
    if (models == body.end() || !models->is_array()) return false;
    // The first entry with this id decides. A missing flag counts as false, and both must be true:
    // an installed model without a working runtime is not usable.
    for (const auto& m : *models)
        if (m.value("id", std::string()) == "spleeter") return m.value("installed", false) && m.value("runtime", false);
    return false;
}

// Keeps only success or the error text; the karaoke status carried by a success is dropped.
Status status_of(const Result<karaoke::KaraokeStatus>& r) {
    if (!r) return fail(r.error());
    return {};
}

}  // namespace

SingLinks app_links(shell::App& app) {
    // The app holds the session, which holds these callbacks, so a strong pointer here would form
    // a cycle that keeps the app alive forever. Each call locks the weak pointer and gets null
    // once the app is gone.
    std::weak_ptr<shell::App> weak = app.weak_from_this();
    auto engine = [weak]() -> std::shared_ptr<engine::EngineShared> {
        auto a = weak.lock();
        return a ? a->try_state<engine::EngineShared>() : nullptr;
    };
    auto speakers = [weak]() -> std::shared_ptr<engine::output::OutputEngine> {
        auto a = weak.lock();
        return a ? a->try_state<engine::output::OutputEngine>() : nullptr;
    };
    auto karaoke = [weak]() -> std::shared_ptr<karaoke::Karaoke> {
        auto a = weak.lock();
        return a ? a->try_state<karaoke::Karaoke>() : nullptr;
    };
    SingLinks l;
    l.engine = [engine]() -> std::optional<EngineView> {
        auto e = engine();
        if (!e) return std::nullopt;
        const engine::EngineStatus st = engine::engine_build_status(*e);
        return EngineView{st.running, st.inputDevice, st.monitorDevice};
    };
    // This is the monitor device asked for in the parameters, whereas the engine view above gives
    // the one in the engine's status. The parameters are shared, so the string is copied under the
    // engine's lock.
    l.params_monitor_device = [engine]() -> std::optional<std::string> {
        auto e = engine();
        if (!e) return std::nullopt;
        std::lock_guard g(e->lock);
        return e->core.params.monitorDevice;
    };
    l.speakers_output = [speakers]() -> std::optional<std::string> {
        auto o = speakers();
        return o ? engine::output::output_status_snapshot(*o).outputDevice : std::nullopt;
    };
    // The output set in the parameters, as opposed to the status value read by the previous
    // callback.
    l.speakers_params_output = [speakers]() -> std::optional<std::string> {
        auto o = speakers();
        return o ? engine::output::output_params_snapshot(*o).outputDevice : std::nullopt;
    };
    l.listening_device = [engine]() -> Result<std::string> {
        auto e = engine();
        if (!e) return fail("no engine");
        return doctor::doctor_check_outputs(e->platform().audio());
    };
    // Empty both when there is no engine and when no playback device matches the name.
    l.find_render = [engine](const std::string& name) -> std::optional<RenderEndpoint> {
        auto e = engine();
        if (!e) return std::nullopt;
        auto ep = engine::find_render_device_by_name(e->platform().audio(), name);
        if (!ep) return std::nullopt;
        return RenderEndpoint{ep->name, ep->form_factor};
    };
    // Decided once, while the table is built: without an engine at this moment the callback stays
    // empty, and calling an empty std::function throws, so it must be tested first.
    if (auto e = engine()) {
        // Held by shared pointer so that copies of the callback use one cache and one 2 s limit.
        auto keys = std::make_shared<KeyPresence>(e->platform().credentials_ptr());
        l.has_ai_key = [keys, engine] {
            auto en = engine();
            return en ? keys->get(en->platform().clock()) : false;
        };
    }
    l.songs_folder = [] { return replay::replay_base_folder(); };
    l.karaoke_on = [karaoke] {
        auto k = karaoke();
        return k && k->is_on();
    };
    l.player_control = [karaoke](std::string_view op, std::optional<double> at) -> Status {
        auto k = karaoke();
        if (!k) return fail("Karaoke is not running");
        auto r = k->player_op(op, at);
        if (!r) return fail(r.error());
        return {};
    };
    l.karaoke_facts = [karaoke]() -> KaraokeFacts {
        auto k = karaoke();
        if (!k) return {};
        return facts_of(*k).value_or(KaraokeFacts{});
    };
    l.music_tempo = [weak]() -> std::optional<float> {
        auto a = weak.lock();
        auto bus = a ? a->try_state<musicbus::MusicBus>() : nullptr;
        if (!bus) return std::nullopt;
        const auto st = musicbus::music_state_snapshot(*bus);
        if (!st.tempo) return std::nullopt;
        return st.tempo->bpm;
    };
    // Adds the device buffer and the processing delay: 10 ms and 5 ms give 15 ms. Without a
    // speakers chain the result is 0, which can't be told apart from no delay.
    l.out_latency_ms = [speakers]() -> float {
        auto o = speakers();
        if (!o) return 0.0f;
        const auto st = engine::output::output_status_snapshot(*o);
        return st.renderBufferMs + st.chainLatencyMs;
    };
    l.in_latency_ms = [engine]() -> float {
        auto e = engine();
        if (!e) return 0.0f;
        // The lock keeps the running engine from being replaced between the null test and the
        // read. With no running engine the latency is 0.
        std::lock_guard g(e->lock);
        return e->core.engine ? e->core.engine->capture_buffer_ms : 0.0f;
    };
    l.find_job = [weak](std::uint64_t id) -> std::optional<takes::Job> {
        auto a = weak.lock();
        auto tools = a ? a->try_state<takes::TakeTools>() : nullptr;
        if (!tools || !tools->queue) return std::nullopt;
        return tools->queue->job(id);
    };
    l.trim_db = [engine]() -> std::optional<float> {
        auto e = engine();
        if (!e) return std::nullopt;
        auto v = engine::engine_read_param_path(*e, "gain.trimDb");
        if (!v || !v->is_number()) return std::nullopt;
        return v->get<float>();
    };
    // Like the key check, this callback exists only if the device manager was registered before
    // the table was built. A manager registered later is not picked up.
    if (app.try_state<device::DeviceManager>()) {
        l.mic_hardware = [weak]() -> std::optional<MicHardware> {
            auto a = weak.lock();
            auto dm = a ? a->try_state<device::DeviceManager>() : nullptr;
            if (!dm) return std::nullopt;
            const auto st = device::device_state_snapshot(*dm);
            // Whether hardware writes are allowed is asked on each call, so a change of that
            // setting shows in the next answer.
            return MicHardware{st.micGain, st.connected, settings::hw_writes_effective()};
        };
    }
    // The one gate for hardware writes sits in the producer's change path.
    l.change_param = [weak](std::string_view param, const nlohmann::json& to, std::string reason) -> Status {
        auto a = weak.lock();
        auto p = a ? a->try_state<producer::Producer>() : nullptr;
        if (!p) return fail("The AI producer is not running");
        auto r = producer::apply_producer_change(*p, producer::ProducerSource::User, param, to, std::move(reason));
        if (!r) return fail(r.error());
        // The call can succeed without the change being made; that case becomes a failure carrying
        // the producer's reason, so success here means the value was applied.
        if (!r->applied) return fail(r->reason);
        return {};
    };
    l.read_param = [engine](std::string_view path) -> std::optional<nlohmann::json> {
        auto e = engine();
        if (!e) return std::nullopt;
        return engine::engine_read_param_path(*e, path);
    };
    l.set_param = [engine](std::string_view path, const nlohmann::json& value) -> Status {
        auto e = engine();
        if (!e) return fail("The mic engine is not running");
        return engine::set_engine_param(*e, path, value, false);
    };
    l.start_engine = [engine]() -> Status {
        auto e = engine();
        if (!e) return fail("The mic engine is not running");
        auto r = engine::start_engine(*e);
        if (!r) return fail(r.error());
        return {};
    };
    l.speakers_running = [speakers] {
        auto o = speakers();
        return o && engine::output::output_status_snapshot(*o).running;
    };
    l.start_speakers = [speakers]() -> Status {
        auto o = speakers();
        if (!o) return fail("the speakers chain is not running in this process");
        auto r = engine::output::start_output_engine(o);
        if (!r) return fail(r.error());
        return {};
    };
    l.karaoke_settings = [karaoke]() -> std::optional<KaraokeSnapshot> {
        auto k = karaoke();
        if (!k) return std::nullopt;
        return snapshot_of(k->settings());
    };
    l.karaoke_apply = [karaoke](std::string_view path, const nlohmann::json& value) -> Status {
        auto k = karaoke();
        if (!k) return fail("Karaoke is not running");
        return status_of(k->apply_setting(path, value));
    };
    l.karaoke_set_on = [karaoke](bool on) -> Status {
        auto k = karaoke();
        if (!k) return fail("Karaoke is not running");
        return status_of(k->set_on(on ? 1 : 0));
    };
    l.spleeter_ready = [karaoke] {
        auto k = karaoke();
        return k && spleeter_usable(*k);
    };
    l.job_queue = [weak]() -> std::shared_ptr<takes::JobQueue> {
        auto a = weak.lock();
        auto tools = a ? a->try_state<takes::TakeTools>() : nullptr;
        return tools ? tools->queue : nullptr;
    };
    // Reads the store on every call, past the 2 s cache, so for a moment it can disagree with the
    // presence check.
    l.ai_key = [engine]() -> std::optional<std::string> {
        auto e = engine();
        if (!e) return std::nullopt;
        return producer::producer_api_key(e->platform().credentials_ptr().get());
    };
    l.preview_output = [engine]() -> Result<std::string> {
        auto e = engine();
        if (!e) return fail("No playback device found");
        return engine::resolve_preview_output(*e);
    };
    l.play = [engine](const std::string& device, std::vector<engine::PlaybackTrack> after,
                      std::vector<engine::PlaybackTrack> before, std::shared_ptr<engine::PlaybackControl> control,
                      std::function<void(std::string_view)> on_end) {
        auto e = engine();
        if (!e) {
            // Marked as ended before the callback runs, so code in the callback, or anyone
            // watching the control, already sees playback as over. Without this, a waiter would
            // wait for a player that never started.
            control->ended.store(true);
            if (on_end) on_end("No playback device found");
            return;
        }
        engine::run_track_player(e->platform().audio(), device, std::move(after), std::move(before), control, on_end);
    };
    l.show_folder = [engine](const std::filesystem::path& folder) -> Status {
        auto e = engine();
        if (!e) return fail("no file manager");
        return e->platform().desktop().show_folder(folder);
    };
    return l;
}

// A second call finds the module registered and returns, so the session is built once. States that
// fill optional callbacks must be registered before this runs.
void start_module(shell::App& app) {
    if (app.try_state<SingModule>()) return;
    auto engine = app.try_state<engine::EngineShared>();
    auto m = std::make_shared<SingModule>();
    // The machine's own clock (simulated time on the simulated machine).
    std::shared_ptr<platform::Clock> clock =
        engine ? std::shared_ptr<platform::Clock>(engine->platform_ptr(), &engine->platform().clock())
               : platform::clock_ptr();
    m->session = std::make_shared<SingSession>(app_links(app), std::move(clock));
    m->recorder = std::make_shared<SingRecorder>(m->session);
    // Set before the session is shared, and so before the crash recovery in start_thread. With no
    // data folder, no put-back file is set.
    if (auto dir = settings::app_data_dir()) m->session->set_putback_file(*dir / kPutBackFile);
    // The session is registered under its own type as well, so it can be found without the module.
    // The module goes last: once it is found, the session is there too.
    app.manage(m->session);
    app.manage(m);
}

void start_thread(shell::App& app) {
    auto m = app.try_state<SingModule>();
    if (!m) {
        start_module(app);
        m = app.try_state<SingModule>();
    }
    if (!m) return;
    std::weak_ptr<shell::App> weak = app.weak_from_this();
    // Attached before the put-back below, so events sent during it can reach the app. The weak
    // pointer drops events after the app is gone.
    m->session->set_event_sink([weak](std::string_view event, std::string payload) {
        if (auto a = weak.lock()) a->emit(event, std::move(payload));
    });
    automation::set_payload_summary(kSingStateEvent, [](const nlohmann::json& p) { return sing_status_paths(p); });
    // The control APIs' song actions (the slots are cleared and filled anew at setup).
    register_song_api(m->session);
    // What Sing mode had borrowed when the program last ended without putting it back.
    m->session->put_back_after_crash();
    // Started after everything above is in place, so the recorder's thread begins with the sink
    // set and the put-back done. A failure is only logged; the session and song API stay
    // registered.
    if (auto st = m->recorder->start(); !st) log::warn(kSingLog, "sing: could not start its thread: {}", st.error());
}

void put_back_at_exit(shell::App& app) {
    auto m = app.try_state<SingModule>();
    if (!m) return;
    // A take being recorded is left to the recorder's stop, which keeps its files.
    m->session->put_back_changes();
    join_play_threads(true);
}

void stop_module(shell::App& app) {
    auto m = app.try_state<SingModule>();
    if (!m) return;
    automation::set_payload_summary(kSingStateEvent, {});
    // The recorder stops first, while the session it shares is still intact; then the player and
    // waveforms are stopped, and the join comes last so it waits for playback already told to end.
    m->recorder->stop();
    m->session->stop_player();
    m->session->stop_waveforms();
    join_play_threads(true);
}

}  // namespace bnk::sing
