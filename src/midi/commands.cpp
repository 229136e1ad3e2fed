/*
 * Connects MIDI requests to the host and runs the module's life cycle. Requests arrive two ways,
 * as application commands carrying an InvokeRequest and as named API actions, and both end in the
 * same host operations. The commands run those on the blocking pool, while the API handlers call
 * the host directly. start_module must come first, since it loads and publishes the host that both
 * ways look up; start_thread then registers the handlers and starts the port thread, and
 * stop_module ends it.
 */
#include "midi/commands.hpp"

#include <nlohmann/json.hpp>

#include <thread>

#include "automation/queries.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/engine.hpp"
#include "midi/bridge.hpp"
#include "midi/catalogue.hpp"
#include "midi/host.hpp"
#include "midi/mod.hpp"
#include "platform/midi_in.hpp"
#include "platform/platform.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "settings_files/paths.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"
#include "soundboard/mod.hpp"

namespace bnk::midi {

using nlohmann::json;
using shell::App;
using shell::InvokeRequest;

namespace {

constexpr std::string_view kTask = "midi task";
constexpr std::string_view kNotRunning = "MIDI is not running";

// What the module keeps in the application: the host, its port layer and its thread.
struct MidiModule {
    std::shared_ptr<MidiHost> host;
    std::shared_ptr<platform::MidiInput> layer;
    // Shared with the thread, which holds its own copies of the host, the layer and this flag and
    // so does not reach into the module.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Must be joined before the module goes away: destroying a std::thread that is still joinable
    // ends the process.
    std::thread thread;
};

// On null the request has already been rejected, so the caller just returns and must not answer it
// again.
std::shared_ptr<MidiHost> host_or_refuse(InvokeRequest& req) {
    auto h = published_midi_host();
    if (!h) req.reply.reject(kNotRunning);
    return h;
}

void answer(InvokeRequest& r, const Result<MidiState>& s) {
    if (!s) return (void)r.reply.reject(s.error());
    r.reply.resolve(s->serialize());
}

// Runs an operation on the blocking pool and answers its state.
template <class F>
void run_op(App& app, InvokeRequest&& req, F&& op) {
    // The host is looked up before the request is moved into the pool job, so a refusal starts no
    // job. The captured shared pointer keeps the host alive until the operation has run.
    auto h = host_or_refuse(req);
    if (!h) return;
    shell::run_blocking(app, std::move(req), kTask, [h, op = std::forward<F>(op)](InvokeRequest& r) { answer(r, op(*h)); });
}

Status music_source(engine::EngineShared* engine, bool follow) {
    if (!engine) return fail(std::string(remote::unavailable::kEngine));
    return engine::set_music_source(*engine, follow);
}

// ---- API actions ----

remote::ApiResult state_answer(const Result<MidiState>& s) {
    if (!s) return remote::api_fail(s.error());
    return s->serialize();
}

std::shared_ptr<MidiHost> available_host() { return published_midi_host(); }

// The 503 sets "MIDI is not running" apart from the argument errors, which are given no status
// here.
remote::ApiResult unavailable() { return remote::api_fail(std::string(remote::unavailable::kMidi), 503); }

// The handlers that need the host look it up at each call and capture nothing, so registering them
// does not tie them to one host.
void install_api_actions() {
    using remote::ApiHub;
    using remote::ApiResult;
    using Hub = std::shared_ptr<ApiHub>;
    remote::set_action_handler("midi.state", [](const Hub&, const json&) -> ApiResult {
        auto h = available_host();
        if (!h) return unavailable();
        return h->snapshot_state().serialize();
    });
    remote::set_action_handler("midi.set", [](const Hub&, const json& args) -> ApiResult {
        std::optional<bool> enabled;
        if (args.is_object())
            if (auto e = args.find("enabled"); e != args.end() && !e->is_null()) {
                // A missing or null value means leave the switch as it is; anything else that is
                // not a boolean is an error.
                if (!e->is_boolean()) return remote::api_fail("\"enabled\" must be true or false");
                enabled = e->get<bool>();
            }
        std::optional<std::pair<std::string, bool>> port;
        if (args.is_object())
            if (auto d = args.find("device"); d != args.end() && d->is_string()) {
                // Naming a port without "deviceEnabled" asks for it to be on: {"device": "Pad"}
                // becomes ("Pad", true). Without a device, "deviceEnabled" is not looked at.
                bool on = true;
                if (auto de = args.find("deviceEnabled"); de != args.end() && de->is_boolean()) on = de->get<bool>();
                port.emplace(d->get<std::string>(), on);
            }
        if (!enabled && !port) return remote::api_fail("give \"enabled\" and / or \"device\" (with \"deviceEnabled\")");
        auto h = available_host();
        if (!h) return unavailable();
        return state_answer(h->update_switches(enabled, port));
    });
    remote::set_action_handler("midi.map", [](const Hub&, const json& args) -> ApiResult {
        // Takes the mapping wrapped in {"mapping": ...} or bare. contains has to be tested first,
        // as operator[] on a const json must not be used for a missing key.
        const json& value = args.is_object() && args.contains("mapping") ? args["mapping"] : args;
        auto m = Mapping::read_json_value(value);
        if (!m) return remote::api_fail("mapping: " + m.error());
        auto h = available_host();
        if (!h) return unavailable();
        return state_answer(h->put_mapping(std::move(*m)));
    });
    remote::set_action_handler("midi.unmap", [](const Hub&, const json& args) -> ApiResult {
        const json* id = args.is_object() && args.contains("id") ? &args["id"] : nullptr;
        // The library can hold a non-negative number as signed or unsigned, so both kinds pass;
        // -1, 3.0 and "3" are refused.
        const bool whole = id && (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0));
        if (!whole) return remote::api_fail("missing \"id\" (from midi.state's mappings)");
        auto h = available_host();
        if (!h) return unavailable();
        // Ids are 32-bit: a larger number names the id of its low 32 bits.
        return state_answer(h->unmap(static_cast<std::uint32_t>(id->get<std::uint64_t>() & 0xFFFFFFFFull)));
    });
    remote::set_action_handler("midi.learn", [](const Hub&, const json& args) -> ApiResult {
        auto h = available_host();
        if (!h) return unavailable();
        auto r = parse_learn_request(args);
        if (!r) return remote::api_fail(r.error());
        return state_answer(h->set_learn(std::move(*r)));
    });
    remote::set_action_handler("midi.learn.cancel", [](const Hub&, const json&) -> ApiResult {
        auto h = available_host();
        if (!h) return unavailable();
        return state_answer(h->set_learn(std::nullopt));
    });
    remote::set_action_handler("midi.notes", [](const Hub& hub, const json& args) -> ApiResult {
        auto h = available_host();
        if (!h) return unavailable();
        // Starts from the current notes, so a caller can send just the keys it wants changed. The
        // lock covers only this copy and is released before set_note_settings is called.
        json merged;
        {
            std::lock_guard g(h->main);
            merged = h->host.config.notes.serialize();
        }
        // Only top-level keys are merged: a nested object sent here replaces the current one as a
        // whole. The merged result is then parsed as one, before the host is changed.
        if (args.is_object())
            for (auto it = args.begin(); it != args.end(); ++it) merged[it.key()] = it.value();
        auto notes = NoteSettings::from_json(merged);
        if (!notes) return remote::api_fail("notes: " + notes.error());
        auto st = set_note_settings(*h, *notes);
        if (!st) return remote::api_fail(st.error());
        // The routing follows the notes the host now holds, read back after the change. With no
        // engine this step is skipped and the state is still answered.
        if (auto* e = hub->context->engine.get())
            if (auto r = apply_note_routing(*e, h->snapshot_state().notes); !r) return remote::api_fail(r.error());
        return st->serialize();
    });
    remote::set_action_handler("midi.clock", [](const Hub& hub, const json& args) -> ApiResult {
        const json* f = args.is_object() && args.contains("follow") ? &args["follow"] : nullptr;
        if (!f || f->is_null()) return remote::api_fail("missing \"follow\" (true or false)");
        if (!f->is_boolean()) return remote::api_fail("\"follow\" must be true or false");
        // The host first: a refused request leaves the music source as it was.
        auto h = available_host();
        if (!h) return unavailable();
        if (auto r = music_source(hub->context->engine.get(), f->get<bool>()); !r) return remote::api_fail(r.error());
        return h->snapshot_state().serialize();
    });
    remote::set_action_handler("midi.targets", [](const Hub& hub, const json&) -> ApiResult {
        // Needs no host, so the catalogue can be read while MIDI is not running. lock may give
        // null, which midi_targets_action accepts.
        return midi_targets_action(hub->context->app.lock());
    });
    remote::set_action_handler("midi.panic", [](const Hub&, const json&) -> ApiResult {
        auto h = available_host();
        if (!h) return unavailable();
        return h->panic().serialize();
    });
}

}  // namespace

