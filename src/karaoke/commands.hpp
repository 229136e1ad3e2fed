#pragma once
// The karaoke commands of the front-end.
#include <string>
#include <string_view>

namespace bnk::shell {
class App;
struct InvokeRequest;
}  // namespace bnk::shell

namespace bnk::engine::dsp::karaoke {
struct DownloadSource;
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

// Where the two-stem model comes from: "karaoke-download.json" beside karaoke.json.
engine::dsp::karaoke::DownloadSource download_source();

}  // namespace bnk::karaoke
