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
    HttpRequest req;
    EXPECT_TRUE(host(req));  // no Host at all
    req.headers = {{"host", "localhost:4711"}, {"ORIGIN", "http://evil.example"}};
    EXPECT_FALSE(host(req));
    // A second Host, whichever comes first, is not this server's address.
    req.headers = {{"Host", "127.0.0.1:4711"}, {"Host", "evil.example:4711"}};
    EXPECT_TRUE(host(req));
    req.headers = {{"host", "localhost:4711"}};
    // The port is read per request: it is known once the server listens.
    port->store(4712);
    EXPECT_TRUE(host(req));
}

// A page may call the server only from the address the request names; the loopback
// names of one port are one address. Requests not sent by a page pass.
TEST(Guards, PagesOnlyOfTheAddressARequestNames) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool refused;
    };
    const Case cases[] = {
        {{{"Host", "192.168.1.5:47100"}}, false},
        {{{"Host", "192.168.1.5:47100"}, {"Origin", "http://192.168.1.5:47100"}}, false},
        {{{"Host", "PC.local:47100"}, {"Origin", "http://pc.local:47100"}}, false},
        {{{"Host", "127.0.0.1:4711"}, {"Origin", "http://localhost:4711"}}, false},
        {{{"Host", "localhost:4711"}, {"Origin", "http://127.0.0.1:4711"}}, false},
        {{{"Host", "192.168.1.5:47100"}, {"Origin", "http://evil.example"}}, true},
        {{{"Host", "192.168.1.5:47100"}, {"Origin", "null"}}, true},
        {{{"Host", "192.168.1.5:47100"}, {"Origin", "https://192.168.1.5:47100"}}, true},
        {{{"Host", "192.168.1.5:47100"}, {"Origin", "http://192.168.1.5:47101"}}, true},
        {{{"Host", "127.0.0.1:4711"}, {"Origin", "http://localhost:4712"}}, true},
        {{{"Host", "evil.example:4711"}, {"Origin", "http://localhost:4711"}}, true},
        {{{"Origin", "http://192.168.1.5:47100"}}, true},
        {{{"Host", "a:1"}, {"Host", "a:1"}, {"Origin", "http://a:1"}}, true},
        {{{"Host", "a:1"}, {"Origin", "http://a:1"}, {"Origin", "http://evil.example"}}, true},
    };
    auto origin = own_origin_guard([](const HttpRequest&) { return text_response(403, "no"); });
    for (const auto& c : cases) {
        HttpRequest req;
        req.headers = c.headers;
        EXPECT_EQ(origin(req).has_value(), c.refused) << c.headers.back().second;
    }
    auto one = one_host_guard([](const HttpRequest&) { return text_response(400, "two"); });
    HttpRequest req;
    EXPECT_FALSE(one(req));
    req.headers = {{"Host", "a:1"}};
    EXPECT_FALSE(one(req));
    req.headers = {{"Host", "a:1"}, {"X", "y"}, {"HOST", "a:1"}};
    EXPECT_TRUE(one(req));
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
