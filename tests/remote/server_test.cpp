#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "client.hpp"
#include "remote/auth.hpp"
#include "remote/dispatch.hpp"
#include "remote/routes.hpp"
#include "remote/server.hpp"
#include "remote/ws.hpp"
#include "support.hpp"
#include "support/idle_wait.hpp"

namespace {

using namespace bnk;
using namespace bnk::remote;
using namespace std::chrono_literals;
using nlohmann::json;

// The phone remote's routes served on 127.0.0.1 with an ephemeral port.
struct RemoteServer : ::testing::Test {
    std::shared_ptr<ApiHub> hub;
    ServerModule module;
    std::uint16_t port = 0;
    std::string token;
    test::StepClock clock;

    void SetUp() override {
        auto ctx = std::make_shared<ApiContext>();
        ctx->version = "9.9.9";
        hub = ApiHub::create(ctx, new_access_token(), "remote");
        hub->clock = &clock;
        hub->keepalive_ms = 150;
        token = hub->token();
        module.hub = hub;
        start(0);
    }
    void start(std::uint16_t want) {
        // The servers' own limits (their workers among them), with short deadlines.
        ServerLimits limits = api_server_limits();
        limits.header_timeout = 500ms;
        limits.stop_grace = 1000ms;
        auto s = spawn_api_server(SocketAddr::v4(127, 0, 0, 1, want), remote_router(hub), "remote", limits);
        ASSERT_TRUE(s) << s.error();
        port = (*s)->local_address().port;
        std::lock_guard g(module.server_lock);
        module.server = std::move(*s);
    }
    void TearDown() override { stop_api_server(module); }

    test::HttpReply get(const std::string& target, const test::Headers& h = {}) {
        return test::http_request(port, "GET", target, {}, h);
    }
    test::HttpReply post(const std::string& target, const std::string& body, bool with_token = true) {
        test::Headers h;
        if (with_token) h.emplace_back("Authorization", "Bearer " + token);
        return test::http_request(port, "POST", target, body, h);
    }
    json body(const test::HttpReply& r) { return json::parse(r.body, nullptr, false); }
    std::unique_ptr<test::WsClient> ws() {
        auto c = std::make_unique<test::WsClient>();
        EXPECT_TRUE(c->connect(port, "/ws?t=" + token, {{"User-Agent", "phone test"}}));
        return c;
    }
    json next(test::WsClient& c) {
        auto t = c.read();
        return t ? json::parse(*t) : json();
    }
};

TEST_F(RemoteServer, TokenGuardsTheActionRoutesOnly) {
    auto ping = get("/api/ping");
    ASSERT_EQ(ping.status, 200u);
    EXPECT_EQ(body(ping)["app"], "brannock");
    EXPECT_EQ(body(ping)["version"], "9.9.9");
    EXPECT_EQ(body(ping)["remote"], true);
    auto refused = get("/api/state");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(body(refused)["error"],
              "not paired: scan the QR on the desktop's Settings page or enter the pairing code");
    EXPECT_EQ(get("/api/clients", {{"Authorization", "Bearer  " + token + " "}}).status, 200u);
    EXPECT_EQ(get("/api/clients?t=" + token).status, 200u);
    EXPECT_EQ(get("/api/clients", {{"Authorization", "Basic x"}, {"X", "y"}}).status, 401u);
    EXPECT_EQ(get("/api/clients?t=&token=" + token).status, 200u);
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(get("/api/clients?t=" + upper).status, 401u);
    // A wrong method is refused before any token check; other paths are the page's.
    EXPECT_EQ(get("/api/engine/set").status, 405u);
    EXPECT_EQ(test::http_request(port, "OPTIONS", "/api/state").status, 405u);
    EXPECT_EQ(post("/api/lights", "{}", false).status, 404u);
    EXPECT_EQ(get("/api/state/?t=" + token).status, 404u);
    auto head = test::http_request(port, "HEAD", "/api/ping");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_NE(head.header("Content-Length"), "0");
}

// A page of another site that holds the token gets no answer, neither over HTTP nor as a
// WebSocket; the phone page (its own address) and apps that send no Origin do. A request
// that names two hosts or carries two tokens is refused whichever comes first.
TEST_F(RemoteServer, PagesOfOtherSitesTwoHostsAndTwoTokensAreRefused) {
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::optional<std::string> origin;
        unsigned status;
    };
    const Case cases[] = {
        {std::nullopt, 200}, {own, 200}, {"http://localhost:" + std::to_string(port), 200},
        {"http://evil.example", 403}, {"null", 403}, {"http://192.168.1.5:" + std::to_string(port), 403},
    };
    for (const auto& c : cases) {
        test::Headers h{{"Authorization", "Bearer " + token}};
        if (c.origin) h.emplace_back("Origin", *c.origin);
        const auto r = get("/api/clients", h);
        EXPECT_EQ(r.status, c.status) << c.origin.value_or("none");
        if (c.status == 403) {
            EXPECT_EQ(body(r)["error"], "Brannock answers its own pages and programs, not the pages of other sites");
        }
        test::WsClient w;
        unsigned refused = 0;
        test::Headers wh;
        if (c.origin) wh.emplace_back("Origin", *c.origin);
        EXPECT_EQ(w.connect(port, "/ws?t=" + token, wh, &refused), c.status == 200) << c.origin.value_or("none");
        if (c.status == 403) {
            EXPECT_EQ(refused, 403u);
        }
    }
    // Pairing is a page's call too.
    auto pair = test::http_request(port, "POST", "/api/pair", R"({"code":"000000"})", {{"Origin", "null"}});
    EXPECT_EQ(pair.status, 403u);

