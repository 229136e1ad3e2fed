// The control APIs' actions on the hardware microphone and its profiles, the Speakers
// output modes and headphone calibration, the virtual mics, the DMCA guard, the
// soundboard and the replay buffer. Each handler calls one operation of its module.
#include <nlohmann/json.hpp>

#include "automation/api_actions.hpp"
#include "automation/api_support.hpp"
#include "automation_shared/modules.hpp"
#include "automation/toggle_lock.hpp"
#include "audiosetup/mod.hpp"
#include "audiosetup/state.hpp"
#include "device/commands.hpp"
#include "device/files.hpp"
#include "device/manager.hpp"
#include "dmca/guard.hpp"
#include "engine/output/hpcal_ops.hpp"
#include "engine/output/mod.hpp"
#include "engine/output/modes.hpp"
#include "plugins/catalog.hpp"
#include "plugins/host/protocol.hpp"
#include "plugins/mod.hpp"
#include "remote/dispatch.hpp"
#include "replay/mod.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"
#include "soundboard/mixer.hpp"
#include "soundboard/mod.hpp"
#include "vmics/mod.hpp"

namespace bnk::automation {

using nlohmann::json;
using remote::ApiResult;
using namespace api;

namespace {

// Holds either a strong pointer to a module or the error to send back. Keep it in scope for as
// long as the module is used, because the shared_ptr inside is what keeps the module alive.
template <class T>
using Need = std::expected<std::shared_ptr<T>, remote::ApiError>;

// Turns a weak handle into a strong one for the length of one call. A handle that was never filled
// and one whose module has since been destroyed both lock to null, so both give the same
// "unavailable" error.
template <class T>
Need<T> need(const std::weak_ptr<T>& weak, std::string_view unavailable) {
    auto m = weak.lock();
    if (!m) return std::unexpected(remote::module_unavailable(unavailable));
    return m;
}

// A handler that needs one module; `body` gets the hub, the module and the arguments.
template <class T, class F>
void serve_with(std::string name, std::weak_ptr<T> weak, std::string_view unavailable, F body) {
    // The handler stores the weak pointer and locks it on each call, so registering an action
    // doesn't prolong the module's life. `unavailable` is stored as a view, so its text must
    // outlive the handler.
    remote::set_action_handler(std::move(name), [weak = std::move(weak), unavailable, body](
                                                    const std::shared_ptr<ApiHub>& hub, const json& args) -> ApiResult {
        auto m = need(weak, unavailable);
        if (!m) return std::unexpected(m.error());
        // The first star opens the expected, the second the shared_ptr. `m` stays alive until
        // `body` returns; `body` gets a plain reference and must not keep it beyond the call.
        return body(*hub, **m, args);
    });
}

// Common ending for operations that can fail: an error becomes an API failure and `write` is never
// called; on success `write` turns the value into the reply.
template <class T, class F>
ApiResult answer(const Result<T>& r, F write) {
    if (!r) return remote::api_fail(r.error());
    return reply_value([&] { return write(*r); });
}

// ---- the hardware microphone ----

std::expected<std::filesystem::path, remote::ApiError> profiles_folder() {
    // Only builds the path; it neither creates the folder nor checks that it exists. It is worked
    // out again on each call.
    auto dir = settings::app_data_dir();
    if (!dir) return remote::api_fail(dir.error());
    return *dir / "profiles";
}

// The device's new state as the reply and the "device:state" event.
ApiResult device_reply(ApiHub& hub, const Result<device::MicState>& s) {
    // The JSON is built once, so the reply and the event can't differ. A failed operation sends no
    // event.
    auto out = answer(s, [](const device::MicState& m) { return m.to_value(); });
    if (out) remote::emit_after_action(hub, "device:state", *out);
    return out;
}

void serve_device(const std::weak_ptr<device::DeviceManager>& dm) {
    using device::DeviceManager;
    const auto kDevice = remote::unavailable::kDevice;
    // A plain read: it replies with the snapshot and, unlike the actions that go through
    // device_reply, emits no "device:state" event.
    serve_with("device.state", dm, kDevice, [](ApiHub&, DeviceManager& d, const json&) {
        return reply_value([&] { return device::device_state_snapshot(d).to_value(); });
    });
    // Written out instead of using serve_with so that the arguments are checked before the module
    // is looked up: a call without "path" gets that error even when the device module is gone.
    remote::set_action_handler("device.set", [dm, kDevice](const std::shared_ptr<ApiHub>& hub, const json& args) -> ApiResult {
        auto path = remote::arg_str(args, "path");
        if (!path) return std::unexpected(path.error());
        // A missing "value" isn't refused here; it reaches device_send_set as JSON null.
        const json value = remote::arg_value(args, "value").value_or(json(nullptr));
        auto d = need(dm, kDevice);
        if (!d) return std::unexpected(d.error());
        return device_reply(*hub, device::device_send_set(**d, *path, value));
    });
    // The request is made first and its result handed to the waiting call, so the state in the
    // reply and the event is the one that comes back from that wait.
    serve_with("device.refresh", dm, kDevice, [](ApiHub& hub, DeviceManager& d, const json&) {
        return device_reply(hub, device::device_thread_wait_reply(device::device_refresh_request(d)));
    });
    // Reads the profiles folder alone and never locks the device manager, so the list can be
    // answered while the device module is unavailable.
    auto list = [](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto dir = profiles_folder();
        if (!dir) return std::unexpected(dir.error());
        return answer(device::list_device_profiles(*dir), device::profile_summaries);
    };
    // One callable is registered under both names, so the two actions can't drift apart. It is
    // passed as an lvalue because the second registration still needs it; the same goes for `load`
    // below.
    remote::set_action_handler("profile.list", list);
    remote::set_action_handler("device.profiles", list);
    // The name, the module, the folder and the profile are each checked before the device is
    // changed, so a failure in any of them leaves the device and the current profile's name as
    // they were.
    auto load = [dm, kDevice](const std::shared_ptr<ApiHub>& hub, const json& args) -> ApiResult {
        auto name = remote::arg_str(args, "name");
        if (!name) return std::unexpected(name.error());
        auto d = need(dm, kDevice);
        if (!d) return std::unexpected(d.error());
        auto dir = profiles_folder();
        if (!dir) return std::unexpected(dir.error());
        auto profile = device::load_device_profile(*dir, *name);
        if (!profile) return remote::api_fail(profile.error());
        // Only `state` is moved out of the profile; `name` stays intact and is used below. That
        // name is noted only if applying succeeded and the app still exists; without the app the
        // reply is returned all the same.
        auto out = device_reply(*hub, device::device_profile_apply(**d, std::move(profile->state)));
        // The status object names the profile loaded last, whoever loaded it.
        if (auto app = hub->context ? hub->context->app.lock() : nullptr; out && app)
            device::note_current_profile(*app, profile->name);
        return out;
    };
    remote::set_action_handler("profile.load", load);
    remote::set_action_handler("device.profile.load", load);
}

// ---- the Speakers chain: output modes and headphone calibration ----

void serve_speakers() {
    using engine::output::OutputEngine;
    // Fetches the weak handle on each call, not at registration, so the handlers follow whatever
    // automation_modules() holds at that moment.
    auto speakers = [] { return automation_modules().speakers; };
    const auto kSpeakers = remote::unavailable::kSpeakers;
    // All four hpcal actions end here, so a client gets the same status shape after reading,
    // importing, toggling or removing.
    auto hpcal = [](const engine::output::HpCalStatus& s) -> ApiResult {
        return parsed_reply(engine::output::hp_cal_status_json(s));
    };
    // Works from the modes folder alone, so it needs no output engine and can answer while the
    // Speakers module is unavailable.
    remote::set_action_handler("output.mode.list", [](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto dir = engine::output::modes_folder();
        if (!dir) return remote::api_fail(dir.error());
        auto modes = engine::output::list_output_modes(*dir);
        if (!modes) return remote::api_fail(modes.error());
        auto value = engine::output::modes_to_value(*modes);
        // A failure to write out modes that were already read is reported with an explicit 500;
        // the folder and listing failures above use api_fail's default.
        if (!value) return remote::api_fail(value.error(), 500);
        return std::move(*value);
    });
    // The captures here must be copies: `speakers`, `hpcal` and `kSpeakers` are locals of
    // serve_speakers, which has returned by the time a handler runs.
    remote::set_action_handler("output.mode.load", [=](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto name = remote::arg_str(args, "name");
        if (!name) return std::unexpected(name.error());
        auto s = need(speakers(), kSpeakers);
        if (!s) return std::unexpected(s.error());
        return answer(engine::output::load_output_mode(**s, *name), engine::output::serialize_output_selection);
    });
    remote::set_action_handler("hpcal.state", [=](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto s = need(speakers(), kSpeakers);
        if (!s) return std::unexpected(s.error());
        return hpcal(engine::output::headphone_calibration_state(**s));
    });
    remote::set_action_handler("hpcal.import", [=](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        const json* text = present(args, "text");
        // Only a missing or non-string "text" is refused here; an empty string passes on to the
        // importer.
        if (!text || !text->is_string()) return remote::api_fail("missing \"text\" (AutoEq's ParametricEQ.txt)");
        // An optional argument of the wrong type counts as not given: {"name": 5} yields nullopt,
        // the same as leaving "name" out, and the import goes on.
        auto opt_text = [&](std::string_view key) -> std::optional<std::string> {
            const json* v = present(args, key);
            return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
        };
        auto s = need(speakers(), kSpeakers);
        if (!s) return std::unexpected(s.error());
        auto r = engine::output::import_autoeq_profile(**s, text->get<std::string>(), opt_text("name"), opt_text("device"));
        if (!r) return remote::api_fail(r.error());
        return hpcal(*r);
    });
    remote::set_action_handler("hpcal.toggle", [=](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto on = arg_opt_bool(args, "on");
        if (!on) return std::unexpected(on.error());
        auto s = need(speakers(), kSpeakers);
        if (!s) return std::unexpected(s.error());
        // `*on` is still an optional: a missing "on" arrives as an empty one and
        // set_hp_cal_enabled settles what that means. A malformed "on" was already turned into an
        // error above.
        return hpcal(engine::output::set_hp_cal_enabled(**s, *on));
    });
    remote::set_action_handler("hpcal.remove", [=](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        const json* device = present(args, "device");
        // An empty string is a valid device here and stands for the system default, so the test is
        // for presence and type, not for emptiness. Refusing "" would make that profile impossible
        // to remove through this action.
        if (!device || !device->is_string()) return remote::api_fail("missing \"device\" (\"\" = the system default)");
        auto s = need(speakers(), kSpeakers);
        if (!s) return std::unexpected(s.error());
        auto r = engine::output::remove_hp_profile(**s, device->get<std::string>());
        if (!r) return remote::api_fail(r.error());
        return hpcal(*r);
    });
}

// ---- the virtual mics and the DMCA guard ----

void serve_vmics(const std::weak_ptr<vmics::VmicsShared>& vm) {
    using vmics::VmicsShared;
    const auto kVmics = remote::unavailable::kVmics;
    serve_with("vmics.state", vm, kVmics, [](ApiHub&, VmicsShared& s, const json&) {
        return reply_value([&] { return vmics::serialize_vmics_state(vmics::build_vmics_state(s)); });
    });
    // The presets don't depend on a running module, so this handler captures nothing and can't
    // report the virtual mics as unavailable.
    remote::set_action_handler("vmics.presets", [](const std::shared_ptr<ApiHub>&, const json&) {
        return reply_value([] { return vmics::serialize_vmics_presets_value(); });
    });
    remote::set_action_handler("vmics.preset.apply", [vm, kVmics](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto preset = remote::arg_str(args, "preset");
        if (!preset) return std::unexpected(preset.error());
        auto s = need(vm, kVmics);
        if (!s) return std::unexpected(s.error());
        // The reply is the state returned by applying the preset, written by the same serializer
        // as "vmics.state", so a client can read both in the same way.
        return answer(vmics::apply_vmics_preset(**s, *preset), vmics::serialize_vmics_state);
    });
}

// Shared ending for the two actions that change the guard. "dmca.state" skips it because reading
// the state has no error to pass on.
ApiResult dmca_reply(const Result<dmca::DmcaState>& r) {
    if (!r) return remote::api_fail(r.error());
    return parsed_reply(dmca::dmca_state_json(*r));
}

void serve_dmca() {
    // Looks the guard up on each call, so one registered after the actions is still found. The
    // return type is spelled out because the two returns have different types, which a lambda
    // couldn't deduce.
    auto guard = []() -> Need<dmca::DmcaGuard> {
        auto g = dmca::registered_guard();
        if (!g) return std::unexpected(remote::module_unavailable(remote::unavailable::kDmca));
        return g;
    };
    remote::set_action_handler("dmca.state", [guard](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto g = guard();
        if (!g) return std::unexpected(g.error());
        return parsed_reply(dmca::dmca_state_json(dmca::dmca_guard_state(**g)));
    });
    remote::set_action_handler("dmca.toggle", [guard](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto g = guard();
        if (!g) return std::unexpected(g.error());
        auto on = arg_opt_bool(args, "on");
        if (!on) return std::unexpected(on.error());
        // The lambda captures the locals `g` and `on` by reference, so it must be run before this
        // handler returns and must not be stored.
        return locked_toggle(ActionId::DmcaToggle, [&] { return dmca_reply(dmca::dmca_toggle_enabled(**g, *on)); });
    });
    remote::set_action_handler("dmca.set", [guard](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        const json* path = present(args, "path");
        if (!path || !path->is_string())
            return remote::api_fail("missing \"path\" (enabled, outputs, outputs.stream, recorder, replay, warn)");
        // `find` tests only for the key, so {"path": "warn", "value": null} passes and the null
        // reaches dmca_set_setting; only a call with no "value" key is refused. "device.set"
        // differs: it takes a missing value as null.
        auto value = args.find("value");
        if (value == args.end()) return remote::api_fail("missing \"value\"");
        auto g = guard();
        if (!g) return std::unexpected(g.error());
        return dmca_reply(dmca::dmca_set_setting(**g, path->get<std::string>(), *value));
    });
}

// ---- the soundboard ----

// Reads the playing ids once: the "soundboard:playing" event and the reply carry them.
ApiResult playing_reply(ApiHub& hub, soundboard::SoundboardState& sb, std::optional<json> picked = std::nullopt) {
    // One reading serves both messages, so they agree even if a sound ends in between. The key
    // differs: for ids 3 and 7 the event is {"ids": [3, 7]} and the reply {"playing": [3, 7]}.
    const auto ids = soundboard::soundboard_playing_ids(sb);
    remote::emit_after_action(hub, "soundboard:playing", json{{"ids", ids}});
    json out{{"playing", ids}};
    // An empty optional leaves "id" out altogether, while one holding JSON null writes "id": null.
    // "sound.random" relies on that difference; play and stop leave the argument out.
    if (picked) out["id"] = *picked;
    return out;
}

std::expected<std::uint32_t, remote::ApiError> sound_id(const json& args) {
    auto id = remote::arg_u64(args, "id");
    if (!id) return std::unexpected(id.error());
    return static_cast<std::uint32_t>(*id);
}

void serve_soundboard(const std::weak_ptr<soundboard::SoundboardState>& board) {
    using soundboard::SoundboardCommand;
    using soundboard::SoundboardState;
    const auto kSb = remote::unavailable::kSoundboard;
    serve_with("sound.list", board, kSb, [](ApiHub&, SoundboardState& sb, const json&) {
        return parsed_reply(soundboard::soundboard_list_sounds(sb));
    });
    remote::set_action_handler("sound.play", [board, kSb](const std::shared_ptr<ApiHub>& hub, const json& args) -> ApiResult {
        // The id is checked before the module, so a bad id is reported as such even when the
        // soundboard is unavailable.
        auto id = sound_id(args);
        if (!id) return std::unexpected(id.error());
        auto sb = need(board, kSb);
        if (!sb) return std::unexpected(sb.error());
        // A failed play returns here, before playing_reply, so listeners get no
        // "soundboard:playing" event for it.
        if (auto s = soundboard::soundboard_play_sound(**sb, *id); !s) return remote::api_fail(s.error());
        return playing_reply(*hub, **sb);
    });
    remote::set_action_handler("sound.stop", [board, kSb](const std::shared_ptr<ApiHub>& hub, const json& args) -> ApiResult {
        auto id = sound_id(args);
        if (!id) return std::unexpected(id.error());
        auto sb = need(board, kSb);
        if (!sb) return std::unexpected(sb.error());
        // Only the kind and the key are named; the command's other fields keep their defaults.
        // "sound.stopAll" sends no key at all.
        if (auto s = soundboard::soundboard_send(**sb, {.kind = SoundboardCommand::Stop, .key = *id}); !s)
            return remote::api_fail(s.error());
        return playing_reply(*hub, **sb);
    });
    serve_with("sound.stopAll", board, kSb, [](ApiHub& hub, SoundboardState& sb, const json&) -> ApiResult {
        if (auto s = soundboard::soundboard_send(sb, {.kind = SoundboardCommand::StopAll}); !s)
            return remote::api_fail(s.error());
        return playing_reply(hub, sb);
    });
    serve_with("sound.random", board, kSb, [](ApiHub& hub, SoundboardState& sb, const json&) -> ApiResult {
        auto picked = soundboard::soundboard_play_random(sb);
        if (!picked) return remote::api_fail(picked.error());
        // `picked` has two layers: the expected says whether the call worked, the optional inside
        // whether a sound was chosen. With sound 4 chosen the reply has "id": 4; with none chosen
        // it is still a success, with "id": null.
        return playing_reply(hub, sb, *picked ? json(**picked) : json(nullptr));
    });
}

// ---- the replay buffer and the recorder ----

ApiResult replay_state_reply(const Result<replay::ReplayState>& r) {
    // Used by play-back and by starting, stopping and toggling the recorder, so they all answer
    // with the replay state. "replay.state" doesn't need it, since building the state returns no
    // error.
    return answer(r, [](const replay::ReplayState& s) { return s.serialize(); });
}

void serve_replay(const std::weak_ptr<replay::ReplayShared>& rp) {
    using replay::ReplayShared;
    const auto kReplay = remote::unavailable::kReplay;
    serve_with("replay.state", rp, kReplay, [](ApiHub&, ReplayShared& r, const json&) {
        return reply_value([&] { return r.build_state().serialize(); });
    });
    // Answers with the notice about the saved replay, not with the replay state; a client that
    // wants the state has to ask for "replay.state".
    serve_with("replay.save", rp, kReplay, [](ApiHub&, ReplayShared& r, const json&) -> ApiResult {
        auto notice = r.save_replay();
        if (!notice) return remote::api_fail(notice.error());
        return parsed_reply(notice->write_json());
    });
    serve_with("replay.playBack", rp, kReplay,
               [](ApiHub&, ReplayShared& r, const json&) { return replay_state_reply(r.play_back_last()); });
    // Answers with the new sound itself. This handler emits no soundboard event of its own.
    serve_with("replay.toSoundboard", rp, kReplay, [](ApiHub&, ReplayShared& r, const json&) -> ApiResult {
        auto sound = r.clip_to_soundboard();
        if (!sound) return remote::api_fail(sound.error());
        return parsed_reply(sound->serialize());
    });
    serve_with("record.start", rp, kReplay,
               [](ApiHub&, ReplayShared& r, const json&) { return replay_state_reply(r.start_recording()); });
    serve_with("record.stop", rp, kReplay,
               [](ApiHub&, ReplayShared& r, const json&) { return replay_state_reply(r.stop_recording()); });
    serve_with("record.toggle", rp, kReplay, [](ApiHub&, ReplayShared& r, const json&) {
        // The is_recording() test sits inside the lambda, next to the start or stop it decides.
        // Moved out in front of locked_toggle, it could be out of date by the time the lambda
        // runs: two quick toggles might both see "not recording" and both try to start.
        return locked_toggle(ActionId::RecordToggle, [&] {
            return replay_state_reply(r.is_recording() ? r.stop_recording() : r.start_recording());
        });
    });
}

// ---- plug-in hosting ----

void serve_plugins() {
    remote::set_action_handler("plugins.catalog", [](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto m = plugins::plugin_manager();
        if (!m) return std::unexpected(remote::module_unavailable(remote::unavailable::kPlugins));
        // Declared outside the block so that the copy outlives the lock.
        std::vector<plugins::CacheEntry> entries;
        {
            // The lock covers only the copying of the entries. The catalogue and its JSON are
            // built from the copy afterwards, so other users of the cache don't wait for that
            // work.
            std::lock_guard g(m->cache_m);
            entries = m->cache.entries;
        }
        return reply_value([&] {
            // Starts as an array so that an empty catalogue is sent as [] and not as null, which a
            // default-made json would give.
            json out = json::array();
            for (const auto& c : plugins::build_catalog(entries)) out.push_back(plugins::host::to_json(c));
            return out;
        });
    });
}

// ---- the audio set-up ----

void serve_audio_setup(const std::weak_ptr<audiosetup::AudioSetupShared>& weak) {
    using audiosetup::AudioSetupShared;
    using audiosetup::AudioSetupState;
    const auto kSetup = remote::unavailable::kAudioSetup;
    // Shared ending for the set-up actions that answer with the whole state; only
    // "audio.setup.test" replies with something else.
    auto state = [](const Result<AudioSetupState>& r) -> ApiResult {
        if (!r) return remote::api_fail(r.error());
        return reply_value([&] { return r->serialize(); });
    };
    // Runs the checks again on each call; no stored state is returned from here.
    serve_with("audio.setup.state", weak, kSetup, [=](ApiHub&, AudioSetupShared& s, const json&) {
        return state(audiosetup::audiosetup_run_checks(s));
    });
    // The arguments are checked before the module is looked up.
    remote::set_action_handler("audio.setup.set", [=](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        const json* path = present(args, "path");
        if (!path || !path->is_string())
            return remote::api_fail(
                "missing \"path\" (mic, headphones, alsoDefault, speakersMode, speakersDefault, route.monitor, "
                "route.speakers, route.mixer)");
        // An absent value is null: {path: "route.mixer"} makes the feature follow the headphones.
        const json* value = present(args, "value");
        // From here on `path` is known to be a string and `value` may be a null pointer, which is
        // why the call below tests it before reading through it.
        auto s = need(weak, kSetup);
        if (!s) return std::unexpected(s.error());
        return state(audiosetup::audiosetup_pick_by_name(**s, path->get<std::string>(), value ? *value : json(nullptr)));
    });
    // Both arguments are optional and forgiving: a "step" that is missing or not a string becomes
    // "tone", and such a "device" becomes nullopt. Neither is refused, unlike a bad "path" in
    // "audio.setup.set".
    serve_with("audio.setup.test", weak, kSetup, [](ApiHub&, AudioSetupShared& s, const json& args) -> ApiResult {
        const json* step = present(args, "step");
        const json* device = present(args, "device");
        auto r = audiosetup::run_audio_setup_test(
            s, step && step->is_string() ? step->get<std::string>() : std::string("tone"),
            device && device->is_string() ? std::optional(device->get<std::string>()) : std::nullopt);
        if (!r) return remote::api_fail(r.error());
        return parsed_reply(r->to_json());
    });
    serve_with("audio.setup.name", weak, kSetup, [=](ApiHub&, AudioSetupShared& s, const json&) {
        // The names are applied first, as the inner call; its result then goes through
        // emit_audiosetup_state, and what that returns is the reply. Restoring the names follows
        // the same order.
        return state(audiosetup::emit_audiosetup_state(s, audiosetup::apply_device_names(s)));
    });
    serve_with("audio.setup.restoreNames", weak, kSetup, [=](ApiHub&, AudioSetupShared& s, const json&) {
        return state(audiosetup::emit_audiosetup_state(s, audiosetup::restore_device_names(s)));
    });
    remote::set_action_handler("audio.setup.speakersDefault", [=](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto on = arg_opt_bool(args, "on");
        if (!on) return std::unexpected(on.error());
        auto s = need(weak, kSetup);
        if (!s) return std::unexpected(s.error());
        // A shortcut for "audio.setup.set" with the path "speakersDefault". Here a missing "on"
        // means true: {} turns it on and {"on": false} turns it off. It isn't a toggle, so
        // repeating the call asks for the same value again.
        return state(audiosetup::audiosetup_pick_by_name(**s, "speakersDefault", json(on->value_or(true))));
    });
}

}  // namespace

// The weak handles are taken from the app once, here, and the handlers never ask it again. A
// handle that is empty at this point stays empty, so those modules must be in the app's state
// before this runs. The Speakers, the DMCA guard and the plug-in manager are looked up on each
// call and don't depend on that order.
void register_module_api_actions(shell::App& app) {
    serve_device(app.try_state<device::DeviceManager>());
    serve_speakers();
    serve_vmics(app.try_state<vmics::VmicsShared>());
    serve_dmca();
    serve_soundboard(app.try_state<soundboard::SoundboardState>());
    serve_replay(app.try_state<replay::ReplayShared>());
    serve_plugins();
    serve_audio_setup(app.try_state<audiosetup::AudioSetupShared>());
}

}  // namespace bnk::automation
