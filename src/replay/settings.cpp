/*
 * Reads, checks, repairs and writes the replay settings, with one field table as the source of the
 * JSON keys and their rules. Loading a file goes through the lenient loader, which reaches the
 * strict reader by way of the JsonRecord specialisation, and then through sanitize, which replaces
 * or drops bad values silently. Changing one key goes through apply_replay_setting and the rules
 * in the table, and a bad value is refused with a message. The numeric limits stand both in the
 * table and in sanitize, so they must be changed together.
 */
#include "replay/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/excerpt.hpp"
#include "json/key_rules.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "settings_files/lenient.hpp"
#include "soundboard/library.hpp"

namespace bnk::replay {

namespace {

// 0 turns the game-mode length off; anything else is a length within the rule's range.
Result<std::uint32_t> game_mode_seconds_value(const json::KeyRule& rule, std::string_view key,
                                              const nlohmann::json& value) {
    // Zero lies outside the rule's range of 10 to 120 and has to be let through first. A value
    // such as 5 goes on to the rule and gets its error.
    if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0u;
    auto n = json::whole_value(rule, key, value);
    if (!n) return fail(std::move(n.error()));
    return static_cast<std::uint32_t>(*n);
}

}  // namespace

const bnk::json::RecordDesc<ReplaySettings>& record_descriptor(std::type_identity<ReplaySettings>) {
    namespace bj = bnk::json;
    using bj::field;
    // Every field is Defaulted, so a file that lacks some keys still reads, with the member
    // initialisers filling the gaps.
    constexpr auto d = bj::Presence::Defaulted;
    constexpr std::string_view whole_seconds = "{0} must be a whole number of seconds";
    static const bj::FieldDesc<ReplaySettings> fields[] = {
        field<&ReplaySettings::enabled>("enabled", d, bj::flag()),
        field<&ReplaySettings::seconds>("seconds", d,
                                        bj::whole(30, 120, {whole_seconds, "{0} must be between {1} and {2} seconds"})),
        field<&ReplaySettings::gameModeSeconds>(
            "gameModeSeconds", d,
            bj::own<&game_mode_seconds_value>(
                bj::whole(10, 120, {whole_seconds, "{0} must be between {1} and {2} seconds (or 0)"}))),
        field<&ReplaySettings::desktop>("desktop", d, bj::flag()),
        field<&ReplaySettings::trackApps>("trackApps", d, bj::own<&parse_app_list>()),
        field<&ReplaySettings::musicApps>("musicApps", d, bj::own<&parse_app_list>()),
        field<&ReplaySettings::recordRawMic>("recordRawMic", d, bj::flag()),
        field<&ReplaySettings::recordSoundboard>("recordSoundboard", d, bj::flag()),
        field<&ReplaySettings::recordDesktop>("recordDesktop", d, bj::flag()),
        field<&ReplaySettings::recordVirtualMics>("recordVirtualMics", d, bj::flag()),
        field<&ReplaySettings::recordCohosts>("recordCohosts", d, bj::flag()),
        field<&ReplaySettings::minFreeGb>(
            "minFreeGb", d, bj::number(0.5, 500, {"{0} must be a number of GB", "{0} must be between {1} and {2} GB"})),
    };
    static const bj::RecordDesc<ReplaySettings> desc{"struct ReplaySettings", "", [] { return ReplaySettings{}; },
                                                     fields};
    return desc;
}

// The keys come from the field table, so a new field is known to the file check without a second
// list.
settings::RecordFile replay_record_file() {
    return {"replay.json", bnk::json::field_keys(record_descriptor(std::type_identity<ReplaySettings>{}))};
}

}  // namespace bnk::replay

namespace bnk::settings {

// Connects these settings to the generic file loader. It has to be declared before load_lenient is
// used with this type further down, or the primary template would be instantiated instead.
template <>
struct JsonRecord<replay::ReplaySettings> {
    static replay::ReplaySettings defaults() { return {}; }
    static nlohmann::json to_value(const replay::ReplaySettings& s) { return bnk::json::record_tree(s); }
    static Result<replay::ReplaySettings> read_value(const nlohmann::json& v) { return replay::read_replay_settings(v); }
};

}  // namespace bnk::settings

