#pragma once
// The API servers (the phone remote's and the local API's) on the server frame: their
// limits, spawning one with its label, and the server slot a module keeps.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/guards.hpp"
#include "net/server.hpp"
#include "remote/http.hpp"
#include "result.hpp"

namespace bnk::settings {
struct SettingsState;
}

namespace bnk::remote {

using ServerLimits = net::Limits;
using ApiServer = net::Server;

// The API servers' own limits: a WebSocket client may have many actions running at
// once, so the blocking workers are many (started as needed).
ServerLimits api_server_limits();

// What a server on this frame checks before its routes, and how it answers each
// refusal; a member left empty takes the frame's own rule or answer.
struct RequestChecks {
    // Which Host values name this server; empty: its loopback address with its port.
    net::HostRule own_host;
    net::Refuse two_hosts;   // more than one Host header
    net::Refuse other_host;  // no Host, or one that does not name this server
    net::Refuse two_tokens;  // more than one Authorization header
    net::Refuse other_site;  // sent by a page of another site (net::own_origin_guard)
};

// Binds (backlog 1024, so a burst of connections waits rather than being dropped) and
// starts serving `router` for peers of `peers`, behind the frame's checks above.
// Errors: "Could not listen on <address>: <system message> (os error <code>)", "Could not
// configure the listener: ...", "Could not read the listener address: ...", "Could not
// spawn the server thread: ...".
Result<std::unique_ptr<ApiServer>> spawn_api_server(const SocketAddr& address, std::shared_ptr<const Router> router,
                                                    std::string label, ServerLimits limits = api_server_limits(),
                                                    net::PeerClass peers = net::PeerClass::PrivateNetwork,
                                                    RequestChecks checks = {});

// What a module with a server on this frame keeps: its hub, the settings, the server
// slot and the last bind error.
struct ServerModule {
    std::shared_ptr<ApiHub> hub;
    std::shared_ptr<settings::SettingsState> settings;
    // Held while a start, restart or stop is applied, so two never interleave; the
    // slot's own lock is held only to look at or swap the handle.
    std::mutex apply_lock;
    std::mutex server_lock;
    std::unique_ptr<ApiServer> server;  // guarded by server_lock
    std::mutex bind_error_lock;
    std::optional<std::string> bind_error;  // guarded by bind_error_lock
};

// Takes the server out of the slot; when there was one, closes every client of the hub
// and shuts the server down.
void stop_api_server(ServerModule& module);

// Brings the slot to a server on `port`: keeps a running one there when `keep` says so,
// else stops the old one (`before_stop` with its port first), with no slot lock held
// while it shuts down, and starts one with `spawn`. A start clears the bind error; a
// failed one keeps what `failed` makes of its error. The caller holds `apply_lock`.
void replace_api_server(ServerModule& module, std::uint16_t port, const std::function<bool(const ApiServer&)>& keep,
                        const std::function<void(std::uint16_t old_port)>& before_stop,
                        const std::function<Result<std::unique_ptr<ApiServer>>()>& spawn,
                        const std::function<std::string(const std::string& error)>& failed);

// The running server's port, if any (under the server lock).
std::optional<std::uint16_t> running_port(ServerModule& module);

}  // namespace bnk::remote
