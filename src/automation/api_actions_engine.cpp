// The control APIs' actions on the musical side of the mic chain, the modulators, the
// wet monitor, unmask on the speakers chain, the loudness meters and the voice presets.
// Every change goes through the engine's (or the speakers chain's) own setters.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "automation/api_actions.hpp"
#include "automation/api_support.hpp"
#include "automation_shared/modules.hpp"
#include "automation/queries.hpp"
#include "automation/toggle_lock.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/dsp/voice/presets.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "engine/output/set_path.hpp"
#include "engine/params/params.hpp"
#include "mixer/mod.hpp"
#include "remote/dispatch.hpp"

namespace bnk::automation {

using nlohmann::json;
using remote::ApiResult;
using namespace api;

namespace {

using Engine = engine::EngineShared;

// The status record an action answers with.
enum class Reply : std::uint8_t { Tune, Harmony, Music, MonitorFx, Modulators, Loudness };

// Without a context the reader is empty, and the status builders are handed that empty reader.
MeterFrameReader meters_of(const ApiHub& hub) { return hub.context ? hub.context->meter_frame : MeterFrameReader{}; }

// Copied out of a fresh parameter snapshot, so later changes do not alter the returned settings.
engine::MeterSettings meter_settings(Engine& e) { return engine::engine_params_snapshot(e).meters; }

json loudness_value(Engine& e) { return engine::serialize_loudness_readout(engine::loudness_readout(meter_settings(e))); }

// Builds the status only and sends no event, which is why the read-only actions call it directly
// while the changing ones go through finish.
ApiResult reply_of(Reply r, ApiHub& hub, Engine& e) {
    return reply_value([&]() -> json {
        switch (r) {
            case Reply::Tune: return tune_status(e, meters_of(hub));
            case Reply::Harmony: return harmony_status(e, meters_of(hub));
            case Reply::Music: return music_status(e);
            case Reply::MonitorFx: return monitor_fx_status(e);
            case Reply::Modulators: return modulators_state_action(e);
            case Reply::Loudness: return loudness_value(e);
        }
        return nullptr;
    });
}

// The reply, then (only once it is built) "engine:params" with the parameters as they
// stand after the action's last change.
ApiResult finish(ApiHub& hub, Engine& e, Reply r) {
    // The change has already been made at this point. An error from here on concerns the reply or
    // the event and does not undo it.
    auto out = reply_of(r, hub, e);
    // The snapshot is skipped when this hub wants no events after an action.
    if (!out || !remote::after_action_events(hub)) return out;
    if (auto sent = announce_params(hub, engine::engine_params_snapshot(e)); !sent) return std::unexpected(sent.error());
    return out;
}

template <class F>
void serve(std::string name, F body) {
    // The engine is looked up on each call, not at registration, so a handler can be registered
    // before an engine exists. The body is copied into the handler and must not hold references to
    // locals of the registering function.
    remote::set_action_handler(std::move(name), [body](const std::shared_ptr<ApiHub>& hub, const json& args) -> ApiResult {
        auto e = need_engine(*hub);
        if (!e) return std::unexpected(e.error());
        return body(*hub, **e, args);
    });
}

// ---- flips ----

// Each flip reads and writes under the lock its hotkey takes.
struct Flip {
    // `lock` has to be the ActionId whose hotkey writes the same path. With another id, a hotkey
    // press and an API call could both read the old value and write the same result.
    std::string_view action;
    std::string_view path;
    Reply reply;
    ActionId lock;
};
constexpr Flip kFlips[] = {
    {"tune.toggle", "tune.enabled", Reply::Tune, ActionId::TuneToggle},
    {"harmony.toggle", "harmony.enabled", Reply::Harmony, ActionId::HarmonyToggle},
    {"doubler.toggle", "doubler.enabled", Reply::Harmony, ActionId::DoublerToggle},
    {"echo.toggle", "voice.echo.enabled", Reply::Music, ActionId::EchoToggle},
    {"monitorFx.toggle", "monitorFx.enabled", Reply::MonitorFx, ActionId::MonitorFxToggle},
    {"modulators.toggle", "modulators.enabled", Reply::Modulators, ActionId::ModulatorsToggle},
};

// Takes any JSON value, not just a boolean: music.follow passes a word through here. Callers that
// derive the value from the current state hold the toggle lock around this call.
ApiResult write_flag(ApiHub& hub, Engine& e, std::string_view path, const json& value, Reply r) {
    if (auto p = engine::set_engine_param_and_snapshot(e, path, value); !p) return remote::api_fail(p.error());
    return finish(hub, e, r);
}

ApiResult flip(ApiHub& hub, Engine& e, const Flip& f) {
    return locked_toggle(f.lock, [&] {
        auto now = engine::engine_read_param_path(e, f.path);
        // A path that cannot be read or does not hold a boolean counts as off, so the flip then
        // writes true.
        return write_flag(hub, e, f.path, json(!(now && now->is_boolean() && now->get<bool>())), f.reply);
    });
}

// "on" given, or the opposite of what `read` finds, written under the switch's lock.
template <class Read, class Write>
ApiResult on_or_flip(const json& args, ActionId lock, Read read, Write write) {
    return locked_toggle(lock, [&]() -> ApiResult {
        // The current state is read even when "on" is given. A bad argument returns here, before
        // anything is written.
        auto on = arg_on_or_flip(args, read());
        if (!on) return std::unexpected(on.error());
        return write(*on);
    });
}

// ---- section setters ----

// Every setter applies its checked list all together or not at all.
struct Setter {
    // `prefix` is the parameter path the fields hang from, and `fields` names the arguments
    // accepted. The reply is chosen separately, so it need not match the section.
    std::string_view action;
    std::string_view prefix;
    std::vector<std::string_view> fields;
    Reply reply;
};

// The rows hold vectors, so the table has static storage but cannot be constexpr like kFlips. Note
// the replies that differ from the section: "music.set" answers with the tune status and
// "tune.pattern" with the harmony status.
const Setter kSetters[] = {
    {"tune.set", "tune", {"enabled", "speedMs", "humanize", "formant", "mix", "tuner"}, Reply::Tune},
    {"tune.pattern", "tune.pattern", {"enabled", "kind", "rate"}, Reply::Harmony},
    {"music.set", "music", {"key", "scale", "tempo", "source"}, Reply::Tune},
    {"music.analyser", "music.analyser", {"enabled", "listen", "lockKey"}, Reply::Music},
    {"harmony.set", "harmony", {"enabled", "preset", "notes"}, Reply::Harmony},
    {"doubler.set", "doubler", {"enabled", "copies", "delayMs", "detuneCents", "width", "mix"}, Reply::Harmony},
    {"echo.set", "voice.echo", {"enabled", "division", "feedback", "toneHz", "mix"}, Reply::Music},
    {"monitorFx.set", "monitorFx", {"enabled", "wetTo"}, Reply::MonitorFx},
    {"monitorFx.reverb", "monitorFx.reverb", {"enabled", "mix", "decay", "preDelayMs", "size", "damping", "lowCutHz"},
     Reply::MonitorFx},
    {"monitorFx.delay", "monitorFx.delay", {"enabled", "division", "timeMs", "feedback", "toneHz", "mix"},
     Reply::MonitorFx},
    {"meters.target", "meters", {"target", "customLufs", "truePeak", "readout"}, Reply::Loudness},
};

constexpr std::string_view kVoiceFields[] = {"enabled", "interval", "unit", "formant", "pan", "levelDb", "humanize"};

ApiResult apply_changes(ApiHub& hub, Engine& e, const engine::ChangeList& changes, Reply r) {
    // The list goes to the engine in a single call. Splitting it into one call per field would
    // give up the all-or-nothing rule the setters keep.
    if (auto p = engine::engine_set_path(e, changes); !p) return remote::api_fail(p.error());
    return finish(hub, e, r);
}

ApiResult run_setter(ApiHub& hub, Engine& e, const json& args, std::string_view prefix,
                     std::span<const std::string_view> fields, Reply r) {
    // The changes are worked out against a snapshot taken now. An error in the arguments returns
    // before the engine is touched.
    auto changes = patch_section_fields(engine::engine_params_snapshot(e), prefix, fields, args);
    if (!changes) return std::unexpected(changes.error());
    return apply_changes(hub, e, *changes, r);
}

// "voice" 1..4 as the prefix of that harmony voice's paths.
std::expected<std::string, remote::ApiError> harmony_voice_path(const json& args) {
    auto v = remote::arg_f64(args, "voice");
    if (!v) return std::unexpected(v.error());
    // The whole-number and range tests come before the cast to int. 2.0 passes and 2.5 does not;
    // NaN is refused too, because it is unequal even to itself.
    if (*v != std::floor(*v) || *v < 1.0 || *v > 4.0) return remote::api_fail("voice must be 1, 2, 3 or 4");
    // Voices count from 1 for the caller and from 0 in the path, so voice 3 becomes
    // "harmony.voices.2". The co-host microphone paths, by contrast, count from 1.
    return "harmony.voices." + std::to_string(static_cast<int>(*v) - 1);
}

// ---- unmask on the speakers chain ----

std::expected<std::shared_ptr<engine::output::OutputEngine>, remote::ApiError> need_speakers() {
    auto s = automation_modules().speakers.lock();
    if (!s) return std::unexpected(remote::module_unavailable(remote::unavailable::kSpeakers));
    return s;
}

ApiResult unmask_reply(engine::output::OutputEngine& speakers) {
    // The pointer passed on is null when no mixer exists. Holding the shared pointer here keeps
    // the mixer alive until the status is built.
    auto mixer = automation_modules().mixer.lock();
    return reply_value([&] { return unmask_status(speakers, mixer.get()); });
}

// Works in two passes: each given field is first tried on a copy of the parameters, then the
// collected list is ordered and sent to the live chain.
ApiResult patch_unmask_settings(const std::shared_ptr<engine::output::OutputEngine>& speakers, const json& args) {
    static constexpr std::string_view kFields[] = {"enabled",  "lowHz",     "highHz",     "depthDb",
                                                   "attackMs", "releaseMs", "thresholdDb"};
    const auto live = engine::output::output_params_snapshot(*speakers);
    // `copy` takes the trial changes while `live` keeps the original band, which the ordering
    // below compares against.
    auto copy = live;
    engine::ChangeList changes;
    for (auto field : kFields) {
        const json* v = present(args, field);
        if (!v) continue;
        std::string path = "unmask." + std::string(field);
        // The first refused field ends the action with its error, and the live chain has not been
        // touched yet.
        if (auto ok = engine::output::apply_output_path(copy, path, *v); !ok) return remote::api_fail(ok.error());
        changes.emplace_back(std::move(path), *v);
    }
    if (changes.empty())
        return remote::api_fail(
            "nothing to change: give one of enabled, lowHz, highHz, depthDb, attackMs, releaseMs, thresholdDb");
    // A change that widens the band goes first, so no step leaves low above high.
    auto widens = [&](const std::pair<std::string, json>& c) {
        // Reading a non-number as double would throw, so flags and other values simply count as
        // not widening.
        if (!c.second.is_number()) return false;
        const double v = c.second.get<double>();
        if (c.first == "unmask.lowHz") return v < live.unmask.lowHz;
        if (c.first == "unmask.highHz") return v > live.unmask.highHz;
        return false;
    };
    // With a live band of 200 to 2000 and new limits of 3000 and 6000, highHz goes first because
    // 6000 lies above 2000: the band becomes 200 to 6000, then 3000 to 6000. Low first would pass
    // through 3000 to 2000. When both limits move down, lowHz goes first by the same test. The
    // stable sort keeps the other fields in their listed order.
    std::stable_sort(changes.begin(), changes.end(), [&](const auto& a, const auto& b) { return widens(a) && !widens(b); });
    if (auto r = engine::output::set_output_settings(speakers, changes); !r) return remote::api_fail(r.error());
    return unmask_reply(*speakers);
}

// ---- co-host microphones ----

// A co-host action: the engine holds the co-hosts' settings and runtime.
template <class F>
void serve_cohost(std::string name, F body) {
    remote::set_action_handler(std::move(name), [body](const std::shared_ptr<ApiHub>& hub, const json& args) -> ApiResult {
        auto e = need_engine(*hub);
        // Unlike serve, a missing engine is reported as the co-host module being unavailable. The
        // body also gets no hub, so these actions answer without sending a parameter event.
        if (!e) return std::unexpected(remote::module_unavailable(remote::unavailable::kCohost));
        return body(**e, args);
    });
}

ApiResult cohost_state(Engine& e) {
    return reply_value([&] {
        // Settings and runtime status come first, and the meters are read separately and added
        // under their own key.
        json out = engine::cohost::cohost_status_to_value(engine::cohost::clone_cohost_status(e));
        out["meters"] = engine::cohost::cohost_meters_value(e);
        return out;
    });
}

ApiResult cohost_mute(Engine& e, const json& args) {
    auto mic = remote::arg_u64(args, "mic");
    if (!mic) return std::unexpected(mic.error());
    // Must come before the lock is computed: a number outside 1 to 4 would select another action's
    // lock.
    if (*mic < 1 || *mic > 4) return remote::api_fail("\"mic\" must be 1 to 4");
    // Relies on the four guest enumerators being consecutive. Mic 3 is Guest1MuteToggle plus 2,
    // which is Guest3MuteToggle, the same lock that guest's hotkey takes.
    const auto lock = static_cast<ActionId>(static_cast<std::uint8_t>(ActionId::Guest1MuteToggle) + *mic - 1);
    return locked_toggle(lock, [&]() -> ApiResult {
        // A list read from an older file may be shorter than four: the path setter
        // then answers for the missing mic, and nothing is read past the end.
        const auto mics = engine::engine_params_snapshot(e).cohost.mics;
        const bool now = *mic <= mics.size() && mics[*mic - 1].muted;
        const json* given = present(args, "muted");
        // A "muted" that is not a boolean is treated as absent, so it flips the current state
        // instead of failing.
        const bool muted = given && given->is_boolean() ? given->get<bool>() : !now;
        const std::string path = "cohost.mics." + std::to_string(*mic) + ".muted";
        if (auto p = engine::set_engine_param_and_snapshot(e, path, json(muted)); !p) return remote::api_fail(p.error());
        return json{{"mic", *mic}, {"muted", muted}};
    });
}

ApiResult cohost_automix(Engine& e, const json& args) {
    return locked_toggle(ActionId::AutomixToggle, [&]() -> ApiResult {
        const json* given = present(args, "on");
        // As with the microphone mute, only a real boolean sets the state; anything else in "on"
        // flips it.
        const bool on = given && given->is_boolean() ? given->get<bool>()
                                                     : !engine::engine_params_snapshot(e).cohost.automix.enabled;
        if (auto p = engine::set_engine_param_and_snapshot(e, "cohost.automix.enabled", json(on)); !p)
            return remote::api_fail(p.error());
        return json{{"automix", on}};
    });
}

// ---- voice presets ----

std::expected<std::filesystem::path, remote::ApiError> voices_folder() {
    auto dir = engine::voice::voices_dir();
    if (!dir) return remote::api_fail(dir.error());
    return *dir;
}

// The event carries the same JSON as the reply, so both describe the parameters this change
// returned. finish differs in taking a new snapshot for its event.
ApiResult params_reply(ApiHub& hub, const Result<engine::EngineParams>& p) {
    if (!p) return remote::api_fail(p.error());
    auto out = reply_value([&] { return p->to_value(); });
    if (out) remote::emit_after_action(hub, "engine:params", *out);
    return out;
}

}  // namespace

// Later lookups go by the name strings given here. State actions only build a reply, while
// changing actions end in finish or announce their parameters themselves.
void register_engine_api_actions() {
    serve("tune.state", [](ApiHub& hub, Engine& e, const json&) { return reply_of(Reply::Tune, hub, e); });
    serve("harmony.state", [](ApiHub& hub, Engine& e, const json&) { return reply_of(Reply::Harmony, hub, e); });
    serve("music.state", [](ApiHub& hub, Engine& e, const json&) { return reply_of(Reply::Music, hub, e); });
    serve("monitorFx.state", [](ApiHub& hub, Engine& e, const json&) { return reply_of(Reply::MonitorFx, hub, e); });
    for (const auto& f : kFlips)
        serve(std::string(f.action), [f](ApiHub& hub, Engine& e, const json&) { return flip(hub, e, f); });
    // Captured by reference, which holds because kSetters has static storage; the span and the
    // views handed to run_setter point into the same table.
    for (const auto& s : kSetters)
        serve(std::string(s.action), [&s](ApiHub& hub, Engine& e, const json& args) {
            return run_setter(hub, e, args, s.prefix, std::span(s.fields), s.reply);
        });
    serve("harmony.voice", [](ApiHub& hub, Engine& e, const json& args) -> ApiResult {
        auto prefix = harmony_voice_path(args);
        if (!prefix) return std::unexpected(prefix.error());
        // run_setter only borrows the prefix, and the string it views lives until the call
        // returns.
        return run_setter(hub, e, args, *prefix, kVoiceFields, Reply::Harmony);
    });

    serve("music.tap", [](ApiHub& hub, Engine& e, const json&) -> ApiResult {
        auto tap = engine::music_tap_tempo(e);
        if (!tap) return remote::api_fail(tap.error());
        auto out = reply_of(Reply::Tune, hub, e);
        if (!out) return out;
        (*out)["taps"] = tap->taps;
        // Sends the parameters as the tap itself left them, not a later snapshot, so the event
        // belongs to the same tap as the "taps" count.
        if (auto sent = announce_params(hub, tap->params); !sent) return std::unexpected(sent.error());
        return out;
    });
    serve("music.follow", [](ApiHub& hub, Engine& e, const json& args) {
        // Both lambdas capture by reference, which is sound because on_or_flip calls them before
        // it returns. Switching off writes "manual".
        return on_or_flip(
            args, ActionId::MusicFollowToggle, [&] { return engine::engine_params_snapshot(e).music.source == "followMusic"; },
            [&](bool on) { return write_flag(hub, e, "music.source", json(on ? "followMusic" : "manual"), Reply::Music); });
    });
    serve("music.lockKey", [](ApiHub& hub, Engine& e, const json& args) {
        return on_or_flip(
            args, ActionId::MusicLockKey, [&] { return engine::engine_params_snapshot(e).music.analyser.lockKey; },
            [&](bool on) { return write_flag(hub, e, "music.analyser.lockKey", json(on), Reply::Music); });
    });

    serve("modulators.state", [](ApiHub& hub, Engine& e, const json&) { return reply_of(Reply::Modulators, hub, e); });
    serve("modulators.set", [](ApiHub& hub, Engine& e, const json& args) -> ApiResult {
        // Asked first so that a missing argument gets its own text. Unlike "modulators.toggle",
        // this writes the given value without reading the old one, so it takes no toggle lock.
        if (!present(args, "enabled")) return remote::api_fail("missing \"enabled\" (true or false)");
        auto on = remote::arg_bool(args, "enabled");
        if (!on) return std::unexpected(on.error());
        return write_flag(hub, e, "modulators.enabled", json(*on), Reply::Modulators);
    });
    serve("modulators.slot", [](ApiHub& hub, Engine& e, const json& args) -> ApiResult {
        auto slot = remote::arg_opt_u64(args, "slot");
        if (!slot) return remote::api_fail("missing \"slot\" (1..8)");
        auto changes = modulators_slot_action(*slot, args);
        if (!changes) return remote::api_fail(changes.error());
        // The slot's changes travel as one list, like those of a section setter.
        return apply_changes(hub, e, *changes, Reply::Modulators);
    });

    serve("meters.suite", [](ApiHub&, Engine& e, const json& args) -> ApiResult {
        const json* s = present(args, "spectrum");
        // The spectrum is included for a literal true; a missing or non-boolean argument leaves it
        // out.
        const bool spectrum = s && s->is_boolean() && s->get<bool>();
        return reply_value(
            [&] { return engine::serialize_meters_suite(engine::meters_suite_report(spectrum, meter_settings(e))); });
    });
    serve("meters.loudness", [](ApiHub& hub, Engine& e, const json&) { return reply_of(Reply::Loudness, hub, e); });
    serve("meters.reset", [](ApiHub& hub, Engine& e, const json& args) -> ApiResult {
        // Stays empty when "point" is absent or not a string, and the reset call then receives no
        // particular meter.
        std::optional<engine::MeterPoint> point;
        if (const json* p = present(args, "point"); p && p->is_string()) {
            point = engine::parse_meter_point(p->get<std::string>());
            // SpeakersIn can be parsed, but this action does not offer it, so it is refused with
            // the same text as an unknown name.
            if (!point || *point == engine::MeterPoint::SpeakersIn)
                return remote::api_fail("point must be one of micRaw, micOut, speakers, recorder");
        }
        engine::reset_loudness_meters(point);
        return reply_of(Reply::Loudness, hub, e);
    });

    // The unmask actions register directly instead of through serve, because they need the
    // speakers chain and must work without a mic engine.
    remote::set_action_handler("unmask.toggle", [](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto speakers = need_speakers();
        if (!speakers) return std::unexpected(speakers.error());
        return locked_toggle(ActionId::UnmaskToggle, [&]() -> ApiResult {
            // Read inside the lock the UnmaskToggle hotkey takes, so an API call and a key press
            // alternate.
            const bool on = engine::output::output_params_snapshot(**speakers).unmask.enabled;
            if (auto r = engine::output::set_output_setting(*speakers, "unmask.enabled", json(!on)); !r)
                return remote::api_fail(r.error());
            return unmask_reply(**speakers);
        });
    });
    remote::set_action_handler("unmask.set", [](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto speakers = need_speakers();
        if (!speakers) return std::unexpected(speakers.error());
        return patch_unmask_settings(*speakers, args);
    });

    serve_cohost("cohost.state", [](Engine& e, const json&) { return cohost_state(e); });
    serve_cohost("cohost.mute", cohost_mute);
    serve_cohost("cohost.automix", cohost_automix);

    serve("voice.presets", [](ApiHub&, Engine&, const json&) -> ApiResult {
        // The engine argument goes unused, yet serve has already required one, so listing presets
        // fails without it.
        auto dir = voices_folder();
        if (!dir) return std::unexpected(dir.error());
        auto list = engine::voice::list_voice_preset_summaries(*dir);
        if (!list) return remote::api_fail(list.error());
        return std::move(*list);
    });
    serve("voice.load", [](ApiHub& hub, Engine& e, const json& args) -> ApiResult {
        auto name = remote::arg_str(args, "name");
        if (!name) return std::unexpected(name.error());
        auto dir = voices_folder();
        if (!dir) return std::unexpected(dir.error());
        // The preset is loaded completely before the engine is touched; a missing name, folder or
        // preset leaves the current voice as it was.
        auto preset = engine::voice::load_voice_preset(*dir, *name);
        if (!preset) return remote::api_fail(preset.error());
        return params_reply(hub, engine::replace_voice_params(e, std::move(preset->voice)));
    });
    serve("voice.step", [](ApiHub& hub, Engine& e, const json& args) -> ApiResult {
        auto delta = remote::arg_i64(args, "delta");
        if (!delta) return std::unexpected(delta.error());
        // Only the sign of delta counts, so a call moves one preset at most: 5 becomes 1, -3
        // becomes -1 and 0 stays 0. This also makes the narrowing to 32 bits harmless for very
        // large values.
        const std::int32_t step = *delta > 0 ? 1 : *delta < 0 ? -1 : 0;
        return params_reply(hub, engine::voice::step_voice_preset(e, step));
    });
}

}  // namespace bnk::automation
