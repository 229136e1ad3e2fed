// Dotted-path patching of EngineParams, walked along the records' path rules (their lists
// are in engine/readers.cpp); here are the rules that are more than a kind and a range.
// Values are checked before anything is stored.
#include "engine/params/params.hpp"
#include "engine/params/params_detail.hpp"
#include "engine/params/params_rules.hpp"
#include "engine/params/params_targets.hpp"
#include "json/excerpt.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace bnk::engine {

using nlohmann::json;
using namespace detail;
using rules::Check;
using rules::Segs;

namespace rules::special {

Status denoise_model(Denoise& s, const Check& c, std::string_view p, const json& v) {
    auto m = read_enum(p, v, c.names);
    if (!m) return std::unexpected(std::move(m.error()));
    if (*m == "deepfilter") return fail("DeepFilterNet is not compiled into this build (build feature \"deepfilter\")");
    s.model = std::move(*m);
    return {};
}

// One number sets two fields: patching 0.6 leaves both strength and ceiling at 0.6. A value
// outside the rule's lo..hi changes neither.
Status user_strength(Denoise& s, const Check& c, std::string_view p, const json& v) {
    auto x = read_f32(p, v, c.lo, c.hi);
    if (!x) return std::unexpected(std::move(x.error()));
    s.strength = *x;
    s.ceiling = *x;
    return {};
}

Status music_key(MusicContext& s, const Check&, std::string_view p, const json& v) {
    return assign(parse_music_key(p, v), s.key);
}

// The name is checked first, so a refused source cannot switch the analyser on. The comparison has
// to come before the move, which leaves the text in src unspecified.
Status music_source(MusicContext& s, const Check& c, std::string_view p, const json& v) {
    auto src = read_enum(p, v, c.names);
    if (!src) return std::unexpected(std::move(src.error()));
    // Following the music needs the analyser running.
    if (*src == "followMusic") s.analyser.enabled = true;
    s.source = std::move(*src);
    return {};
}

// The counterpart of music_source: switching the analyser off while the source is followMusic
// drops it to manual. A patch to another analyser field, such as listen, leaves the source alone.
void after_analyser(MusicContext& s, const MusicContext&, Segs rest) {
    if (rest.size() == 1 && rest[0] == "enabled" && !s.analyser.enabled && s.source == "followMusic")
        s.source = "manual";
}

Status music_listen(AnalyserSettings& s, const Check&, std::string_view p, const json& v) {
    return assign(parse_music_listen(p, v), s.listen);
}

// Null forgets the preset's name but keeps the voices as they are; a name replaces both.
Status harmony_preset(Harmony& s, const Check& c, std::string_view p, const json& v) {
    if (v.is_null()) {
        s.preset.reset();
        return {};
    }
    auto name = read_enum(p, v, c.names);
    if (!name) return std::unexpected(std::move(name.error()));
    // The dereference relies on harmony_preset_voices knowing each name on the rule's list, so a
    // preset added to that list needs its voices there too.
    s.voices = *harmony_preset_voices(*name);
    s.preset = std::move(*name);
    return {};
}

// Unlike harmony_preset, this reports no error and leaves the voices alone: a null pointer, a
// non-string or an unknown name just means no preset. The is_string test comes first because
// get_ref throws on another type.
void load_harmony_preset(Harmony& s, const json* v) {
    s.preset.reset();
    if (v && v->is_string() && harmony_preset_voices(v->get_ref<const std::string&>()))
        s.preset = v->get_ref<const std::string&>();
}

// A hand-edited voice no longer matches the preset it came from.
void after_harmony_voices(Harmony& s, const Harmony& before, Segs) {
    // The contents are compared, so writing a voice back with the values it already has keeps the
    // preset's name.
    if (!(s.voices == before.voices)) s.preset.reset();
}

// Null is stored as -1, so [60, null, 64, null] becomes 60, -1, 64, -1. Filling a local array
// first keeps s.midiNotes whole when a later entry is refused.
Status harmony_midi_notes(Harmony& s, const Check&, std::string_view p, const json& v) {
    if (!v.is_array() || v.size() != 4) return fail(fmt::format("{} needs four notes (0..127 or null)", p));
    std::array<std::int16_t, 4> notes{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (v[i].is_null()) {
            notes[i] = -1;
            continue;
        }
        auto n = read_whole(p, v[i], -1, 127);
        if (!n) return std::unexpected(std::move(n.error()));
        notes[i] = static_cast<std::int16_t>(*n);
    }
    s.midiNotes = notes;
    return {};
}

// One message serves a wrong count and a bad entry alike, so read_f32's own error is dropped.
Status harmony_midi_levels(Harmony& s, const Check&, std::string_view p, const json& v) {
    auto refuse = [&] { return fail(fmt::format("{} needs four levels (0..1)", p)); };
    if (!v.is_array() || v.size() != 4) return refuse();
    std::array<float, 4> levels{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto x = read_f32(p, v[i], 0, 1);
        if (!x) return refuse();
        levels[i] = *x;
    }
    s.midiLevels = levels;
    return {};
}

Status tone_gains(ToneMatch& s, const Check&, std::string_view p, const json& v) {
    auto refuse = [&] { return fail(fmt::format("{} needs {} numbers", p, TONE_MATCH_BANDS)); };
    if (!v.is_array() || v.size() != TONE_MATCH_BANDS) return refuse();
    std::vector<float> gains;
    gains.reserve(TONE_MATCH_BANDS);
    for (const auto& e : v) {
        // A non-number gets the count message, while a number outside -6..6 gets read_f32's own
        // error.
        if (!e.is_number()) return refuse();
        auto x = read_f32(p, e, -6, 6);
        if (!x) return std::unexpected(std::move(x.error()));
        gains.push_back(*x);
    }
    s.gains = std::move(gains);
    return {};
}

// An addressed gain makes the list whole: thirteen sections, all flat when it was not.
void tone_gains_list(std::vector<float>& gains) {
    // A list of the right length keeps its values; one of another length, even a single gain
    // short, is replaced by zeros rather than padded.
    if (gains.size() != TONE_MATCH_BANDS) gains.assign(TONE_MATCH_BANDS, 0.0f);
}

// Null clears the target. Text is stored exactly as given, once is_modulation_target has accepted
// it.
Status slot_target(ModSlot& s, const Check&, std::string_view p, const json& v) {
    if (v.is_null()) {
        s.target.reset();
        return {};
    }
    if (!v.is_string()) return fail(fmt::format("{} needs an engine path or null", p));
    const auto& t = v.get_ref<const std::string&>();
    if (!is_modulation_target(t))
        return fail(
            fmt::format("{}: \"{}\" cannot be modulated (see modulators.state's targets)", p, bnk::json::excerpt(t)));
    s.target = t;
    return {};
}

// An empty list is refused, so a patch through here leaves at least one step.
Status slot_steps(ModSlot& s, const Check&, std::string_view p, const json& v) {
    auto refuse = [&] { return fail(fmt::format("{} needs 1 to {} numbers (0..1)", p, MODULATOR_MAX_STEPS)); };
    if (!v.is_array() || v.empty() || v.size() > MODULATOR_MAX_STEPS) return refuse();
    std::vector<float> steps;
    steps.reserve(v.size());
    for (const auto& e : v) {
        auto x = read_slot_f32(p, e, 0, 1);
        if (!x) return refuse();
        steps.push_back(*x);
    }
    s.steps = std::move(steps);
    return {};
}

// The slot list always holds exactly eight slots once a slot is addressed.
void slot_list(std::vector<ModSlot>& slots) { slots.resize(MODULATOR_SLOTS, default_modulator_slot()); }

}  // namespace rules::special

