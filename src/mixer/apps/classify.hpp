#pragma once
// Which channel an application joins the first time the mixer sees it play: call
// applications go to chat, media players to media, games to game. An application with
// an assignment (also "no channel") is never classified again.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::mixer {

struct MixerState;

bool is_call_app(std::string_view exe);
bool is_media_player(std::string_view exe);
bool is_launcher(std::string_view exe);
// A game: a known game executable, or an image path inside a game library folder
// (launchers and their helpers never).
bool is_game(std::string_view key, const std::optional<std::string>& image_path);
// "chat", "media", "game" or none ("aux" is never chosen automatically). Names match in
// either form ("spotify.exe", "spotify"), an app of a shared runtime by the name its
// stream gives ("paplay (rhythmbox)" is rhythmbox); the media role its stream states
// ("music", "game", "phone") places an app that no name or path does.
std::optional<std::string> classify_app(std::string_view key, const std::optional<std::string>& image_path,
                                        std::string_view role = {});

// The executables of the known games come from the built-in compatibility table, which
// its module hands over here; until then only the library folders mark games.
void set_known_games_source(std::function<std::vector<std::string>()> source);

// The classification pass, after each full refresh.
void assign_channels(MixerState& st);

}  // namespace bnk::mixer
