#include "replay/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "settings_files/lenient.hpp"
#include "soundboard/library.hpp"

namespace bnk::replay {

const bnk::json::RecordDesc<ReplaySettings>& record_descriptor(std::type_identity<ReplaySettings>) {
    using bnk::json::field;
    using bnk::json::Presence;
    static const bnk::json::FieldDesc<ReplaySettings> fields[] = {
        field<&ReplaySettings::enabled>("enabled", Presence::Defaulted),
        field<&ReplaySettings::seconds>("seconds", Presence::Defaulted),
        field<&ReplaySettings::gameModeSeconds>("gameModeSeconds", Presence::Defaulted),
        field<&ReplaySettings::desktop>("desktop", Presence::Defaulted),
        field<&ReplaySettings::trackApps>("trackApps", Presence::Defaulted),
        field<&ReplaySettings::musicApps>("musicApps", Presence::Defaulted),
        field<&ReplaySettings::recordRawMic>("recordRawMic", Presence::Defaulted),
        field<&ReplaySettings::recordSoundboard>("recordSoundboard", Presence::Defaulted),
        field<&ReplaySettings::recordDesktop>("recordDesktop", Presence::Defaulted),
        field<&ReplaySettings::recordVirtualMics>("recordVirtualMics", Presence::Defaulted),
        field<&ReplaySettings::recordCohosts>("recordCohosts", Presence::Defaulted),
        field<&ReplaySettings::minFreeGb>("minFreeGb", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<ReplaySettings> d{"struct ReplaySettings", "",
                                                         [] { return ReplaySettings{}; }, fields};
    return d;
}

settings::RecordFile replay_record_file() {
    return {"replay.json", bnk::json::field_keys(record_descriptor(std::type_identity<ReplaySettings>{}))};
}

}  // namespace bnk::replay

namespace bnk::settings {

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

std::string clean_app_name(std::string_view raw) { return soundboard::lower_unicode(soundboard::trim_unicode(raw)); }

void sanitize_list(std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) {
        std::string name = clean_app_name(e);
        if (name.empty() || has_slash(name)) continue;
        if (!out.empty() && out.back() == name) continue;
        out.push_back(std::move(name));
    }
    if (out.size() > kMaxAppList) out.resize(kMaxAppList);
    list = std::move(out);
}

std::string whole_seconds_text(std::string_view key) { return fmt::format("{} must be a whole number of seconds", key); }

// A JSON integer that is not negative, as u64 (fractions and other types refused).
std::optional<std::uint64_t> whole_number(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

std::vector<std::string> default_music_apps() {
    return {"spotify.exe",      "applemusic.exe", "itunes.exe",  "tidal.exe", "deezer.exe",
            "amazon music.exe", "foobar2000.exe", "musicbee.exe", "aimp.exe", "winamp.exe",
            "spotify", "tidal-hifi", "rhythmbox", "audacious", "strawberry", "clementine", "elisa", "lollypop", "amarok", "deadbeef"};
}

const std::vector<std::string_view>& replay_setting_keys() {
    static const std::vector<std::string_view> keys = {
        "enabled",      "seconds",          "gameModeSeconds", "desktop",           "trackApps",     "musicApps",
        "recordRawMic", "recordSoundboard", "recordDesktop",   "recordVirtualMics", "recordCohosts", "minFreeGb"};
    return keys;
}

void ReplaySettings::sanitize() {
    if (seconds < 30 || seconds > 120) seconds = 60;
    if (gameModeSeconds != 0 && (gameModeSeconds < 10 || gameModeSeconds > 120)) gameModeSeconds = 30;
    if (!(minFreeGb >= 0.5f && minFreeGb <= 500.0f)) minFreeGb = 2.0f;
    sanitize_list(trackApps);
    sanitize_list(musicApps);
}

std::uint32_t ReplaySettings::effective_seconds(bool game_mode) const {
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
    s.sanitize();
    return s;
}

Result<std::vector<std::string>> parse_app_list(std::string_view key, const nlohmann::json& value) {
    const auto type_error = fmt::format("{} must be a list of app names like \"discord\"", key);
    if (!value.is_array()) return fail(type_error);
    for (const auto& e : value)
        if (!e.is_string()) return fail(type_error);
    std::vector<std::string> out;
    for (const auto& e : value) {
        std::string name = clean_app_name(e.get<std::string>());
        if (name.empty() || name.size() > kMaxAppNameBytes || has_slash(name))
            return fail(fmt::format("\"{}\" is not an app name (expected something like \"discord\")", name));
        if (std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(std::move(name));
    }
    if (out.size() > kMaxAppList) return fail(fmt::format("{} can hold at most {} apps", key, kMaxAppList));
    return out;
}

Status apply_replay_setting(ReplaySettings& s, std::string_view key, const nlohmann::json& value) {
    auto boolean = [&](bool& field) -> Status {
        if (!value.is_boolean()) return fail(fmt::format("{} must be true or false", key));
        field = value.get<bool>();
        return {};
    };
    if (key == "enabled") return boolean(s.enabled);
    if (key == "desktop") return boolean(s.desktop);
    if (key == "recordRawMic") return boolean(s.recordRawMic);
    if (key == "recordSoundboard") return boolean(s.recordSoundboard);
    if (key == "recordDesktop") return boolean(s.recordDesktop);
    if (key == "recordVirtualMics") return boolean(s.recordVirtualMics);
    if (key == "recordCohosts") return boolean(s.recordCohosts);
    if (key == "seconds") {
        auto n = whole_number(value);
        if (!n) return fail(whole_seconds_text(key));
        if (*n < 30 || *n > 120) return fail(fmt::format("{} must be between {} and {} seconds", key, 30, 120));
        s.seconds = static_cast<std::uint32_t>(*n);
        return {};
    }
    if (key == "gameModeSeconds") {
        auto n = whole_number(value);
        if (!n) return fail(whole_seconds_text(key));
        if (*n != 0 && (*n < 10 || *n > 120))
            return fail(fmt::format("{} must be between {} and {} seconds (or 0)", key, 10, 120));
        s.gameModeSeconds = static_cast<std::uint32_t>(*n);
        return {};
    }
    if (key == "minFreeGb") {
        if (!value.is_number()) return fail(fmt::format("{} must be a number of GB", key));
        const double gb = value.get<double>();
        if (!(gb >= 0.5 && gb <= 500.0)) return fail(fmt::format("{} must be between 0.5 and 500 GB", key));
        s.minFreeGb = static_cast<float>(gb);
        return {};
    }
    if (key == "trackApps" || key == "musicApps") {
        auto list = parse_app_list(key, value);
        if (!list) return fail(list.error());
        (key == "trackApps" ? s.trackApps : s.musicApps) = std::move(*list);
        return {};
    }
    std::string known;
    for (auto k : replay_setting_keys()) known += (known.empty() ? "" : ", ") + std::string(k);
    return fail(fmt::format("Unknown replay setting \"{}\" (known: {})", key, known));
}

}  // namespace bnk::replay
