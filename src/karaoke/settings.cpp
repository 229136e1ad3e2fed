/*
 * Reads, checks, corrects and writes the karaoke settings. The record descriptors list each field
 * with its rule, and the strict reader, the one-path setter, the writer and the start-up key list
 * all work from them. Loading is more forgiving: it reads leniently and then clamps, so an odd
 * value in the file is corrected instead of refused. The ranges and choices therefore stand twice,
 * in the descriptors and in clamp_karaoke_settings, and both need the same change.
 */
#include "karaoke/settings.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "json/key_rules.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "platform/audio.hpp"
#include "mixer/text.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"

namespace bnk::karaoke {

using nlohmann::json;

namespace {

// NaN and both infinities give the fallback, not a bound. For the tempo, 170 becomes 150 but
// infinity becomes 100. Without the first test a NaN would pass through the comparisons
// unpredictably.
float clampf(float v, float lo, float hi, float fallback) {
    if (!std::isfinite(v)) return fallback;
    return std::min(std::max(v, lo), hi);
}

// An app is a bare name, so path separators, a drive colon and the two directory names are
// refused.
bool valid_app(const std::string& a) {
    return !a.empty() && a != "." && a != ".." && a.find_first_of("\\/:") == std::string::npos;
}

}  // namespace

std::string normalise_app_name(std::string_view raw) { return mixer::lower_text(mixer::trim_text(raw)); }

namespace bj = bnk::json;

// ---- what each key takes ----

namespace {

constexpr bj::KeyTexts kOneOf{"{0} must be one of {1}", "{0} must be one of {1} (not \"{2}\")"};
// clamp_karaoke_settings spells these choices out again. A choice added only here would be
// accepted by the setter and replaced by the default at the next load.
constexpr std::string_view kSources[] = {"app", "file"};
constexpr std::string_view kModels[] = {"center", "spleeter", "waveform"};
constexpr std::string_view kProviders[] = {"directml", "cpu"};

// A number within its range, the unit after the range in the refusal.
constexpr bj::KeyTexts kPercent{"{0} must be a number", "{0} must be between {1} and {2} %"};
constexpr bj::KeyTexts kSeconds{"{0} must be a number", "{0} must be between {1} and {2} s"};
constexpr bj::KeyTexts kMs{"{0} must be a number", "{0} must be between {1} and {2} ms"};
constexpr bj::KeyTexts kDb{"{0} must be a number", "{0} must be between {1} and {2} dB"};
constexpr bj::KeyTexts kCents{"{0} must be a number", "{0} must be between {1} and {2} cents"};

// Null and text that is blank after trimming both mean "not set"; any other type is refused with
// the path in the sentence.
Result<std::optional<std::string>> text_or_null(std::string_view path, const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(std::string(path) + " must be text or null");
    std::string t = mixer::trim_text(v.get<std::string>());
    if (t.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(t));
}

Result<std::optional<std::string>> app_value(std::string_view, const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail("app must be text or null");
    // Normalised before the checks, so " Spotify " is tested and stored as "spotify", and the 128
    // limit counts bytes after trimming.
    const std::string a = normalise_app_name(v.get<std::string>());
    if (a.empty()) return std::optional<std::string>{};
    if (!valid_app(a) || a.size() > 128)
        return fail("\"" + bnk::json::excerpt(a) + "\" is not an app name (expected something like \"spotify\")");
    if (platform::same_app(a, "brannock")) return fail("Brannock cannot do karaoke on itself");
    return std::optional<std::string>(a);
}

Result<std::uint32_t> latency_value(const bj::KeyRule& r, std::string_view path, const json& v) {
    auto f = bj::number_f32_value(r, path, v);
    if (!f) return fail(f.error());
    // The rule sees the number as sent and rounding comes last: 250.5 is stored as 251.
    return static_cast<std::uint32_t>(std::lround(*f));
}

Result<std::int32_t> transpose_value(std::string_view, const json& v) {
    if (!v.is_number_integer()) return fail("transpose must be a whole number of semitones");
    // An unsigned value above the signed maximum has to be caught before the conversion:
    // 18446744073709551615 would turn into -1 and pass the range test. A number written as 3.0 is
    // a float and was already refused above.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("transpose must be a whole number of semitones");
    const std::int64_t t = v.get<std::int64_t>();
    if (t < -12 || t > 12) return fail("transpose must be between -12 and 12 semitones");
    return static_cast<std::int32_t>(t);
}

}  // namespace

// The type_identity argument only selects the overload. The tables are function-local statics,
// built on the first call, so the returned reference stays valid. A new field needs a line here
// and a new element count in the text below.
const bj::RecordDesc<PlayerSettings>& record_descriptor(std::type_identity<PlayerSettings>) {
    constexpr auto d = bj::Presence::Defaulted;
    static const bj::FieldDesc<PlayerSettings> fields[] = {
        bj::field<&PlayerSettings::file>("file", d, bj::own<&text_or_null>()),
        bj::field<&PlayerSettings::tempo>("tempo", d, bj::number_f32(50, 150, kPercent)),
        bj::field<&PlayerSettings::loopOn>("loopOn", d, bj::flag()),
        bj::field<&PlayerSettings::loopStartS>("loopStartS", d, bj::number_f32(0, 3600, kSeconds)),
        bj::field<&PlayerSettings::loopEndS>("loopEndS", d, bj::number_f32(0, 3600, kSeconds)),
        bj::field<&PlayerSettings::levelDb>("levelDb", d, bj::number_f32(-40, 12, kDb)),
        bj::field<&PlayerSettings::removeVocals>("removeVocals", d, bj::flag()),
    };
    static const bj::RecordDesc<PlayerSettings> desc{"struct PlayerSettings", "struct PlayerSettings with 7 elements",
                                                     [] { return PlayerSettings{}; }, fields};
    return desc;
}

const bj::RecordDesc<ScoreSettings>& record_descriptor(std::type_identity<ScoreSettings>) {
    constexpr auto d = bj::Presence::Defaulted;
    static const bj::FieldDesc<ScoreSettings> fields[] = {
        bj::field<&ScoreSettings::toleranceCents>("toleranceCents", d, bj::number_f32(10, 100, kCents)),
        bj::field<&ScoreSettings::anyOctave>("anyOctave", d, bj::flag()),
    };
    static const bj::RecordDesc<ScoreSettings> desc{"struct ScoreSettings", "struct ScoreSettings with 2 elements",
                                                    [] { return ScoreSettings{}; }, fields};
    return desc;
}

// Besides plain rules, app, waveformPath, latencyMs and transpose go through the functions above,
// and player and score are nested records with descriptors of their own. version has no rule, so
// the loader's clamp is what sets it to 1.
const bj::RecordDesc<KaraokeSettings>& record_descriptor(std::type_identity<KaraokeSettings>) {
    constexpr auto d = bj::Presence::Defaulted;
    static const bj::FieldDesc<KaraokeSettings> fields[] = {
        bj::field<&KaraokeSettings::version>("version", d),
        bj::field<&KaraokeSettings::source>("source", d, bj::one_of(kSources, kOneOf)),
        bj::field<&KaraokeSettings::app>("app", d, bj::own<&app_value>()),
        bj::field<&KaraokeSettings::model>("model", d, bj::one_of(kModels, kOneOf)),
        bj::field<&KaraokeSettings::provider>("provider", d, bj::one_of(kProviders, kOneOf)),
        bj::field<&KaraokeSettings::waveformPath>("waveformPath", d, bj::own<&text_or_null>()),
        bj::field<&KaraokeSettings::waveformStem>(
            "waveformStem", d, bj::whole(0, 15, {"{0} must be a whole number", "{0} must be between {1} and {2}"})),
        bj::field<&KaraokeSettings::latencyMs>("latencyMs", d, bj::own<&latency_value>(bj::number_f32(100, 500, kMs))),
        bj::field<&KaraokeSettings::bleed>("bleed", d, bj::number_f32(0, 100, kPercent)),
        bj::field<&KaraokeSettings::acapella>("acapella", d, bj::flag()),
        bj::field<&KaraokeSettings::transpose>("transpose", d, bj::own<&transpose_value>()),
        bj::field<&KaraokeSettings::isolate>("isolate", d, bj::flag()),
        bj::field<&KaraokeSettings::player>("player", d, bj::sub()),
        bj::field<&KaraokeSettings::score>("score", d, bj::sub()),
    };
    static const bj::RecordDesc<KaraokeSettings> desc{"struct KaraokeSettings",
                                                      "struct KaraokeSettings with 14 elements",
                                                      [] { return KaraokeSettings{}; }, fields};
    return desc;
}

// The key names come from the descriptor, so a new top-level field is known to the start-up check
// without an edit here.
settings::RecordFile karaoke_record_file() {
    return {"karaoke.json", bnk::json::field_keys(record_descriptor(std::type_identity<KaraokeSettings>{}))};
}

json KaraokeSettings::to_value() const { return bj::record_tree(*this); }

Result<KaraokeSettings> read_karaoke_settings(const json& v) {
    auto s = bj::Codec<KaraokeSettings>::value(v);
    if (!s) return fail(s.error().message());
    return std::move(*s);
}

// Changes the record in place and cannot fail. Unknown choices go back to a default, numbers to
// the nearest bound: waveformStem 99 becomes 15 here, while the strict reader refuses it. The
// paths and the flags are left as they were read.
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
    // The template argument is spelled out because the literals are int, and min and max cannot
    // deduce one type from int and an unsigned field.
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

// Connects the record to the generic settings loader. It stands between the two namespace blocks
// because a specialisation must be declared in a scope enclosing bnk::settings, and before
// load_lenient is first used with this type.
template <>
struct bnk::settings::JsonRecord<bnk::karaoke::KaraokeSettings> {
    static bnk::karaoke::KaraokeSettings defaults() { return {}; }
    static nlohmann::json to_value(const bnk::karaoke::KaraokeSettings& r) { return r.to_value(); }
    static Result<bnk::karaoke::KaraokeSettings> read_value(const nlohmann::json& v) {
        return bnk::karaoke::read_karaoke_settings(v);
    }
};

namespace bnk::karaoke {

// Clamping runs last and on the defaults too, so callers get values in range whatever the file
// held.
KaraokeSettings load_karaoke_settings(const std::optional<std::filesystem::path>& path) {
    KaraokeSettings s = path ? settings::load_lenient<KaraokeSettings>(*path) : KaraokeSettings{};
    clamp_karaoke_settings(s);
    return s;
}

// Karaoke::settings_tree parses this text back for the published status, so a change of the format
// shows there as well as in the file.
std::string karaoke_settings_text(const KaraokeSettings& s) {
    return bnk::json::record_text(s, bnk::json::Layout::Pretty, 512);
}

Status save_karaoke_settings(const std::filesystem::path& path, const KaraokeSettings& s) {
    return settings::write_json_text_atomically(path, karaoke_settings_text(s));
}

std::uint64_t seconds_to_frames(float s) {
    // Written as a negated comparison so that NaN gives 0 too, along with zero and negative times.
    if (!(s > 0.0f)) return 0;
    const double f = static_cast<double>(s) * 48000.0;
    // As a double this constant is 2 to the power 64, the first value that does not fit.
    // Converting it or anything larger, infinity included, would be undefined, so it saturates. In
    // range, 1.5 s gives 72000 frames.
    if (f >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}

// Compares whole dotted paths: "player.removeVocals" matches, "player" alone does not. A setting
// that is read only at start must be listed here, or its change waits for the next start.
bool setting_needs_restart(std::string_view p) {
    return p == "app" || p == "model" || p == "source" || p == "isolate" || p == "provider" || p == "latencyMs" ||
           p == "waveformPath" || p == "waveformStem" || p == "player.removeVocals";
}

// Applies the same descriptors as the strict reader, so both take the same values for a key.
Status apply_setting_value(KaraokeSettings& s, std::string_view path, const json& v) {
    return bj::apply_key(bj::descriptor_of<KaraokeSettings>(), s, path, v, "Unknown karaoke setting \"{0}\"");
}

}  // namespace bnk::karaoke
