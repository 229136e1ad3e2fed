/*
 * Checks the parts that stand between a socket and an action: sorting peer addresses, turning
 * queries and bodies into JSON arguments, building error replies, and routing. No connection is
 * opened; requests are built by hand and the router answers through a callback before handle
 * returns. The router tests share a fixture whose handlers note their names in a trail, which
 * shows what ran and in which order. A last test feeds mangled input to the same readers and to a
 * router.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "remote/http.hpp"

namespace {

using namespace bnk::remote;
using nlohmann::json;

// The parse result is dereferenced unchecked, so the text must be a valid address. Every address
// gets port 5000.
SocketAddr addr(const char* ip) { return *SocketAddr::parse(ip, 5000); }

TEST(Peers, LocalNetworkAddresses) {
    for (const char* ip : {"192.168.1.20", "10.1.2.3", "172.31.0.1", "172.16.0.1", "169.254.7.7", "127.0.0.1", "::1",
                           "fd12::1", "fc00::5", "fe80::1", "febf::1", "::ffff:192.168.1.20"})
        EXPECT_TRUE(is_private_lan_ip(addr(ip))) << ip;
    for (const char* ip : {"172.32.0.1", "172.15.255.255", "100.64.1.2", "8.8.8.8", "0.0.0.0", "fec0::1", "::",
                           "::192.168.1.20", "::ffff:8.8.8.8", "2001:db8::1", "192.169.0.1"})
        EXPECT_FALSE(is_private_lan_ip(addr(ip))) << ip;
}

TEST(Peers, ThisMachineOnly) {
    for (const char* ip : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(is_loopback_peer(addr(ip)));
    for (const char* ip : {"192.168.1.5", "::ffff:10.0.0.1", "::2", "0.0.0.0"}) EXPECT_FALSE(is_loopback_peer(addr(ip)));
    // IPv6 addresses are put in brackets, so that the port can be told from the address.
    EXPECT_EQ(addr("::1").text(), "[::1]:5000");
    EXPECT_EQ(addr("192.168.1.23").text(), "192.168.1.23:5000");
}

TEST(QueryArgs, ValuesTakeTheirTypes) {
    auto pairs = decode_form_query("x=true&n=-3&f=2.5&s=abc&e=&p=%2B7&big=9223372036854775808&nan=nan&inf=inf&"
                                   "sp=a+b&pct=%41&y=false&T=True&lead=%2B-1&sign=-&t=secret&token=secret&a=1&a=2");
    ASSERT_TRUE(pairs);
    // Decoding comes before typing: "%2B7" becomes "+7" and then the number 7, while "%2B-1"
    // becomes "+-1", which is no number and stays text. Only lower-case true and false become
    // booleans.
    const json args = query_to_args(*pairs);
    EXPECT_EQ(args["x"], true);
    EXPECT_EQ(args["y"], false);
    EXPECT_EQ(args["T"], "True");
    EXPECT_EQ(args["n"], -3);
    EXPECT_EQ(args["p"], 7);
    EXPECT_EQ(args["f"], 2.5);
    EXPECT_EQ(args["s"], "abc");
    EXPECT_EQ(args["e"], "");
    // 9223372036854775808 is 2^63, one above the signed 64-bit limit, so it becomes a
    // floating-point number instead of wrapping or staying text.
    EXPECT_TRUE(args["big"].is_number_float());
    EXPECT_DOUBLE_EQ(args["big"].get<double>(), 9223372036854775808.0);
    // "nan" and "inf" read as numbers that JSON cannot hold, so they become null.
    EXPECT_TRUE(args["nan"].is_null());
    EXPECT_TRUE(args["inf"].is_null());
    EXPECT_EQ(args["sp"], "a b");
    EXPECT_EQ(args["pct"], "A");
    EXPECT_EQ(args["lead"], "+-1");
    EXPECT_EQ(args["sign"], "-");
    // The name came twice, as a=1 and a=2; the last one wins.
    EXPECT_EQ(args["a"], 2);
    // The access token is never an action argument.
    EXPECT_FALSE(args.contains("t"));
    EXPECT_FALSE(args.contains("token"));
    // One bad escape refuses the whole query: first digits that are not hexadecimal, then an
    // escape cut short.
    EXPECT_FALSE(decode_form_query("a=%zz"));
    EXPECT_FALSE(decode_form_query("a=%"));
    EXPECT_FALSE(decode_form_query("a=%ff"));  // not UTF-8
}

TEST(Bodies, JsonBodiesAndTheirErrors) {
    // An empty body, or one of white space alone, means no arguments and is not an error.
    EXPECT_EQ(parse_json_body("").value(), json(nullptr));
    EXPECT_EQ(parse_json_body(" \n\t").value(), json(nullptr));
    EXPECT_EQ(parse_json_body("[1,2]").value(), json::array({1, 2}));
    EXPECT_EQ(parse_json_body("\xff").error().message, "the body must be UTF-8 JSON");
    const auto bad = parse_json_body("{\"a\":");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_TRUE(bad.error().message.starts_with("the body must be JSON: ")) << bad.error().message;
    EXPECT_NE(bad.error().message.find(" at line 1 column "), std::string::npos);
    // A second value after the first is refused, not ignored.
    EXPECT_FALSE(parse_json_body("1 2"));
    // Nesting deeper than the limit is refused, not recursed into.
    const auto deep = parse_json_body(std::string(100000, '['));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(Replies, ErrorStatusOutsideTheRangeIsFourHundred) {
    // 0 and 1000 cannot be sent as an HTTP status, so they are replaced, while 503 passes through
    // unchanged.
    EXPECT_EQ(api_error_response({"x", 0}).status, 400u);
    EXPECT_EQ(api_error_response({"x", 1000}).status, 400u);
    EXPECT_EQ(api_error_response({"x", 503}).status, 503u);
    const auto r = api_error_response({"say \"hi\"", 404});
    EXPECT_EQ(r.body, R"({"error":"say \"hi\""})");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(api_reply(json(nullptr)).body, "null");
}

// A router with one outer check, a guarded and an open route, a parameter route and a fallback.
// The trail is never cleared by call, so a test clears it before the request whose order it wants
// to see.
struct RouterFixture : ::testing::Test {
    Router router;
    std::vector<std::string> trail;
    HttpResponse call(std::string method, std::string target, const char* peer = "127.0.0.1") {
        HttpRequest req;
        req.method = std::move(method);
        req.target = target;
        const auto q = target.find('?');
        // Without a "?" the position is npos and substr takes the whole target, leaving the query
        // empty. With one, "/a?b=1" splits into "/a" and "b=1".
        req.path = target.substr(0, q);
        if (q != std::string::npos) req.query = target.substr(q + 1);
        req.peer = *SocketAddr::parse(peer, 1);
        HttpResponse out;
        // The callback writes to a local, so the handler must answer before handle returns; every
        // route set up here does.
        router.handle(std::move(req), [&](HttpResponse r) { out = std::move(r); });
        return out;
    }
    void SetUp() override {
        // A check that returns nothing lets the request go on; one that returns a response ends it
        // there.
        router.outer([this](const HttpRequest& r) -> std::optional<HttpResponse> {
            trail.push_back("outer");
            if (!is_private_lan_ip(r.peer)) return text_response(403, "no");
            return std::nullopt;
        });
        // This guard refuses every request, so the handler of "/closed" is never reached and a 401
        // proves that the guard stood before it.
        auto guard = [this](const HttpRequest&) -> std::optional<HttpResponse> {
            trail.push_back("guard");
            return text_response(401, "token");
        };
        router.route("GET", "/open", [this](HttpRequest&, Router::Respond r) {
            trail.push_back("open");
            r(text_response(200, "ok"));
        });
        router.route("POST", "/closed", [](HttpRequest&, Router::Respond r) { r(text_response(200, "in")); }, guard);
        router.route_param("GET", "/v1/cmd/", [](HttpRequest& req, Router::Respond r) { r(text_response(200, req.param)); });
        router.fallback([](HttpRequest& req, Router::Respond r) { r(text_response(404, "page " + req.path)); });
    }
};

TEST_F(RouterFixture, GuardsRunInOrderAndWrongMethodsAreRefusedFirst) {
    EXPECT_EQ(call("GET", "/open").status, 200u);
    // There is no route for HEAD; the GET route answers it.
    EXPECT_EQ(call("HEAD", "/open").status, 200u);
    trail.clear();
    auto r = call("GET", "/closed");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.body, "");
    // The guard is missing from the trail: a wrong method is answered with 405 before the route's
    // own guard is asked.
    EXPECT_EQ(trail, (std::vector<std::string>{"outer"}));
    trail.clear();
    EXPECT_EQ(call("POST", "/closed").status, 401u);
    EXPECT_EQ(trail, (std::vector<std::string>{"outer", "guard"}));
    EXPECT_EQ(call("OPTIONS", "/open").status, 405u);
    // The outer guard stands before fallback and 405 answers alike.
    EXPECT_EQ(call("GET", "/nowhere", "8.8.8.8").status, 403u);
    EXPECT_EQ(call("POST", "/open", "8.8.8.8").status, 403u);
    EXPECT_EQ(call("POST", "/nowhere").body, "page /nowhere");
    // A trailing slash makes another path, which goes to the fallback.
    EXPECT_EQ(call("GET", "/open/").body, "page /open/");
}

TEST_F(RouterFixture, ParameterSegmentIsDecodedAndSingle) {
    EXPECT_EQ(call("GET", "/v1/cmd/engine.set").body, "engine.set");
    // The segment is decoded before the handler sees it: %2E is a dot. A broken escape gets a 400
    // instead of being passed on raw.
    EXPECT_EQ(call("GET", "/v1/cmd/a%2Eb").body, "a.b");
    EXPECT_EQ(call("GET", "/v1/cmd/a%zz").status, 400u);
    // The parameter covers exactly one segment that is not empty. Two segments or none do not
    // match the route and fall through to the fallback.
    EXPECT_EQ(call("GET", "/v1/cmd/a/b").body, "page /v1/cmd/a/b");
    EXPECT_EQ(call("GET", "/v1/cmd/").body, "page /v1/cmd/");
    EXPECT_EQ(call("POST", "/v1/cmd/x").status, 405u);
}

}  // namespace

namespace {

TEST(QueryArgs, CredentialsNeverReachAnAction) {
    // Only the top level is stripped: the "t" inside "keep" is the action's own data and stays. An
    // array has no names and is left as it is.
    json args = {{"token", "x"}, {"t", "y"}, {"keep", {{"t", 1}}}};
    strip_credentials(args);
    EXPECT_EQ(args, (json{{"keep", {{"t", 1}}}}));
    json array = json::array({1});
    strip_credentials(array);
    EXPECT_EQ(array, json::array({1}));
}

// Random bytes and mutations never crash the body, query and path readers.
TEST(Fuzz, RequestReadersTakeAnyBytes) {
    // Each mangled input yields a value or a 400 with a text, a query of plain members
    // without credentials, and exactly one answer from the router: the route's or a 4xx.
    std::mt19937 rng(7);
    // No fallback is set here, so the router has to answer paths without a route by itself.
    Router router;
    router.route_param("GET", "/v1/cmd/", [](HttpRequest& r, Router::Respond respond) { respond(text_response(200, r.param)); });
    // One valid input for each reader, though every mangled string is given to all three. The
    // generator's fixed seed makes each run repeat the same inputs.
    const std::string seeds[] = {R"({"cmd":"engine.set","args":{"path":"a.b","value":[1,2.5,"x",null]}})",
                                 "x=true&n=-3&f=2.5e3&s=a%20b+c&t=abc&token=z", "/v1/cmd/a%2Eb"};
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[static_cast<std::size_t>(i) % 3];
        // The limit is drawn again before each pass and is at least 1, so a string gets between
        // one and five edits.
        for (int e = 0; e < 1 + static_cast<int>(rng() % 5); ++e) {
            // Edits replace or insert but never remove, so the string cannot become empty and the
            // remainder by its size stays valid.
            const std::size_t at = rng() % s.size();
            if (rng() % 2) s[at] = static_cast<char>(rng() % 256);
            else s.insert(at, 1, "{[%+&=\"\\"[rng() % 9]);
        }
        const ApiResult body = parse_json_body(s);
        if (!body) {
            EXPECT_EQ(body.error().status, 400u) << s;
            EXPECT_FALSE(body.error().message.empty()) << s;
        }
        // A refused query is a valid outcome. Only a decoded one is checked, and its arguments
        // must be a flat object.
        if (auto pairs = decode_form_query(s)) {
            const json args = query_to_args(*pairs);
            ASSERT_TRUE(args.is_object()) << s;
            EXPECT_FALSE(args.contains("token") || args.contains("t")) << s;
            for (const auto& [name, value] : args.items())
                EXPECT_TRUE(value.is_boolean() || value.is_number() || value.is_string() || value.is_null()) << name;
        }
        HttpRequest req;
        req.method = "GET";
        // The mangled text is used as the path as it is, without splitting at "?" and perhaps
        // without a leading slash.
        req.path = req.target = s;
        int answers = 0;
        unsigned status = 0;
        router.handle(std::move(req), [&](HttpResponse r) {
            ++answers;
            status = r.status;
        });
        // Counting the calls catches both a request left without an answer and one answered twice,
        // which a status alone would not show.
        ASSERT_EQ(answers, 1) << s;
        EXPECT_TRUE(status == 200 || (status >= 400 && status < 500)) << status << " for " << s;
    }
}

}  // namespace
