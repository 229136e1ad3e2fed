#pragma once
// The mixer's files in the application-data folder: where they lie, and the two records
// kept in mixer.json (the mixer's own output, the pinned applications and what the user
// set for single apps) and
// channels.json (the four channels, the applications' assignments and the chat mix).
// Both are read leniently (what reads is kept) and written whole through a temporary
// sibling and a rename.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_names.hpp"
#include "result.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::json {
class Writer;
class TreeWriter;
}  // namespace bnk::json

namespace bnk::mixer {

inline constexpr std::string_view kMixerLog = "brannock_lib::mixer";
inline constexpr std::string_view kMixerAudioLog = "brannock_lib::mixer::audio";

struct MixerPaths {
    std::filesystem::path mixer_config;
    std::filesystem::path ducking_config;
    std::filesystem::path scenes;
    std::filesystem::path ducking_restore;
    std::filesystem::path channels_config;
};

// The five files in the application-data folder, or its lookup error unchanged.
Result<MixerPaths> mixer_config_paths();
// The five bare names, relative to the current folder (used when the folder is unknown).
MixerPaths bare_mixer_paths();

// A map keyed by app name that finds an app under either form of its name.
template <class T>
using AppMap = std::map<std::string, T, platform::AppNameLess>;

// What the user set for an app itself, kept for its next launch as the system keeps it:
// its volume outside a channel (a channel keeps its trim instead) and its own output.
struct AppPlayback {
    std::optional<float> volume;
    std::optional<std::string> output;  // endpoint id

    bool operator==(const AppPlayback&) const = default;
};

struct MixerConfig {
    std::optional<std::string> output;  // endpoint id; none follows the system default
    std::vector<std::string> pinned;    // kept sorted by byte order
    AppMap<AppPlayback> apps;           // by app key

    bool operator==(const MixerConfig&) const = default;
};

// mixer.json's name and top-level members, for the start-up check of the files.
settings::RecordFile mixer_record_file();

// Every app's kept output dropped, an app left with nothing kept removed; whether any was.
bool drop_kept_outputs(MixerConfig& c);

inline constexpr std::string_view kChannelIds[4] = {"game", "chat", "media", "aux"};
bool is_channel_id(std::string_view id);

struct Channel {
    std::string id;
    float volume = 1.0f;
    bool mute = false;
    std::optional<std::string> output;

    bool operator==(const Channel&) const = default;
};

struct AppAssign {
    std::optional<std::string> channel;  // none: the user chose no channel
    float trim = 1.0f;
    // The app's own mute, kept like its trim (a channel's mute mutes it as well).
    bool mute = false;

    bool operator==(const AppAssign&) const = default;
};

struct ChannelsConfig {
    std::vector<Channel> channels;
    // By app key; "spotify.exe" and "spotify" are one app, so assignments stored under
    // either form keep applying.
    AppMap<AppAssign> apps;
    float chatMix = 0.0f;

    bool operator==(const ChannelsConfig&) const = default;
};

// channels.json's name and top-level members, for the start-up check of the files.
settings::RecordFile channels_record_file();

// game, chat, media, aux at full volume, unmuted, without output.
std::vector<Channel> default_channels_config();
ChannelsConfig default_channels();

// Strict value readers (object form; unknown keys ignored).
Result<MixerConfig> read_mixer_config(const nlohmann::json& v);
Result<ChannelsConfig> read_channels_config(const nlohmann::json& v);

// Pretty file texts and value trees.
std::string mixer_config_text(const MixerConfig& c);
std::string channels_config_text(const ChannelsConfig& c);
nlohmann::json channels_config_value(const ChannelsConfig& c);
// The channels object into a writer (the state writer nests it).
void write_channels_config(bnk::json::Writer& w, const ChannelsConfig& c);
void write_channels_config(bnk::json::TreeWriter& w, const ChannelsConfig& c);

// Never fails: unreadable files give the defaults, unreadable entries are dropped (each
// case logged by the lenient loader). mixer.json (the output and the pinned apps) is
// read only through lenient_load_output_pins, by the mixer and by anyone else who needs it.
MixerConfig lenient_load_output_pins(const std::filesystem::path& path);
ChannelsConfig load_channels_config(const std::filesystem::path& path);
// Four channels in fixed order, values clamped, unknown channel ids dropped.
void normalise_channels(ChannelsConfig& c);

// Atomic write of the mixer's files: folder, "json.tmp" sibling, rename. Errors:
// "could not create {}: {}", "could not write {}: {}", "could not replace {}: {}".
Status write_mixer_file(const std::filesystem::path& path, std::string_view text);
Status save_mixer_config(const std::filesystem::path& path, const MixerConfig& c);
Status save_channels_file(const std::filesystem::path& path, const ChannelsConfig& c);

}  // namespace bnk::mixer

template <>
struct bnk::settings::JsonRecord<bnk::mixer::MixerConfig> {
    static bnk::mixer::MixerConfig defaults() { return {}; }
    static nlohmann::json to_value(const bnk::mixer::MixerConfig& c);
    static Result<bnk::mixer::MixerConfig> read_value(const nlohmann::json& v) { return bnk::mixer::read_mixer_config(v); }
};

template <>
struct bnk::settings::JsonRecord<bnk::mixer::ChannelsConfig> {
    static bnk::mixer::ChannelsConfig defaults() { return bnk::mixer::default_channels(); }
    static nlohmann::json to_value(const bnk::mixer::ChannelsConfig& c);
    static Result<bnk::mixer::ChannelsConfig> read_value(const nlohmann::json& v) {
        return bnk::mixer::read_channels_config(v);
    }
};
