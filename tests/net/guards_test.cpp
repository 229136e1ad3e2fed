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

    auto refuse = [](const HttpRequest&) { return text_response(403, "no"); };
    auto host = own_host_guard(names_loopback_host, 4711, refuse);
    HttpRequest req;
    EXPECT_TRUE(host(req));  // no Host at all
    req.headers = {{"host", "localhost:4711"}, {"ORIGIN", "http://evil.example"}};
    EXPECT_FALSE(host(req));
    // A second Host, whichever comes first, is not this server's address.
    req.headers = {{"Host", "127.0.0.1:4711"}, {"Host", "evil.example:4711"}};
    EXPECT_TRUE(host(req));
    req.headers = {{"host", "localhost:4712"}};
    EXPECT_TRUE(host(req));
}

// A page may call the server only from the address the request names, and only when
// that address names this server: a page of a name elsewhere that points here (DNS
// rebinding) sends its own name as both Host and Origin. The loopback names of one port
// are one address. Requests not sent by a page pass.
TEST(Guards, PagesOnlyOfTheAddressARequestNamesWhenItIsThisServers) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool refused;
    };
    const Case cases[] = {
        {{{"Host", "192.168.1.5:47100"}}, false},
        {{{"Host", "192.168.1.5:47100"}, {"Origin", "http://192.168.1.5:47100"}}, false},
        {{{"Host", "PC.local:47100"}, {"Origin", "http://pc.local:47100"}}, false},
        {{{"Host", "127.0.0.1:47100"}, {"Origin", "http://localhost:47100"}}, false},
        {{{"Host", "localhost:47100"}, {"Origin", "http://127.0.0.1:47100"}}, false},
        {{{"Host", "evil.example:47100"}, {"Origin", "http://evil.example:47100"}}, true},
        {{{"Host", "192.168.1.6:47100"}, {"Origin", "http://192.168.1.6:47100"}}, true},
        {{{"Host", "192.168.1.5:47100"}, {"Origin", "http://evil.example"}}, true},
        {{{"Host", "192.168.1.5:47100"}, {"Origin", "null"}}, true},
        {{{"Host", "192.168.1.5:47100"}, {"Origin", "https://192.168.1.5:47100"}}, true},
        {{{"Host", "192.168.1.5:47100"}, {"Origin", "http://192.168.1.5:47101"}}, true},
        {{{"Host", "127.0.0.1:47100"}, {"Origin", "http://localhost:47101"}}, true},
        {{{"Host", "evil.example:47100"}, {"Origin", "http://localhost:47100"}}, true},
        {{{"Origin", "http://192.168.1.5:47100"}}, true},
        {{{"Host", "pc.local:47100"}, {"Host", "pc.local:47100"}, {"Origin", "http://pc.local:47100"}}, true},
        {{{"Host", "pc.local:47100"}, {"Origin", "http://pc.local:47100"}, {"Origin", "http://evil.example"}}, true},
    };
    // This server: its loopback names, 192.168.1.5 and pc.local, on port 47100.
    const HostRule ours = [](std::string_view host, std::uint16_t port) {
        const std::string p = ":" + std::to_string(port);
        return names_loopback_host(host, port) || iequals(host, "192.168.1.5" + p) || iequals(host, "pc.local" + p);
    };
    auto origin = own_origin_guard(ours, 47100, [](const HttpRequest&) { return text_response(403, "no"); });
    for (const auto& c : cases) {
        HttpRequest req;
        req.headers = c.headers;
        EXPECT_EQ(origin(req).has_value(), c.refused) << c.headers.front().second << " / " << c.headers.back().second;
    }
    // One header of a name, any letter case: a second one is refused, whatever it says.
    for (const char* name : {"Host", "Authorization"}) {
        auto one = one_header_guard(name, [](const HttpRequest&) { return text_response(400, "two"); });
        HttpRequest req;
        EXPECT_FALSE(one(req)) << name;
        req.headers = {{name, "a"}};
        EXPECT_FALSE(one(req)) << name;
        req.headers = {{name, "a"}, {"X", "y"}, {"hOsT", "a"}, {"AUTHORIZATION", "a"}};
        EXPECT_TRUE(one(req)) << name;
    }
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
