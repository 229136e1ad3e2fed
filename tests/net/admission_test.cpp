// The frame's admission: who gets in when connections pile up, and what a stop waits for.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/server.hpp"
#include "net/websocket.hpp"
#include "platform/sim/sim_clock.hpp"
#include "support/flood.hpp"
#include "support/loopback_sockets.hpp"
#include "support/idle_wait.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
using test::answered_200;
using test::closed_unanswered;
using test::connect_from;
using test::send_all;

// A frame server with a few routes: /ping answers at once, /hold answers when the test
// lets it, /work answers from a blocking worker when the test lets it, /ws echoes.
struct Frame {
    std::unique_ptr<net::Server> server;
    std::uint16_t port = 0;
    std::atomic<int> handled{0};
    std::mutex m;
    std::condition_variable cv;
    std::vector<net::Router::Respond> held;
    bool work_may_end = false;
    std::atomic<int> work_done{0};
    int work_started = 0;

    explicit Frame(net::Limits limits, net::PeerRule peers = net::PeerRule::of(net::PeerClass::Loopback)) {
        auto router = std::make_shared<net::Router>();
        router->route("GET", "/ping", [this](net::HttpRequest&, net::Router::Respond respond) {
            ++handled;
            respond(net::text_response(200, "pong"));
        });
        router->route("GET", "/hold", [this](net::HttpRequest&, net::Router::Respond respond) {
            std::lock_guard g(m);
            held.push_back(std::move(respond));
            cv.notify_all();
        });
        router->route("GET", "/work", [this](net::HttpRequest& req, net::Router::Respond respond) {
            req.runner->post([this, respond = std::move(respond)] {
                {
                    std::unique_lock lk(m);
                    ++work_started;
                    cv.notify_all();
                    cv.wait(lk, [&] { return work_may_end; });
                }
                ++work_done;
                respond(net::text_response(200, "worked"));
            });
        });
        router->route("GET", "/ws", [](net::HttpRequest&, net::Router::Respond respond) {
            net::HttpResponse up;
            up.upgrade = [](std::shared_ptr<net::WebSocket> ws) { echo(ws); };
            respond(std::move(up));
        });
        // An upgrade the server does not let in (no token).
        router->route("GET", "/ws-denied", [](net::HttpRequest&, net::Router::Respond respond) {
            respond(net::text_response(403, "no"));
        });
        net::ServerOptions o;
        o.label = "nettest";
        o.peers = std::move(peers);
        o.limits = limits;
        auto s = net::spawn_server(net::SocketAddr::v4(127, 0, 0, 1, 0), router, std::move(o));
        EXPECT_TRUE(s) << s.error();
        if (!s) return;
        server = std::move(*s);
        port = server->local_address().port;
    }
    ~Frame() {
        let_work_end();
        release_held();
        if (server) server->shutdown();
    }

    static void echo(const std::shared_ptr<net::WebSocket>& ws) {
        ws->read([ws](net::WebSocket::Message m) {
            if (m.end != net::WebSocket::Message::End::None) return;
            ws->mark_used();
            ws->write(std::make_shared<const std::string>(m.data), [ws](bool ok) {
                if (ok) echo(ws);
            });
        });
    }
    void wait_held(std::size_t n) {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return held.size() >= n; }));
    }
    void wait_work_started(int n) {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return work_started >= n; }));
    }
    void release_held() {
        std::vector<net::Router::Respond> all;
        {
            std::lock_guard g(m);
            all.swap(held);
        }
        for (auto& r : all) r(net::text_response(200, "released"));
    }
    void let_work_end() {
        std::lock_guard g(m);
        work_may_end = true;
        cv.notify_all();
    }
};

net::Limits small(std::size_t total, std::size_t per_peer) {
    net::Limits l;
    l.max_connections = total;
    l.max_per_peer = per_peer;
    l.header_timeout = 60s;  // only admission may close a connection here
    l.body_timeout = 60s;
    return l;
}

std::string request_line(const std::string& target, std::uint16_t port) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// A WebSocket from the raw socket: the handshake and one masked text frame each way.
std::string ws_echo(int fd, const std::string& text) {
    std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ "\x01\x02\x03\x04"[i % 4]);
    if (!send_all(fd, frame)) return {};
    unsigned char head[2];
    if (::recv(fd, head, 2, MSG_WAITALL) != 2) return {};
    std::string body(head[1] & 0x7F, '\0');
    if (!body.empty() && ::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return {};
    return body;
}

