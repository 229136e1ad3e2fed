#include "karaoke/settings.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "log/log.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "platform/audio.hpp"
#include "mixer/text.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"

namespace bnk::karaoke {

using nlohmann::json;

namespace {

float clampf(float v, float lo, float hi, float fallback) {
    if (!std::isfinite(v)) return fallback;
    return std::min(std::max(v, lo), hi);
}

bool valid_app(const std::string& a) {
    return !a.empty() && a != "." && a != ".." && a.find_first_of("\\/:") == std::string::npos;
}

}  // namespace

namespace bj = bnk::json;

const bj::RecordDesc<PlayerSettings>& record_descriptor(std::type_identity<PlayerSettings>) {
    constexpr auto d = bj::Presence::Defaulted;
    static const bj::FieldDesc<PlayerSettings> fields[] = {
        bj::field<&PlayerSettings::file>("file", d),
        bj::field<&PlayerSettings::tempo>("tempo", d),
        bj::field<&PlayerSettings::loopOn>("loopOn", d),
        bj::field<&PlayerSettings::loopStartS>("loopStartS", d),
        bj::field<&PlayerSettings::loopEndS>("loopEndS", d),
        bj::field<&PlayerSettings::levelDb>("levelDb", d),
        bj::field<&PlayerSettings::removeVocals>("removeVocals", d),
    };
    static const bj::RecordDesc<PlayerSettings> desc{"struct PlayerSettings", "struct PlayerSettings with 7 elements",
                                                     [] { return PlayerSettings{}; }, fields};
    return desc;
}

const bj::RecordDesc<ScoreSettings>& record_descriptor(std::type_identity<ScoreSettings>) {
    constexpr auto d = bj::Presence::Defaulted;
    static const bj::FieldDesc<ScoreSettings> fields[] = {
        bj::field<&ScoreSettings::toleranceCents>("toleranceCents", d),
        bj::field<&ScoreSettings::anyOctave>("anyOctave", d),
    };
    static const bj::RecordDesc<ScoreSettings> desc{"struct ScoreSettings", "struct ScoreSettings with 2 elements",
                                                    [] { return ScoreSettings{}; }, fields};
    return desc;
}

const bj::RecordDesc<KaraokeSettings>& record_descriptor(std::type_identity<KaraokeSettings>) {
    constexpr auto d = bj::Presence::Defaulted;
    static const bj::FieldDesc<KaraokeSettings> fields[] = {
        bj::field<&KaraokeSettings::version>("version", d),
        bj::field<&KaraokeSettings::source>("source", d),
        bj::field<&KaraokeSettings::app>("app", d),
        bj::field<&KaraokeSettings::model>("model", d),
        bj::field<&KaraokeSettings::provider>("provider", d),
        bj::field<&KaraokeSettings::waveformPath>("waveformPath", d),
        bj::field<&KaraokeSettings::waveformStem>("waveformStem", d),
        bj::field<&KaraokeSettings::latencyMs>("latencyMs", d),
        bj::field<&KaraokeSettings::bleed>("bleed", d),
        bj::field<&KaraokeSettings::acapella>("acapella", d),
        bj::field<&KaraokeSettings::transpose>("transpose", d),
        bj::field<&KaraokeSettings::isolate>("isolate", d),
        bj::field<&KaraokeSettings::player>("player", d),
        bj::field<&KaraokeSettings::score>("score", d),
    };
    static const bj::RecordDesc<KaraokeSettings> desc{"struct KaraokeSettings",
                                                      "struct KaraokeSettings with 14 elements",
                                                      [] { return KaraokeSettings{}; }, fields};
    return desc;
}

settings::RecordFile karaoke_record_file() {
    return {"karaoke.json", bnk::json::field_keys(record_descriptor(std::type_identity<KaraokeSettings>{}))};
}

json KaraokeSettings::to_value() const { return bj::record_tree(*this); }

Result<KaraokeSettings> read_karaoke_settings(const json& v) {
    auto s = bj::Codec<KaraokeSettings>::value(v);
    if (!s) return fail(s.error().message());
    return std::move(*s);
}

std::string normalise_app_name(std::string_view raw) { return mixer::lower_text(mixer::trim_text(raw)); }

void clamp_karaoke_settings(KaraokeSettings& s) {
    s.version = 1;
    if (s.source != "app" && s.source != "file") s.source = "app";
    if (s.model != "center" && s.model != "spleeter" && s.model != "waveform") s.model = "center";
    if (s.provider != "cpu" && s.provider != "directml") s.provider = KaraokeSettings{}.provider;
    if (s.app) {
        std::string a = normalise_app_name(*s.app);
        if (valid_app(a)) s.app = std::move(a);
        else s.app.reset();
    }
    s.waveformStem = std::min<std::uint32_t>(s.waveformStem, 15);
    s.latencyMs = std::min<std::uint32_t>(std::max<std::uint32_t>(s.latencyMs, 100), 500);
    s.bleed = clampf(s.bleed, 0, 100, 0);
    s.transpose = std::min(std::max(s.transpose, -12), 12);
    s.player.tempo = clampf(s.player.tempo, 50, 150, 100);
    s.player.loopStartS = clampf(s.player.loopStartS, 0, 3600, 0);
    s.player.loopEndS = clampf(s.player.loopEndS, 0, 3600, 0);
    s.player.levelDb = clampf(s.player.levelDb, -40, 12, 0);
    s.score.toleranceCents = clampf(s.score.toleranceCents, 10, 100, 50);
}

}  // namespace bnk::karaoke

