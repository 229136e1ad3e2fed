/*
 * Holds the table of style presets and turns their settings into JSON. A style id is looked up by
 * exact match: find_style_preset answers null for an unknown id, while style_preset builds on it
 * and falls back to a row of the table. SpaceSettings has two written forms: to_value gives an
 * object that read can take back, and key_text builds a string by hand in a fixed member order.
 * The presets and read both point echoDivision at static text, so copies of the settings own no
 * string.
 */
#include "sing/render/presets.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace bnk::sing::render {

// Natural leaves the switch and shares the last return, so a value outside the enum also reads as
// "Natural".
std::string_view tune_mode_name(TuneMode m) {
    switch (m) {
        case TuneMode::Modern: return "Modern";
        case TuneMode::Hard: return "Hard";
        case TuneMode::Natural: break;
    }
    return "Natural";
}

namespace {

// The brace lists of the table fill the structs by position, so their numbers must follow the
// member order of the header: pop's voice starts with hpfHz 90, tiltDb 2, presenceDb 3, warmthDb
// 0.5. Reordering the float members would still compile and change every style. The tuning mode is
// no argument, so each row starts as Natural.
constexpr StylePreset preset(std::string_view id, std::string_view label, SpaceSettings space, VocalSettings voice,
                             float target, float carve, bool doubler) {
    return StylePreset{id, label, space, voice, target, carve, TuneMode::Natural, doubler};
}

}  // namespace

// clang-format off
const std::array<StylePreset, 7> STYLE_PRESETS = {
    preset("auto", "Let it decide", {"1/8", 0.18f, 1.6f, 0.6f, 0.1f, 0.25f},
           {90, 1, 2, 0.5f, 0, 300, -24, 3, 8, 120, 3, 0.4f, 6500, 0.25f, 5000}, 0.5f, 3, false),
    preset("pop", "Pop", {"1/8", 0.2f, 1.8f, 0.6f, 0.12f, 0.3f},
           {90, 2, 3, 0.5f, 0, 300, -26, 4, 8, 120, 4, 0.5f, 6500, 0.35f, 5000}, 0.5f, 3.5f, true),
    preset("rnb", "R&B", {"1/8d", 0.24f, 2.2f, 0.7f, 0.14f, 0.35f},
           {90, 1, 2, 2, 0, 300, -25, 3.5f, 8, 120, 3.5f, 0.45f, 6500, 0.25f, 5000}, 0.5f, 3, false),
    preset("rock", "Rock", {"1/8", 0.12f, 1.2f, 0.5f, 0.1f, 0.2f},
           {90, 1.5f, 4, 0, 0, 300, -28, 5, 5, 120, 5, 0.4f, 6500, 0.4f, 5000}, -1, 4, false),
    preset("acoustic", "Acoustic", {"1/4", 0.2f, 1.8f, 0.55f, 0.06f, 0.2f},
           {90, 0.5f, 1.5f, 1.5f, 0, 300, -22, 2.5f, 12, 120, 2.5f, 0.35f, 6500, 0.15f, 5000}, 1.5f, 2.5f, false),
    preset("rap", "Rap", {"1/4", 0.06f, 0.8f, 0.4f, 0.08f, 0.15f},
           {90, 1.5f, 3, 1, 0, 300, -28, 6, 4, 80, 5, 0.5f, 6500, 0.3f, 5000}, 2.5f, 4, false),
    preset("ballad", "Ballad", {"1/4", 0.28f, 2.8f, 0.8f, 0.14f, 0.35f},
           {90, 0.5f, 2, 2, 0, 300, -23, 3, 10, 160, 3, 0.4f, 6500, 0.2f, 5000}, 1, 3, false),
};
// clang-format on

const StylePreset* find_style_preset(std::string_view id) {
    for (const auto& p : STYLE_PRESETS)
        if (p.id == id) return &p;
    return nullptr;
}

const StylePreset& style_preset(std::string_view id) {
    const StylePreset* p = find_style_preset(id);
    // The fallback is row 0, so "auto" must stay the first row of the table.
    return p ? *p : STYLE_PRESETS[0];
}

nlohmann::json VocalSettings::to_value() const {
    using json::f32_number;
    return nlohmann::json{
        {"hpfHz", f32_number(hpfHz)},
        {"tiltDb", f32_number(tiltDb)},
        {"presenceDb", f32_number(presenceDb)},
        {"warmthDb", f32_number(warmthDb)},
        {"mudDb", f32_number(mudDb)},
        {"mudHz", f32_number(mudHz)},
        {"compThresholdDb", f32_number(compThresholdDb)},
        {"compRatio", f32_number(compRatio)},
        {"compAttackMs", f32_number(compAttackMs)},
        {"compReleaseMs", f32_number(compReleaseMs)},
        {"compMakeupDb", f32_number(compMakeupDb)},
        {"deessAmount", f32_number(deessAmount)},
        {"deessHz", f32_number(deessHz)},
        {"exciterAmount", f32_number(exciterAmount)},
        {"exciterHz", f32_number(exciterHz)},
    };
}

nlohmann::json SpaceSettings::to_value() const {
    using json::f32_number;
    return nlohmann::json{
        {"echoDivision", std::string(echoDivision)}, {"reverbMix", f32_number(reverbMix)},
        {"reverbDecayS", f32_number(reverbDecayS)},  {"reverbSize", f32_number(reverbSize)},
        {"echoMix", f32_number(echoMix)},            {"echoFeedback", f32_number(echoFeedback)},
    };
}

std::optional<SpaceSettings> SpaceSettings::read(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    SpaceSettings s;
    // Whole numbers pass as well as fractions, so a stored 2 reads as 2.0, but the text "2" does
    // not.
    const auto number = [&](const char* name, float& out) {
        const auto it = v.find(name);
        if (it == v.end() || !it->is_number()) return false;
        out = it->get<float>();
        return true;
    };
    if (!number("reverbMix", s.reverbMix) || !number("reverbDecayS", s.reverbDecayS) ||
        !number("reverbSize", s.reverbSize) || !number("echoMix", s.echoMix) ||
        !number("echoFeedback", s.echoFeedback))
        return std::nullopt;
    const auto div = v.find("echoDivision");
    if (div == v.end() || !div->is_string()) return std::nullopt;
    const auto& text = div->get_ref<const std::string&>();
    const auto known = std::find(kEchoDivisions.begin(), kEchoDivisions.end(), text);
    if (known == kEchoDivisions.end()) return std::nullopt;
    // The view is taken from kEchoDivisions and not from the JSON text it equals: a view of the
    // JSON string would dangle once v is gone.
    s.echoDivision = *known;
    return s;
}

// Written by hand because nlohmann::json sorts its members by name, which would put echoDivision
// first. Changing the order or the spacing here changes the text for settings that are themselves
// unchanged.
std::string SpaceSettings::key_text() const {
    std::string out = "{\"reverbMix\":" + json::f32_text(reverbMix);
    out += ",\"reverbDecayS\":" + json::f32_text(reverbDecayS);
    out += ",\"reverbSize\":" + json::f32_text(reverbSize);
    out += ",\"echoDivision\":";
    json::append_quoted(out, echoDivision);
    out += ",\"echoMix\":" + json::f32_text(echoMix);
    out += ",\"echoFeedback\":" + json::f32_text(echoFeedback) + "}";
    return out;
}

}  // namespace bnk::sing::render
