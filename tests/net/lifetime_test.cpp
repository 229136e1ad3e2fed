// Connections that something else still holds when their server ends: an answer a
// worker has not given yet, a WebSocket its owner keeps or has just taken from a weak
// reference to send on. Letting go of them after the end closes their sockets and
// timers on a runtime that is still there (the sanitizer build reports any use of a
// runtime that is gone).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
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

// A masked text frame from the client side.
std::string text_frame(const std::string& text) {
    std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ "\x01\x02\x03\x04"[i % 4]);
    return frame;
}

// Calls a page and an API client left unanswered: /call holds its answer, /bridge hands
// each message's reply to the workers with only a weak reference to its socket, as the
// page's bridge does. The workers answer whenever they get to it, before, during or
// after the stop.
struct InFlight {
    std::mutex m;
    std::condition_variable cv;
    std::deque<net::Router::Respond> calls;
    std::deque<std::weak_ptr<net::WebSocket>> replies;
    std::size_t taken = 0;

    std::unique_ptr<net::Server> serve(std::size_t io_threads) {
        auto router = std::make_shared<net::Router>();
        router->route("GET", "/call", [this](net::HttpRequest&, net::Router::Respond respond) {
            std::lock_guard g(m);
            calls.push_back(std::move(respond));
            ++taken;
            cv.notify_all();
        });
        router->route("GET", "/bridge", [this](net::HttpRequest&, net::Router::Respond respond) {
            net::HttpResponse up;
            up.upgrade = [this](std::shared_ptr<net::WebSocket> ws) { read(ws); };
            respond(std::move(up));
        });
        net::ServerOptions o;
        o.label = "stops";
        o.log_lifecycle = false;
        o.io_threads = io_threads;
        o.limits.stop_grace = 5ms;
        o.limits.blocking_threads = 0;
        auto s = net::spawn_server(net::SocketAddr::v4(127, 0, 0, 1, 0), router, std::move(o));
        EXPECT_TRUE(s) << s.error();
        return s ? std::move(*s) : nullptr;
    }
    void read(const std::shared_ptr<net::WebSocket>& ws) {
        ws->read([this, ws](net::WebSocket::Message msg) {
            if (msg.end != net::WebSocket::Message::End::None) return;
            ws->mark_used();
            {
                std::lock_guard g(m);
                replies.push_back(ws);
                ++taken;
                cv.notify_all();
            }
            read(ws);
        });
    }
    bool wait_taken(std::size_t n) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 20s, [&] { return taken >= n; });
    }
    // One answer, as a worker gives it; false when none is left.
    bool answer_one() {
        net::Router::Respond call;
        std::weak_ptr<net::WebSocket> reply;
        {
            std::lock_guard g(m);
            if (!calls.empty()) {
                call = std::move(calls.front());
                calls.pop_front();
            } else if (!replies.empty()) {
                reply = std::move(replies.front());
                replies.pop_front();
            } else {
                return false;
            }
        }
        if (call) call(net::text_response(200, "late"));
        else if (auto ws = reply.lock()) ws->post([] {});
        return true;
    }
};

// Hundreds of stops, each with calls in flight: the clients gone and the stop at once,
// while workers answer and let go of what their answers hold, a few at a time. The
// server's runtime ends once, whatever the workers are doing then (a crash or, in the
// sanitizer build, a report fails the run).
TEST(Lifetime, HundredsOfStopsWithCallsInFlightEndCleanly) {
    constexpr int kStops = 300;
    constexpr std::size_t kCalls = 24, kPages = 4, kMessages = 5;
    std::mt19937 rng(128);
    for (int i = 0; i < kStops; ++i) {
        SCOPED_TRACE("stop " + std::to_string(i));
        InFlight f;
        auto server = f.serve(1 + i % 2);
        ASSERT_TRUE(server);
        const std::uint16_t port = server->local_address().port;
        std::vector<int> fds;
        for (std::size_t k = 0; k < kCalls; ++k) {
            fds.push_back(connect_from(port));
            ASSERT_TRUE(send_all(fds.back(), "GET /call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
        }
        for (std::size_t k = 0; k < kPages; ++k) {
            fds.push_back(connect_from(port));
            ASSERT_TRUE(test::ws_upgrade(fds.back(), port, "/bridge"));
            for (std::size_t n = 0; n < kMessages; ++n) ASSERT_TRUE(send_all(fds.back(), text_frame("app_info")));
        }
        ASSERT_TRUE(f.wait_taken(kCalls + kPages * kMessages));

        // Workers that start answering somewhere in the stop's first milliseconds.
        std::vector<std::thread> workers;
        for (int w = 0; w < 3; ++w)
            workers.emplace_back([&f, delay = std::chrono::microseconds(rng() % 8000)] {
                std::this_thread::sleep_for(delay);
                while (f.answer_one()) std::this_thread::sleep_for(20us);
            });
        for (int fd : fds) ::close(fd);
        server->shutdown();
        server.reset();
        for (auto& t : workers) t.join();
        if (HasFailure()) break;
    }
}

}  // namespace
