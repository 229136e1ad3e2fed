/*
 * Checks the text layer of the remote control API without a socket or server: client messages are
 * parsed from strings, server messages are compared as exact JSON text. A parsed message comes
 * back as an expected-like value, so tests first check that it holds one and then read either its
 * fields or its error. The tests share no state. Near the end, a seeded loop feeds damaged
 * messages to the same reader.
 */
#include <gtest/gtest.h>

#include <random>

#include "remote/dispatch.hpp"
#include "remote/http.hpp"
#include "remote/ws.hpp"

namespace {

using namespace bnk::remote;
using nlohmann::json;
using Type = ClientMessage::Type;

TEST(ClientMessages, TheFourTypesInBothForms) {
    auto cmd = read_client_message(R"({"type":"cmd","cmd":"ping"})");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->type, Type::Cmd);
    EXPECT_EQ(cmd->cmd, "ping");
    EXPECT_TRUE(cmd->id.is_null());
    EXPECT_TRUE(cmd->args.is_null());
    // Field order is free and the unknown "extra" is ignored.
    auto with = read_client_message(R"({"id":"a1","args":{"x":[1]},"cmd":"engine.set","type":"cmd","extra":5})");
    ASSERT_TRUE(with);
    EXPECT_EQ(with->id, "a1");
    // The inner braces build an array, so this expects {"x":[1]}.
    EXPECT_EQ(with->args, (json{{"x", {1}}}));
    // The array form is positional: type, id, command, args.
    auto arr = read_client_message(R"(["cmd", 7, "mute.toggle", {"a":1}])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->id, 7);
    EXPECT_EQ(arr->cmd, "mute.toggle");
    auto sub = read_client_message(R"({"type":"subscribe","events":["reactive"],"id":3})");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->type, Type::Subscribe);
    EXPECT_EQ(sub->events, std::vector<std::string>{"reactive"});
    // A null id and an empty event list are both accepted.
    EXPECT_EQ(read_client_message(R"(["unsubscribe", null, []])")->type, Type::Unsubscribe);
    EXPECT_EQ(read_client_message(R"( {"type":"ping","id":9} )")->type, Type::Ping);
}

TEST(ClientMessages, FaultsAreDescribedWithTheirPosition) {
    struct Case {
        const char* text;
        const char* begins;
    };
    // Each entry holds the start of the expected error. Where a position is given, the column is
    // that of the last character read: {"type":"cmd"} has 14 characters, and the missing field
    // shows only at the closing brace.
    const Case cases[] = {
        {R"({"type":"cmd"})", "missing field `cmd` at line 1 column 14"},
        {R"({"type":"cmd","id":4})", "missing field `cmd`"},
        {R"({"type":"foo"})", "unknown variant `foo`, expected one of `cmd`, `ping`, `subscribe`, `unsubscribe`"},
        {R"({"cmd":"x"})", "missing field `type`"},
        {R"({"type":"cmd","cmd":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"cmd","cmd":"a","cmd":"b"})", "duplicate field `cmd`"},
        {R"({"type":"subscribe","events":"reactive"})", "invalid type: string \"reactive\", expected a sequence"},
        {R"({"type":"subscribe"})", "missing field `events`"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {"{\"type\":\"cmd\",\n\"cmd\":", "EOF while parsing a value at line 2 column 6"},
        {"", "EOF while parsing a value"},
        {"nul", "EOF while parsing a value"},
        {"42", "invalid type: integer `42`"},
        {R"({"type":"ping"} x)", "trailing characters"},
        {"[]", "invalid length 0"},
    };
    for (const auto& c : cases) {
        auto r = read_client_message(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.begins)) << c.text << " -> " << r.error();
        // Most entries stop before the position, so its presence is checked separately.
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
}

TEST(ServerMessages, MembersInTheirFixedOrder) {
    // Compared as text because clients see this order; a default nlohmann object would sort its
    // keys and put "apiVersion" first.
    EXPECT_EQ(ServerMessage::hello("0.9.0", 3, 12).to_json(), R"({"type":"hello","version":"0.9.0","clientId":3,"serverTimeMs":12,"apiVersion":"1.17"})");
    EXPECT_EQ(ServerMessage::reply(7, ApiResult(json{{"subscribed", {"reactive"}}})).to_json(),
              R"({"type":"reply","id":7,"ok":true,"result":{"subscribed":["reactive"]}})");
    // A null id is still written out, not dropped.
    EXPECT_EQ(ServerMessage::reply(nullptr, ApiResult(json(nullptr))).to_json(), R"({"type":"reply","id":null,"ok":true,"result":null})");
    // Only the message reaches the socket client; the 404 does not appear in the text.
    EXPECT_EQ(ServerMessage::reply("a", ApiResult(std::unexpected(ApiError{"nope", 404}))).to_json(),
              R"({"type":"reply","id":"a","ok":false,"error":"nope"})");
    EXPECT_EQ(ServerMessage::bye(std::string(kByeReason)).to_json(), R"({"type":"bye","reason":"disconnected by Brannock"})");
    EXPECT_EQ(ServerMessage::pong().to_json(), R"({"type":"pong"})");
}

// A reply whose result was written once and put in as text is the reply written from the
// result's tree, whatever the result holds; a refusal stays a refusal.
TEST(ServerMessages, AReplyFromTheResultsTextIsTheReplyFromItsTree) {
    // The values are ones where two writers could differ: a float widened to double, a large
    // exponent, negative zero, escapes, and keys given out of sorted order.
    const ApiResult results[] = {
        ApiResult(json::parse(R"({"b":[1,-2,0.30000001192092896,1e300,-0.0],"a":{"s":"q\"\\\u001b\n/é","n":null},"t":true})")),
        ApiResult(json::array()),
        ApiResult(json("text")),
        ApiResult(json(nullptr)),
        ApiResult(std::unexpected(ApiError{"nope", 404})),
    };
    for (const auto& r : results) {
        EXPECT_EQ(ServerMessage::reply_text(9, result_text(r)).to_json(), ServerMessage::reply(9, r).to_json());
        EXPECT_EQ(api_text_reply(result_text(r)).body, api_reply(r).body);
        // The HTTP status must match too, so a refusal's 404 has to survive the text form.
        EXPECT_EQ(api_text_reply(result_text(r)).status, api_reply(r).status);
    }
}

