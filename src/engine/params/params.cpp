/*
 * Supplies the default values and harmony presets of the parameter record, and writes its sections
 * as compact text, indented text or a value tree. All writing runs through a few templates that
 * take their fields from each record's descriptor and are instantiated here for the listed record
 * types. The path lookup uses the same descriptors to write one section and pick a value out of
 * it. The plain functions at the end only forward to the templates.
 */
#include "engine/params/params.hpp"

#include "engine/params/params_names.hpp"
#include "engine/params/params_records.hpp"
#include "json/reader_record.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace bnk::engine {

// ---- defaults ---------------------------------------------------------------------------

std::vector<EqBand> default_eq_bands() {
    // All four bands start disabled and at 0 dB. The order counts, because the flat block takes
    // its bands by position and has room for four.
    return {
        EqBand{false, "lowShelf", 120.0f, 0.0f, 0.7f},
        EqBand{false, "bell", 400.0f, 0.0f, 1.0f},
        EqBand{false, "bell", 2500.0f, 0.0f, 1.0f},
        EqBand{false, "highShelf", 8000.0f, 0.0f, 0.7f},
    };
}

namespace {

// Preset levels are given as linear gains and kept in dB rounded to one decimal.
float level_db(float gain) {
    // Scaling by 200 instead of 20 before rounding, then dividing by 10, keeps one decimal: a gain
    // of 0.7 gives -30.98, rounded to -31, so -3.1 dB. The gain must be above zero, since the
    // logarithm of zero is minus infinity.
    return static_cast<float>(std::round(200.0 * std::log10(static_cast<double>(gain))) / 10.0);
}

// The unit comes before the interval here but after it in the record, and the level is passed as a
// linear gain.
HarmonyVoice hv(bool enabled, std::string unit, std::int32_t interval, float formant, float pan, float gain,
                float humanize) {
    return HarmonyVoice{enabled, interval, std::move(unit), formant, pan, level_db(gain), humanize};
}

// Fills the unused places of a preset. It is disabled but holds usable values, so switching it on
// gives a plain third.
HarmonyVoice idle_voice() { return hv(false, "degrees", 2, 0.0f, 0.0f, 0.7f, 0.3f); }

}  // namespace

// Every known preset returns exactly four voices, so applying one leaves nothing of the previous
// set behind. Degrees count scale steps from the sung note, so 2 is a third above and 4 a fifth.
// An unknown name gives no value rather than an empty list.
std::optional<std::vector<HarmonyVoice>> harmony_preset_voices(std::string_view name) {
    if (name == "third")
        return std::vector<HarmonyVoice>{hv(true, "degrees", 2, 0.0f, 0.0f, 0.7f, 0.3f), idle_voice(), idle_voice(),
                                         idle_voice()};
    if (name == "fifth")
        return std::vector<HarmonyVoice>{hv(true, "degrees", 4, 0.0f, 0.0f, 0.7f, 0.3f), idle_voice(), idle_voice(),
                                         idle_voice()};
    // The two voices sit on opposite sides, and the fifth is slightly quieter: 0.6 becomes -4.4 dB
    // and 0.55 becomes -5.2 dB.
    if (name == "thirdFifth")
        return std::vector<HarmonyVoice>{hv(true, "degrees", 2, 0.0f, -0.4f, 0.6f, 0.35f),
                                         hv(true, "degrees", 4, 0.0f, 0.4f, 0.55f, 0.35f), idle_voice(),
                                         idle_voice()};
    // Semitones keep this an exact octave whatever the key and scale are.
    if (name == "octaveDown")
        return std::vector<HarmonyVoice>{hv(true, "semitones", -12, -2.0f, 0.0f, 0.6f, 0.2f), idle_voice(),
                                         idle_voice(), idle_voice()};
    // The one preset that uses all four voices, mixing scale degrees with a fixed octave below.
    if (name == "choir")
        return std::vector<HarmonyVoice>{hv(true, "degrees", 2, 0.0f, -0.5f, 0.5f, 0.6f),
                                         hv(true, "degrees", 4, 0.0f, 0.5f, 0.45f, 0.6f),
                                         hv(true, "degrees", -3, -1.0f, -0.2f, 0.45f, 0.7f),
                                         hv(true, "semitones", -12, -3.0f, 0.2f, 0.4f, 0.5f)};
    return std::nullopt;
}

CohostMic default_cohost_mic(std::uint32_t n) {
    CohostMic mic;
    mic.name = "Guest " + std::to_string(n);
    return mic;
}

std::vector<CohostMic> default_cohost_mics() {
    std::vector<CohostMic> mics;
    mics.reserve(4);
    // Numbering starts at 1, so the names run from "Guest 1" to "Guest 4".
    for (std::uint32_t n = 1; n <= 4; ++n) mics.push_back(default_cohost_mic(n));
    return mics;
}

Sidetone default_params_sidetone() { return Sidetone{}; }
Voice default_params_voice() { return Voice{}; }
CohostSettings default_params_cohost() { return CohostSettings{}; }
MusicContext default_params_music() { return MusicContext{}; }
Harmony default_params_harmony() { return Harmony{}; }
Modulators default_params_modulators() { return Modulators{}; }
ModSlot default_modulator_slot() { return ModSlot{}; }

