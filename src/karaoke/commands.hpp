#pragma once
// The karaoke commands of the front-end.
#include <string>
#include <string_view>

#include "result.hpp"
#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
struct InvokeRequest;
}  // namespace bnk::shell

namespace bnk::engine::dsp::karaoke {
struct DownloadSource;
}
namespace bnk::platform {
class Desktop;
}

namespace bnk::karaoke {

void karaoke_state(shell::App& app, shell::InvokeRequest&& req);
void karaoke_set(shell::App& app, shell::InvokeRequest&& req);
void karaoke_toggle(shell::App& app, shell::InvokeRequest&& req);
void karaoke_player(shell::App& app, shell::InvokeRequest&& req);
void karaoke_download(shell::App& app, shell::InvokeRequest&& req);
void karaoke_score_reset(shell::App& app, shell::InvokeRequest&& req);
void karaoke_overlay(shell::App& app, shell::InvokeRequest&& req);

// The overlay's own token: derived from the API token (so a regenerated API token
// changes it), accepted by the overlay routes only.
std::string overlay_token(std::string_view api_token);

// Where the two-stem model comes from: the published archive, or what
// "karaoke-download.json" beside karaoke.json names instead (any of "url",
// "archiveSha256", "vocalsSha256", "accompanimentSha256").
engine::dsp::karaoke::DownloadSource download_source();

class Karaoke;
struct KaraokeStatus;
// Starts the model download once the drive has room for the archive and what it unpacks
// to; the front-end's command and the control APIs' action both go through here.
Result<KaraokeStatus> start_model_download(Karaoke& k, std::string_view model, platform::Desktop* desktop);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"karaoke_state", karaoke_state},
    {"karaoke_set", karaoke_set},
    {"karaoke_toggle", karaoke_toggle},
    {"karaoke_player", karaoke_player},
    {"karaoke_download", karaoke_download},
    {"karaoke_score_reset", karaoke_score_reset},
    {"karaoke_overlay", karaoke_overlay},
};

}  // namespace bnk::karaoke