TEST(ClientDetails, UserAgentAndConnectionTime) {
    HttpRequest req;
    req.headers.emplace_back("user-agent", std::string(300, 'u'));
    // Long agents are cut to 200 characters.
    EXPECT_EQ(listed_user_agent(req).size(), 200u);
    // One non-ASCII character (UTF-8 é) empties the whole value.
    req.headers[0].second = "caf\xc3\xa9";
    EXPECT_EQ(listed_user_agent(req), "");
    const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797398529153));
    const std::string at = rfc3339_local(t);
    // Only the length is compared, since date, hour and offset depend on the machine's time zone.
    EXPECT_EQ(at.size(), std::string("2026-12-16T05:12:09.153+01:00").size()) << at;
    // The date and time take 19 characters, so the fraction starts at index 19; 1797398529153 ms
    // leaves 153.
    EXPECT_EQ(at.substr(19, 4), ".153");
    EXPECT_NE(at.back(), 'Z');
    // A whole second has no fraction: 19 characters plus a six-character offset make 25.
    EXPECT_EQ(rfc3339_local(std::chrono::system_clock::time_point(std::chrono::seconds(1))).size(), 25u);
}

// Random and mutated texts never crash the reader and always get an answer.
TEST(ClientMessages, FuzzedTextsAreReadOrRefused) {
    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(1234);
    const std::vector<std::string> seeds = {R"({"type":"cmd","id":1,"cmd":"ping","args":{"a":[1,2,{"b":null}]}})",
                                            R"(["subscribe",null,["reactive"]])", R"({"type":"ping"})"};
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[static_cast<std::size_t>(i) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 6);
        // Erasing or cutting can empty the text, and the modulo below needs a nonzero size.
        for (int e = 0; e < edits && !s.empty(); ++e) {
            const std::size_t at = rng() % s.size();
            switch (rng() % 4) {
                case 0: s[at] = static_cast<char>(rng() % 256); break;
                case 1: s.erase(at, 1); break;
                // Nine characters: the last two are a backslash and the digit 0, not a NUL.
                case 2: s.insert(at, 1, "{}[]\",:\\0"[rng() % 9]); break;
                case 3: s = s.substr(0, at); break;
            }
        }
        auto r = read_client_message(s);
        // An edit may leave a valid message, so success is fine; a refusal must carry a text.
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
    }
    // Nesting this deep would exhaust the stack of a parser that recursed without a limit.
    EXPECT_FALSE(read_client_message(std::string(200000, '[')));
}

}  // namespace
