#pragma once
// The server frame every HTTP and WebSocket server of the program runs on: a listener,
// a thread of its own ("bnk-" + label) with an event runtime, a pool of blocking
// workers, fair admission of connections and an ordered, bounded stop.
//
// Admission: a peer outside the server's class is dropped as it connects, before
// anything is read. Every peer address has its own share of the connections. When the
// peer's share or the server is full, the connection that has done least is closed to
// make room: first one that has not finished its request's headers, or sits between
// requests, or is still sending a body, the oldest first; then a WebSocket that has
// never sent a message for a few seconds. A connection that is being answered, or a
// WebSocket in use, is never closed for a newcomer; when only such are left the
// newcomer is turned away. While silent WebSockets are among them, a few newcomers come
// in beyond the limit, and one that opens a WebSocket the server accepts (an authorised
// client) takes the place of the one silent longest at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/address.hpp"
#include "net/http.hpp"

namespace bnk::net {

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct Limits {
    std::size_t max_connections = 256;
    // Connections one peer address may hold.
    std::size_t max_per_peer = 64;
    // From waiting for a request to its last header line.
    std::chrono::milliseconds header_timeout{5000};
    std::chrono::milliseconds body_timeout{30000};
    std::size_t body_limit = kBodyLimit;
    std::size_t header_limit = 16 * 1024;
    // How long a stop lets requests in progress (and their actions) finish.
    std::chrono::milliseconds stop_grace{2000};
    // Blocking workers for handlers' long work (0: none).
    std::size_t blocking_threads = 16;
    // The largest WebSocket message a client may send.
    std::size_t ws_message_max = 1024 * 1024;
};

struct ServerOptions {
    // Names the threads ("bnk-<label>") and begins the server's log lines ("<label>: ").
    std::string label;
    std::string_view log_target = "brannock_lib::net";
    PeerRule peers = PeerRule::of(PeerClass::Loopback);
    std::size_t io_threads = 2;
    Limits limits;
    // "<label>: listening on http://<address>/" and "<label>: stopped (<address>)".
    bool log_lifecycle = true;
};

// The system's reason for a failed step, as "<message> (os error <code>)".
struct OsError {
    int code = 0;
    std::string message() const;  // the system's message alone
    std::string text() const;     // with " (os error <code>)"
};

// A bound, listening socket not yet served.
class Listener {
public:
    // Binds and listens (backlog 1024). The step that failed is in the error.
    struct Failure {
        enum class Step { Listen, Configure, Address } step = Step::Listen;
        OsError error;
        // "Could not listen on <address>: <system message> (os error <code>)", "Could not
        // configure the listener: ...", "Could not read the listener address: ...".
        std::string text(const SocketAddr& address) const;
    };
    static std::expected<Listener, Failure> open(const SocketAddr& address);
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();
    const SocketAddr& local_address() const { return local_; }

private:
    friend class Server;
    Listener() = default;
    int fd_ = -1;
    SocketAddr local_;
};

struct ServerCore;

class Server {
public:
    // Starts serving `router` on the listener. Error: "Could not spawn the server thread: ...".
    static std::expected<std::unique_ptr<Server>, std::string> start(Listener listener,
                                                                     std::shared_ptr<const Router> router,
                                                                     ServerOptions options);
    // A handle dropped without shutdown() still stops the server, without waiting.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const SocketAddr& local_address() const { return local_; }
    const std::string& label() const { return label_; }
    // Set when the server thread ended on its own with an error.
    std::optional<std::string> failure() const;
    // Stops accepting, lets requests in progress and running blocking work finish within
    // the stop grace, waits for the server thread and logs "<label>: stopped (<address>)".
    void shutdown();

    Server(std::shared_ptr<ServerCore> core, std::thread thread, SocketAddr local);

private:
    void signal();
    std::shared_ptr<ServerCore> core_;
    std::thread thread_;
    SocketAddr local_;
    std::string label_;
    bool signalled_ = false;
};

// Listens and starts in one step; errors "Could not listen on <address>: <system
// message> (os error <code>)", "Could not configure the listener: ...", "Could not read
// the listener address: ...", "Could not spawn the server thread: ...".
std::expected<std::unique_ptr<Server>, std::string> spawn_server(const SocketAddr& address,
                                                                 std::shared_ptr<const Router> router,
                                                                 ServerOptions options);

// Raises this process's soft limit of open descriptors to its hard limit (once), so a
// flood of connections meets the servers' own limits before the system's.
void raise_descriptor_limit();

}  // namespace bnk::net
