#pragma once
// Other programs' own settings files, read only: the chat apps' voice settings out of
// their Local Storage, and the noise filters on OBS Studio's microphone sources out of
// its scene collections. Both live under the roaming application-data folder
// (~/.config on Linux). No value of the chat apps' storage is logged: the same
// folder holds the account's token.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stacked/report.hpp"

namespace bnk::stacked {

// The roaming application-data folder: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_data_dir();

// An app's folder may also sit in a sandboxed install's own configuration folder (a
// Flatpak's "~/.var/app/<id>/config", a Snap's "~/snap/<name>/current/.config"), used
// when the roaming folder has none.
struct ChatApp {
    std::string_view name;
    std::string_view folder;
    std::string_view flatpak;  // empty: none known
    std::string_view snap;
};
inline constexpr ChatApp CHAT_APPS[] = {
    {"Discord", "discord", "com.discordapp.Discord", "discord"},
    {"Discord PTB", "discordptb", "", ""},
    {"Discord Canary", "discordcanary", "com.discordapp.DiscordCanary", ""},
};
inline constexpr std::string_view kObsFlatpak = "com.obsproject.Studio";

// The configuration folders of a sandboxed install under the home folder, Flatpak's first.
std::vector<std::filesystem::path> sandbox_config_dirs(std::string_view flatpak, std::string_view snap);

// (shown name, the "Local Storage/leveldb" folder) of each installed app, in table order.
std::vector<std::pair<std::string, std::filesystem::path>> chat_app_storage_dirs(
    const std::optional<std::filesystem::path>& roaming);
// At least 16 bytes, ends with "MediaEngineStore", holds Discord's web host name.
bool is_discord_voice_key(std::string_view key);
// A stored value (first byte 1: Latin-1, 0: UTF-16 little-endian) as UTF-8; none for
// any other form.
std::optional<std::string> decode_storage_value(std::string_view value);
// The settings out of a decoded value; none when it is no JSON or the settings node is
// not an object.
std::optional<ChatAppVoiceSettings> parse_voice_settings(std::string name, std::string_view text);

struct ChatAppsRead {
    std::vector<ChatAppVoiceSettings> apps;
    std::vector<std::string> errors;
};
ChatAppsRead stacked_chat_apps(const std::optional<std::filesystem::path>& roaming);

// The noise filters of one parsed scene collection.
std::vector<ObsFilterFinding> stacked_read_obs(const std::string& collection, const nlohmann::json& root);
// The current scene collection's file stem out of OBS's INI text, if it names one.
std::optional<std::string> obs_current_collection(std::string_view ini);
// Every collection's filters (only the current one's when OBS names it); a scene folder
// that exists but cannot be listed adds "Could not read OBS's scene collections: {error}".
std::vector<ObsFilterFinding> read_obs_filters(const std::optional<std::filesystem::path>& roaming,
                                               std::vector<std::string>& errors);

}  // namespace bnk::stacked
