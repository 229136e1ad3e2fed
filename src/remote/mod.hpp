#pragma once
// The phone remote's module state: its hub (label "remote") with the stored token, the
// settings, the server slot, the last bind error and the address it binds; and the one
// operation that brings the running server in line with the settings.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/routes.hpp"
#include "remote/server.hpp"

namespace bnk::platform {
class Platform;
}
namespace bnk::shell {
class App;
}

namespace bnk::remote {

inline constexpr std::string_view kFirewallRuleName = "Brannock Remote";

struct RemoteState : ServerModule {
    SocketAddr bind_address = SocketAddr::v4(0, 0, 0, 0, 0);
    std::shared_ptr<platform::Platform> platform;
    ServerLimits limits = api_server_limits();
    // The phone page's handlers, mounted on every start.
    RemotePage page;
    // The running executable; empty: read from the system.
    std::optional<std::filesystem::path> exe_path;
};

// The hub takes the saved remoteToken when it is 64 hexadecimal characters, else a
// fresh token (saved when the server first starts).
std::shared_ptr<RemoteState> make_remote_state(std::shared_ptr<ApiContext> context,
                                               std::shared_ptr<settings::SettingsState> settings,
                                               std::shared_ptr<platform::Platform> platform = nullptr);

struct RemoteStatus {
    bool enabled = false;
    bool running = false;
    std::uint16_t port = 0;
    std::optional<std::string> bindError;
    std::vector<std::string> lanIps;
    // The tokened addresses, the QR code and the code are given only while the pairing
    // window is open (the desktop shows them).
    std::vector<std::string> urls;
    std::optional<std::string> primaryUrl;
    std::optional<std::string> qrSvg;
    std::optional<std::string> pairingCode;
    std::uint64_t pairs = 0;
    std::vector<ApiClient> clients;
    std::string firewallRuleName{kFirewallRuleName};
    std::string exePath;
    // JSON text, keys in the record's order.
    std::string to_json() const;
};

RemoteStatus build_remote_status(RemoteState& state);
// Starts, restarts on a new port or stops the server to match the settings; a failed
// start becomes the status's bindError.
RemoteStatus start_remote_server(RemoteState& state);
// The phone remote's event road, from the setup hook: its app events, each forwarded as
// emitted (the meters thinned by the hub), and its client list shown to the front-end.
void start_feeds(shell::App& app, RemoteState& state);
// Writes the hub's token into remoteToken when the setting differs.
void save_remote_token(RemoteState& state);
// The full path of the running executable; empty when it cannot be read.
std::string remote_exe_path(const RemoteState& state);

// The bodies of the front-end commands.
Result<RemoteStatus> remote_configure(RemoteState& state, std::optional<bool> enabled, std::optional<std::uint16_t> port,
                                      std::optional<bool> pairing);
RemoteStatus remote_regenerate(RemoteState& state);
RemoteStatus remote_disconnect(RemoteState& state, std::uint64_t client);

}  // namespace bnk::remote
