// Connections that something else still holds when their server ends: an answer a
// worker has not given yet, a WebSocket its owner keeps or has just taken from a weak
// reference to send on. Letting go of them after the end closes their sockets and
// timers on a runtime that is still there (the sanitizer build reports any use of a
// runtime that is gone).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "net/server.hpp"
#include "net/websocket.hpp"
#include "support/loopback_sockets.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
using test::connect_from;
using test::send_all;

struct Held {
    std::mutex m;
    std::condition_variable cv;
    std::vector<net::Router::Respond> answers;
    std::vector<std::shared_ptr<net::WebSocket>> sockets;
    std::vector<std::weak_ptr<net::WebSocket>> watched;

    bool wait(std::size_t answers_n, std::size_t sockets_n) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 20s, [&] { return answers.size() >= answers_n && sockets.size() + watched.size() >= sockets_n; });
    }
};

// /hold keeps its answer; /keep hands the WebSocket to the test; /watch leaves it to the
// frame and gives the test a weak reference, as a page's bridge does.
std::unique_ptr<net::Server> serve(Held& held) {
    auto router = std::make_shared<net::Router>();
    router->route("GET", "/hold", [&held](net::HttpRequest&, net::Router::Respond respond) {
        std::lock_guard g(held.m);
        held.answers.push_back(std::move(respond));
        held.cv.notify_all();
    });
    for (const bool keep : {true, false}) {
        router->route("GET", keep ? "/keep" : "/watch", [&held, keep](net::HttpRequest&, net::Router::Respond respond) {
            net::HttpResponse up;
            up.upgrade = [&held, keep](std::shared_ptr<net::WebSocket> ws) {
                // A read stays pending, so the frame holds the socket too.
                ws->read([ws](net::WebSocket::Message) {});
                std::lock_guard g(held.m);
                if (keep) held.sockets.push_back(std::move(ws));
                else held.watched.push_back(ws);
                held.cv.notify_all();
            };
            respond(std::move(up));
        });
    }
    net::ServerOptions o;
    o.label = "lifetime";
    o.log_lifecycle = false;
    o.limits.stop_grace = 100ms;
    o.limits.blocking_threads = 0;
    auto s = net::spawn_server(net::SocketAddr::v4(127, 0, 0, 1, 0), router, std::move(o));
    EXPECT_TRUE(s) << s.error();
    return s ? std::move(*s) : nullptr;
}

TEST(Lifetime, ConnectionsHeldPastTheServersEndCloseOnALiveRuntime) {
    Held held;
    auto server = serve(held);
    ASSERT_TRUE(server);
    const std::uint16_t port = server->local_address().port;
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        fds.push_back(connect_from(port));
        ASSERT_TRUE(send_all(fds.back(), "GET /hold HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
        fds.push_back(connect_from(port));
        ASSERT_TRUE(test::ws_upgrade(fds.back(), port, "/keep"));
        fds.push_back(connect_from(port));
        ASSERT_TRUE(test::ws_upgrade(fds.back(), port, "/watch"));
    }
    ASSERT_TRUE(held.wait(3, 6));

    // A worker that sends on a page's socket the way the bridge does (take it from its
    // weak reference, post, let go) for as long as the socket is there, while the server
    // stops under it: whichever lets go last, the socket closes safely.
    std::atomic<int> sends{0};
    std::thread sender([&] {
        std::vector<std::weak_ptr<net::WebSocket>> watched;
        {
            std::lock_guard g(held.m);
            watched = held.watched;
        }
        for (bool any = true; any;) {
            any = false;
            for (const auto& weak : watched)
                if (auto ws = weak.lock()) {
                    any = true;
                    ws->post([] {});
                    ++sends;
                }
            std::this_thread::yield();
        }
    });
    while (sends.load() < 100) std::this_thread::yield();
    server->shutdown();
    server.reset();
    sender.join();

    // After the end an answer goes nowhere and a post runs nothing; what they held goes.
    std::atomic<bool> ran{false};
    for (auto& ws : held.sockets) ws->post([&] { ran = true; });
    for (auto& answer : held.answers) answer(net::text_response(200, "late"));
    held.answers.clear();
    held.sockets.clear();
    EXPECT_FALSE(ran.load());
    for (int fd : fds) {
        EXPECT_EQ(test::read_until_closed(fd, 10s).find("late"), std::string::npos);
        ::close(fd);
    }
}

}  // namespace