// An empty result means "not an index", which keeps 0 free as a real one. Leading zeros and one
// leading + are allowed: "+07" gives 7, while "", "+" and "-1" give nothing.
std::optional<std::uint64_t> parse_param_index(std::string_view seg) {
    if (!seg.empty() && seg.front() == '+') seg.remove_prefix(1);
    if (seg.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : seg) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // This is n * 10 + d > UINT64_MAX rearranged, so that the test itself cannot wrap.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// Each JSON form is settled in its own block, so the note-name part at the end sees only text that
// is not a plain number.
Result<std::uint8_t> parse_music_key(std::string_view path, const json& v) {
    auto refuse = [&] {
        return fail(fmt::format("{} must be 0..11 (0 = C) or a note name such as \"A\", \"C#\" or \"Bb\"", path));
    };
    if (v.is_number_unsigned() || v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n <= 11) return static_cast<std::uint8_t>(n);
        } else {
            const auto n = v.get<std::int64_t>();
            if (n >= 0 && n <= 11) return static_cast<std::uint8_t>(n);
        }
        return refuse();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Whole-valued floats count: 5.0 gives 5 and 5.5 is refused. The range test precedes the
        // cast because converting an out-of-range double to an integer is undefined.
        if (std::isfinite(d) && d >= 0 && d <= 11 && std::trunc(d) == d) return static_cast<std::uint8_t>(d);
        return refuse();
    }
    if (!v.is_string()) return refuse();
    std::string_view t = trim_unicode(v.get_ref<const std::string&>());
    if (t.empty()) return refuse();
    // Decimal digits, optionally after one "+".
    {
        std::string_view digits = t;
        if (digits.front() == '+') digits.remove_prefix(1);
        // Text that is all digits after the sign is settled here: "+7" gives 7 and "12" is
        // refused. "++7" falls through to the switch, which refuses it.
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
            const auto n = parse_param_index(digits);
            if (n && *n <= 11) return static_cast<std::uint8_t>(*n);
            return refuse();
        }
    }
    int base;
    switch (t.front()) {
        case 'C': case 'c': base = 0; break;
        case 'D': case 'd': base = 2; break;
        case 'E': case 'e': base = 4; break;
        case 'F': case 'f': base = 5; break;
        case 'G': case 'g': base = 7; break;
        case 'A': case 'a': base = 9; break;
        case 'B': case 'b': base = 11; break;
        default: return refuse();
    }
    const std::string_view acc = t.substr(1);
    int shift;
    if (acc.empty()) shift = 0;
    else if (acc == "#" || acc == "s" || acc == "\u266F" || acc == "sharp") shift = 1;
    else if (acc == "b" || acc == "\u266D" || acc == "flat") shift = -1;
    else return refuse();
    // Adding 12 keeps the sum from going negative before the remainder, so both ends wrap: Cb is
    // (0 - 1 + 12) % 12 = 11 and B# is (11 + 1 + 12) % 12 = 0.
    return static_cast<std::uint8_t>((base + shift + 12) % 12);
}

