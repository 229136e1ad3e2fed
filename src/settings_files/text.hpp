#pragma once
// Small text and time helpers of the settings records: Unicode trimming, the reader's
// value descriptions, the time-stamp forms of the settings files and SipHash-1-3.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::settings {

// "boolean `true`", "integer `5`", "floating point `7.0`", "string \"x\"", "map" ...

// Removes Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
bool contains_unicode_space(std::string_view s);
// Empty or white space only (Unicode), after the caller's own skipping.
inline bool is_blank_unicode(std::string_view s) { return trim_unicode(s).empty(); }

// A setting's name or nothing: null, or text trimmed of Unicode white space ("" is none);
// anything else is refused as "<key> must be a name or null".
Result<std::optional<std::string>> name_or_null(std::string_view key, const nlohmann::json& v);

// The file-name rule of user-named things (mixer scenes, microphone profiles, voice
// presets): the name trimmed of Unicode white space, or the first rule it breaks:
// "profile name is empty", "profile name is too long (80 characters max)" (counted in
// characters), "profile name is not allowed" ("." and ".."), "profile name contains
// characters that are not allowed in a file name" (" * / : < > ? \ | and control
// characters 0-31 and 127-159), "profile name cannot end with a dot".
Result<std::string> validate_profile_name(std::string_view name);

// UTC "2026-12-15T15:03:07Z".
std::string utc_rfc3339(platform::SystemTime t);
// UTC "20261215T150307Z".
std::string utc_compact_stamp(platform::SystemTime t);
// Local time with offset, RFC 3339; the fraction only when not zero, with 3, 6 or 9 digits.
std::string local_rfc3339(platform::SystemTime t);
// Local "%Y-%m-%d %H:%M".
std::string local_minutes(platform::SystemTime t);
// Reads an RFC 3339 time ("2026-12-15T15:03:07Z", "2026-12-15T16:03:07.5+01:00").
std::optional<platform::SystemTime> parse_rfc3339(std::string_view text);

// SipHash-1-3 with a 128-bit zero key, streaming.
class SipHash13 {
public:
    SipHash13();
    void update(const void* data, std::size_t n);
    void update_u64_le(std::uint64_t v);
    void update_byte(std::uint8_t b) { update(&b, 1); }
    std::uint64_t finish();

private:
    void round();
    void compress(std::uint64_t m);
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint8_t tail_[8];
    std::size_t tail_len_ = 0;
    std::uint64_t total_ = 0;
};

std::string hex16(std::uint64_t v);

}  // namespace bnk::settings
