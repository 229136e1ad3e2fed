#include "speak/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "engine/params/params_detail.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "settings_files/lenient.hpp"
#include "shell/args.hpp"

namespace bnk::speak {

const bnk::json::RecordDesc<Phrase>& record_descriptor(std::type_identity<Phrase>) {
    using bnk::json::field;
    using bnk::json::Presence;
    static const bnk::json::FieldDesc<Phrase> fields[] = {
        field<&Phrase::label>("label", Presence::Required),
        field<&Phrase::text>("text", Presence::Required),
    };
    static const bnk::json::RecordDesc<Phrase> d{"struct Phrase", "struct Phrase with 2 elements",
                                                 [] { return Phrase{}; }, fields};
    return d;
}

const bnk::json::RecordDesc<SpeakSettings>& record_descriptor(std::type_identity<SpeakSettings>) {
    using bnk::json::field;
    using bnk::json::Presence;
    static const bnk::json::FieldDesc<SpeakSettings> fields[] = {
        field<&SpeakSettings::voice>("voice", Presence::Defaulted),
        field<&SpeakSettings::rate>("rate", Presence::Defaulted),
        field<&SpeakSettings::pitch>("pitch", Presence::Defaulted),
        field<&SpeakSettings::volume>("volume", Presence::Defaulted),
        field<&SpeakSettings::raw>("raw", Presence::Defaulted),
        field<&SpeakSettings::autoMute>("autoMute", Presence::Defaulted),
        field<&SpeakSettings::monitor>("monitor", Presence::Defaulted),
        field<&SpeakSettings::phrases>("phrases", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<SpeakSettings> d{"struct SpeakSettings", "",
                                                        [] { return SpeakSettings{}; }, fields};
    return d;
}

settings::RecordFile speak_record_file() {
    return {"speak.json", bnk::json::field_keys(record_descriptor(std::type_identity<SpeakSettings>{}))};
}

}  // namespace bnk::speak

namespace bnk::settings {
template <>
struct JsonRecord<speak::SpeakSettings> {
    static speak::SpeakSettings defaults() { return {}; }
    static nlohmann::json to_value(const speak::SpeakSettings& s) { return bnk::json::record_tree(s); }
    static Result<speak::SpeakSettings> read_value(const nlohmann::json& v) { return speak::read_speak_settings(v); }
};
}  // namespace bnk::settings

namespace bnk::speak {
namespace {

// The code point at s[i] and its length in bytes; a malformed byte stands for itself.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {b, 1};
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return {b, 1};
        c = (c << 6) | (cb & 0x3F);
    }
    return {c, len};
}

bool is_separator(char32_t c) { return engine::detail::is_unicode_space(c) || engine::detail::is_control(c); }

std::size_t count_code_points(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += code_point_at(s, i).second;
    return n;
}

std::string first_code_points(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < s.size(); ++n) i += code_point_at(s, i).second;
    return std::string(s.substr(0, i));
}

// A cleaned label of at most `limit` code points: a longer one ends at the last whole word
// that fits, with an ellipsis, so a button never reads "…but I can hear y".
std::string label_within(std::string_view label, std::size_t limit) {
    if (count_code_points(label) <= limit) return std::string(label);
    std::string head = first_code_points(label, limit - 1);
    // The next character starts a new word when it is a space: the head ends on a whole word.
    const bool whole = label.size() > head.size() && label[head.size()] == ' ';
    if (const auto space = head.rfind(' '); !whole && space != std::string::npos && space > 0) head.resize(space);
    std::string words = head;
    while (!words.empty() && std::string_view(" ,;:").find(words.back()) != std::string_view::npos) words.pop_back();
    return (words.empty() ? head : words) + "\u2026";
}

// Shortest decimal of a bound (0.5, 3, 0, 2, 1).
std::string bound_text(float v) { return fmt::format("{}", v); }

Status check_range(std::optional<float> v, std::string_view name, float lo, float hi, float& into) {
    if (!v) return {};
    if (!std::isfinite(*v) || *v < lo || *v > hi)
        return fail(fmt::format("{} must be between {} and {}", name, bound_text(lo), bound_text(hi)));
    into = *v;
    return {};
}

float clamp_level(float v, float lo, float hi, float fallback) {
    if (!std::isfinite(v)) return fallback;
    return std::clamp(v, lo, hi);
}

}  // namespace

std::vector<Phrase> SpeakSettings::default_phrases() {
    std::vector<Phrase> out;
    for (const char* t : {"Be right back", "One moment, I'm typing", "Yes", "No", "Thank you!",
                          "I can't talk right now, but I can hear you"})
        out.push_back({t, t});
    return out;
}

Result<std::string> clean_speech_text(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, len] = code_point_at(text, i);
        if (is_separator(c)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(text.substr(i, len));
        }
        i += len;
    }
    if (out.empty()) return fail("Type something to say first");
    const std::size_t n = count_code_points(out);
    if (n > kMaxSpeechChars)
        return fail(fmt::format("That is {} characters; typed speech says up to {} at a time", n, kMaxSpeechChars));
    return out;
}