void midi_state(App& app, InvokeRequest&& req) {
    run_op(app, std::move(req), [](MidiHost& h) -> Result<MidiState> { return h.snapshot_state(); });
}

void midi_set(App& app, InvokeRequest&& req) {
    std::optional<bool> enabled, device_enabled;
    std::optional<std::string> device;
    if (!shell::take_arg(req, "enabled", enabled) || !shell::take_arg(req, "device", device) ||
        !shell::take_arg(req, "deviceEnabled", device_enabled))
        return;
    std::optional<std::pair<std::string, bool>> port;
    // As in the API action, a device without deviceEnabled is turned on, and deviceEnabled without
    // a device is dropped.
    if (device) port.emplace(*device, device_enabled.value_or(true));
    run_op(app, std::move(req), [enabled, port](MidiHost& h) { return h.update_switches(enabled, port); });
}

void midi_map(App& app, InvokeRequest&& req) {
    json value;
    if (!shell::take_arg(req, "mapping", value)) return;
    auto m = Mapping::read_json_value(value);
    if (!m) return (void)req.reply.reject(shell::invalid_arg_text("mapping", req.command, m.error()));
    run_op(app, std::move(req), [m = std::move(*m)](MidiHost& h) { return h.put_mapping(m); });
}

void midi_unmap(App& app, InvokeRequest&& req) {
    std::uint32_t id = 0;
    if (!shell::take_arg(req, "id", id)) return;
    run_op(app, std::move(req), [id](MidiHost& h) { return h.unmap(id); });
}

