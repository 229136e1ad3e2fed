#pragma once
// The local control API: an HTTP and WebSocket server on 127.0.0.1 (port apiPort) for
// bnkctl, the Stream Deck plug-in and scripts, with its access token, its routes under
// /v1 and the settings that switch it on and move it.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/server.hpp"
#include "result.hpp"

namespace bnk::platform {
class Platform;
class Desktop;
}  // namespace bnk::platform

namespace bnk::automation {

inline constexpr std::string_view kLocalApiLog = "brannock_lib::automation::localapi";

struct LocalApiStatus {
    bool enabled = false;
    bool running = false;
    std::uint16_t port = 0;
    std::optional<std::string> bindError;
    std::string baseUrl;
    std::string token;
    std::string apiVersion;
    std::uint64_t clients = 0;
    std::optional<std::string> cliPath;
    // The record's members in their fixed order.
    std::string to_json() const;
};

// Handlers the karaoke module lends for its overlay routes; they compare the token
// themselves with the check they are given.
struct OverlayRoutes {
    remote::Router::Handler page;
    remote::Router::Handler state;
};

struct LocalApiState : remote::ServerModule {
    std::shared_ptr<platform::Platform> platform;
    // Lent once the karaoke module is up; the routes look them up per request.
    std::mutex overlay_m;
    OverlayRoutes overlay;
    // Where bnkctl and the Stream Deck bundle are looked for; empty: the program's folder
    // and the project's resources.
    std::optional<std::filesystem::path> program_dir;
    std::vector<std::filesystem::path> streamdeck_dirs;
    remote::ServerLimits limits = remote::api_server_limits();
};

std::shared_ptr<LocalApiState> make_local_api_state(std::shared_ptr<remote::ApiContext> context,
                                                    std::shared_ptr<settings::SettingsState> settings,
                                                    std::shared_ptr<platform::Platform> platform);

// Brings the server in line with apiEnabled and apiPort and answers the status.
LocalApiStatus local_api_router(LocalApiState& state);
LocalApiStatus local_api_status(LocalApiState& state);
void set_overlay_routes(LocalApiState& state, OverlayRoutes routes);
void save_api_token(LocalApiState& state);
// The routes under /v1 for the hub; `port` is the listening port (its page names it).
std::shared_ptr<remote::Router> build_local_api_routes(LocalApiState& state,
                                                       std::shared_ptr<std::atomic<std::uint16_t>> port);

// The frame's checks for the local API: a request must name this PC's loopback address,
// once, and carry at most one token; the refusals and the pages of other sites get the
// API's own texts.
remote::RequestChecks local_api_checks(const LocalApiState& state);

// The request layers: this machine on every request, the token on the protected routes,
// and the answer for paths without a route.
std::optional<remote::HttpResponse> loopback_guard(const remote::HttpRequest& req);
std::optional<remote::HttpResponse> local_api_require_token(const LocalApiState& state, const remote::HttpRequest& req);
remote::HttpResponse local_api_no_route();

bool local_api_token_matches(remote::ApiHub& hub, std::optional<std::string_view> authorization,
                             std::optional<std::string_view> query);

// Settings commands' work.
Result<LocalApiStatus> configure_local_api(LocalApiState& state, std::optional<bool> enabled,
                                           std::optional<std::uint16_t> port);
LocalApiStatus regenerate_local_api_token(LocalApiState& state);
std::optional<std::filesystem::path> find_streamdeck_bundle(const LocalApiState& state);
// The plug-in file when this build has it and this system runs the Stream Deck app (its
// maker ships it for Windows and macOS only), else the sentence saying which is missing.
Result<std::filesystem::path> streamdeck_offer(const LocalApiState& state);
// Opens a folder or file with the desktop; the system's error when it is missing.
Status open_folder(platform::Desktop& desktop, const std::filesystem::path& path);

inline constexpr std::string_view kStreamDeckBundle = "com.moravel.brannock.streamDeckPlugin";
inline constexpr std::string_view kStreamDeckDownload = "https://www.elgato.com/downloads";

}  // namespace bnk::automation