template <>
struct bnk::settings::JsonRecord<bnk::karaoke::KaraokeSettings> {
    static bnk::karaoke::KaraokeSettings defaults() { return {}; }
    static nlohmann::json to_value(const bnk::karaoke::KaraokeSettings& r) { return r.to_value(); }
    static Result<bnk::karaoke::KaraokeSettings> read_value(const nlohmann::json& v) {
        return bnk::karaoke::read_karaoke_settings(v);
    }
};

namespace bnk::karaoke {

KaraokeSettings load_karaoke_settings(const std::optional<std::filesystem::path>& path) {
    KaraokeSettings s = path ? settings::load_lenient<KaraokeSettings>(*path) : KaraokeSettings{};
    clamp_karaoke_settings(s);
    return s;
}

std::string karaoke_settings_text(const KaraokeSettings& s) {
    return bnk::json::record_text(s, bnk::json::Layout::Pretty, 512);
}

Status save_karaoke_settings(const std::filesystem::path& path, const KaraokeSettings& s) {
    return settings::write_json_text_atomically(path, karaoke_settings_text(s));
}

std::uint64_t seconds_to_frames(float s) {
    if (!(s > 0.0f)) return 0;
    const double f = static_cast<double>(s) * 48000.0;
    if (f >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}

bool setting_needs_restart(std::string_view p) {
    return p == "app" || p == "model" || p == "source" || p == "isolate" || p == "provider" || p == "latencyMs" ||
           p == "waveformPath" || p == "waveformStem" || p == "player.removeVocals";
}

namespace {

std::string join(std::initializer_list<std::string_view> l) {
    std::string out;
    for (auto s : l) out += (out.empty() ? "" : ", ") + std::string(s);
    return out;
}

Status one_of(std::string_view path, const json& v, std::string& out, std::initializer_list<std::string_view> allowed) {
    if (!v.is_string()) return fail(std::string(path) + " must be one of " + join(allowed));
    const std::string s = v.get<std::string>();
    for (auto a : allowed)
        if (s == a) {
            out = s;
            return {};
        }
    return fail(std::string(path) + " must be one of " + join(allowed) + " (not \"" + s + "\")");
}

Status flag(std::string_view path, const json& v, bool& out) {
    if (!v.is_boolean()) return fail(std::string(path) + " must be true or false");
    out = v.get<bool>();
    return {};
}

Status number(std::string_view path, const json& v, float lo, float hi, std::string_view unit, float& out) {
    if (!v.is_number()) return fail(std::string(path) + " must be a number");
    const float f = static_cast<float>(v.get<double>());
    if (!std::isfinite(f) || f < lo || f > hi)
        return fail(std::string(path) + " must be between " + mixer::num_text(lo) + " and " + mixer::num_text(hi) +
                    std::string(unit));
    out = f;
    return {};
}

Status text_or_null(std::string_view path, const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string()) return fail(std::string(path) + " must be text or null");
    std::string t = mixer::trim_text(v.get<std::string>());
    if (t.empty()) out.reset();
    else out = std::move(t);
    return {};
}

}  // namespace

Status apply_setting_value(KaraokeSettings& s, std::string_view path, const json& v) {
    if (path == "source") return one_of(path, v, s.source, {"app", "file"});
    if (path == "model") return one_of(path, v, s.model, {"center", "spleeter", "waveform"});
    if (path == "provider") return one_of(path, v, s.provider, {"directml", "cpu"});
    if (path == "app") {
        if (v.is_null()) {
            s.app.reset();
            return {};
        }
        if (!v.is_string()) return fail("app must be text or null");
        const std::string a = normalise_app_name(v.get<std::string>());
        if (a.empty()) {
            s.app.reset();
            return {};
        }
        if (!valid_app(a) || a.size() > 128)
            return fail("\"" + a + "\" is not an app name (expected something like \"spotify\")");
        if (platform::same_app(a, "brannock")) return fail("Brannock cannot do karaoke on itself");
        s.app = a;
        return {};
    }
    if (path == "waveformPath") return text_or_null(path, v, s.waveformPath);
    if (path == "waveformStem") {
        std::uint64_t n = 0;
        if (v.is_number_unsigned()) n = v.get<std::uint64_t>();
        else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v.get<std::int64_t>());
        else return fail("waveformStem must be a whole number");
        if (n > 15) return fail("waveformStem must be between 0 and 15");
        s.waveformStem = static_cast<std::uint32_t>(n);
        return {};
    }
    if (path == "latencyMs") {
        float f = 0;
        if (auto st = number(path, v, 100, 500, " ms", f); !st) return st;
        s.latencyMs = static_cast<std::uint32_t>(std::lround(f));
        return {};
    }
    if (path == "bleed") return number(path, v, 0, 100, " %", s.bleed);
    if (path == "acapella") return flag(path, v, s.acapella);
    if (path == "isolate") return flag(path, v, s.isolate);
    if (path == "transpose") {
        if (!v.is_number_integer()) return fail("transpose must be a whole number of semitones");
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("transpose must be a whole number of semitones");
        const std::int64_t t = v.get<std::int64_t>();
        if (t < -12 || t > 12) return fail("transpose must be between -12 and 12 semitones");
        s.transpose = static_cast<std::int32_t>(t);
        return {};
    }
    if (path == "player.file") return text_or_null(path, v, s.player.file);
    if (path == "player.tempo") return number(path, v, 50, 150, " %", s.player.tempo);
    if (path == "player.loopOn") return flag(path, v, s.player.loopOn);
    if (path == "player.loopStartS") return number(path, v, 0, 3600, " s", s.player.loopStartS);
    if (path == "player.loopEndS") return number(path, v, 0, 3600, " s", s.player.loopEndS);
    if (path == "player.levelDb") return number(path, v, -40, 12, " dB", s.player.levelDb);
    if (path == "player.removeVocals") return flag(path, v, s.player.removeVocals);
    if (path == "score.toleranceCents") return number(path, v, 10, 100, " cents", s.score.toleranceCents);
    if (path == "score.anyOctave") return flag(path, v, s.score.anyOctave);
    return fail("Unknown karaoke setting \"" + std::string(path) + "\"");
}

}  // namespace bnk::karaoke
