#include <gtest/gtest.h>

#include "net/guards.hpp"

namespace {

using namespace bnk::net;

// A request names this server only by its own loopback address and port; a page is this
// server's own only with that origin.
TEST(Guards, HostAndOriginNameOnlyThisServer) {
    struct Case {
        const char* host;
        bool ok;
    };
    const Case hosts[] = {
        {"127.0.0.1:4711", true},   {"localhost:4711", true},   {"LOCALHOST:4711", true},
        {"127.0.0.1:4712", false},  {"127.0.0.1", false},       {"evil.example:4711", false},
        {"127.0.0.1.evil:4711", false}, {"x127.0.0.1:4711", false}, {":4711", false},
        {"[::1]:4711", false},
    };
    for (const auto& c : hosts) EXPECT_EQ(names_loopback_host(c.host, 4711), c.ok) << c.host;
    const Case origins[] = {
        {"http://127.0.0.1:4711", true}, {"http://localhost:4711", true}, {"https://127.0.0.1:4711", false},
        {"http://evil.example:4711", false}, {"null", false}, {"http://127.0.0.1:4711/", false},
        {"", false},
    };
    for (const auto& c : origins) EXPECT_EQ(is_loopback_origin(c.host, 4711), c.ok) << c.host;

    auto port = std::make_shared<std::atomic<std::uint16_t>>(4711);
    auto refuse = [](const HttpRequest&) { return text_response(403, "no"); };
    auto host = own_host_guard(port, refuse);
    auto origin = own_origin_guard(port, refuse);
    HttpRequest req;
    EXPECT_TRUE(host(req));  // no Host at all
    EXPECT_FALSE(origin(req));  // no Origin: not sent by a page
    req.headers = {{"host", "localhost:4711"}, {"ORIGIN", "http://evil.example"}};
    EXPECT_FALSE(host(req));
    EXPECT_TRUE(origin(req));
    // The port is read per request: it is known once the server listens.
    port->store(4712);
    EXPECT_TRUE(host(req));
}

TEST(Guards, SecretsAndCookies) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "ab"));
    EXPECT_EQ(cookie_value("a=1; bnk_token_5=xyz; c=3", "bnk_token_5"), "xyz");
    EXPECT_EQ(cookie_value("bnk_token_55=xyz", "bnk_token_5"), std::nullopt);
    EXPECT_EQ(cookie_value("", "a"), std::nullopt);
}

}  // namespace