// Returns the form to store. App names are trimmed and lower-cased, so "app: Spotify " becomes
// "app:spotify"; the other two forms must match exactly, case included.
Result<std::string> parse_music_listen(std::string_view path, const json& v) {
    if (!v.is_string()) return fail(fmt::format("{} needs a string", path));
    const std::string& t = v.get_ref<const std::string&>();
    std::string_view tv = t;
    if (tv == "playing") return std::string("playing");
    if (tv.starts_with("app:")) {
        auto refuse = [&] {
            return fail(fmt::format("\"{}\" is not an app (use app:<name>, e.g. app:spotify)", bnk::json::excerpt(t)));
        };
        const std::string_view rest = tv.substr(4);
        if (!decode_utf8(rest)) return refuse();
        const std::string name = to_lower_utf8(trim_unicode(rest));
        // The limit counts bytes of the lower-cased UTF-8 name, not characters, so a name with
        // accented letters reaches it sooner.
        if (name.empty() || name.size() > 255) return refuse();
        const auto cps = decode_utf8(name);
        for (char32_t c : *cps) {
            if (is_control(c)) return refuse();
            switch (c) {
                case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
                    return refuse();
                default: break;
            }
        }
        return "app:" + name;
    }
    if (tv.starts_with("channel:")) {
        const std::string_view rest = tv.substr(8);
        if (rest == "game" || rest == "chat" || rest == "media" || rest == "aux") return t;
        return fail(fmt::format("\"{}\" is not a Mixer channel (game, chat, media or aux)", bnk::json::excerpt(rest)));
    }
    return fail(
        fmt::format("music.analyser.listen must be \"playing\", \"app:<name>\" or \"channel:<id>\" (got \"{}\")",
                    bnk::json::excerpt(t)));
}

// The walk starts at EngineParams' own rules and works on this object directly. The whole path
// goes along beside its segments, since the setters above quote a path in their errors.
Status EngineParams::set_path(std::string_view path, const json& value) {
    const auto segs = split_path(path);
    return rules::walk(rules::rules_of<EngineParams>(), *this, segs, path, value);
}

}  // namespace bnk::engine
