#pragma once
// Inside the server frame: the network library's types shared by the listener, the
// HTTP sessions and the WebSocket connections. Heavy; included only by src/net's .cpp
// files.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/server.hpp"
#include "platform/clock.hpp"

namespace bnk::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Worker threads for blocking work, started as needed up to a maximum.
class BlockingPool {
public:
    BlockingPool(std::string thread_name, std::size_t max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    bool post(std::function<void()> task);
    // Queued work is dropped; idle workers end, busy ones after their task. Waits at
    // most `limit` for them.
    void stop(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// What a connection is doing, as admission sees it.
enum class Phase : std::uint8_t {
    Idle,        // waiting for a request or reading its headers
    Body,        // reading a request's body
    Busy,        // being answered
    Socket,      // a WebSocket that has not sent a message yet
    SocketUsed,  // a WebSocket in use
    Closing,     // chosen to close, or closing
};

class Connection {
public:
    virtual ~Connection() = default;
    // Ends the connection at its next turn: an idle one at once, a busy one after its answer.
    virtual void stop() = 0;
    // Closes the socket now, whatever it was doing.
    virtual void evict() = 0;
    // Bytes from the peer wait unread: it has asked for something, though it is not
    // read yet (callable from any thread).
    virtual bool input_waiting() const { return false; }
    // Moves to `p` (a connection chosen to close stays Closing).
    void enter(Phase p);
    std::atomic<Phase> phase{Phase::Idle};
    std::atomic<platform::SteadyTime::rep> since{0};
};

struct Admission;

// A connection's place in the server's count, handed from an HTTP session to the
// WebSocket it becomes; released when its holder goes.
class Slot {
public:
    Slot(std::shared_ptr<Admission> admission, std::list<struct AdmissionEntry>::iterator it);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    void bind(const std::shared_ptr<Connection>& c);
    // The holder became an authorised WebSocket: when it came in beyond the limits, the
    // longest-silent WebSocket makes room for it.
    void make_room();

private:
    std::shared_ptr<Admission> admission_;
    std::list<AdmissionEntry>::iterator it_;
};

struct AdmissionEntry {
    std::weak_ptr<Connection> connection;
    std::array<std::uint8_t, 17> host{};
    // Counted against the limits; one chosen to make room is no longer, though it has
    // not closed yet.
    bool counted = true;
    // Came in with its peer's share or the server full (taking an idler's place or beyond
    // the limit): only such a one, once an authorised WebSocket, makes room. One let in
    // within the limits whose upgrade ends after later newcomers came never does.
    bool at_limit = false;
};

// The live connections of one server and its rules for letting more in.
struct Admission {
    Limits limits;
    std::mutex m;
    std::list<AdmissionEntry> entries;
    std::map<std::array<std::uint8_t, 17>, std::size_t> per_host;
    std::size_t counted = 0;
    // Connections that still hold a socket (chosen ones included).
    std::atomic<std::size_t> live{0};
    // Called (off the lock) when a connection ends, with the count left.
    std::function<void(std::size_t)> on_release;

    // Takes a place for a connection of `peer`, closing the one that has done least when
    // the peer's share or the server is full. When all that is left are WebSockets that
    // have not said anything yet, a few newcomers come in beyond the limit instead: one
    // of them may be the owner of a new page or client, whose socket then takes the
    // longest-silent one's place (make_room).
    std::unique_ptr<Slot> admit(std::shared_ptr<Admission> self, const SocketAddr& peer);
    // Closes the connection that has done least (any peer); whether there was one.
    bool evict_one();
    void make_room(std::list<AdmissionEntry>::iterator it);
    std::vector<std::shared_ptr<Connection>> all();
    void release(std::list<AdmissionEntry>::iterator it);

private:
    enum class Choice {
        Newcomer,  // one that has done least, a silent WebSocket only after its grace
        Silent,    // the WebSocket silent longest, however young
    };
    // The connections looked at under `m`, let go of once it is released: one whose other
    // holders went meanwhile ends there, and gives its place back under `m`.
    using Held = std::vector<std::shared_ptr<Connection>>;
    // Under `m`: the victim (host filter and one to spare optional), marked Closing and no
    // longer counted.
    std::shared_ptr<Connection> pick(const std::array<std::uint8_t, 17>* host, Held& held,
                                     Choice choice = Choice::Newcomer, const AdmissionEntry* spare = nullptr);
    // Under `m`: whether a newcomer may come in beyond a full limit of `used` places.
    bool may_overrun(const std::array<std::uint8_t, 17>* host, std::size_t used, std::size_t limit, Held& held);
    void uncount(AdmissionEntry& e);
};

// The server's event runtime. Every connection holds the core, and so this runtime, for
// as long as it lives: a connection that a worker drops last, after the server has
// stopped, still closes its socket and timers on a runtime that is there.
class Runtime : public asio::io_context {
public:
    using asio::io_context::io_context;
    // Once its threads have ended: drops every handler still queued, and with them the
    // connections they hold (which hold the core: without this they would hold it for ever).
    void drop_pending() { shutdown(); }
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(ServerOptions options, std::shared_ptr<const Router> router);

    ServerOptions options;
    std::string prefix;  // "<label>: "
    std::shared_ptr<const Router> router;
    std::shared_ptr<Admission> admission;
    std::unique_ptr<BlockingPool> pool;  // null without blocking workers
    std::atomic<bool> stopping{false};

    // Hands blocking work to the pool; the work keeps the core (and so the runtime)
    // alive until it and what it holds are gone.
    std::shared_ptr<Blocking> blocking();
    bool run_blocking(std::function<void()> task);

    // Set once the runtime has finished: nothing is posted to it any more.
    std::atomic<bool> finished{false};
    // Hands `fn` to `ex` (an executor of `ioc`) while the runtime runs; false once it
    // has ended, when `fn` is dropped at once.
    template <class Executor, class F>
    bool post(const Executor& ex, F&& fn) {
        std::lock_guard g(post_m);
        if (closed) return false;
        asio::post(ex, std::forward<F>(fn));
        return true;
    }
    // After the runtime's threads have ended: nothing more is taken, and what its queues
    // hold is dropped.
    void close_runtime();
    std::mutex failure_m;
    std::optional<std::string> failure;
    void fail_with(std::string text) {
        std::lock_guard g(failure_m);
        if (!failure) failure = std::move(text);
    }
    // Refusal lines are logged at most once a second.
    std::atomic<platform::SteadyTime::rep> last_refusal_log{0};
    bool refusal_log_due();
    // Accepting again after running out of descriptors: the pause grows while it lasts.
    std::chrono::milliseconds starved{0};

    std::mutex post_m;
    bool closed = false;  // under post_m

    // Held while the runtime drops its queues, and by a connection while its socket and
    // timers go: the runtime's teardown frees what it tracks of every socket without
    // asking, so a connection a worker lets go of at that moment would free the same
    // again. Recursive: the connections the queues held go inside the teardown.
    std::recursive_mutex teardown_m;

    // Destroyed after the members below and before those above: the acceptor and timers
    // go first, on a runtime that is there; the connections its queues still hold go
    // while what they use of the core is intact.
    Runtime ioc{2};
    // Accepting and stopping (the acceptor, the retry and grace timers) run here, one at a time.
    asio::strand<asio::io_context::executor_type> control{ioc.get_executor()};
    std::unique_ptr<asio::steady_timer> grace;
    std::unique_ptr<asio::steady_timer> retry;
    std::unique_ptr<tcp::acceptor> acceptor;
};

// A connection's claim on its core's teardown lock while its sockets and timers go:
// taken in the connection's destructor, held by a member declared right after the core,
// so it is let go once every other member is gone.
using TeardownHold = std::unique_lock<std::recursive_mutex>;

SocketAddr to_socket_addr(const tcp::endpoint& ep);
platform::SteadyTime::rep steady_ticks();

void start_http_session(const std::shared_ptr<ServerCore>& core, tcp::socket&& socket, SocketAddr peer,
                        std::unique_ptr<Slot> slot);
// The connection after an upgrade request that a handler accepted.
void start_websocket(const std::shared_ptr<ServerCore>& core, beast::tcp_stream&& stream,
                     http::request<http::string_body>&& request, SocketAddr peer, std::unique_ptr<Slot> slot,
                     HttpResponse&& accepted);

}  // namespace bnk::net