void midi_learn(App& app, InvokeRequest&& req) {
    std::optional<json> args;
    if (!shell::take_arg(req, "args", args)) return;
    run_op(app, std::move(req), [args](MidiHost& h) -> Result<MidiState> {
        // No arguments, or null, cancels the learn, so this one command covers both midi.learn and
        // midi.learn.cancel.
        if (!args || args->is_null()) return h.set_learn(std::nullopt);
        auto r = parse_learn_request(*args);
        if (!r) return fail(r.error());
        return h.set_learn(std::move(*r));
    });
}

// Unlike the API action, this parses the notes as sent and does not merge them over the current
// ones. The host takes them before the routing is applied, so an engine failure is answered after
// the host has been changed.
void midi_notes(App& app, InvokeRequest&& req) {
    json value;
    if (!shell::take_arg(req, "notes", value)) return;
    auto notes = NoteSettings::from_json(value);
    if (!notes) return (void)req.reply.reject(shell::invalid_arg_text("notes", req.command, notes.error()));
    auto engine = app.try_state<engine::EngineShared>();
    run_op(app, std::move(req), [engine, n = *notes](MidiHost& h) -> Result<MidiState> {
        auto st = set_note_settings(h, n);
        if (!st) return st;
        if (!engine) return fail(std::string(remote::unavailable::kEngine));
        if (auto r = apply_note_routing(*engine, st->notes); !r) return fail(r.error());
        return st;
    });
}

void midi_clock(App& app, InvokeRequest&& req) {
    bool follow = false;
    if (!shell::take_arg(req, "follow", follow)) return;
    auto engine = app.try_state<engine::EngineShared>();
    run_op(app, std::move(req), [engine, follow](MidiHost& h) -> Result<MidiState> {
        if (auto r = music_source(engine.get(), follow); !r) return fail(r.error());
        return h.snapshot_state();
    });
}

void midi_targets(App& app, InvokeRequest&& req) {
    // The job holds the App itself, since gathering the names reaches its modules from a pool
    // thread.
    auto self = app.shared_from_this();
    shell::run_blocking(app, std::move(req), kTask, [self](InvokeRequest& r) { r.reply.resolve(midi_targets_action(self)); });
}

void midi_panic(App& app, InvokeRequest&& req) {
    run_op(app, std::move(req), [](MidiHost& h) -> Result<MidiState> { return h.panic(); });
}

void modulators_state(App& app, InvokeRequest&& req) {
    auto e = shell::state_or_refuse<engine::EngineShared>(app, req);
    if (!e) return;
    req.reply.resolve(automation::modulators_state_action(*e));
}

// Collects the changes first and hands them to the engine in one call, the master switch ahead of
// the slot's. slot and patch count only together: slot 1 without a patch adds nothing and, alone,
// is answered with "nothing to change".
void modulators_set(App& app, InvokeRequest&& req) {
    auto e = shell::state_or_refuse<engine::EngineShared>(app, req);
    if (!e) return;
    std::optional<std::uint32_t> slot;
    std::optional<json> patch;
    std::optional<bool> enabled;
    if (!shell::take_arg(req, "slot", slot) || !shell::take_arg(req, "patch", patch) ||
        !shell::take_arg(req, "enabled", enabled))
        return;
    shell::run_blocking(app, std::move(req), kTask, [e, slot, patch, enabled](InvokeRequest& r) {
        engine::ChangeList changes;
        if (enabled) changes.emplace_back("modulators.enabled", json(*enabled));
        if (slot && patch) {
            auto more = automation::modulators_slot_action(*slot, *patch);
            if (!more) return (void)r.reply.reject(more.error());
            changes.insert(changes.end(), more->begin(), more->end());
        }
        if (changes.empty()) return (void)r.reply.reject("nothing to change");
        if (auto done = engine::engine_set_path(*e, changes); !done) return (void)r.reply.reject(done.error());
        r.reply.resolve(automation::modulators_state_action(*e));
    });
}

