/*
 * Runs the local HTTP and WebSocket API on a free port and checks who is answered, with what, and
 * how settings start, move and stop it. The fixture prepares settings and state but opens nothing;
 * a test starts the server by calling local_api_router, which reads those settings. The token ties
 * the parts together: the hub holds it, the settings file stores it, and requests carry it as a
 * bearer header or in the query. One test calls the route table directly, to pose as peers on
 * other addresses. The last one goes through the front-end commands of a running back end instead
 * of the fixture.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "automation/localapi.hpp"
#include "client.hpp"
#include "harness.hpp"
#include "remote/auth.hpp"
#include "remote/dispatch.hpp"
#include "remote/ws.hpp"
#include "settings/mod.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets its own folder, port and state, so a token or setting cannot leak into the next.
// dir is declared first and therefore destroyed last, after the settings and state that hold paths
// inside it.
struct LocalApi : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<settings::SettingsState> settings;
    std::shared_ptr<automation::LocalApiState> state;
    std::uint16_t port = 0;

    // The API is switched on in the settings here, yet nothing listens until a test asks for it.
    // This lets tests look at the stopped state too.
    void SetUp() override {
        port = test::free_port();
        settings::Settings s;
        s.apiEnabled = true;
        s.apiPort = port;
        settings = std::make_shared<settings::SettingsState>(dir.path() / "settings.json", s);
        auto ctx = std::make_shared<remote::ApiContext>();
        ctx->version = "1.2.3";
        state = automation::make_local_api_state(ctx, settings, nullptr);
        state->program_dir = dir.path();
        // Neither folder exists yet; the bundle test creates them when it needs them.
        state->streamdeck_dirs = {dir.path() / "res1", dir.path() / "res2"};
    }
    // Runs while settings and state are still alive. It also runs after tests that started no
    // server, so stopping has to accept that.
    void TearDown() override { remote::stop_api_server(*state); }

    // Reads the token at the time of the call, so headers built before a new token is made hold
    // the old one.
    test::Headers bearer() { return {{"Authorization", "Bearer " + state->hub->token()}}; }
    // Sends no token unless headers are passed, which is how the routes that need none are told
    // apart.
    test::HttpReply get(const std::string& target, const test::Headers& h = {}) {
        return test::http_request(port, "GET", target, {}, h);
    }
    // Parsing with exceptions off gives a discarded value for text that is not JSON, instead of
    // throwing here.
    json body(const test::HttpReply& r) { return json::parse(r.body, nullptr, false); }
};

TEST_F(LocalApi, StartsOnLoopbackSavesTheTokenAndAnswersUnderV1) {
    const auto st = automation::local_api_router(*state);
    // An assertion that stops the test, since every request below would fail without a server; the
    // bind error is printed as the reason.
    ASSERT_TRUE(st.running) << st.bindError.value_or("");
    EXPECT_EQ(st.port, port);
    EXPECT_EQ(st.baseUrl, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(st.apiVersion, "1.17");
    EXPECT_FALSE(st.bindError);
    // Starting must also save the token, as the settings file is where a program on this machine
    // can read it.
    EXPECT_EQ(settings->snapshot().apiToken, state->hub->token());
    struct stat sb {};
    ASSERT_EQ(::stat((dir.path() / "settings.json").c_str(), &sb), 0);
    // The mask leaves the permission bits: the owner may read and write, nobody else, because the
    // file holds the token.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_TRUE(st.to_json().starts_with(R"({"enabled":true,"running":true,"port":)"));

    auto ping = get("/v1/ping");
    EXPECT_EQ(ping.status, 200u);
    EXPECT_EQ(ping.body, R"({"api":true,"apiVersion":"1.17","app":"brannock","version":"1.2.3"})");
    auto refused = get("/v1/status");
    EXPECT_EQ(refused.status, 401u);
    // It says where the token is (no tool that is not part of this build).
    EXPECT_EQ(body(refused)["error"], "Wrong or missing API token. Copy it from Brannock › Settings › Automation, or "
                                      "read \"apiToken\" in " + (dir.path() / "settings.json").string() + ".");
    EXPECT_EQ(body(get("/v1/status", bearer()))["apiVersion"], "1.17");
    // The token is accepted in the query as well. The exact count means that adding or removing a
    // command has to change this number too.
    EXPECT_EQ(body(get("/v1/commands?t=" + state->hub->token())).size(), 207u);
    // Sent without a token and still answered 405, not 401: the method is judged before the token.
    auto wrong_method = test::http_request(port, "POST", "/v1/status");
    EXPECT_EQ(wrong_method.status, 405u);
    EXPECT_EQ(wrong_method.body, "");
    auto nothing = get("/elsewhere");
    EXPECT_EQ(nothing.status, 404u);
    EXPECT_EQ(body(nothing)["error"], "No such route. The API lives under /v1 (its page is /v1/docs).");
    // A page that renamed this address is not answered.
    auto rebound = get("/v1/ping", {{"Host", "evil.example:" + std::to_string(port)}});
    EXPECT_EQ(rebound.status, 403u);
    // The host name is compared without regard to case, and localhost counts as this address.
    EXPECT_EQ(get("/v1/ping", {{"Host", "LOCALHOST:" + std::to_string(port)}}).status, 200u);
}

TEST_F(LocalApi, CommandRoutesTakeBodiesAndQueries) {
    automation::local_api_router(*state);
    auto post = [&](const std::string& target, const std::string& b) {
        return test::http_request(port, "POST", target, b, bearer());
    };
    // No body, a body that is not an object and a name that is not a string all end in the same
    // error, so a caller sees one message for one mistake.
    for (const char* b : {"", "[]", R"({"cmd":5})"}) {
        auto r = post("/v1/cmd", b);
        EXPECT_EQ(r.status, 400u) << b;
        EXPECT_EQ(body(r)["error"], "missing \"cmd\"");
    }
    EXPECT_EQ(body(post("/v1/cmd", R"({"cmd":"ping"})"))["pong"], true);
    EXPECT_EQ(body(post("/v1/cmd/api.version", ""))["apiVersion"], "1.17");
    // The query may name the token "token" as well as "t", and a command named in the path can be
    // run with GET.
    EXPECT_EQ(body(get("/v1/cmd/ping?token=" + state->hub->token()))["pong"], true);
    // The route exists, so this 404 comes from the command lookup; its text names the command,
    // unlike the one for an unknown route.
    auto unknown = get("/v1/cmd/nope.nope", bearer());
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(body(unknown)["error"], "unknown command \"nope.nope\"");
    EXPECT_EQ(get("/v1/cmd", bearer()).status, 405u);
}

TEST_F(LocalApi, OnlyThisMachineIsAnswered) {
    auto port_ref = std::make_shared<std::atomic<std::uint16_t>>(port);
    // No server is started. A real connection from this machine would come from loopback, so the
    // peer address is set by hand on a request given straight to the router.
    auto router = automation::build_local_api_routes(*state, port_ref);
    auto call = [&](const char* ip, const std::string& path) {
        remote::HttpRequest req;
        req.method = "GET";
        req.path = req.target = path;
        // A correct Host is needed, because a wrong one is also answered with 403 and would hide
        // what the peer check does.
        req.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port));
        req.peer = *remote::SocketAddr::parse(ip, 1);
        remote::HttpResponse out;
        // The reply arrives through the callback, and out is returned right after, so the test
        // relies on the router answering before handle returns.
        router->handle(std::move(req), [&](remote::HttpResponse r) { out = std::move(r); });
        return out;
    };
    // An IPv4 address written inside an IPv6 one is judged by the IPv4 part. The path has no
    // route, so 403 in place of 404 shows that the peer is checked first.
    for (const char* ip : {"192.168.1.5", "10.0.0.2", "::ffff:10.0.0.2"}) {
        auto r = call(ip, "/no/route");
        EXPECT_EQ(r.status, 403u) << ip;
        EXPECT_EQ(r.body, R"x({"error":"The Brannock API only answers on this PC (127.0.0.1)"})x");
    }
    EXPECT_EQ(call("::ffff:127.0.0.1", "/v1/ping").status, 200u);
    EXPECT_EQ(call("::1", "/v1/ping").status, 200u);
}

// A page of another site that has the token is still refused, and so is a request that
// names two hosts or carries two tokens; programs (no Origin) and the API's own pages
// are answered.
TEST_F(LocalApi, PagesOfOtherSitesAreRefused) {
    automation::local_api_router(*state);
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        // Empty means that no Origin header is sent, as with programs that are not browsers.
        std::optional<std::string> origin;
        unsigned status;
    };
    // Browsers send "null" when a page has no origin they can name. The last case is the same host
    // on port + 1, which is another origin, so the whole of scheme, host and port has to match.
    const Case cases[] = {
        {std::nullopt, 200},
        {own, 200},
        {"http://localhost:" + std::to_string(port), 200},
        {"http://evil.example", 403},
        {"null", 403},
        {"http://127.0.0.1:" + std::to_string(port + 1), 403},
    };
    for (const auto& c : cases) {
        // The good token goes with each case, so a 403 can come from the origin alone.
        auto h = bearer();
        if (c.origin) h.emplace_back("Origin", *c.origin);
        auto r = get("/v1/status", h);
        EXPECT_EQ(r.status, c.status) << c.origin.value_or("none");
        if (c.status == 403) {
            EXPECT_EQ(body(r)["error"],
                      "The Brannock API answers programs on this PC and its own pages, not the pages of other sites");
        }
    }
    // Two Host headers name no one address, whichever comes first.
    const std::string p = std::to_string(port);
    // The request is written out by hand to repeat a header. Trying both orders catches code that
    // reads the first value as well as code that reads the last.
    for (const std::string& hosts : {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example:" + p,
                                    "Host: evil.example:" + p + "\r\nHost: 127.0.0.1:" + p}) {
        const std::string reply = test::raw_exchange(port, "GET /v1/status HTTP/1.1\r\n" + hosts +
                                                               "\r\nAuthorization: Bearer " + state->hub->token() +
                                                               "\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << reply;
        EXPECT_NE(reply.find("The Brannock API only answers on this PC (127.0.0.1)"), std::string::npos) << reply;
    }
    // Two tokens are not read as the first one, whichever comes first; one good token passes.
    const std::string good = "Authorization: Bearer " + state->hub->token();
    // The third pair is the good token twice, with the header name in another case. It is refused
    // too: the number of headers decides, not whether the values agree.
    for (const std::string& tokens : {good + "\r\nAuthorization: Bearer x", "Authorization: Bearer x\r\n" + good,
                                      good + "\r\nAUTHORIZATION: Bearer " + state->hub->token()}) {
        const std::string reply = test::raw_exchange(
            port, "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + tokens + "\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 401")) << reply;
        EXPECT_NE(reply.find("Wrong or missing API token"), std::string::npos) << reply;
    }
    // The same handwritten request with one token passes, so the refusals above are due to the
    // repetition and not to the form of the request.
    EXPECT_TRUE(test::raw_exchange(port, "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + good +
                                             "\r\nConnection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 200"));
    test::WsClient refused;
    unsigned status = 0;
    // The refusal comes as a plain HTTP answer to the handshake, before any WebSocket exists, so
    // the status can be read.
    EXPECT_FALSE(refused.connect(port, "/v1/ws?t=" + state->hub->token(), {{"Origin", "http://evil.example"}}, &status));
    EXPECT_EQ(status, 403u);
    test::WsClient own_page;
    EXPECT_TRUE(own_page.connect(port, "/v1/ws?t=" + state->hub->token(), {{"Origin", own}}));
}

// The API's page lists exactly the actions "commands" lists, each one the dispatcher
// runs, with their texts escaped; it needs no token.
TEST_F(LocalApi, ItsPageDocumentsWhatTheDispatcherRuns) {
    automation::local_api_router(*state);
    auto page = get("/v1/docs");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("http://127.0.0.1:" + std::to_string(port)), std::string::npos);
    // Sets ignore order and repeats, so the page may arrange its actions as it likes as long as
    // the names match.
    std::set<std::string> documented;
    const std::regex action(R"re(<code class="action">([^<]*)</code>)re");
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), action), end; it != end; ++it)
        documented.insert((*it)[1]);
    std::set<std::string> listed;
    for (const auto& c : body(get("/v1/commands", bearer()))) listed.insert(c["name"].get<std::string>());
    EXPECT_EQ(documented, listed);
    for (const auto& name : documented) {
        // The command really runs, here without arguments. Many may fail for lack of them, which
        // is fine; a 404 would mean that the page documents a name the dispatcher does not know.
        auto r = remote::dispatch_command(state->hub, name, json::object());
        if (!r) {
            EXPECT_NE(r.error().status, 404) << name << ": " << r.error().message;
        }
    }
    // Texts with quotes and angle brackets are written as text.
    EXPECT_NE(page.body.find("{model: &quot;spleeter&quot;}"), std::string::npos);
    EXPECT_NE(page.body.find("&quot;app:&lt;name&gt;&quot;"), std::string::npos);
    EXPECT_NE(page.body.find("<code class=\"event\">mute</code>"), std::string::npos);
    // A subscription alone does not start the reactive stream: the page says what does.
    EXPECT_NE(page.body.find("Only after subscribing, and only while the lights' reactive feed "
                             "(<code>reactive.enabled</code>) is on:"),
              std::string::npos);
    EXPECT_NE(page.body.find("The stream sends nothing while the lights' reactive feed is off"), std::string::npos);
}

TEST_F(LocalApi, SettingsDecideWhetherAndWhereItRuns) {
    automation::local_api_router(*state);
    test::WsClient c;
    ASSERT_TRUE(c.connect(port, "/v1/ws?t=" + state->hub->token()));
    // The greeting is the first frame and has to be read here, or the next read would return it in
    // place of the pong.
    EXPECT_EQ(json::parse(c.read().value())["type"], "hello");
    EXPECT_EQ(automation::local_api_status(*state).clients, 1u);
    // The same settings again: the server and its client stay.
    automation::local_api_router(*state);
    c.send(R"({"type":"ping"})");
    EXPECT_EQ(c.read().value_or(""), R"({"type":"pong"})");

    // Another port: the client is told goodbye, the server moves.
    const auto other = test::free_port();
    // An empty optional leaves that setting as it is, so this changes the port and keeps the API
    // switched on.
    auto moved = automation::configure_local_api(*state, std::nullopt, other);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->running);
    EXPECT_EQ(moved->port, other);
    // The goodbye must reach the client before its connection goes, so it can tell a deliberate
    // close from a lost one.
    EXPECT_EQ(c.read().value_or(""), R"({"type":"bye","reason":"disconnected by Brannock"})");
    // The request helpers use this field, so it has to follow the server to its new port.
    port = other;
    EXPECT_EQ(get("/v1/ping").status, 200u);

    // A port another program holds: not running, the reason kept.
    test::WsClient blocker_probe;
    const auto taken = test::free_port();
    // A second server with no routes is enough, since all it has to do is hold the port.
    auto blocker = remote::spawn_api_server(remote::SocketAddr::v4(127, 0, 0, 1, taken),
                                            std::make_shared<remote::Router>(), "other");
    ASSERT_TRUE(blocker);
    auto failed = automation::configure_local_api(*state, std::nullopt, taken);
    // The call itself succeeds although the bind fails: the port is valid and is kept, and the
    // failure is told in the status. An error is returned for values that are refused outright.
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->running);
    EXPECT_EQ(failed->port, taken);
    // The system's own message is part of the text, and 98 is the Linux number for an address in
    // use, so this line holds on Linux.
    EXPECT_EQ(*failed->bindError, "Could not listen on 127.0.0.1:" + std::to_string(taken) +
                                      ": Address already in use (os error 98). Another program may be using port " +
                                      std::to_string(taken) + "; pick another one.");
    (*blocker)->shutdown();
    // Switched off: stopped, the last error still shown; a retry that binds clears it.
    auto off = automation::configure_local_api(*state, false, std::nullopt);
    EXPECT_FALSE(off->running);
    EXPECT_TRUE(off->bindError);
    // The port is still the one that failed, now free because the other server was shut down.
    auto on = automation::configure_local_api(*state, true, std::nullopt);
    EXPECT_TRUE(on->running);
    EXPECT_FALSE(on->bindError);
    auto low = automation::configure_local_api(*state, false, std::uint16_t{80});
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error(), "apiPort must be between 1024 and 65535");
    // The refused call also asked to switch the API off. It is still on, so a bad port rejects the
    // whole change and not just its own part.
    EXPECT_TRUE(settings->snapshot().apiEnabled);
}

TEST_F(LocalApi, ANewTokenLocksOutTheOldOneAndDropsClients) {
    automation::local_api_router(*state);
    // Copied before the change, because the hub is updated in place and would give the new values
    // afterwards.
    const std::string old = state->hub->token();
    const std::string old_code = state->hub->pairing.code;
    test::WsClient c;
    ASSERT_TRUE(c.connect(port, "/v1/ws", {{"Authorization", "Bearer " + old}}));
    // Takes the greeting out of the way, so that the next read gives the goodbye.
    c.read();
    const auto st = automation::regenerate_local_api_token(*state);
    EXPECT_NE(st.token, old);
    EXPECT_TRUE(remote::token_well_formed(st.token));
    EXPECT_NE(state->hub->pairing.code, old_code);
    EXPECT_EQ(settings->snapshot().apiToken, st.token);
    EXPECT_EQ(c.read().value_or(""), R"({"type":"bye","reason":"disconnected by Brannock"})");
    EXPECT_EQ(get("/v1/status", {{"Authorization", "Bearer " + old}}).status, 401u);
    // Answered on the same port without another start, so a new token leaves the API running.
    EXPECT_EQ(get("/v1/status", {{"Authorization", "Bearer " + st.token}}).status, 200u);
    EXPECT_NE(automation::regenerate_local_api_token(*state).token, st.token);
}

TEST_F(LocalApi, CliPathAndStreamDeckBundleAreFoundOnlyAsFiles) {
    EXPECT_FALSE(automation::local_api_status(*state).cliPath);
    // A folder of the right name must not be offered as the program.
    fs::create_directories(dir.path() / "bnkctl");
    EXPECT_FALSE(automation::local_api_status(*state).cliPath);
    fs::remove(dir.path() / "bnkctl");
    // Created without execute permission and still reported: being a regular file is what counts.
    std::ofstream(dir.path() / "bnkctl") << "#!";
    EXPECT_EQ(automation::local_api_status(*state).cliPath, (dir.path() / "bnkctl").string());

    EXPECT_FALSE(automation::find_streamdeck_bundle(*state));
    // A folder in the first place is passed over and does not end the search, so the file in the
    // second place is found below.
    fs::create_directories(dir.path() / "res1" / automation::kStreamDeckBundle);
    EXPECT_FALSE(automation::find_streamdeck_bundle(*state));
    fs::create_directories(dir.path() / "res2");
    std::ofstream(dir.path() / "res2" / automation::kStreamDeckBundle) << "zip";
    EXPECT_EQ(automation::find_streamdeck_bundle(*state), dir.path() / "res2" / automation::kStreamDeckBundle);
    EXPECT_EQ(automation::streamdeck_offer(*state), dir.path() / "res2" / automation::kStreamDeckBundle);
    fs::remove(dir.path() / "res2" / automation::kStreamDeckBundle);
    // Where the search gives an empty result, the offer gives an error with a text for the user.
    EXPECT_EQ(automation::streamdeck_offer(*state).error(), "The Stream Deck plugin is not included in this build.");
}

// The front-end commands on the running back end.
TEST(LocalApiCommands, AutomationCardCommands) {
    test::Backend backend;
    auto status = backend.call("api_status");
    ASSERT_TRUE(status.ok) << status.text;
    // A fresh back end has the API switched off, but already reports the port it would use.
    EXPECT_EQ(status.value["running"], false);
    EXPECT_EQ(status.value["port"], 47101);
    EXPECT_EQ(status.value["cliPath"], nullptr);

    auto low = backend.call("api_configure", {{"enabled", true}, {"port", 80}});
    EXPECT_FALSE(low.ok);
    EXPECT_EQ(low.error(), "apiPort must be between 1024 and 65535");
    // The refused call also carried enabled as true, and nothing of it was kept.
    EXPECT_EQ(backend.call("api_status").value["enabled"], false);
    // 70000 does not fit in 16 bits. Cut down it would become 4464, which lies in the allowed
    // range, so it has to be refused before it is narrowed.
    EXPECT_FALSE(backend.call("api_configure", {{"port", 70000}}).ok);

    const auto p = test::free_port();
    auto on = backend.call("api_configure", {{"enabled", true}, {"port", p}});
    ASSERT_TRUE(on.ok) << on.text;
    EXPECT_EQ(on.value["running"], true);
    EXPECT_EQ(on.value["port"], p);
    // Asks over a real connection, so the reported state is checked against a server that answers.
    EXPECT_EQ(test::http_request(p, "GET", "/v1/ping").status, 200u);

    const auto before = on.value["token"];
    auto regen = backend.call("api_regenerate");
    ASSERT_TRUE(regen.ok);
    EXPECT_NE(regen.value["token"], before);

    EXPECT_EQ(backend.call("streamdeck_available").value, false);
    auto install = backend.call("streamdeck_install");
    EXPECT_FALSE(install.ok);
    // The Stream Deck app has no Linux version: the plug-in is neither offered nor installed.
    EXPECT_EQ(install.error(), "The Stream Deck app does not run on Linux, so there is no Stream Deck plugin to install here.");
    auto off = backend.call("api_configure", {{"enabled", false}});
    EXPECT_EQ(off.value["running"], false);
}

}  // namespace