    const std::string p = std::to_string(port);
    for (const std::string& hosts : {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example:" + p,
                                    "Host: evil.example:" + p + "\r\nHost: 127.0.0.1:" + p}) {
        const std::string reply = test::raw_exchange(
            port, "GET /api/clients?t=" + token + " HTTP/1.1\r\n" + hosts + "\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
        EXPECT_NE(reply.find("A request names one host: this one has more than one Host header"), std::string::npos);
    }
    // Nor one with two tokens as holding the first.
    const std::string good = "Authorization: Bearer " + token;
    for (const std::string& tokens : {good + "\r\nAuthorization: Bearer x", "Authorization: Bearer x\r\n" + good}) {
        const std::string reply = test::raw_exchange(
            port, "GET /api/clients HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + tokens + "\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
        EXPECT_NE(reply.find("A request holds one token: this one has more than one Authorization header"),
                  std::string::npos);
    }
    EXPECT_EQ(get("/api/clients?t=" + token).status, 200u);
}

TEST_F(RemoteServer, CommandRouteAndItsRefusals) {
    auto ok = post("/api/cmd", R"({"cmd":"ping"})");
    ASSERT_EQ(ok.status, 200u);
    EXPECT_EQ(body(ok)["pong"], true);
    EXPECT_EQ(ok.header("Content-Type"), "application/json");
    struct Case {
        std::string body;
        unsigned status;
        std::string error;
    };
    const Case cases[] = {
        {R"({"cmd":5})", 400, "\"cmd\" must be a string"},
        {"[1]", 400, "missing \"cmd\""},
        {R"({"cmd":null})", 400, "missing \"cmd\""},
        {"\xff\xfe", 400, "the body must be UTF-8 JSON"},
        {R"({"cmd":"Status"})", 404, "unknown command \"Status\""},
        {R"({"cmd":"sound.play","args":{"id":1}})", 503, "the soundboard is not available in this process"},
        {R"({"cmd":"mute.get"})", 503, "the mic engine is not available in this process"},
    };
    for (const auto& c : cases) {
        auto r = post("/api/cmd", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(body(r)["error"], c.error) << c.body;
    }
    auto bad = post("/api/cmd", "{nope");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_TRUE(body(bad)["error"].get<std::string>().starts_with("the body must be JSON: "));
    // Over 2 MiB: refused by the HTTP layer.
    EXPECT_EQ(post("/api/cmd", std::string(3u << 20, ' ')).status, 413u);
    auto history = get("/api/history?from=1&to=0&t=" + token);
    EXPECT_EQ(history.status, 503u);
    EXPECT_EQ(get("/api/state?a=%zz&t=" + token).status, 400u);
}

TEST_F(RemoteServer, PairingHandsOutTheTokenWithinItsLimits) {
    open_pairing_window(*hub);
    const std::string code = hub->pairing.code;
    auto missing = post("/api/pair", "true", false);
    EXPECT_EQ(missing.status, 400u);
    EXPECT_EQ(body(missing)["error"], "missing \"code\"");
    auto wrong = post("/api/pair", code == "000000" ? "\"111111\"" : "\"000000\"", false);
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(body(wrong)["error"], "Wrong pairing code (4 attempts left before the code changes)");
    auto fast = post("/api/pair", "\"" + code + "\"", false);
    EXPECT_EQ(fast.status, 429u);
    EXPECT_EQ(body(fast)["error"], "Too many pairing attempts; wait a second");
    clock.now += 1s;
    auto right = post("/api/pair", R"({"code":")" + code.substr(0, 3) + " " + code.substr(3) + "\"}", false);
    ASSERT_EQ(right.status, 200u);
    EXPECT_EQ(body(right), (json{{"token", token}}));
    EXPECT_NE(hub->pairing.code, code);
    EXPECT_EQ(hub->pairing.pairs, 1u);
}

TEST_F(RemoteServer, WebSocketGreetsAnswersAndForwards) {
    test::WsClient refused;
    unsigned status = 0;
    EXPECT_FALSE(refused.connect(port, "/ws", {}, &status));
    EXPECT_EQ(status, 401u);

    auto c = ws();
    auto hello = next(*c);
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["clientId"], 1);
    EXPECT_EQ(hello["apiVersion"], "1.17");
    EXPECT_EQ(hello["version"], "9.9.9");
    auto listed = list_api_clients(*hub);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].userAgent, "phone test");
    EXPECT_TRUE(listed[0].peer.starts_with("127.0.0.1:"));

    c->send(R"({"type":"cmd","cmd":"ping"})");
    auto r1 = next(*c);
    EXPECT_EQ(r1["type"], "reply");
    EXPECT_TRUE(r1["id"].is_null());
    EXPECT_EQ(r1["ok"], true);
    EXPECT_EQ(r1["result"]["pong"], true);
    c->send(R"({"type":"cmd","id":"a1","cmd":"nope.x"})");
    auto r2 = next(*c);
    EXPECT_EQ(r2["id"], "a1");
    EXPECT_EQ(r2["ok"], false);
    EXPECT_EQ(r2["error"], "unknown command \"nope.x\"");
    EXPECT_FALSE(r2.contains("result"));
    c->send(R"({"type":"cmd","id":5})");
    auto r3 = next(*c);
    EXPECT_EQ(r3["id"], 5);
    EXPECT_TRUE(r3["error"].get<std::string>().starts_with("bad message: missing field `cmd`"));
    // A text that does not parse as JSON holds no id the client sent, wherever the
    // fault: the answer's id is null.
    for (const char* bad : {R"({"type":"cmd","id":"k","cmd":"ping","args":Infinity})",
                            R"({"type":"cmd","id":"k","cmd":"ping","args":{"v":1e400}})",
                            R"({"type":"cmd","id":"k","cmd":"ping","args":{"v":"\ud800"}})",
                            R"(["cmd","k","ping",{"v":NaN}])", "[1,2", R"(["cmd",2)", R"({"type":"cmd","id":3,)"}) {
        c->send(bad);
        auto r = next(*c);
        EXPECT_TRUE(r["id"].is_null()) << bad << " answered " << r;
        EXPECT_EQ(r["ok"], false) << bad;
        EXPECT_TRUE(r["error"].get<std::string>().starts_with("bad message: ")) << r;
    }
    c->send(R"({"type":"foo"})");
    EXPECT_NE(next(*c)["error"].get<std::string>().find("unknown variant `foo`"), std::string::npos);

    c->send(R"({"type":"subscribe","id":1,"events":["reactive"]})");
    EXPECT_EQ(next(*c)["result"], (json{{"subscribed", {"reactive"}}}));
    c->send(R"({"type":"subscribe","id":2,"events":["reactive","mixer:state"]})");
    auto refused_topic = next(*c);
    EXPECT_EQ(refused_topic["error"], "\"mixer:state\" is not an opt-in event (reactive)");
    EXPECT_EQ(reactive_sink_has_listeners(*hub->channels), 1u);
    c->send(R"({"type":"subscribe","id":3,"events":[]})");
    EXPECT_EQ(next(*c)["result"], (json{{"subscribed", {"reactive"}}}));
    send_reactive_frame(*hub->channels, json{{"level", 1}});
    auto frame = next(*c);
    EXPECT_EQ(frame["name"], "reactive");
    c->send(R"({"type":"unsubscribe","id":4,"events":["reactive"]})");
    EXPECT_EQ(next(*c)["result"], (json{{"subscribed", json::array()}}));

    // A binary message gets no answer; the connection goes on.
    c->send_binary("\x01\x02");
    c->send(R"({"type":"ping"})");
    EXPECT_EQ(c->read().value_or(""), R"({"type":"pong"})");

    // Events in order, "engine:meters" thinned to one per 100 ms.
    hub->channels->meters.clock = &clock;
    forward_event_text(*hub->channels, "engine:meters", R"({"n":1})");
    clock.now += 40ms;
    forward_event_text(*hub->channels, "engine:meters", R"({"n":2})");
    broadcast_api_event(*hub->channels, "engine:status", json{{"b", 1}, {"a", 2}});
    EXPECT_EQ(c->read().value_or(""), R"({"type":"event","name":"engine:meters","payload":{"n":1}})");
    EXPECT_EQ(c->read().value_or(""), R"({"type":"event","name":"engine:status","payload":{"a":2,"b":1}})");

    // Keep-alive Pings keep coming while the client says nothing (a read takes in those
    // that came): two of them, however late a loaded machine sends them.
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         c->pings() < 2 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(500ms);  // silent for longer than the keep-alive's 150 ms
        c->send(R"({"type":"ping"})");
        EXPECT_EQ(c->read().value_or(""), R"({"type":"pong"})");
    }
    EXPECT_GE(c->pings(), 2);

    // Closing the client from the desktop says goodbye and unlists it.
    close_all_api_clients(*hub);
    EXPECT_EQ(c->read().value_or(""), R"({"type":"bye","reason":"disconnected by Brannock"})");
    EXPECT_FALSE(c->read());
    EXPECT_TRUE(c->closed());
    EXPECT_TRUE(test::eventually([&] { return count_api_clients(*hub) == 0; }, 20s));
    EXPECT_EQ(count_api_clients(*hub), 0u);
}

