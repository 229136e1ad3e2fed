/*
 * Picks a channel for applications that have no stored assignment and applies assignments to
 * running apps. classify_app goes by name lists first, then by known games and library folders,
 * and last by the stream's media role. assign_channels stores the result in st.channels.apps and
 * uses st.channelApplied to apply settings once per run of an app instead of on each refresh. The
 * known-games list is shared by the whole process, guarded by a mutex and fetched on first use.
 */
#include "mixer/apps/classify.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "log/log.hpp"
#include "mixer/apps/app_list.hpp"
#include "mixer/apps/apps.hpp"
#include "mixer/apps/channels.hpp"
#include "mixer/audio.hpp"
#include "platform/app_names.hpp"
#include "mixer/state.hpp"

namespace bnk::mixer {

namespace {

// The declared size has to follow the entries: one too many does not compile, one too few leaves
// an empty name at the end. The same holds for the tables below.
constexpr std::array<std::string_view, 32> kCallApps = {
    "zoom.exe",   "teams.exe",         "ms-teams.exe",    "slack.exe",       "skype.exe",
    "webex.exe",  "atmgr.exe",         "ciscocollabhost.exe", "signal.exe",  "mumble.exe",
    "discord.exe", "discordptb.exe",   "discordcanary.exe", "guilded.exe",   "element.exe",
    "telegram.exe", "whatsapp.exe",    "teamspeak.exe",   "ts3client_win64.exe",
    // the same programs on Linux
    "zoom", "teams-for-linux", "slack", "skypeforlinux", "signal-desktop", "mumble", "discord", "discordptb", "discordcanary", "element-desktop", "telegram-desktop", "teamspeak3", "ts3client_linux_amd64"};

constexpr std::array<std::string_view, 35> kMediaPlayers = {
    "vlc.exe",         "mpv.exe",      "aimp.exe",        "plex.exe",          "tidal.exe",
    "itunes.exe",      "deezer.exe",   "winamp.exe",      "mpc-hc.exe",        "mpc-hc64.exe",
    "twitch.exe",      "spotify.exe",  "netflix.exe",     "musicbee.exe",      "foobar2000.exe",
    "applemusic.exe",  "amazon music.exe", "youtube music.exe", "potplayermini64.exe",
    "vlc", "mpv", "spotify", "tidal-hifi", "rhythmbox", "audacious", "strawberry", "clementine", "elisa", "lollypop", "amarok", "deadbeef", "celluloid", "totem", "smplayer", "plexmediaplayer"};

// is_game rejects these names before looking at anything else, so a launcher installed inside a
// library folder does not count as a game.
constexpr std::array<std::string_view, 23> kLaunchers = {
    "steam.exe",          "steamwebhelper.exe",      "epicgameslauncher.exe", "epicwebhelper.exe",
    "galaxyclient.exe",   "galaxyclient helper.exe", "riotclientux.exe",      "riotclientuxrender.exe",
    "riotclientservices.exe", "battle.net.exe",      "agent.exe",             "origin.exe",
    "eadesktop.exe",      "eabackgroundservice.exe", "upc.exe",               "ubisoftconnect.exe",
    "uplaywebcore.exe",   "xboxpcapp.exe",           "gamebar.exe",
    "steam", "steamwebhelper", "heroic", "lutris"};

// Markers must be lower case with backslashes, the form is_game gives the path before searching.
// The separators at both ends make whole folder names match.
constexpr std::array<std::string_view, 8> kLibraryMarkers = {
    "\\steamapps\\common\\", "\\epic games\\", "\\gog galaxy\\games\\", "\\gog games\\",
    "\\riot games\\",        "\\xboxgames\\",  "\\ea games\\",          "\\ubisoft game launcher\\games\\"};

// The name an app of a shared runtime goes by: "rhythmbox" for "paplay (rhythmbox)".
std::string_view runtime_app_name(std::string_view key) {
    // A key equal to its own executable belongs to no shared runtime, so parentheses in it mean
    // nothing here.
    if (platform::app_executable(key) == key) return {};
    const auto open = key.find(" (");
    if (open == std::string_view::npos || !key.ends_with(')')) return {};
    // In "paplay (rhythmbox)" the bracket is found at 6 and the length is 18, so this takes 9
    // characters from position 8.
    return key.substr(open + 2, key.size() - open - 3);
}

// The app under either form of its name, or under the name its runtime's stream gives.
template <class List>
bool listed(const List& list, std::string_view key) {
    if (platform::lists_app(list, key)) return true;
    const auto name = runtime_app_name(key);
    return !name.empty() && platform::lists_app(list, name);
}

// What a stream's media role says of its app (PulseAudio's and PipeWire's role names).
std::optional<std::string> channel_of_role(std::string_view role) {
    if (role == "phone" || role == "communication") return "chat";
    if (role == "music" || role == "video" || role == "movie") return "media";
    if (role == "game") return "game";
    return std::nullopt;
}

// The mutex guards both fields. An unset exes means the source has not been read yet, while an
// empty list means it was read and named no games.
struct KnownGames {
    std::mutex m;
    std::function<std::vector<std::string>()> source;
    std::optional<std::vector<std::string>> exes;
};

KnownGames& known_games() {
    static KnownGames k;
    return k;
}

bool is_known_game(std::string_view exe) {
    auto& k = known_games();
    std::lock_guard g(k.m);
    if (!k.exes) {
        // Nothing is cached while there is no source, so one set later still takes effect.
        if (!k.source) return false;
        // The source runs with the lock held, so it must not call is_game or
        // set_known_games_source; the mutex is not recursive and the thread would block on itself.
        k.exes = k.source();
    }
    return listed(*k.exes, exe);
}

}  // namespace

bool is_call_app(std::string_view exe) { return listed(kCallApps, exe); }
bool is_media_player(std::string_view exe) { return listed(kMediaPlayers, exe); }
bool is_launcher(std::string_view exe) { return listed(kLaunchers, exe); }

void set_known_games_source(std::function<std::vector<std::string>()> source) {
    auto& k = known_games();
    std::lock_guard g(k.m);
    k.source = std::move(source);
    // Drops the list read from the previous source; the next lookup reads the new one.
    k.exes.reset();
}

bool is_game(std::string_view key, const std::optional<std::string>& image_path) {
    if (is_launcher(key)) return false;
    if (is_known_game(key)) return true;
    if (!image_path) return false;
    std::string p = *image_path;
    // One set of markers serves both path styles: "D:/Games/steamapps/common/Foo/foo.exe" is
    // searched as "d:\games\steamapps\common\foo\foo.exe".
    std::replace(p.begin(), p.end(), '/', '\\');
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::none_of(kLibraryMarkers.begin(), kLibraryMarkers.end(),
                     [&](std::string_view m) { return p.find(m) != std::string::npos; }))
        return false;
    // The launcher's own folder lies under "\epic games\" and so matches a marker; it has to be
    // ruled out afterwards, as does the Riot client below.
    if (p.find("\\epic games\\launcher\\") != std::string::npos) return false;
    if (p.find("\\riot games\\riot client\\") != std::string::npos) return false;
    return true;
}