// Connections that have done least make room, the oldest first; connections being
// answered and WebSockets in use never do, and with only those left a newcomer is
// turned away.
TEST(Admission, TheConnectionThatHasDoneLeastMakesRoom) {
    Frame f(small(4, 4));
    const int body = connect_from(f.port);  // the oldest: still sending its body
    ASSERT_TRUE(send_all(body, "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
    const int idle = connect_from(f.port);  // has sent nothing
    const int ws = connect_from(f.port);
    ASSERT_TRUE(test::ws_upgrade(ws, f.port, "/ws"));
    ASSERT_EQ(ws_echo(ws, "hi"), "hi");
    const int busy = connect_from(f.port);
    ASSERT_TRUE(send_all(busy, request_line("/hold", f.port)));
    f.wait_held(1);

    // Full: the idle one goes before the older one that is sending.
    EXPECT_TRUE(answered_200(test::get(f.port, "/ping")));
    EXPECT_TRUE(closed_unanswered(idle, 10s));
    EXPECT_FALSE(closed_unanswered(body, 200ms));
    // Then the one sending its body, when nothing idle is left.
    const int busy2 = connect_from(f.port);
    ASSERT_TRUE(send_all(busy2, request_line("/hold", f.port)));
    f.wait_held(2);
    EXPECT_TRUE(answered_200(test::get(f.port, "/ping")));
    EXPECT_TRUE(closed_unanswered(body, 10s));
    // Only connections at work are left: the newcomer is turned away, nobody else goes.
    const int busy3 = connect_from(f.port);
    ASSERT_TRUE(send_all(busy3, request_line("/hold", f.port)));
    f.wait_held(3);
    const int late = connect_from(f.port);
    ASSERT_TRUE(send_all(late, request_line("/ping", f.port)));
    EXPECT_TRUE(closed_unanswered(late, 10s));
    EXPECT_EQ(ws_echo(ws, "still"), "still");
    f.release_held();
    for (int fd : {busy, busy2, busy3}) EXPECT_TRUE(test::read_until_closed(fd, 10s).starts_with("HTTP/1.1 200"));
    for (int fd : {body, idle, ws, busy, busy2, busy3, late}) ::close(fd);
}

// One peer address filling its share makes room among its own connections only.
TEST(Admission, EachPeerAddressHasItsOwnShare) {
    Frame f(small(16, 3));
    std::vector<int> a, b;
    for (int i = 0; i < 3; ++i) {
        a.push_back(connect_from(f.port, "127.0.0.2"));
        b.push_back(connect_from(f.port, "127.0.0.3"));
    }
    for (int fd : a) ASSERT_GE(fd, 0);
    for (int fd : b) ASSERT_GE(fd, 0);
    EXPECT_TRUE(answered_200(test::get(f.port, "/ping", "127.0.0.2")));
    EXPECT_TRUE(closed_unanswered(a[0], 10s));
    for (int fd : b) EXPECT_FALSE(closed_unanswered(fd, 100ms));
    // A peer whose share is at work is turned away; another peer is still let in. The
    // share's two open connections go to work themselves: closed and replaced at once, the
    // server may not yet have seen them go when the new ones come and make room among them.
    std::vector<int> working{a[1], a[2], connect_from(f.port, "127.0.0.2")};
    a.resize(1);
    for (std::size_t i = 0; i < working.size(); ++i) {
        ASSERT_TRUE(send_all(working[i], request_line("/hold", f.port)));
        f.wait_held(i + 1);
    }
    EXPECT_EQ(test::get(f.port, "/ping", "127.0.0.2", 10s), "");
    EXPECT_TRUE(answered_200(test::get(f.port, "/ping", "127.0.0.3")));
    f.release_held();
    for (int fd : working) EXPECT_TRUE(test::read_until_closed(fd, 10s).starts_with("HTTP/1.1 200"));
    for (int fd : a) ::close(fd);
    for (int fd : b) ::close(fd);
    for (int fd : working) ::close(fd);
}

// A peer the server does not answer is dropped as it connects: nothing it sends is read.
TEST(Admission, PeersOutsideTheServersClassAreDroppedBeforeAnythingIsRead) {
    net::PeerRule not_nine{[](const net::SocketAddr& a) { return a.bytes[3] != 9; }, "a test peer"};
    Frame f(net::Limits{}, not_nine);
    const int fd = connect_from(f.port, "127.0.0.9");
    ASSERT_GE(fd, 0);
    send_all(fd, request_line("/ping", f.port));
    EXPECT_TRUE(closed_unanswered(fd, 10s));
    ::close(fd);
    EXPECT_EQ(f.handled.load(), 0);
    EXPECT_TRUE(answered_200(test::get(f.port, "/ping", "127.0.0.8")));
    EXPECT_EQ(f.handled.load(), 1);

    // The classes themselves.
    struct Case {
        const char* ip;
        bool loopback, lan;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},   {"127.9.9.9", true, true},      {"::1", true, true},
        {"::ffff:127.0.0.1", true, true}, {"192.168.1.20", false, true}, {"10.1.2.3", false, true},
        {"172.31.0.1", false, true}, {"169.254.7.7", false, true},   {"fd12::1", false, true},
        {"fe80::1", false, true},    {"::ffff:192.168.1.20", false, true}, {"172.32.0.1", false, false},
        {"100.64.1.2", false, false}, {"8.8.8.8", false, false},     {"fec0::1", false, false},
        {"::192.168.1.20", false, false}, {"::ffff:8.8.8.8", false, false}, {"0.0.0.0", false, false},
    };
    for (const auto& c : cases) {
        const auto a = *net::SocketAddr::parse(c.ip, 1);
        EXPECT_EQ(net::PeerRule::of(net::PeerClass::Loopback).admits(a), c.loopback) << c.ip;
        EXPECT_EQ(net::PeerRule::of(net::PeerClass::PrivateNetwork).admits(a), c.lan) << c.ip;
    }
}

// The sockets open in this process now, and the highest descriptor of any kind.
struct Descriptors {
    std::size_t sockets = 0;
    int highest = -1;
};
Descriptors open_descriptors() {
    Descriptors d;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        d.highest = std::max(d.highest, std::stoi(e.path().filename().string()));
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++d.sockets;
    }
    return d;
}