TEST_F(RemoteServer, AStopClosesEveryClientAndIdsKeepCounting) {
    std::vector<std::unique_ptr<test::WsClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(ws());
        EXPECT_EQ(next(*clients.back())["clientId"], i + 1);
    }
    stop_api_server(module);
    for (auto& c : clients) EXPECT_EQ(c->read().value_or(""), R"({"type":"bye","reason":"disconnected by Brannock"})");
    EXPECT_EQ(get("/api/ping").status, 0u);
    start(0);
    auto again = ws();
    EXPECT_EQ(next(*again)["clientId"], 4);
    // A stop of an empty slot does nothing.
    stop_api_server(module);
    stop_api_server(module);
}

TEST_F(RemoteServer, ATakenPortIsReportedAndNothingStaysBound) {
    auto second = spawn_api_server(SocketAddr::v4(127, 0, 0, 1, port), remote_router(hub), "remote");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Could not listen on 127.0.0.1:" + std::to_string(port) +
                                  ": Address already in use (os error 98)");
    EXPECT_EQ(get("/api/ping").status, 200u);
}

TEST_F(RemoteServer, SlowAndMalformedRequestsDoNotHoldTheServer) {
    // Headers that never finish are cut off by the header time-out.
    const auto t0 = std::chrono::steady_clock::now();
    test::raw_exchange(port, "GET /api/ping HTTP/1.1\r\nHost: x\r\n", 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the server's 500 ms, not the client's 20 s
    EXPECT_TRUE(test::raw_exchange(port, "NONSENSE\r\n\r\n").starts_with("HTTP/1.1 400"));
    EXPECT_TRUE(test::raw_exchange(port, "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n")
                    .starts_with("HTTP/1.1 431"));
    // Random request bytes: whatever comes back, the server keeps answering.
    std::mt19937 rng(99);
    const std::string seed = "POST /api/cmd?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 15\r\n\r\n"
                             "{\"cmd\":\"ping\"}";
    for (int i = 0; i < 60; ++i) {
        std::string s = seed;
        for (int e = 0; e < 4; ++e) s[rng() % s.size()] = static_cast<char>(rng() % 256);
        test::raw_exchange(port, s, 100ms);
    }
    EXPECT_EQ(get("/api/ping").status, 200u);
}

// Idle sockets cannot keep callers out: a full server closes the oldest one that has sent
// nothing useful for a few seconds to admit the new one.
TEST_F(RemoteServer, IdleConnectionsGiveWayWhenTheServerIsFull) {
    stop_api_server(module);
    ServerLimits limits;
    limits.max_connections = 4;
    limits.header_timeout = 60s;  // only eviction can free a slot here
    auto s = spawn_api_server(SocketAddr::v4(127, 0, 0, 1, 0), remote_router(hub), "remote", limits);
    ASSERT_TRUE(s) << s.error();
    port = (*s)->local_address().port;
    {
        std::lock_guard g(module.server_lock);
        module.server = std::move(*s);
    }
    auto idle_ws = ws();  // greeted, but never says anything
    ASSERT_EQ(next(*idle_ws)["type"], "hello");
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Half a request line: a slow client.
        ASSERT_GT(::send(fd, "GET /api/pi", 11, MSG_NOSIGNAL), 0);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(3500ms);  // past the 3 s a quiet socket is spared
    for (int i = 0; i < 6; ++i) EXPECT_EQ(get("/api/ping").status, 200u) << i;
    for (int fd : idle) ::close(fd);
}

// Addresses from elsewhere, injected into the router: the page, pairing and actions alike.
TEST(RemoteGuards, OnlyTheLocalNetworkIsAnswered) {
    auto hub = ApiHub::create(std::make_shared<ApiContext>(), new_access_token(), "remote");
    auto router = remote_router(hub);
    auto call = [&](const char* ip, std::string method, std::string path) {
        HttpRequest req;
        req.method = std::move(method);
        req.path = req.target = std::move(path);
        req.peer = *SocketAddr::parse(ip, 40000);
        HttpResponse out;
        router->handle(std::move(req), [&](HttpResponse r) { out = std::move(r); });
        return out;
    };
    for (const char* ip : {"8.8.8.8", "100.64.1.2", "::ffff:8.8.8.8", "fec0::1", "::192.168.1.20"}) {
        for (auto [m, p] : {std::pair{"GET", "/"}, {"POST", "/api/pair"}, {"GET", "/api/ping"}, {"GET", "/api/state"}}) {
            auto r = call(ip, m, p);
            EXPECT_EQ(r.status, 403u) << ip << " " << p;
            EXPECT_EQ(r.body, "Brannock Remote only answers on the local network");
        }
    }
    EXPECT_EQ(call("192.168.1.20", "GET", "/api/ping").status, 200u);
    EXPECT_EQ(call("fe80::1", "GET", "/api/state").status, 401u);
}

}  // namespace