Result<std::vector<Phrase>> normalize_phrases(const std::vector<Phrase>& phrases) {
    if (phrases.size() > kMaxPhrases) return fail(fmt::format("Up to {} quick phrases", kMaxPhrases));
    std::vector<Phrase> out;
    out.reserve(phrases.size());
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        auto text = clean_speech_text(phrases[i].text);
        if (!text) return fail(fmt::format("Phrase {}: {}", i + 1, text.error()));
        auto label = clean_speech_text(phrases[i].label);
        std::string l = label ? std::move(*label) : *text;
        out.push_back({label_within(l, kMaxLabelChars), std::move(*text)});
    }
    return out;
}

void sanitize_loaded(SpeakSettings& s) {
    s.rate = clamp_level(s.rate, 0.5f, 3.0f, 1.0f);
    s.pitch = clamp_level(s.pitch, 0.0f, 2.0f, 1.0f);
    s.volume = clamp_level(s.volume, 0.0f, 1.0f, 1.0f);
    s.monitor = clamp_level(s.monitor, 0.0f, 1.0f, 0.8f);
    auto phrases = normalize_phrases(s.phrases);
    s.phrases = phrases ? std::move(*phrases) : std::vector<Phrase>{};
}

Result<SpeakSettings> patched_settings(SpeakSettings s, const SpeakPatch& patch) {
    if (patch.voice) {
        const auto& v = *patch.voice;
        const bool blank = !v || engine::detail::trim_unicode(*v).empty();
        s.voice = blank ? std::nullopt : v;
    }
    if (auto r = check_range(patch.rate, "The speaking rate", 0.5f, 3.0f, s.rate); !r) return fail(r.error());
    if (auto r = check_range(patch.pitch, "The pitch", 0.0f, 2.0f, s.pitch); !r) return fail(r.error());
    if (auto r = check_range(patch.volume, "The volume", 0.0f, 1.0f, s.volume); !r) return fail(r.error());
    if (auto r = check_range(patch.monitor, "The headphone level", 0.0f, 1.0f, s.monitor); !r) return fail(r.error());
    if (patch.raw) s.raw = *patch.raw;
    if (patch.autoMute) s.autoMute = *patch.autoMute;
    if (patch.phrases) {
        auto p = normalize_phrases(*patch.phrases);
        if (!p) return fail(p.error());
        s.phrases = std::move(*p);
    }
    return s;
}

void write_json(json::Writer& w, const SpeakSettings& s) { json::Codec<SpeakSettings>::write(w, s); }
void write_json(json::TreeWriter& w, const SpeakSettings& s) { json::Codec<SpeakSettings>::write(w, s); }

std::string settings_compact(const SpeakSettings& s) { return json::record_text(s, json::Layout::Compact, 256); }

std::string settings_file_text(const SpeakSettings& s) { return json::record_text(s, json::Layout::Pretty, 512); }

Result<SpeakSettings> read_speak_settings(const nlohmann::json& value) {
    auto r = bnk::json::Codec<SpeakSettings>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

SpeakSettings load_speak_settings(const std::optional<std::filesystem::path>& path) {
    SpeakSettings s = path ? settings::load_lenient<SpeakSettings>(*path) : SpeakSettings{};
    sanitize_loaded(s);
    return s;
}

std::optional<std::string> read_arg(const nlohmann::json& v, Phrase& out) {
    auto r = bnk::json::Codec<Phrase>::value(v);
    if (!r) return r.error().text();
    out = std::move(*r);
    return std::nullopt;
}

std::optional<std::string> read_arg(const nlohmann::json& v, SpeakPatch& out) {
    out = {};
    auto voice = [&](const nlohmann::json& e) -> std::optional<std::string> {
        if (e.is_null()) {
            out.voice = std::optional<std::string>{};
            return std::nullopt;
        }
        std::string s;
        if (auto err = shell::read_arg(e, s)) return err;
        out.voice = std::optional<std::string>(std::move(s));
        return std::nullopt;
    };
    auto one = [&](std::size_t index, const nlohmann::json& e) -> std::optional<std::string> {
        switch (index) {
            case 0: return voice(e);
            case 1: return shell::read_arg(e, out.rate);
            case 2: return shell::read_arg(e, out.pitch);
            case 3: return shell::read_arg(e, out.volume);
            case 4: return shell::read_arg(e, out.raw);
            case 5: return shell::read_arg(e, out.autoMute);
            case 6: return shell::read_arg(e, out.monitor);
            default: {
                if (e.is_null()) return std::nullopt;
                std::vector<Phrase> list;
                if (auto err = shell::read_arg(e, list)) return err;
                out.phrases = std::move(list);
                return std::nullopt;
            }
        }
    };
    // The patch's members are the settings' fields, in their order.
    const auto& fields = json::descriptor_of<SpeakSettings>().fields;
    if (v.is_array()) {
        if (v.size() > 8)
            return "invalid length " + std::to_string(v.size()) + ", expected struct SpeakPatch with 8 elements";
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto e = one(i, v[i])) return e;
        return std::nullopt;
    }
    if (!v.is_object()) return shell::argread::type_reason(v, "struct SpeakPatch");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto it = v.find(std::string(fields[i].key));
        if (it == v.end()) continue;
        if (auto e = one(i, *it)) return e;
    }
    return std::nullopt;
}

}  // namespace bnk::speak
