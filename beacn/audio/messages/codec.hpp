#pragma once
// Helpers shared by the groups' key, value and reply translations.
#include <cstdint>
#include <string>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn::codec {

inline std::uint32_t make_key(std::uint8_t group, std::uint8_t param, std::uint8_t sub = 0) {
    return std::uint32_t(group) | std::uint32_t(param) << 8 | std::uint32_t(sub) << 16;
}

// The number that the unknown-parameter refusals carry.
inline std::string key_number(std::uint8_t param, std::uint8_t sub) { return std::to_string(param + 256u * sub); }

inline std::string range_text(float lo, float hi) { return float_text(lo) + "..=" + float_text(hi); }
inline std::string range_text(std::int64_t lo, std::int64_t hi) { return std::to_string(lo) + "..=" + std::to_string(hi); }

inline bool in_range(float v, float lo, float hi) { return v >= lo && v <= hi; }  // false for NaN

// Set side: a value outside its range is refused before anything is sent.
inline Result<std::uint32_t> set_f32(float v, float lo, float hi) {
    if (!in_range(v, lo, hi))
        return refuse("Attempted to write value " + float_text(v) + " outside of valid range " + range_text(lo, hi));
    return std::bit_cast<std::uint32_t>(v);
}
inline Result<std::uint32_t> set_int(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    if (v < lo || v > hi)
        return refuse("Attempted to write value " + std::to_string(v) + " outside of valid range " + range_text(lo, hi));
    return static_cast<std::uint32_t>(v);
}
inline std::uint32_t set_bool(std::uint32_t raw) { return raw != 0 ? 1u : 0u; }

// Reply side.
inline Result<std::uint32_t> get_f32(std::uint32_t raw, float lo, float hi) {
    const float v = std::bit_cast<float>(raw);
    if (!in_range(v, lo, hi)) return refuse("Value " + float_text(v) + " is out of expected range " + range_text(lo, hi));
    return raw;
}
inline Result<std::uint32_t> get_signed(std::uint32_t raw, std::int64_t lo, std::int64_t hi) {
    const auto v = static_cast<std::int32_t>(raw);
    if (v < lo || v > hi) return refuse("Value " + std::to_string(v) + " is out of expected range " + range_text(lo, hi));
    return raw;
}
inline Result<std::uint32_t> get_unsigned(std::uint32_t raw, std::int64_t lo, std::int64_t hi) {
    if (raw < lo || raw > hi) return refuse("Value " + std::to_string(raw) + " is out of expected range " + range_text(lo, hi));
    return raw;
}
inline Result<std::uint32_t> get_bool(std::uint32_t raw) {
    if (raw > 1) return refuse("Incorrect Boolean Received: " + std::to_string(raw));
    return raw;
}

// Encoded fields of a parameter byte with an address in its high four bits.
inline std::uint8_t addr_of(std::uint8_t param) { return param >> 4; }
inline std::uint8_t code_of(std::uint8_t param) { return param & 0x0F; }
inline std::uint8_t with_addr(std::uint8_t addr, std::uint8_t code) { return std::uint8_t(addr << 4 | (code & 0x0F)); }

}  // namespace beacn::codec