EngineParams EngineParams::defaults() { return EngineParams{}; }

// The code is the position in the table, and 255 means not found. The table must therefore stay at
// 255 entries or fewer; with more, the 8-bit counter would wrap and an unknown name would never
// end the loop.
std::uint8_t parse_music_scale(std::string_view name) {
    for (std::uint8_t i = 0; i < std::size(names::kScales); ++i)
        if (names::kScales[i] == name) return i;
    return 255;
}

// ---- writers ----------------------------------------------------------------------------
// Every record writes from its descriptor (engine/readers.cpp), the same field list the
// readers use, in the compact text, the indented text and the value tree.

template <class W, class S>
void write_section(W& w, const S& section) {
    json::Codec<S>::write(w, section);
}

template <class S>
std::string section_to_json_compact(const S& section) {
    return json::record_text(section, json::Layout::Compact);
}

template <class S>
std::string section_to_json_pretty(const S& section) {
    return json::record_text(section, json::Layout::Pretty, 1024);
}

template <class S>
nlohmann::json section_to_value(const S& section) {
    return json::record_tree(section);
}

// The template bodies exist only in this file, so these explicit instantiations are what other
// files link against. A record type left out of the list compiles elsewhere but fails to link.
#define BNK_PARAMS_SECTION(S)                                                \
    template void write_section<json::Writer, S>(json::Writer&, const S&);   \
    template void write_section<json::TreeWriter, S>(json::TreeWriter&, const S&); \
    template std::string section_to_json_compact<S>(const S&);               \
    template std::string section_to_json_pretty<S>(const S&);                \
    template nlohmann::json section_to_value<S>(const S&);

BNK_PARAMS_RECORDS(BNK_PARAMS_SECTION)

#undef BNK_PARAMS_SECTION

std::string EngineParams::to_json_pretty() const { return section_to_json_pretty(*this); }
std::string EngineParams::to_json_compact() const { return section_to_json_compact(*this); }
nlohmann::json EngineParams::to_value() const { return section_to_value(*this); }

// Takes a dotted path such as "voice.echo.mix". The part before the first dot selects a field of
// the record, and only that field is written to a tree, not the whole record. No value comes back
// when any part of the path is not found.
std::optional<nlohmann::json> EngineParams::value_at(std::string_view path) const {
    const std::size_t dot = path.find('.');
    const auto& d = record_descriptor(std::type_identity<EngineParams>{});
    const auto at = json::match_field(d, path.substr(0, dot));
    if (!at) return std::nullopt;
    const auto& field = d.fields[*at];
    // A field that the writers would leave out for this record is treated as absent here too, so
    // lookup and written output agree.
    if (!field.tree || (field.omitted && field.omitted(*this))) return std::nullopt;
    json::TreeWriter w;
    field.tree(w, *this);
    nlohmann::json section = w.take();
    if (dot == std::string_view::npos) return section;
    try {
        std::string pointer;
        // The rest of the path keeps its leading dot, which becomes the leading slash a JSON
        // pointer needs: "voice.echo.mix" leaves ".echo.mix" and gives "/echo/mix". List elements
        // are reached by number, as in "eq.0.gain".
        for (char ch : path.substr(dot)) pointer += ch == '.' ? '/' : ch;
        const nlohmann::json::json_pointer ptr(pointer);
        if (!section.contains(ptr)) return std::nullopt;
        return std::move(section.at(ptr));
    } catch (const std::exception&) {
        return std::nullopt;  // not a pointer, or an index that is not plain digits
    }
}

std::string params_limiter_to_json_compact(const Limiter& s) { return section_to_json_compact(s); }
std::string params_limiter_to_json_pretty(const Limiter& s) { return section_to_json_pretty(s); }
nlohmann::json params_limiter_to_value(const Limiter& s) { return section_to_value(s); }
std::string params_voice_to_json_compact(const Voice& s) { return section_to_json_compact(s); }
std::string params_voice_to_json_pretty(const Voice& s) { return section_to_json_pretty(s); }
nlohmann::json params_voice_to_value(const Voice& s) { return section_to_value(s); }
// Sets the "voice" key in the caller's object, replacing an earlier value and leaving other keys
// alone. A null value becomes an object; any other type makes the library throw.
void params_voice_field_to_value(const Voice& s, nlohmann::json& object) { object["voice"] = section_to_value(s); }
nlohmann::json params_modulators_to_value(const Modulators& s) { return section_to_value(s); }
nlohmann::json params_monitorfx_to_value(const MonitorFx& s) { return section_to_value(s); }
nlohmann::json params_doubler_to_value(const Doubler& s) { return section_to_value(s); }
nlohmann::json params_harmony_to_value(const Harmony& s) { return section_to_value(s); }
nlohmann::json params_music_to_value(const MusicContext& s) { return section_to_value(s); }
nlohmann::json params_tune_to_value(const Tune& s) { return section_to_value(s); }
nlohmann::json params_tune_pattern_to_value(const TunePattern& s) { return section_to_value(s); }
nlohmann::json params_echo_to_value(const VoiceEcho& s) { return section_to_value(s); }
nlohmann::json params_cohost_to_value(const CohostSettings& s) { return section_to_value(s); }

}  // namespace bnk::engine
