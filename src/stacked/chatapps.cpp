/*
 * Finds the local storage folder of each known chat app and reads the voice processing switches
 * kept there. The config roots are tried in order, the LevelDB reader picks the newest value under
 * the voice settings key, its first byte selects the text encoding, and the JSON is unwrapped down
 * to the object that holds the switches. A failure at one app becomes an error line and the next
 * app is still read. Nothing is kept between calls.
 */
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "json/utf8.hpp"
#include "platform/endpoint_effects.hpp"
#include "stacked/leveldb.hpp"
#include "stacked/sources.hpp"

namespace bnk::stacked {

namespace {

// The host every edition's web origin holds (discord.com, ptb.discord.com, canary.discord.com).
constexpr std::string_view kDiscordHost = "discord.com";
constexpr std::string_view kVoiceKeySuffix = "MediaEngineStore";

// The error_code overload keeps a missing or unreadable folder from throwing; it simply counts as
// not there.
bool dir_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

// A switch that is absent or not a boolean stays unset, so an unknown setting is not taken for one
// that is off.
Switch switch_of(const nlohmann::json& settings, const char* key) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace

std::optional<std::filesystem::path> roaming_data_dir() {
    // A relative XDG_CONFIG_HOME is passed over, since the XDG rules call for an absolute path.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') return std::filesystem::path(x);
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        // A process started without HOME still gets its home folder from the password database.
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
    }
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".config";
}

std::vector<std::filesystem::path> sandbox_config_dirs(std::string_view flatpak, std::string_view snap) {
    std::vector<std::filesystem::path> out;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return out;
    if (!flatpak.empty()) out.push_back(std::filesystem::path(home) / ".var" / "app" / std::string(flatpak) / "config");
    if (!snap.empty()) out.push_back(std::filesystem::path(home) / "snap" / std::string(snap) / "current" / ".config");
    return out;
}

std::vector<std::pair<std::string, std::filesystem::path>> chat_app_storage_dirs(
    const std::optional<std::filesystem::path>& roaming) {
    std::vector<std::pair<std::string, std::filesystem::path>> out;
    if (!roaming) return out;
    for (const auto& app : CHAT_APPS) {
        std::vector<std::filesystem::path> roots{*roaming};
        for (auto& r : sandbox_config_dirs(app.flatpak, app.snap)) roots.push_back(std::move(r));
        // The first root that has the folder wins, so an app yields at most one entry and a plain
        // install hides a sandboxed one.
        for (const auto& root : roots) {
            auto dir = root / std::string(app.folder) / "Local Storage" / "leveldb";
            if (!dir_exists(dir)) continue;
            out.emplace_back(std::string(app.name), std::move(dir));
            break;
        }
    }
    return out;
}

bool is_discord_voice_key(std::string_view key) {
    return key.size() >= 16 && key.ends_with(kVoiceKeySuffix) && key.find(kDiscordHost) != std::string_view::npos;
}

std::optional<std::string> decode_storage_value(std::string_view value) {
    if (value.empty()) return std::nullopt;
    const std::string_view rest = value.substr(1);
    // After a first byte of 1, each byte is a code point of its own: 0xE9 becomes the UTF-8 bytes
    // C3 A9. The loop variable is unsigned so that bytes above 0x7F do not turn negative.
    if (value[0] == 1) {
        std::string out;
        out.reserve(rest.size());
        for (unsigned char c : rest) json::append_utf8(out, c);
        return out;
    }
    if (value[0] == 0) return platform::utf16le_to_utf8(rest);
    return std::nullopt;
}

std::optional<ChatAppVoiceSettings> parse_voice_settings(std::string name, std::string_view text) {
    // With exceptions switched off, malformed text gives a discarded value instead of a throw.
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded()) return std::nullopt;
    // Steps into "_state" and then "default" where they exist, so the switches are found nested in
    // both, in one of them or at the top level. The pointer refers into root, which must outlive
    // it.
    const nlohmann::json* node = &root;
    if (node->is_object()) {
        if (auto it = node->find("_state"); it != node->end()) node = &*it;
    }
    if (node->is_object()) {
        if (auto it = node->find("default"); it != node->end()) node = &*it;
    }
    if (!node->is_object()) return std::nullopt;
    ChatAppVoiceSettings s;
    s.name = std::move(name);
    s.noiseCancellation = switch_of(*node, "noiseCancellation");
    s.noiseSuppression = switch_of(*node, "noiseSuppression");
    s.echoCancellation = switch_of(*node, "echoCancellation");
    s.automaticGainControl = switch_of(*node, "automaticGainControl");
    if (auto it = node->find("inputDeviceId"); it != node->end() && it->is_string())
        s.inputDeviceId = it->get<std::string>();
    return s;
}

ChatAppsRead stacked_chat_apps(const std::optional<std::filesystem::path>& roaming) {
    ChatAppsRead out;
    for (auto& [name, folder] : chat_app_storage_dirs(roaming)) {
        auto value = read_local_storage(folder, is_discord_voice_key);
        if (!value) {
            out.errors.push_back(fmt::format("Could not read {}: {}", folder.string(), value.error()));
            continue;
        }
        // The store was readable but has no such key, or its newest record is a deletion: the app
        // is listed by name alone, not as an error.
        if (!*value) {
            out.apps.push_back(ChatAppVoiceSettings{.name = name});
            continue;
        }
        std::optional<ChatAppVoiceSettings> settings;
        // The name is passed as a copy, because the error line below may still need it.
        if (auto text = decode_storage_value(**value)) settings = parse_voice_settings(name, *text);
        if (settings) out.apps.push_back(std::move(*settings));
        else out.errors.push_back(name + "'s voice settings are in a format Brannock does not know");
    }
    return out;
}

}  // namespace bnk::stacked