std::optional<std::string> classify_app(std::string_view key, const std::optional<std::string>& image_path,
                                        std::string_view role) {
    if (is_call_app(key)) return "chat";
    if (is_media_player(key)) return "media";
    // Stops before the role is looked at, so a role on the system sounds stream cannot place it in
    // a channel.
    if (key == "system sounds") return std::nullopt;
    if (is_game(key, image_path)) return "game";
    return channel_of_role(role);
}

void assign_channels(MixerState& st) {
    const auto candidates = running_apps(st);
    bool added = false;
    for (const auto& key : candidates) {
        // An app of a shared runtime takes what is stored for its executable, as it was
        // kept before such apps had rows of their own.
        if (const std::string_view exe = platform::app_executable(key); exe != key && !st.channels.apps.contains(key))
            if (auto of_exe = st.channels.apps.find(exe); of_exe != st.channels.apps.end()) {
                // Channel, trim and mute are all taken over; from here on the two entries change
                // separately.
                const AppAssign inherited = of_exe->second;
                st.channels.apps.emplace(key, inherited);
                added = true;
            }
        // An entry without a channel also counts as assigned, so an app taken out of its channel
        // is not put back.
        if (!st.channels.apps.contains(key)) {
            std::optional<std::string> path;
            for (std::uint32_t pid : app_pids(st, key)) {
                auto it = st.processPaths.find(pid);
                // The first process with a readable path decides; without one, the known-games
                // list and the role can still place the app.
                if (it != st.processPaths.end() && it->second) {
                    path = it->second;
                    break;
                }
            }
            std::string role;
            for (const auto& [_, s] : st.sessions)
                if (is_live(s) && !s.role.empty() && app_key(s) == key) {
                    role = s.role;
                    break;
                }
            if (auto channel = classify_app(key, path, role)) {
                const float g = channel_gain(st, *channel);
                float trim = 1.0f;
                if (g >= 0.001f) {
                    // The trim keeps the app's loudness on joining: a volume of 0.4 under a gain
                    // of 0.8 gives 0.5. It stops at 1, so a louder app comes down to the channel's
                    // gain.
                    const float q = app_user_volume(st, key) / g;
                    trim = !std::isfinite(q) || q > 1.0f ? 1.0f : std::max(q, 0.0f);
                }
                st.channels.apps[key] = AppAssign{*channel, trim};
                log::info(kMixerLog, "mixer: {} joined the {} channel", key, *channel);
                added = true;
            }
        }
        // Without this check each refresh would write the channel's settings again, over whatever
        // the user changed since the app started.
        if (st.channelApplied.contains(key)) continue;
        auto it = st.channels.apps.find(key);
        if (it != st.channels.apps.end() && it->second.channel) apply_channel_to_app(st, key);
        // What the user set for the app itself comes back with each launch, as the
        // system's own mixer keeps it.
        apply_kept_playback(st, key);
        st.channelApplied.insert(key);
    }
    // Forgetting apps that stopped running is what lets their settings be applied again at the
    // next launch.
    std::erase_if(st.channelApplied, [&](const std::string& k) {
        return std::find(candidates.begin(), candidates.end(), k) == candidates.end();
    });
    // Saved once after the loop, however many apps were added.
    if (added) save_channels_config(st);
}

}  // namespace bnk::mixer
