#pragma once
// Access tokens, pairing codes and the pairing attempt with its rate limit and
// lock-out. Tokens are compared in time that depends only on their lengths.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace bnk::remote {

struct PairingState;
struct ApiHub;

// Six decimal digits, uniform over 000000..999999, from the system's secure generator.
std::string new_pairing_code();
// 32 random bytes as 64 lower-case hexadecimal characters.
std::string new_access_token();
// Draws codes until one differs from the current one. Caller holds the hub's lock.
void rotate_pairing_code(PairingState& state);

// Exactly 64 hexadecimal characters (either case).
bool token_well_formed(std::string_view token);
// The stored token when well formed (kept as written), else a fresh one.
std::string token_from_setting(const std::optional<std::string>& stored);
// Equal lengths and equal bytes; every byte is looked at whatever the first difference.
bool same_token(std::string_view a, std::string_view b);

// The token of a request: "Bearer <token>" (or "bearer ") in the Authorization header,
// else the first non-empty "token" or "t" parameter of the raw query, taken as written.
std::optional<std::string> extract_request_token(std::optional<std::string_view> authorization,
                                                 std::optional<std::string_view> query);
// Whether the presented token (trimmed) is the hub's current one.
bool hub_token_matches(ApiHub& hub, std::string_view presented);

struct PairingRefusal {
    enum class Kind { WrongCode, Locked, TooFast, Closed };
    Kind kind = Kind::WrongCode;
    std::uint64_t n = 0;  // attempts left (wrong code) or seconds left (locked)
};
std::string pair_error_text(const PairingRefusal& r);
std::uint16_t pair_error_status(const PairingRefusal& r);

// The code text of a pairing request body; nothing when the body holds no usable code.
std::optional<std::string> pair_code_text(const nlohmann::json& body);

inline constexpr std::chrono::seconds kPairLockout{60};
inline constexpr std::chrono::minutes kPairingWindow{10};

// Examines one attempt (caller holds the hub's lock): the token on success.
std::expected<std::string, PairingRefusal> pair_attempt(PairingState& state, std::string_view code_text,
                                                        platform::SteadyTime now);

// The desktop shows the code: attempts are accepted until `now + length`.
void open_pairing_window(ApiHub& hub, platform::Nanos length = kPairingWindow);
// The desktop no longer shows it: the code is replaced and attempts refused.
void close_pairing_window(ApiHub& hub);
// A new token (the old one stops working at once), counters reset, a new code.
void regenerate_hub_token(ApiHub& hub);

}  // namespace bnk::remote