void start_module(App& app, const std::shared_ptr<platform::Platform>& platform) {
    std::optional<std::filesystem::path> path;
    if (auto dir = settings::app_data_dir()) path = *dir / kMidiFile;
    auto host = midi_load_state(std::move(path));
    // This shared pointer points at the clock but shares ownership of the platform, so the
    // platform the clock comes from stays alive for as long as the pointer is kept.
    host->set_clock(platform ? std::shared_ptr<platform::Clock>(platform, &platform->clock()) : nullptr);
    auto module = std::make_shared<MidiModule>();
    module->host = host;
    module->layer = platform ? platform::midi_input_of(*platform) : nullptr;
    app.manage(module);
    // Published last: a request that finds the host finds it with its state loaded and its clock
    // set.
    publish_midi_host(host);
}

void start_thread(App& app, std::function<Result<json>(const std::string&, const json&)> forward) {
    install_api_actions();
    shell::set_status_part("midi", []() -> std::optional<json> {
        auto h = published_midi_host();
        if (!h) return std::nullopt;
        const auto st = h->snapshot_state();
        json names = json::array();
        for (const auto& d : st.devices)
            if (d.connected) names.push_back(d.name);
        return json{{"enabled", st.enabled},
                    {"devices", std::move(names)},
                    {"mappings", st.mappings.size()},
                    {"learning", st.learn.has_value()},
                    {"notes", st.notes.enabled},
                    {"clockBpm", st.clockBpm ? f32_value(*st.clockBpm) : json(nullptr)}};
    });
    auto module = app.try_state<MidiModule>();
    // With no port layer the handlers and the status part above still work, but there is no bridge
    // and no thread.
    if (!module || !module->layer) return;
    auto engine = app.try_state<engine::EngineShared>();
    std::weak_ptr<App> weak = app.shared_from_this();
    DispatchFn dispatch = [forward = std::move(forward)](const std::string& name, const json& args) -> Result<json> {
        // Calling an empty std::function would throw, so a missing forwarder becomes an ordinary
        // failure.
        if (!forward) return fail("the control API is not available");
        return forward(name, args);
    };
    // Holds the App weakly, because the App keeps the module and the module the host: a strong
    // pointer in the host's bridge could keep the App from being freed. Events after the App is
    // gone are dropped.
    EmitFn emit = [weak](std::string_view event, const json& payload) {
        if (auto a = weak.lock()) a->emit(event, payload.dump());
    };
    module->host->attach_bridge(
        make_app_bridge(engine, app.try_state<soundboard::SoundboardState>(), std::move(dispatch), std::move(emit), weak));
    if (engine) {
        std::weak_ptr<MidiHost> wh = module->host;
        std::weak_ptr<engine::EngineShared> we = engine;
        // Both hooks are set under the engine's lock for them. The engine itself stores
        // set_session_tempo, so a strong pointer to the engine inside it would keep the engine
        // alive for good.
        std::lock_guard g(engine->neighbours_m);
        engine->neighbours.midi_clock_tempo = [wh]() -> std::optional<float> {
            auto h = wh.lock();
            if (!h) return std::nullopt;
            std::lock_guard l(h->main);
            return h->host.clockBpm;
        };
        engine->neighbours.set_session_tempo = [we](float bpm) -> Status {
            auto e = we.lock();
            if (!e) return {};
            // Whether the tempo changed is not passed on: a step too small to apply is still a
            // success.
            auto r = set_session_tempo(*e, bpm);
            if (!r) return fail(r.error());
            return {};
        };
    }
    try {
        module->thread = crash::start_thread("bnk-midi", [h = module->host, l = module->layer, s = module->stop] {
            midi_host_loop(h, l, s);
        });
    } catch (const std::system_error& e) {
        // The host stays published without its thread, and module->thread stays non-joinable,
        // which stop_module checks.
        log::warn(kMidiLog, "midi: could not start its thread: {}", e.what());
    }
}

void stop_module(App& app) {
    auto module = app.try_state<MidiModule>();
    if (!module) return;
    // The flag goes up before the queue closes, so a loop woken by the close already sees it. The
    // join comes last and waits for the loop to return; it is skipped when no thread was started.
    module->stop->store(true);
    module->host->queue.close();
    if (module->thread.joinable()) module->thread.join();
}

}  // namespace bnk::midi
