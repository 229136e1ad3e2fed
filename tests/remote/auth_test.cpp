/*
 * Exercises the remote access tokens, the short pairing codes and the hub that holds both. The
 * token tests call free functions directly, while the pairing tests pass a PairingState and a
 * hand-moved clock to pair_attempt, so waits of a minute cost no real time. Each attempt leaves
 * its counters, lock and code in that state for the next one, which makes the order of attempts
 * and clock steps inside a test part of what it checks.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "remote/auth.hpp"
#include "remote/hub.hpp"

namespace {

using namespace bnk::remote;
using namespace std::chrono_literals;
using Kind = PairingRefusal::Kind;
using bnk::platform::SteadyTime;

TEST(Tokens, FreshTokensAndCodesHaveTheirShape) {
    std::set<std::string> tokens, codes;
    for (int i = 0; i < 200; ++i) {
        const auto t = new_access_token();
        ASSERT_EQ(t.size(), 64u);
        for (char c : t) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        tokens.insert(t);
        const auto c = new_pairing_code();
        ASSERT_EQ(c.size(), 6u);
        for (char d : c) ASSERT_TRUE(d >= '0' && d <= '9');
        codes.insert(c);
    }
    EXPECT_EQ(tokens.size(), 200u);
    // Two hundred draws from a million six-digit codes may repeat now and then, so the bound is
    // loose; a repeat among 64-digit hex tokens is too unlikely to allow for.
    EXPECT_GT(codes.size(), 150u);
    PairingState s;
    s.code = "123456";
    for (int i = 0; i < 50; ++i) {
        const auto before = s.code;
        rotate_pairing_code(s);
        EXPECT_NE(s.code, before);
        EXPECT_EQ(s.code.size(), 6u);
    }
}

TEST(Tokens, StoredTokenKeptOnlyWhenWellFormedAndComparedAsWritten) {
    // Upper-case hex is accepted and kept as written, so the same digits in lower case no longer
    // match.
    const std::string upper = std::string(32, 'A') + std::string(32, 'f');
    EXPECT_EQ(token_from_setting(upper), upper);
    auto hub = ApiHub::create(std::make_shared<ApiContext>(), token_from_setting(upper), "remote");
    EXPECT_TRUE(hub_token_matches(*hub, upper));
    EXPECT_FALSE(hub_token_matches(*hub, std::string(32, 'a') + std::string(32, 'f')));
    // The bad settings are a missing one, 63 digits, 64 characters ending in a non-hex g, and 65
    // digits. Each must yield a well-formed token that isn't the stored text.
    for (const std::optional<std::string>& bad :
         {std::optional<std::string>{}, std::optional<std::string>(std::string(63, 'a')),
          std::optional<std::string>(std::string(63, 'a') + "g"), std::optional<std::string>(std::string(65, '0'))}) {
        const auto t = token_from_setting(bad);
        EXPECT_TRUE(token_well_formed(t));
        EXPECT_NE(t, bad.value_or(""));
    }
}

TEST(Tokens, ComparisonIsExact) {
    const std::string t(64, 'b');
    EXPECT_TRUE(same_token(t, t));
    EXPECT_FALSE(same_token(t, std::string(64, 'B')));
    EXPECT_FALSE(same_token(t, t.substr(1)));
    EXPECT_FALSE(same_token("", "x"));
}

TEST(Tokens, RequestTokenFromHeaderOrQuery) {
    struct Case {
        std::optional<std::string_view> auth;
        std::optional<std::string_view> query;
        std::optional<std::string> want;
    };
    // The header wins only when it yields a token: "bearer" matches, "BEARER" doesn't, and an
    // empty "Bearer " falls through to the query. In the query the first of t or token with a
    // value counts, "t=" is passed over, and %62 stays undecoded.
    const Case cases[] = {
        {"Bearer  abc ", std::nullopt, "abc"},
        {"bearer abc", std::nullopt, "abc"},
        {"BEARER abc", "t=q", "q"},
        {"Basic xyz", "t=q", "q"},
        {"Bearer ", "token=q", "q"},
        {std::nullopt, "t=&token=q", "q"},
        {std::nullopt, "token=a&t=b", "a"},
        {std::nullopt, "t=a%62", "a%62"},
        {std::nullopt, "x=1&t", std::nullopt},
        {std::nullopt, "tt=1", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"Bearer\tabc", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_request_token(c.auth, c.query), c.want)
            << (c.auth ? *c.auth : "-") << " / " << (c.query ? *c.query : "-");
}

TEST(Pairing, CodeTextFromTheBody) {
    using nlohmann::json;
    EXPECT_EQ(pair_code_text(json("012345")), "012345");
    EXPECT_EQ(pair_code_text(json(12345)), "12345");
    // A JSON number gives its own text, so the float keeps ".0" and the integer above has no
    // leading zero to restore.
    EXPECT_EQ(pair_code_text(json(123456.0)), "123456.0");
    EXPECT_EQ(pair_code_text(json{{"code", "1"}}), "1");
    // A code of the wrong type reads as empty text, whereas a null code or a body of another shape
    // gives no text at all.
    EXPECT_EQ(pair_code_text(json{{"code", true}}), "");
    EXPECT_EQ(pair_code_text(json{{"code", nullptr}}), std::nullopt);
    EXPECT_EQ(pair_code_text(json(true)), std::nullopt);
    EXPECT_EQ(pair_code_text(json(nullptr)), std::nullopt);
    EXPECT_EQ(pair_code_text(json::array({1})), std::nullopt);
}

struct PairingFixture : ::testing::Test {
    PairingState s;
    SteadyTime now{std::chrono::hours(5)};
    void SetUp() override {
        s.token = std::string(64, 'c');
        s.code = "012345";
        s.windowUntil = now + 1h;
    }
    // Moves the clock a full second before each try, so the limit on quick attempts doesn't
    // interfere. Tests that need an exact time call pair_attempt themselves.
    std::expected<std::string, PairingRefusal> attempt(std::string_view code) {
        now += 1s;
        return pair_attempt(s, code, now);
    }
};

TEST_F(PairingFixture, RightCodeInAnyTypingRotatesAndCounts) {
    for (std::string_view typed : {"012345", "012 345", "012-345"}) {
        // A success replaces the code, so each round has to put the known one back.
        s.code = "012345";
        auto r = attempt(typed);
        ASSERT_TRUE(r.has_value()) << typed;
        EXPECT_EQ(*r, s.token);
        EXPECT_NE(s.code, "012345");
    }
    EXPECT_EQ(s.pairs, 3u);
}

TEST_F(PairingFixture, FiveWrongCodesLockForAMinute) {
    // The count in the refusal is tries left after this one: four wrong codes report 4, 3, 2 and
    // 1, and the fifth locks.
    const std::uint64_t left[] = {4, 3, 2, 1};
    for (auto n : left) {
        auto r = attempt("999999");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::WrongCode);
        EXPECT_EQ(r.error().n, n);
    }
    EXPECT_EQ(pair_error_text({Kind::WrongCode, 1}), "Wrong pairing code (1 attempt left before the code changes)");
    EXPECT_EQ(pair_error_text({Kind::WrongCode, 4}), "Wrong pairing code (4 attempts left before the code changes)");
    // Kept to show that locking also changes the code, so the old one is useless after the minute.
    const std::string old = s.code;
    auto locked = attempt("999999");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, Kind::Locked);
    EXPECT_EQ(locked.error().n, 60u);
    EXPECT_NE(s.code, old);
    EXPECT_EQ(pair_error_status(locked.error()), 429);
    // Right or wrong, the lock holds with the seconds left.
    now += 29s;
    // Called directly at 29 seconds into the lock, so 60 - 29 leaves 31, even for the right code.
    auto during = pair_attempt(s, s.code, now);
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().kind, Kind::Locked);
    EXPECT_EQ(during.error().n, 31u);
    // This brings the clock to 60 seconds after the lock, and attempt() adds one more. The retired
    // code still fails then, while the current one works two seconds later.
    now += 31s;
    EXPECT_FALSE(attempt(old));
    now += 1s;
    EXPECT_TRUE(attempt(s.code));
}

TEST_F(PairingFixture, AttemptsLessThanASecondApartAreRefusedAndChangeNothing) {
    ASSERT_FALSE(attempt("000000"));
    now += 500ms;
    auto fast = pair_attempt(s, s.code, now);
    ASSERT_FALSE(fast);
    EXPECT_EQ(fast.error().kind, Kind::TooFast);
    // Still 1 from the first try: the refusal for haste neither counts as wrong nor clears the
    // count.
    EXPECT_EQ(s.wrongInRow, 1u);
    EXPECT_EQ(pair_error_text(fast.error()), "Too many pairing attempts; wait a second");
    // A five-digit number is a wrong code, not a refusal.
    auto five = attempt("12345");
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().kind, Kind::WrongCode);
}

TEST_F(PairingFixture, NoCodeIsAcceptedOutsideThePairingWindow) {
    // With no window set even the current code is refused, and the refusal isn't counted as a
    // wrong try.
    s.windowUntil.reset();
    auto r = attempt(s.code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Closed);
    EXPECT_EQ(s.wrongInRow, 0u);
    // A window that lapsed takes its code with it.
    s.windowUntil = now + 10s;
    const std::string shown = s.code;
    // With attempt()'s own second this is 21 seconds on, past the 10-second window.
    now += 20s;
    auto late = attempt(shown);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, Kind::Closed);
    EXPECT_NE(s.code, shown);
}

TEST(Pairing, RegenerationReplacesTokenAndResetsCounters) {
    auto hub = ApiHub::create(std::make_shared<ApiContext>(), std::string(64, 'd'), "api");
    {
        std::lock_guard g(hub->pairing_lock);
        hub->pairing.pairs = 3;
        hub->pairing.wrongInRow = 2;
        // Any engaged value will do here, since the check below is that regeneration empties the
        // optional.
        hub->pairing.lockedUntil = SteadyTime{};
    }
    const std::string code = hub->pairing.code;
    regenerate_hub_token(*hub);
    EXPECT_NE(hub->token(), std::string(64, 'd'));
    EXPECT_TRUE(token_well_formed(hub->token()));
    EXPECT_EQ(hub->pairing.pairs, 0u);
    EXPECT_EQ(hub->pairing.wrongInRow, 0u);
    EXPECT_FALSE(hub->pairing.lockedUntil);
    EXPECT_NE(hub->pairing.code, code);
    EXPECT_FALSE(hub_token_matches(*hub, std::string(64, 'd')));
    // Spaces around the presented token are ignored, though its letters must match exactly.
    EXPECT_TRUE(hub_token_matches(*hub, " " + hub->token() + " "));
}

}  // namespace