namespace {

// Calls on one WebSocket run side by side: a slow one holds up no other answer, and its
// own comes when it ends. The mix of a pipelined burst that once left 62 slow calls and
// the rest waiting: more slow calls than a small pool of workers would hold.
TEST_F(RemoteServer, ASlowCallHoldsUpNoOtherAnswerOnItsConnection) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool go = false;
        int waiting = 0;
        void open() {
            std::lock_guard lk(m);
            go = true;
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    // A failed check returns early: the held calls are let go all the same.
    struct Release {
        std::shared_ptr<Gate> g;
        ~Release() { g->open(); }
    } release{gate};
    set_action_handler("lights.govee.discover", [gate](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        std::unique_lock lk(gate->m);
        ++gate->waiting;
        gate->cv.notify_all();
        gate->cv.wait(lk, [&] { return gate->go; });
        return json{{"found", 0}};
    });
    constexpr int kSlow = 62, kFast = 69;
    auto c = ws();
    ASSERT_EQ(next(*c)["type"], "hello");
    for (int i = 0; i < kSlow; ++i)
        c->send(json{{"type", "cmd"}, {"id", "slow" + std::to_string(i)}, {"cmd", "lights.govee.discover"}}.dump());
    for (int i = 0; i < kFast; ++i) c->send(json{{"type", "cmd"}, {"id", i}, {"cmd", "ping"}}.dump());
    c->send(R"({"type":"ping"})");
    std::set<json> fast;
    for (int i = 0; i < kFast + 1; ++i) {
        auto r = next(*c);
        ASSERT_TRUE(r.is_object()) << i;
        fast.insert(r.value("id", json()));
    }
    EXPECT_EQ(fast.size(), static_cast<std::size_t>(kFast + 1));
    for (int i = 0; i < kSlow; ++i) EXPECT_FALSE(fast.contains("slow" + std::to_string(i)));
    {
        std::unique_lock lk(gate->m);
        EXPECT_TRUE(gate->cv.wait_for(lk, 20s, [&] { return gate->waiting == kSlow; }));
    }
    gate->open();
    std::set<json> slow, want;
    for (int i = 0; i < kSlow; ++i) {
        auto r = next(*c);
        EXPECT_EQ(r["result"], (json{{"found", 0}}));
        slow.insert(r["id"]);
        want.insert("slow" + std::to_string(i));
    }
    EXPECT_EQ(slow, want);
    clear_module_slots();
}

// A message that cannot be read is answered with the id of the object it is, however deep
// the rest of it nests; one that is no object with an id (an array, a number, an object
// without one) is answered with id null.
TEST_F(RemoteServer, AnAnswerKeepsTheIdOfAnObjectWhateverElseFails) {
    auto c = ws();
    ASSERT_EQ(next(*c)["type"], "hello");
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
        std::string text;
        json id;
    };
    const Case cases[] = {
        {R"({"type":"cmd","id":"k","cmd":"ping","args":)" + deep + "}", "k"},
        {R"({"type":"cmd","cmd":"ping","args":)" + deep + R"(,"id":7})", 7},
        {R"({"type":"cmd","id":5})", 5},
        {R"({"type":"cmd","id":{"n":1}})", json{{"n", 1}}},
        {R"({"type":"cmd","\u0069d":"e"})", "e"},
        {R"({"type":"cmd","id":)" + deep + R"(,"cmd":"ping"})", nullptr},
        // No object, or none with an id.
        {R"(["cmd",{"n":1},"ping",)" + deep + "]", nullptr},
        {"[1,2]", nullptr},
        {R"(["cmd",7])", nullptr},
        {"2", nullptr},
        {R"("id")", nullptr},
        {R"({"type":"cmd"})", nullptr},
        {R"({"type":"cmd","args":{"id":3}})", nullptr},
        // Cut short, it is no JSON: no id.
        {R"({"type":"cmd","id":"k","cmd":"ping","args":)" + deep.substr(0, 300), nullptr},
    };
    for (const auto& k : cases) {
        c->send(k.text);
        auto r = next(*c);
        EXPECT_EQ(r["id"], k.id) << k.text.substr(0, 60);
        EXPECT_EQ(r["ok"], false);
        EXPECT_TRUE(r["error"].get<std::string>().starts_with("bad message: ")) << r;
    }
}

}  // namespace