namespace bnk::replay {

namespace {

bool has_slash(std::string_view s) { return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos; }

// Both the loader and the setter clean names with this, so a stored name and a newly sent one
// compare byte for byte.
std::string clean_app_name(std::string_view raw) { return soundboard::lower_unicode(soundboard::trim_unicode(raw)); }

void sanitize_list(std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) {
        std::string name = clean_app_name(e);
        // A name with a slash is taken for a path and dropped; here the rest of the list survives,
        // while parse_app_list refuses the whole value.
        if (name.empty() || has_slash(name)) continue;
        if (!out.empty() && out.back() == name) continue;
        out.push_back(std::move(name));
    }
    // The first kMaxAppList names stay and the later ones are cut.
    if (out.size() > kMaxAppList) out.resize(kMaxAppList);
    list = std::move(out);
}

}  // namespace

// The names are already trimmed and lower-case, so sanitize leaves them unchanged. New entries
// should keep that form.
std::vector<std::string> default_music_apps() {
    return {"spotify.exe",      "applemusic.exe", "itunes.exe",  "tidal.exe", "deezer.exe",
            "amazon music.exe", "foobar2000.exe", "musicbee.exe", "aimp.exe", "winamp.exe",
            "spotify", "tidal-hifi", "rhythmbox", "audacious", "strawberry", "clementine", "elisa", "lollypop", "amarok", "deadbeef"};
}

void ReplaySettings::sanitize() {
    // A value out of range returns to the default instead of the nearest limit: 200 becomes 60,
    // not 120. For the game-mode length, 0 is kept because it means off.
    if (seconds < 30 || seconds > 120) seconds = 60;
    if (gameModeSeconds != 0 && (gameModeSeconds < 10 || gameModeSeconds > 120)) gameModeSeconds = 30;
    // Written as a negated range test so that NaN, which fails every comparison, also ends up as
    // 2.0.
    if (!(minFreeGb >= 0.5f && minFreeGb <= 500.0f)) minFreeGb = 2.0f;
    sanitize_list(trackApps);
    sanitize_list(musicApps);
}

std::uint32_t ReplaySettings::effective_seconds(bool game_mode) const {
    // Game mode can shorten the buffer but not lengthen it. With seconds at 60, a game-mode length
    // of 30 gives 30, while 90 or 0 gives 60.
    if (game_mode && gameModeSeconds != 0 && gameModeSeconds < seconds) return gameModeSeconds;
    return seconds;
}

void write_json(json::Writer& w, const ReplaySettings& s) { json::Codec<ReplaySettings>::write(w, s); }
void write_json(json::TreeWriter& w, const ReplaySettings& s) { json::Codec<ReplaySettings>::write(w, s); }

Result<ReplaySettings> read_replay_settings(const nlohmann::json& value) {
    auto r = bnk::json::Codec<ReplaySettings>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

std::string replay_settings_text(const ReplaySettings& s) { return json::record_text(s, json::Layout::Pretty, 512); }

ReplaySettings load_replay_settings(const std::filesystem::path& file) {
    auto s = settings::load_lenient<ReplaySettings>(file);
    // The lenient load settles missing or unreadable members; ranges and app names are put right
    // here, so callers get values within limits.
    s.sanitize();
    return s;
}

Result<std::vector<std::string>> parse_app_list(std::string_view key, const nlohmann::json& value) {
    const auto type_error = fmt::format("{} must be a list of app names like \"discord\"", key);
    if (!value.is_array()) return fail(type_error);
    // Types are checked over the whole list before any name is judged, so ["a/b", 5] is reported
    // as a wrong type and not as a bad name.
    for (const auto& e : value)
        if (!e.is_string()) return fail(type_error);
    std::vector<std::string> out;
    for (const auto& e : value) {
        std::string name = clean_app_name(e.get<std::string>());
        // The length is counted in bytes after cleaning, so surrounding blanks do not count but a
        // non-ASCII letter counts more than once.
        if (name.empty() || name.size() > kMaxAppNameBytes || has_slash(name))
            return fail(fmt::format("\"{}\" is not an app name (expected something like \"discord\")",
                                    bnk::json::excerpt(name)));
        if (std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(std::move(name));
    }
    // Checked after repeats are gone: 33 entries with one repeat still fit the limit of 32.
    if (out.size() > kMaxAppList) return fail(fmt::format("{} can hold at most {} apps", key, kMaxAppList));
    return out;
}

Status apply_replay_setting(ReplaySettings& s, std::string_view key, const nlohmann::json& value) {
    return json::apply_key(json::descriptor_of<ReplaySettings>(), s, key, value,
                           "Unknown replay setting \"{0}\" (known: {1})");
}

}  // namespace bnk::replay
