/*
 * Describes the settings records as tables of keys and rules, and uses them to write JSON, read it
 * back and change one value by dotted path. A load runs the lenient read and then correct(), which
 * pulls bad values into range, while a change by path is refused with a message. Both routes state
 * their ranges separately, in the tables and in correct(), so a new limit has to go into both.
 * Length and undo depth also share one memory budget, and a track path relies on the list holding
 * four entries.
 */
#include "looper/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "json/excerpt.hpp"
#include "json/key_rules.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/text.hpp"

namespace bnk::looper {

namespace {

constexpr json::KeyTexts kWhole{"{0} must be a whole number", "{0} must be between {1} and {2}"};
constexpr json::KeyTexts kNumber{"{0} must be a number", "{0} must be between {1} and {2}"};
constexpr json::KeyTexts kDb{"{0} must be a number", "{0} must be between {1} and {2} dB"};
constexpr json::KeyTexts kMs{"{0} must be a number", "{0} must be between {1} and {2} ms"};
constexpr std::string_view kQuantizes[] = {"free", "bars"};
constexpr std::string_view kInputs[] = {"voice", "voicePreFx", "instrument", "voiceAndInstrument"};

// Tracks are counted from 1 where a path names them.
Result<std::uint8_t> selected_value(const json::KeyRule& r, std::string_view path, const nlohmann::json& v) {
    // The rule admits 1 to 4 and the record holds 0 to 3, so a path value of 2 is kept as 1.
    auto n = json::whole_value(r, path, v);
    if (!n) return fail(n.error());
    return static_cast<std::uint8_t>(*n - 1);
}

// The layers' memory is length times (undo levels + 6): each figure is checked against the other.
Status set_max_seconds(LooperSettings& s, const json::KeyRule& r, const json::KeyCall& c) {
    auto n = json::whole_value(r, c.path, c.value);
    if (!n) return fail(n.error());
    // With 8 undo levels, 99 s passes (99 * 14 = 1386, the budget being 1398) and 100 s is refused
    // (1400).
    if (*n * (s.undoLevels + 6u) > kMemoryBudgetSeconds)
        return fail(fmt::format("{} s with {} undo levels would take more than {} MB; use fewer undo levels or a shorter length",
                                *n, s.undoLevels, 256));
    s.maxSeconds = static_cast<std::uint32_t>(*n);
    return {};
}

// Tests against the length already in the record, so the order of two changes matters: from 120 s
// and 5 levels, going straight to 8 levels is refused (120 * 14 = 1680), but passes once the
// length is 60 s (840).
Status set_undo_levels(LooperSettings& s, const json::KeyRule& r, const json::KeyCall& c) {
    auto n = json::whole_value(r, c.path, c.value);
    if (!n) return fail(n.error());
    if (s.maxSeconds * (*n + 6) > kMemoryBudgetSeconds)
        return fail(fmt::format("{} undo levels at {} s would take more than {} MB", *n, s.maxSeconds, 256));
    s.undoLevels = static_cast<std::uint8_t>(*n);
    return {};
}

// "tracks.2.muted": the track's number (1 to 4), then one of its keys.
Status set_track(LooperSettings& s, const json::KeyRule&, const json::KeyCall& c) {
    // For "tracks.2.muted" the rest is "2.muted": the number text is "2", the key is "muted" and
    // the entry changed is tracks[1]. Without a dot the whole rest is taken as the number.
    const auto dot = c.rest.find('.');
    std::string_view num_text = c.rest.substr(0, dot);
    // from_chars takes no leading plus, so one is dropped here and "+2" means track 2.
    if (num_text.starts_with('+')) num_text.remove_prefix(1);
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(num_text.data(), num_text.data() + num_text.size(), n);
    // The end test turns away trailing characters such as "2x", and ec covers text that is no
    // number or overflows. The range test must hold before n - 1 is used as an index.
    if (num_text.empty() || ec != std::errc{} || end != num_text.data() + num_text.size() || n < 1 || n > 4)
        return fail(fmt::format("{}: tracks are 1 to {}", c.path, 4));
    const std::string_view key = dot == std::string_view::npos ? std::string_view{} : c.rest.substr(dot + 1);
    // An empty answer means the key matched nothing, which falls through to the unknown-setting
    // message, as does a path that stops at the track number.
    if (dot != std::string_view::npos)
        if (auto st = json::apply_key_below(json::descriptor_of<TrackSettings>(), s.tracks[n - 1], c.path, key, c.value))
            return std::move(*st);
    return fail(fmt::format("Unknown track setting \"{}\"", bnk::json::excerpt(key)));
}

Status set_instrument(LooperSettings& s, const json::KeyRule&, const json::KeyCall& c) {
    return engine::instrument::set_instrument_setting(s.instrument, c.path, c.value);
}

}  // namespace

const json::RecordDesc<TrackSettings>& record_descriptor(std::type_identity<TrackSettings>) {
    using json::field;
    using json::Presence;
    constexpr auto Def = Presence::Defaulted;
    // Static, because the descriptor returned by reference goes on using this table after the
    // call.
    static const json::FieldDesc<TrackSettings> fields[] = {
        field<&TrackSettings::levelDb>("levelDb", Def, json::number_f32(-40, 12, kDb)),
        field<&TrackSettings::muted>("muted", Def, json::flag()),
        field<&TrackSettings::reverse>("reverse", Def, json::flag()),
        field<&TrackSettings::half>("half", Def, json::flag()),
    };
    static const json::RecordDesc<TrackSettings> d{"struct TrackSettings", "", [] { return TrackSettings{}; }, fields};
    return d;
}

const json::RecordDesc<ClockOutSettings>& record_descriptor(std::type_identity<ClockOutSettings>) {
    using json::field;
    using json::Presence;
    constexpr auto Def = Presence::Defaulted;
    static const json::FieldDesc<ClockOutSettings> fields[] = {
        field<&ClockOutSettings::enabled>("enabled", Def, json::flag()),
        field<&ClockOutSettings::port>("port", Def, json::own<&settings::name_or_null>()),
        field<&ClockOutSettings::offsetMs>("offsetMs", Def, json::number_f32(-100, 100, kMs)),
    };
    static const json::RecordDesc<ClockOutSettings> d{"struct ClockOutSettings", "",
                                                      [] { return ClockOutSettings{}; }, fields};
    return d;
}

const json::RecordDesc<LooperSettings>& record_descriptor(std::type_identity<LooperSettings>) {
    using json::field;
    using json::Presence;
    constexpr auto Def = Presence::Defaulted;
    using L = LooperSettings;
    // The rules with a function of their own cover what a plain range can't: the shared memory
    // budget, the shift of the track number, and the paths that go on below tracks and instrument.
    static const json::FieldDesc<L> fields[] = {
        field<&L::version>("version", Def),
        field<&L::enabled>("enabled", Def, json::flag()),
        field<&L::maxSeconds>("maxSeconds", Def, json::own<&set_max_seconds>(json::whole(4, 120, kWhole))),
        field<&L::undoLevels>("undoLevels", Def, json::own<&set_undo_levels>(json::whole(0, 8, kWhole))),
        field<&L::quantize>("quantize", Def,
                            json::one_of(kQuantizes, {"quantize must be free or bars",
                                                      "quantize must be free or bars (not \"{2}\")"})),
        field<&L::beatsPerBar>("beatsPerBar", Def, json::whole(1, 12, kWhole)),
        field<&L::countInBars>("countInBars", Def, json::whole(0, 2, kWhole)),
        field<&L::feedback>("feedback", Def, json::number_f32(0, 1, kNumber)),
        field<&L::input>("input", Def,
                         json::one_of(kInputs, {"input must be voice, voicePreFx, instrument or voiceAndInstrument",
                                                "input must be voice, voicePreFx, instrument or voiceAndInstrument "
                                                "(not \"{2}\")"})),
        field<&L::monitor>("monitor", Def, json::flag()),
        field<&L::monitorDb>("monitorDb", Def, json::number_f32(-40, 12, kDb)),
        field<&L::clickDb>("clickDb", Def, json::number_f32(-40, 0, kDb)),
        field<&L::latencyNudgeMs>("latencyNudgeMs", Def, json::number_f32(-50, 150, kMs)),
        field<&L::selected>("selected", Def, json::own<&selected_value>(json::whole(1, 4, kWhole))),
        field<&L::tracks>("tracks", Def, json::below<&set_track>()),
        field<&L::clockOut>("clockOut", Def, json::sub()),
        field<&L::instrument>("instrument", Def, json::below<&set_instrument>()),
    };
    static const json::RecordDesc<L> d{"struct LooperSettings", "", [] { return L{}; }, fields};
    return d;
}

// The member names come from the descriptor, so a field added there is listed here without a
// second edit.
settings::RecordFile looper_record_file() {
    return {"looper.json", bnk::json::field_keys(record_descriptor(std::type_identity<LooperSettings>{}))};
}

}  // namespace bnk::looper

