#include "karaoke/settings.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "crash/log.hpp"
#include "json/writer.hpp"
#include "platform/audio.hpp"
#include "mixer/text.hpp"
#include "settings/files.hpp"
#include "settings/lenient.hpp"

namespace bnk::karaoke {

using nlohmann::json;

namespace {

template <class W>
void write_settings(W& w, const KaraokeSettings& s) {
    w.begin_object();
    w.key("version").u64(s.version);
    w.key("source").str(s.source);
    w.key("app").opt_str(s.app);
    w.key("model").str(s.model);
    w.key("provider").str(s.provider);
    w.key("waveformPath").opt_str(s.waveformPath);
    w.key("waveformStem").u64(s.waveformStem);
    w.key("latencyMs").u64(s.latencyMs);
    w.key("bleed").f32(s.bleed);
    w.key("acapella").boolean(s.acapella);
    w.key("transpose").i64(s.transpose);
    w.key("isolate").boolean(s.isolate);
    w.key("player").begin_object();
    w.key("file").opt_str(s.player.file);
    w.key("tempo").f32(s.player.tempo);
    w.key("loopOn").boolean(s.player.loopOn);
    w.key("loopStartS").f32(s.player.loopStartS);
    w.key("loopEndS").f32(s.player.loopEndS);
    w.key("levelDb").f32(s.player.levelDb);
    w.key("removeVocals").boolean(s.player.removeVocals);
    w.end_object();
    w.key("score").begin_object();
    w.key("toleranceCents").f32(s.score.toleranceCents);
    w.key("anyOctave").boolean(s.score.anyOctave);
    w.end_object();
    w.end_object();
}

std::string kind(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::array: return "sequence";
        default: return "map";
    }
}

using Err = std::optional<std::string>;

Err bad(const json& v, std::string_view expected) { return "invalid type: " + kind(v) + ", expected " + std::string(expected); }

Err rd(const json& v, std::string& out) {
    if (!v.is_string()) return bad(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}
Err rd(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!v.is_string()) return bad(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}
Err rd(const json& v, bool& out) {
    if (!v.is_boolean()) return bad(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}
Err rd(const json& v, std::uint32_t& out) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xffffffffull) {
        out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return std::nullopt;
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xffffffffll) {
        out = static_cast<std::uint32_t>(v.get<std::int64_t>());
        return std::nullopt;
    }
    return bad(v, "u32");
}
Err rd(const json& v, std::int32_t& out) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0x7fffffffull) {
        out = static_cast<std::int32_t>(v.get<std::uint64_t>());
        return std::nullopt;
    }
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const auto i = v.get<std::int64_t>();
        if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()) {
            out = static_cast<std::int32_t>(i);
            return std::nullopt;
        }
    }
    return bad(v, "i32");
}
Err rd(const json& v, float& out) {
    if (!v.is_number()) return bad(v, "f32");
    out = static_cast<float>(v.get<double>());
    return std::nullopt;
}

// Reads an object (known keys) or an array in declaration order.
template <class Rec, class Fields>
Err read_struct(const json& v, Rec& out, std::string_view name, std::size_t count, Fields fields) {
    out = Rec{};
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (auto e = fields(it.key(), -1, it.value(), out)) return e;
        return std::nullopt;
    }
    if (v.is_array()) {
        if (v.size() > count)
            return "invalid length " + std::to_string(v.size()) + ", expected " + std::string(name) + " with " +
                   std::to_string(count) + " elements";
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto e = fields("", static_cast<int>(i), v[i], out)) return e;
        return std::nullopt;
    }
    return bad(v, name);
}

Err read_player(const json& v, PlayerSettings& p) {
    return read_struct(v, p, "struct PlayerSettings", 7, [](const std::string& k, int i, const json& x, PlayerSettings& o) -> Err {
        if (k == "file" || i == 0) return rd(x, o.file);
        if (k == "tempo" || i == 1) return rd(x, o.tempo);
        if (k == "loopOn" || i == 2) return rd(x, o.loopOn);
        if (k == "loopStartS" || i == 3) return rd(x, o.loopStartS);
        if (k == "loopEndS" || i == 4) return rd(x, o.loopEndS);
        if (k == "levelDb" || i == 5) return rd(x, o.levelDb);
        if (k == "removeVocals" || i == 6) return rd(x, o.removeVocals);
        return std::nullopt;
    });
}

Err read_score(const json& v, ScoreSettings& s) {
    return read_struct(v, s, "struct ScoreSettings", 2, [](const std::string& k, int i, const json& x, ScoreSettings& o) -> Err {
        if (k == "toleranceCents" || i == 0) return rd(x, o.toleranceCents);
        if (k == "anyOctave" || i == 1) return rd(x, o.anyOctave);
        return std::nullopt;
    });
}

float clampf(float v, float lo, float hi, float fallback) {
    if (!std::isfinite(v)) return fallback;
    return std::min(std::max(v, lo), hi);
}

bool valid_app(const std::string& a) {
    return !a.empty() && a != "." && a != ".." && a.find_first_of("\\/:") == std::string::npos;
}

}  // namespace

json KaraokeSettings::to_value() const {
    bnk::json::TreeWriter w;
    write_settings(w, *this);
    return w.take();
}

Result<KaraokeSettings> read_karaoke_settings(const json& v) {
    KaraokeSettings s;
    auto e = read_struct(v, s, "struct KaraokeSettings", 14, [](const std::string& k, int i, const json& x, KaraokeSettings& o) -> Err {
        if (k == "version" || i == 0) return rd(x, o.version);
        if (k == "source" || i == 1) return rd(x, o.source);
        if (k == "app" || i == 2) return rd(x, o.app);
        if (k == "model" || i == 3) return rd(x, o.model);
        if (k == "provider" || i == 4) return rd(x, o.provider);
        if (k == "waveformPath" || i == 5) return rd(x, o.waveformPath);
        if (k == "waveformStem" || i == 6) return rd(x, o.waveformStem);
        if (k == "latencyMs" || i == 7) return rd(x, o.latencyMs);
        if (k == "bleed" || i == 8) return rd(x, o.bleed);
        if (k == "acapella" || i == 9) return rd(x, o.acapella);
        if (k == "transpose" || i == 10) return rd(x, o.transpose);
        if (k == "isolate" || i == 11) return rd(x, o.isolate);
        if (k == "player" || i == 12) return read_player(x, o.player);
        if (k == "score" || i == 13) return read_score(x, o.score);
        return std::nullopt;
    });
    if (e) return fail(*e);
    return s;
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
    bnk::json::Writer w(bnk::json::Layout::Pretty, 512);
    write_settings(w, s);
    return w.take();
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
