#pragma once
// Inside the server frame: the network library's types shared by the HTTP sessions and
// the WebSocket connections. Heavy; included only by the frame's own .cpp files.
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
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "remote/server.hpp"

namespace bnk::remote {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Worker threads for blocking work, started as needed up to a maximum; a stop lets the
// running tasks finish on their own (nothing waits for them past its limit).
class BlockingPool {
public:
    BlockingPool(std::string thread_name, std::size_t max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    bool post(std::function<void()> task);
    // Idle workers end; busy ones end after their task. Waits at most `limit`.
    void stop(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A connection the frame can ask to end (at the next turn).
class Stoppable {
public:
    virtual ~Stoppable() = default;
    virtual void stop() = 0;
    // Set once the peer has completed a request or sent a message; until then a full
    // server may close this connection to admit a new one.
    std::atomic<bool> used{false};
    const platform::SteadyTime opened = platform::clock().steady_now();
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(std::string label, ServerLimits limits, std::shared_ptr<const Router> router);
    ~ServerCore();

    std::string label;
    ServerLimits limits;
    std::shared_ptr<const Router> router;
    BlockingPool pool;
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> stopping{false};

    std::mutex sessions_m;
    std::vector<std::weak_ptr<Stoppable>> sessions;
    void track(const std::shared_ptr<Stoppable>& s);
    // When the server is full: closes the oldest connection that has sent nothing
    // useful for `idle_for`, and says whether one was closed.
    bool evict_idle(platform::Nanos idle_for);
    // A connection ended; during a stop the last one lets the runtime finish.
    void session_ended();

    // Runs an action on the pool; `done` gets the result on the worker.
    void run_action(std::function<ApiResult()> work, std::function<void(ApiResult)> done);
    std::shared_ptr<ActionRunner> runner();

    // Set once the runtime has finished: nothing is posted to it any more.
    std::atomic<bool> finished{false};
    // Why the server thread ended on its own (its runtime or listener failed).
    std::mutex failure_m;
    std::optional<std::string> failure;
    void fail_with(std::string text) {
        std::lock_guard g(failure_m);
        if (!failure) failure = std::move(text);
    }

    // Destroyed before the members above: connections that its queue still holds go
    // while those are intact (the timer and acceptor are released first, by hand).
    net::io_context ioc{2};
    std::unique_ptr<net::steady_timer> grace;
    std::unique_ptr<tcp::acceptor> acceptor;
};

// Hands `fn` to `ex` when the core is still there.
template <class Executor, class F>
void post_if_alive(const std::weak_ptr<ServerCore>& core, const Executor& ex, F&& fn) {
    if (auto c = core.lock()) net::post(ex, std::forward<F>(fn));
}

// A connection after its upgrade request, handed to the WebSocket side.
struct UpgradedStream {
    beast::tcp_stream stream;
    http::request<http::string_body> request;
    std::weak_ptr<ServerCore> core;
    ServerCore* core_raw = nullptr;  // valid while the stream is (the core owns its runtime)
};

SocketAddr to_socket_addr(const tcp::endpoint& ep);

}  // namespace bnk::remote