namespace bnk::settings {

// Has to stand ahead of load_looper_settings: a specialization must be declared before the first
// use that would instantiate it.
template <>
struct JsonRecord<looper::LooperSettings> {
    static looper::LooperSettings defaults() { return {}; }
    static nlohmann::json to_value(const looper::LooperSettings& s) {
        json::TreeWriter w;
        looper::write_json(w, s);
        return w.take();
    }
    static Result<looper::LooperSettings> read_value(const nlohmann::json& v) { return looper::read_looper_settings(v); }
};

}  // namespace bnk::settings

namespace bnk::looper {

namespace {

// The finite test comes first because clamp lets NaN through unchanged. Infinity also becomes the
// default rather than the nearer bound, while a finite 20 with a top of 12 becomes 12.
void fix(float& v, float def, float lo, float hi) {
    if (!std::isfinite(v)) v = def;
    v = std::clamp(v, lo, hi);
}

}  // namespace

// Puts each field right on its own, so one bad value doesn't cost the user the rest of the file.
void LooperSettings::correct() {
    maxSeconds = std::clamp<std::uint32_t>(maxSeconds, 4, 120);
    version = 1;
    // Must precede the loop below, which gives up seconds and keeps the undo levels: 120 s with 8
    // levels comes down to 99 s. With at most 8 levels, the floor of 4 s needs 56 and so fits the
    // budget.
    undoLevels = std::min<std::uint8_t>(undoLevels, 8);
    while (maxSeconds > 4 && maxSeconds * (undoLevels + 6u) > kMemoryBudgetSeconds) --maxSeconds;
    if (quantize != "free" && quantize != "bars") quantize = "free";
    beatsPerBar = std::clamp<std::uint8_t>(beatsPerBar, 1, 12);
    countInBars = std::min<std::uint8_t>(countInBars, 2);
    fix(feedback, 1.0f, 0.0f, 1.0f);
    if (input != "voice" && input != "voicePreFx" && input != "instrument" && input != "voiceAndInstrument")
        input = "voice";
    fix(monitorDb, 0.0f, -40.0f, 12.0f);
    fix(clickDb, -12.0f, -40.0f, 0.0f);
    fix(latencyNudgeMs, 0.0f, -50.0f, 150.0f);
    selected = std::min<std::uint8_t>(selected, 3);
    // Extra entries are dropped and absent ones added with defaults, which makes indexes 0 to 3
    // valid for set_track and for selected.
    tracks.resize(4);
    for (auto& t : tracks) fix(t.levelDb, 0.0f, -40.0f, 12.0f);
    fix(clockOut.offsetMs, 0.0f, -100.0f, 100.0f);
    auto& i = instrument;
    for (float* v : {&i.inputDb, &i.levelDb, &i.monitorDb}) fix(*v, 0.0f, -40.0f, 12.0f);
    for (float* v : {&i.bassDb, &i.midDb, &i.trebleDb}) fix(*v, 0.0f, -12.0f, 12.0f);
    fix(i.gateDb, -60.0f, -90.0f, -20.0f);
}

void write_json(json::Writer& w, const LooperSettings& s) { json::Codec<LooperSettings>::write(w, s); }
void write_json(json::TreeWriter& w, const LooperSettings& s) { json::Codec<LooperSettings>::write(w, s); }

// Reports a record it can't read as a failure and doesn't call correct(), so a caller that needs
// values in range must do that itself.
Result<LooperSettings> read_looper_settings(const nlohmann::json& value) {
    auto r = json::Codec<LooperSettings>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// The defaults returned without a path need no correction: 64 s with 2 levels takes 512 of the
// budget.
LooperSettings load_looper_settings(const std::optional<std::filesystem::path>& file) {
    if (!file) return {};
    auto s = settings::load_lenient<LooperSettings>(*file);
    s.correct();
    return s;
}

std::string looper_settings_text(const LooperSettings& s) {
    json::Writer w(json::Layout::Pretty, 1024);
    write_json(w, s);
    return w.take();
}

// Any other text gives 0, the code of "voice", which is also what correct() falls back to.
std::uint8_t input_code(std::string_view input) {
    if (input == "voicePreFx") return 1;
    if (input == "instrument") return 2;
    if (input == "voiceAndInstrument") return 3;
    return 0;
}

}  // namespace bnk::looper
