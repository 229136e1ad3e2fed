/*
 * Creates and checks the credentials of the remote: a long access token that requests carry, and a
 * short code that a device exchanges for it. The desktop opens a window, pair_attempt judges each
 * code and hands out the token, and later requests are checked with hub_token_matches. The pairing
 * state is shared between threads, so the functions taking an ApiHub lock it themselves, while
 * those taking a PairingState rely on the caller's lock. A code is replaced after it is used,
 * expires, is withdrawn or meets too many wrong tries.
 */
#include "remote/auth.hpp"

#include <nlohmann/json.hpp>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "json/writer.hpp"
#include "net/guards.hpp"
#include "remote/hub.hpp"
#include "settings_files/text.hpp"

namespace bnk::remote {

namespace {

void secure_bytes(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what it has. Other errors throw, so no caller works with partly filled
        // bytes.
        const ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) got += static_cast<std::size_t>(r);
        else if (r < 0 && errno != EINTR) throw std::runtime_error("the system's random source failed");
    }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string new_pairing_code() {
    // Rejection keeps every code equally likely.
    constexpr std::uint32_t kLimit = 4294000000u;  // a multiple of 1,000,000
    std::uint32_t v = 0;
    do {
        // Of the 4294967296 possible values, the top 967296 are redrawn; kept, they would make
        // codes below 967296 slightly more likely.
        secure_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    } while (v >= kLimit);
    v %= 1000000u;
    std::string out(6, '0');
    // Filled from the right, so 42 becomes "000042".
    for (int i = 5; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return out;
}

std::string new_access_token() {
    unsigned char bytes[32];
    secure_bytes(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

void rotate_pairing_code(PairingState& state) {
    std::string next;
    do {
        // A plain draw could repeat the current code, which would leave a used or expired one
        // valid.
        next = new_pairing_code();
    } while (next == state.code);
    state.code = std::move(next);
}

bool token_well_formed(std::string_view token) {
    if (token.size() != 64) return false;
    for (char c : token)
        if (!is_hex(c)) return false;
    return true;
}

std::string token_from_setting(const std::optional<std::string>& stored) {
    // Kept as written: a token in upper case is compared in upper case.
    if (stored && token_well_formed(*stored)) return *stored;
    // The fresh token is only returned, so the caller has to store it if it is to survive a
    // restart.
    return new_access_token();
}

bool same_token(std::string_view a, std::string_view b) { return net::same_secret(a, b); }

std::optional<std::string> extract_request_token(std::optional<std::string_view> authorization,
                                                 std::optional<std::string_view> query) {
    if (authorization) {
        const std::string_view h = settings::trim_unicode(*authorization);
        // Only these two spellings count; any other scheme falls through to the query.
        if (h.size() >= 7 && (h.substr(0, 7) == "Bearer " || h.substr(0, 7) == "bearer ")) {
            const std::string_view t = settings::trim_unicode(h.substr(7));
            if (!t.empty()) return std::string(t);
        }
    }
    if (query) {
        std::string_view rest = *query;
        while (true) {
            const auto amp = rest.find('&');
            const std::string_view piece = rest.substr(0, amp);
            const auto eq = piece.find('=');
            const std::string_view name = piece.substr(0, eq);
            const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            if (name == "token" || name == "t") {
                const std::string_view t = settings::trim_unicode(value);
                // An empty value does not end the search: "t=&token=abc" yields "abc".
                if (!t.empty()) return std::string(t);
            }
            if (amp == std::string_view::npos) break;
            rest = rest.substr(amp + 1);
        }
    }
    return std::nullopt;
}

bool hub_token_matches(ApiHub& hub, std::string_view presented) {
    const std::string_view t = settings::trim_unicode(presented);
    // The lock covers the comparison because regenerate_hub_token can replace the string from
    // another thread.
    std::lock_guard g(hub.pairing_lock);
    return same_token(t, hub.pairing.token);
}

std::string pair_error_text(const PairingRefusal& r) {
    switch (r.kind) {
        case PairingRefusal::Kind::WrongCode:
            return "Wrong pairing code (" + std::to_string(r.n) + (r.n == 1 ? " attempt" : " attempts") +
                   " left before the code changes)";
        case PairingRefusal::Kind::Locked:
            return "Pairing is locked after too many wrong codes; try again in " + std::to_string(r.n) +
                   " s (the code has changed)";
        case PairingRefusal::Kind::TooFast: return "Too many pairing attempts; wait a second";
        case PairingRefusal::Kind::Closed:
            return "No pairing code is shown right now: open Settings › Remote on the desktop and enter the code "
                   "shown there";
    }
    return {};
}

std::uint16_t pair_error_status(const PairingRefusal& r) {
    // 401 asks for a different or newly shown code, 429 asks the client to wait.
    switch (r.kind) {
        case PairingRefusal::Kind::WrongCode:
        case PairingRefusal::Kind::Closed: return 401;
        case PairingRefusal::Kind::Locked:
        case PairingRefusal::Kind::TooFast: return 429;
    }
    return 400;
}

std::optional<std::string> pair_code_text(const nlohmann::json& body) {
    auto text_of = [](const nlohmann::json& v) -> std::optional<std::string> {
        // A JSON number cannot begin with zeros, so a code such as 000042 matches only when sent
        // as a string.
        if (v.is_number()) return json::dump(v, json::Layout::Compact);
        if (v.is_string()) return v.get<std::string>();
        return std::nullopt;
    };
    if (body.is_number() || body.is_string()) return text_of(body);
    if (body.is_object()) {
        auto it = body.find("code");
        if (it == body.end() || it->is_null()) return std::nullopt;
        if (auto t = text_of(*it)) return t;
        // A code of another type is an attempt that cannot match.
        return std::string();
    }
    return std::nullopt;
}

std::expected<std::string, PairingRefusal> pair_attempt(PairingState& s, std::string_view code_text,
                                                        platform::SteadyTime now) {
    using Kind = PairingRefusal::Kind;
    // The order matters: lock-out, rate limit, window, then the code. An attempt refused earlier
    // never reaches the comparison and does not count as wrong.
    if (s.lockedUntil && *s.lockedUntil > now) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*s.lockedUntil - now).count();
        // Whole seconds are cut off, so 0.4 s left would read 0; at least 1 is reported.
        return std::unexpected(PairingRefusal{Kind::Locked, static_cast<std::uint64_t>(left < 1 ? 1 : left)});
    }
    // A refusal here does not move lastAttempt, so rapid retries still get one attempt through
    // once a second has passed.
    if (s.lastAttempt && (now < *s.lastAttempt || now - *s.lastAttempt < std::chrono::seconds(1)))
        return std::unexpected(PairingRefusal{Kind::TooFast, 0});
    s.lastAttempt = now;
    if (!s.windowUntil || *s.windowUntil <= now) {
        // A code that was shown and has lapsed is no longer worth guessing.
        if (s.windowUntil) {
            // Clearing the deadline makes the code change once per lapsed window, not on every
            // later attempt.
            s.windowUntil.reset();
            rotate_pairing_code(s);
        }
        return std::unexpected(PairingRefusal{Kind::Closed, 0});
    }
    std::string digits;
    // Separators are dropped, so "123 456" and "123-456" both read as 123456.
    for (char c : code_text)
        if (c >= '0' && c <= '9') digits += c;
    if (digits.size() == 6 && same_token(digits, s.code)) {
        s.wrongInRow = 0;
        ++s.pairs;
        // The window stays open after a success, so another device can pair with the new code.
        rotate_pairing_code(s);
        return s.token;
    }
    const std::uint32_t before = s.wrongInRow;
    ++s.wrongInRow;
    // Wrong tries one to four report 4, 3, 2 and 1 left; the fifth locks. The count survives
    // closing and reopening the window.
    if (s.wrongInRow > 4) {
        s.wrongInRow = 0;
        rotate_pairing_code(s);
        s.lockedUntil = now + kPairLockout;
        // The 60 repeats kPairLockout in seconds; change both together.
        return std::unexpected(PairingRefusal{Kind::Locked, 60});
    }
    return std::unexpected(PairingRefusal{Kind::WrongCode, 4u - before});
}

void open_pairing_window(ApiHub& hub, platform::Nanos length) {
    const auto now = hub.clock_ref().steady_now();
    std::lock_guard g(hub.pairing_lock);
    // Reopening moves the deadline but keeps the code and any running lock-out.
    hub.pairing.windowUntil = now + length;
}

void close_pairing_window(ApiHub& hub) {
    std::lock_guard g(hub.pairing_lock);
    // With no window open the code was not on show, so it stays.
    if (!hub.pairing.windowUntil) return;
    hub.pairing.windowUntil.reset();
    rotate_pairing_code(hub.pairing);
}

void regenerate_hub_token(ApiHub& hub) {
    // Drawn before locking, so a failing random source leaves the old token in place.
    std::string token = new_access_token();
    std::lock_guard g(hub.pairing_lock);
    hub.pairing.token = std::move(token);
    hub.pairing.wrongInRow = 0;
    hub.pairing.lockedUntil.reset();
    hub.pairing.pairs = 0;
    // windowUntil is untouched, so a window already open goes on with the new code.
    rotate_pairing_code(hub.pairing);
}

}  // namespace bnk::remote