// Out of descriptors, a connection that has done least gives its own back so that the
// one waiting can be taken and answered.
TEST(Admission, OutOfDescriptorsAnIdleConnectionGivesWay) {
    const std::size_t before = open_descriptors().sockets;
    Frame f(small(256, 64));
    const int idle = connect_from(f.port);
    ASSERT_GE(idle, 0);
    // The idle one is in once the server holds its end too (besides its listener).
    for (int i = 0; i < 2000 && open_descriptors().sockets < before + 3; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(open_descriptors().sockets, before + 3);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    std::string reply;
    {
        // The limit counts descriptor numbers, so every free number under it is taken
        // too: none is left for the server but the one an eviction gives back.
        rlimit old{};
        ::getrlimit(RLIMIT_NOFILE, &old);
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(open_descriptors().highest + 1);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> fillers;
        for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(f.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (connected && send_all(client, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
            reply = test::read_until_closed(client, 10s);
        for (const int fd : fillers) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old);
        ASSERT_TRUE(connected);
    }
    EXPECT_TRUE(answered_200(reply)) << reply;
    EXPECT_TRUE(closed_unanswered(idle, 10s));
    ::close(client);
    ::close(idle);
}

// A stop lets running blocking work finish within the stop's grace and answers its
// request; work that takes longer is left to end on its own.
TEST(Admission, AStopWaitsForRunningWorkWithinItsGrace) {
    {
        net::Limits l;
        l.stop_grace = 20s;
        Frame f(l);
        const int fd = connect_from(f.port);
        ASSERT_TRUE(send_all(fd, request_line("/work", f.port)));
        f.wait_work_started(1);
        auto stopped = std::async(std::launch::async, [&] { f.server->shutdown(); });
        EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);  // it waits for the work
        f.let_work_end();
        ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(f.work_done.load(), 1);
        EXPECT_TRUE(test::read_until_closed(fd, 10s).starts_with("HTTP/1.1 200"));
        ::close(fd);
    }
    {
        net::Limits l;
        l.stop_grace = 200ms;
        Frame f(l);
        const int fd = connect_from(f.port);
        ASSERT_TRUE(send_all(fd, request_line("/work", f.port)));
        f.wait_work_started(1);
        auto stopped = std::async(std::launch::async, [&] { f.server->shutdown(); });
        ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(f.work_done.load(), 0);
        f.server.reset();
        // The work ends after its server, holding what it needs.
        f.let_work_end();
        for (int i = 0; i < 200 && f.work_done.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(f.work_done.load(), 1);
        ::close(fd);
    }
}

// A server full of WebSockets that have said nothing yet (a page's bridge that only
// listens): a client whose WebSocket the server accepts is served at once, and the one
// silent longest makes room; a connection that does nothing, or whose upgrade is
// refused, takes no one's place. The frame's clock stands still here, so none of the
// silent ones is past the grace that lets any newcomer take its place.
TEST(Admission, AnAcceptedWebSocketIsServedAtOnceAndTheLongestSilentMakesRoom) {
    net::raise_descriptor_limit();
    auto sim = std::make_shared<platform::sim::SimClock>();
    platform::set_clock(sim);
    struct Case {
        const char* server;
        std::size_t total, per_peer;
    };
    const Case cases[] = {{"phone remote", 256, 64}, {"local API", 256, 256}, {"browser front-end", 128, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        Frame f(small(c.total, c.per_peer));
        std::vector<int> silent;
        for (std::size_t i = 0; i < c.per_peer; ++i) {
            silent.push_back(connect_from(f.port));
            ASSERT_TRUE(test::ws_upgrade(silent.back(), f.port, "/ws"));
            sim->advance(1ms);
        }
        const int idle = connect_from(f.port);
        const int denied = connect_from(f.port);
        ASSERT_GE(idle, 0);
        ASSERT_FALSE(test::ws_upgrade(denied, f.port, "/ws-denied"));
        EXPECT_TRUE(answered_200(test::get(f.port, "/ping")));
        for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(closed_unanswered(silent[i], 50ms)) << i;

        const int page = connect_from(f.port);
        ASSERT_TRUE(test::ws_upgrade(page, f.port, "/ws"));
        EXPECT_EQ(ws_echo(page, "hi"), "hi");
        EXPECT_TRUE(closed_unanswered(silent[0], 10s));
        // A second one: the next silent longest.
        const int page2 = connect_from(f.port);
        ASSERT_TRUE(test::ws_upgrade(page2, f.port, "/ws"));
        EXPECT_EQ(ws_echo(page2, "hi"), "hi");
        EXPECT_TRUE(closed_unanswered(silent[1], 10s));
        for (std::size_t i = 2; i < silent.size(); i += 37) EXPECT_FALSE(closed_unanswered(silent[i], 20ms)) << i;
        EXPECT_EQ(ws_echo(page, "still"), "still");
        for (int fd : silent) ::close(fd);
        for (int fd : {idle, denied, page, page2}) ::close(fd);
    }
    platform::set_clock(std::make_shared<platform::SystemClock>());
}

// ---- a flood from this machine ----

// 2,000 idle and 500 slow-header connections from this machine, kept up the whole time,
// against the limits each of the program's servers uses: a client that sends its request
// is answered every time, never turned away.
TEST(Admission, AWellBehavedClientIsServedThroughAFlood) {
    net::raise_descriptor_limit();
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_GE(lim.rlim_cur, 3500u) << "this test needs 3,500 open descriptors; the hard limit allows "
                                   << lim.rlim_cur;
    struct Case {
        const char* server;
        std::size_t total, per_peer;
    };
    const Case cases[] = {{"phone remote", 256, 64}, {"local API", 256, 256}, {"browser front-end", 128, 128}};
    for (const auto& c : cases) {
        net::Limits l;
        l.max_connections = c.total;
        l.max_per_peer = c.per_peer;
        Frame f(l);
        // Asked while the flood comes in and while it is held.
        test::Flood flood(f.port, 2000, 500);
        int asked = 0, served = 0;
        std::chrono::milliseconds slowest{0};
        auto asking = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            ++asked;
            const std::string reply = test::get(f.port, "/ping", test::kFloodPeer);
            if (answered_200(reply)) ++served;
            else ADD_FAILURE() << c.server << ": " << (reply.empty() ? std::string("no answer") : reply.substr(0, 40));
            slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - t0));
            std::this_thread::sleep_for(20ms);
        };
        while (!flood.opened()) asking();
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) asking();
        EXPECT_EQ(served, asked) << c.server;
        EXPECT_GT(asked, 10) << c.server;
        // The flood was let in only as far as the server's limit.
        EXPECT_TRUE(test::eventually([&] { return flood.closed_by_server() >= 2500 - c.total; }, 30s))
            << c.server << ": " << flood.closed_by_server();
        RecordProperty(std::string(c.server) + " slowest answer ms", static_cast<int>(slowest.count()));
    }
}

}  // namespace
