/*
 * Answers state queries by copying what a feature needs into locals and building one JSON object
 * from the copies. Stored settings come from a parameter snapshot, while live values come from the
 * meters, atomics or status objects, so the two can be a moment apart. Live data that is missing
 * turns into null, an empty array or an idle state, and the rest of the answer still stands.
 * modulators_slot_action is the exception: it translates a patch into path changes and returns
 * them without applying anything.
 */
#include "automation/queries.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include "automation_shared/modules.hpp"
#include "automation_shared/status.hpp"
#include "engine/engine.hpp"
#include "engine/metering/meters_reader.hpp"
#include "engine/modulators.hpp"
#include "engine/params/params_names.hpp"
#include "engine/output/cells.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "engine/output/params.hpp"
#include "engine/params/params_targets.hpp"
#include "engine/status.hpp"
#include "mixer/mod.hpp"

namespace bnk::automation {

using nlohmann::json;

namespace {

// The tuner reading: only while the engine runs and its newest meters carry one.
std::optional<engine::TunerMeter> tuner_reading(engine::EngineShared& e, const MeterFrameReader& meters) {
    // Checked before the call because an empty std::function throws when invoked. A stopped
    // engine, no frame yet and a frame that does not parse all give the same answer, none.
    if (!engine::engine_status_running(e) || !meters) return std::nullopt;
    auto frame = meters();
    if (!frame) return std::nullopt;
    auto m = engine::read_meters_json(*frame);
    if (!m) return std::nullopt;
    return m->tuner;
}

json tuner_value(const engine::TunerMeter& t) {
    auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
    return {{"voiced", t.voiced},
            {"hz", f32_json(t.hz)},
            {"note", opt(t.note)},
            {"midi", f32_json(t.midi)},
            {"cents", f32_json(t.cents)},
            {"clarity", f32_json(t.clarity)},
            {"target", opt(t.target)},
            {"targetMidi", t.targetMidi ? json(*t.targetMidi) : json(nullptr)},
            {"correctionCents", f32_json(t.correctionCents)},
            {"harmony", write_optional_names(t.harmony)}};
}

json list(std::span<const std::string_view> choices) {
    json out = json::array();
    for (auto n : choices) out.push_back(std::string(n));
    return out;
}

// Wall-clock time, used for the idle music state. It is not comparable with the process stamps in
// unmask_status.
std::uint64_t now_ms_since_epoch() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// Settings, summary and latency come from one snapshot and so agree with each other. The latency
// follows the enabled switch alone: 15 ms when on and 0 when off, whether or not the engine runs.
json tune_status(engine::EngineShared& e, const MeterFrameReader& meters) {
    const auto p = engine::engine_params_snapshot(e);
    const auto tuner = tuner_reading(e, meters);
    return {{"tune", engine::params_tune_to_value(p.tune)},
            {"music", engine::params_music_to_value(p.music)},
            {"summary", TuneSummary::from_params(p).to_value()},
            {"latencyMs", p.tune.enabled ? 15.0 : 0.0},
            {"tuner", tuner ? tuner_value(*tuner) : json(nullptr)},
            {"scales", list(engine::names::kScales)},
            {"followMusicAvailable", true}};
}

// Without a tuner reading "singing" is an empty array, not null, so a controller can loop over it
// either way.
json harmony_status(engine::EngineShared& e, const MeterFrameReader& meters) {
    const auto p = engine::engine_params_snapshot(e);
    const auto tuner = tuner_reading(e, meters);
    return {{"harmony", engine::params_harmony_to_value(p.harmony)},
            {"doubler", engine::params_doubler_to_value(p.doubler)},
            {"pattern", engine::params_tune_pattern_to_value(p.tune.pattern)},
            {"summary", HarmonySummary::from_params(p).to_value()},
            {"singing", tuner ? write_optional_names(tuner->harmony) : json::array()},
            {"presets", write_name_list(kHarmonyPresets)},
            {"units", list(engine::names::kUnits)},
            {"patternKinds", list(engine::names::kPatternKinds)},
            {"patternRates", list(engine::names::kPatternRates)},
            {"doublerDelayMs", json::array({10.0, 40.0})},
            {"midiAvailable", true},
            {"music", engine::params_music_to_value(p.music)}};
}

// Computes the delay in whole samples at 48000 Hz and converts back, so the answer shows the
// rounded length. At tempo 120 and index 1 that is 60 / 120 * 0.5 * 48000 = 12000 samples, or 250
// ms. kBeats is indexed by parse_note_division's result, so its order and length must match; a
// name that does not parse counts as half a beat.
std::optional<float> echo_delay_ms(const engine::EngineParams& p) {
    const float bpm = std::clamp(p.music.tempo, 40.0f, 240.0f);
    constexpr float kBeats[] = {1.0f, 0.5f, 0.75f, 1.0f / 3.0f, 0.25f};
    const auto division = engine::parse_note_division(p.voice.echo.division).value_or(1);
    const float exact = 60.0f / bpm * kBeats[division] * 48000.0f;
    std::uint32_t samples = 0;
    // Converting NaN or an out-of-range float to an unsigned integer is undefined, so such values
    // never reach the cast. What is skipped stays 0 and is raised to 1 sample below. The upper
    // bound leaves room: the slowest case, one beat at tempo 40, is 72000 samples.
    if (std::isfinite(exact) && exact > 0.0f)
        samples = exact >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(std::round(exact));
    samples = std::clamp<std::uint32_t>(samples, 1, 131071);
    const float ms = static_cast<float>(samples) * 1000.0f / 48000.0f;
    if (!std::isfinite(ms)) return std::nullopt;
    return ms;
}

json music_status(engine::EngineShared& e) {
    const auto p = engine::engine_params_snapshot(e);
    std::optional<MusicState> state;
    // Each step may come up empty: no reader installed, no value from it, or a value that does not
    // read as a MusicState. In all three cases the idle state built from the parameters takes its
    // place.
    if (auto read = automation_modules().musicState)
        if (auto v = read())
            if (auto s = MusicState::from_value(*v)) state = std::move(*s);
    if (!state) state = idle_music_state(p, now_ms_since_epoch());
    const auto delay = echo_delay_ms(p);
    return {{"summary", MusicSummary::from_state(*state).to_value()},
            {"analyser", state->to_value()},
            {"music", engine::params_music_to_value(p.music)},
            {"echo", engine::params_echo_to_value(p.voice.echo)},
            {"echoDivisions", write_name_list(kEchoDivisions)},
            {"echoDelayMs", delay ? f32_json(*delay) : json(nullptr)}};
}

json monitor_fx_status(engine::EngineShared& e) {
    const auto p = engine::engine_params_snapshot(e);
    // Fetched apart from the parameters. "status" is null when the engine reports none for this
    // effect, while the settings are still listed.
    const auto status = engine::engine_build_status(e);
    return {{"summary",
             MonitorFxSummary{p.monitorFx.enabled, p.monitorFx.wetTo, p.monitorFx.reverb.enabled,
                              p.monitorFx.delay.enabled}
                 .to_value()},
            {"settings", engine::params_monitorfx_to_value(p.monitorFx)},
            {"status", status.monitorFx ? engine::monitor_fx_status_to_value(*status.monitorFx) : json(nullptr)},
            {"divisions", list(engine::names::kDelayDivisions)},
            {"wetTo", list(engine::names::kWetTo)}};
}

json modulators_state_action(engine::EngineShared& e) {
    const auto p = engine::engine_params_snapshot(e);
    const auto& m = p.modulators;
    json live = json::array();
    // Rounded to three decimals, so 0.12345 is sent as 0.123. Each atomic is loaded on its own, so
    // the values need not belong to the same instant.
    for (const auto& v : engine::MODULATOR_LIVE_VALUES)
        live.push_back(std::round(static_cast<double>(v.load(std::memory_order_relaxed)) * 1000.0) / 1000.0);
    json targets = json::array();
    for (const auto& t : engine::MODULATION_TARGETS)
        targets.push_back({{"path", std::string(t.path)},
                           {"label", std::string(t.label)},
                           {"min", static_cast<double>(t.min)},
                           {"max", static_cast<double>(t.max)}});
    return {{"settings", engine::params_modulators_to_value(m)},
            {"summary", serialize_modulator_status(m)},
            {"live", std::move(live)},
            {"targets", std::move(targets)},
            {"kinds", list(engine::names::kSlotKinds)},
            {"shapes", list(engine::names::kShapes)},
            {"sync", list(engine::names::kSyncs)}};
}

// Callers count slots from 1 and the parameter paths from 0: slot 3 with {"depth": 0.5} gives
// "modulators.slots.2.depth" and 0.5. Values are passed on as they came, with no check of type or
// range here.
Result<std::vector<std::pair<std::string, json>>> modulators_slot_action(std::uint64_t slot, const json& patch) {
    static constexpr std::string_view kKeys[] = {"enabled", "kind",  "shape",    "rateHz",    "sync", "depth",
                                                 "target",  "glide", "attackMs", "releaseMs", "steps"};
    // Must precede the subtraction below, where an unsigned 0 would wrap to a huge index.
    if (slot < 1 || slot > engine::MODULATOR_SLOTS) return fail("slot is 1..8");
    std::vector<std::pair<std::string, json>> changes;
    // Walking kKeys instead of the patch fixes the order of the changes. Keys outside the list are
    // ignored, and a patch that is not an object ends in the error below.
    if (patch.is_object())
        for (auto key : kKeys)
            if (auto it = patch.find(key); it != patch.end())
                changes.emplace_back("modulators.slots." + std::to_string(slot - 1) + "." + std::string(key), *it);
    if (changes.empty()) {
        std::string text = "nothing to change: give one of ";
        for (std::size_t i = 0; i < std::size(kKeys); ++i) text += (i ? ", " : "") + std::string(kKeys[i]);
        return fail(text);
    }
    return changes;
}

// A stamp of 0 means none was ever set. A stamp later than `now` counts as age 0, because the
// unsigned difference would wrap; this can happen as the caller reads the clock before it loads
// the stamp. The limit is inclusive: for a stamp of 1000, 1500 is still true and 1501 is false.
bool voice_ducks_stood_down(std::uint64_t t, std::uint64_t now) { return t != 0 && (now > t ? now - t : 0) <= 500; }

// Same age rule as above, but a fresh heartbeat is not enough: for up to 500 ms after a stop it
// would still look alive, so the source must be present too.
bool speakers_alive(std::uint64_t heartbeat, std::uint64_t now, bool source_present) {
    return heartbeat != 0 && (now > heartbeat ? now - heartbeat : 0) <= 500 && source_present;
}

json unmask_status(engine::output::OutputEngine& speakers, mixer::MixerShared* mixer) {
    const auto params = engine::output::output_params_snapshot(speakers);
    const auto& u = params.unmask;
    bool source_present = false;
    {
        // Held just long enough to read both fields together, and released before the mixer is
        // asked for its rules.
        std::lock_guard g(speakers.lock);
        source_present = speakers.run != nullptr && speakers.running;
    }
    json rules = json::array();
    // Without a mixer the list stays an empty array. Otherwise it holds the Unmask rules alone,
    // disabled ones included with their flag.
    if (mixer) {
        const auto snap = mixer->published();
        for (const auto& r : snap.rules)
            if (r.mode == mixer::DuckMode::Unmask)
                rules.push_back({{"id", r.id},
                                 {"trigger", std::string(mixer::trigger_name(r.trigger))},
                                 {"enabled", r.enabled},
                                 {"depthDb", f32_json(r.amountDb)}});
    }
    namespace cells = engine::output;
    // One reading serves both age checks, so they are judged at the same moment. It has to come
    // from the process clock that the stamps use.
    const std::uint64_t now = cells::process_stamp_ms();
    return {{"summary", UnmaskSummary{u.enabled, u.depthDb, u.lowHz, u.highHz}.to_value()},
            {"settings", engine::output::serialize_unmask_settings(u)},
            {"dippingDb", f32_json(cells::applied_unmask_depth_db.load(std::memory_order_relaxed))},
            {"speakersRunning",
             speakers_alive(cells::speakers_heartbeat.load(std::memory_order_relaxed), now, source_present)},
            {"voiceDucksStoodDown",
             voice_ducks_stood_down(cells::unmask_demand_stamp.load(std::memory_order_relaxed), now)},
            {"rules", std::move(rules)}};
}

}  // namespace bnk::automation
