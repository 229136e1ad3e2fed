#pragma once
// The server frame both API servers run on: binding a listener, a thread of its own
// ("bnk-" + label) with an event runtime of two threads and a pool of blocking workers
// for actions, and an ordered, bounded stop.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "remote/http.hpp"
#include "result.hpp"

namespace bnk::settings {
struct SettingsState;
}

namespace bnk::remote {

struct ServerLimits {
    std::size_t max_connections = 256;
    std::chrono::milliseconds header_timeout{10000};  // the request line and headers
    std::chrono::milliseconds body_timeout{30000};
    std::size_t body_limit = kBodyLimit;
    std::size_t header_limit = 16 * 1024;
    // How long a stop lets requests in progress (and their actions) finish.
    std::chrono::milliseconds stop_grace{2000};
    std::size_t blocking_threads = 16;
    // The largest WebSocket message a client may send.
    std::size_t ws_message_max = 1024 * 1024;
};

struct ServerCore;

class ApiServer {
public:
    ApiServer(std::shared_ptr<ServerCore> core, std::thread thread, SocketAddr local, std::string label);
    // A handle dropped without shutdown() still stops the server, without waiting.
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    const SocketAddr& local_address() const { return local_; }
    const std::string& label() const { return label_; }
    // Set when the server thread ended on its own with an error.
    std::optional<std::string> failure() const;
    // Signals the stop, waits for the server thread and logs "<label>: stopped (<address>)".
    void shutdown();

private:
    void signal();
    std::shared_ptr<ServerCore> core_;
    std::thread thread_;
    SocketAddr local_;
    std::string label_;
    bool signalled_ = false;
};

// Binds (backlog 128) and starts serving `router`. Errors: "Could not listen on
// <address>: <system message> (os error <code>)", "Could not configure the listener:
// ...", "Could not read the listener address: ...", "Could not spawn the server thread: ...".
Result<std::unique_ptr<ApiServer>> spawn_api_server(const SocketAddr& address, std::shared_ptr<const Router> router,
                                                    std::string label, ServerLimits limits = {});

// What a module with a server on this frame keeps: its hub, the settings, the server
// slot and the last bind error.
struct ServerModule {
    std::shared_ptr<ApiHub> hub;
    std::shared_ptr<settings::SettingsState> settings;
    std::mutex server_lock;
    std::unique_ptr<ApiServer> server;  // guarded by server_lock
    std::mutex bind_error_lock;
    std::optional<std::string> bind_error;  // guarded by bind_error_lock
};

// Takes the server out of the slot; when there was one, closes every client of the hub
// and shuts the server down.
void stop_api_server(ServerModule& module);

// The running server's port, if any (under the server lock).
std::optional<std::uint16_t> running_port(ServerModule& module);

}  // namespace bnk::remote
