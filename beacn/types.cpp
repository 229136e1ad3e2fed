/*
 * Turns raw USB facts into the library's vocabulary: product ids into device kinds, a version word
 * into its fields, error kinds into texts, and a device description into a location. The functions
 * share no state, so each result depends on the arguments alone. location_of brings the helpers
 * together: it hashes the device id with siphash and normalises the bus name with parse_u32.
 */
#include "beacn/types.hpp"

#include <cstdio>
#include <cstring>

namespace beacn {

std::string_view to_string(DeviceType t) {
    switch (t) {
        case DeviceType::BeacnMic: return "BeacnMic";
        case DeviceType::BeacnStudio: return "BeacnStudio";
        case DeviceType::BeacnMixCreate: return "BeacnMixCreate";
        case DeviceType::BeacnMix: return "BeacnMix";
    }
    return "Unknown";
}

std::optional<DeviceType> classify(std::uint16_t vendor_id, std::uint16_t product_id) {
    if (vendor_id != kBeacnVendorId) return std::nullopt;
    switch (product_id) {
        case 0x0001:
        case 0x8001: return DeviceType::BeacnMic;
        case 0x0003: return DeviceType::BeacnStudio;
        case 0x0007: return DeviceType::BeacnMixCreate;
        case 0x0004: return DeviceType::BeacnMix;
        default: return std::nullopt;
    }
}

std::string transfer_error_text(ErrorKind kind, int code) {
    switch (kind) {
        case ErrorKind::Refused: return "request refused";
        case ErrorKind::Cancelled: return "transfer was cancelled (no answer before the time-out)";
        case ErrorKind::Stall: return "endpoint stalled";
        case ErrorKind::Disconnected: return "device disconnected";
        case ErrorKind::Fault: return "hardware fault or protocol violation";
        case ErrorKind::InvalidArgument: return "invalid argument for the transfer";
        case ErrorKind::Unknown: return "unknown USB error (code " + std::to_string(code) + ")";
    }
    return "unknown USB error";
}

// Unpacks from the top bits down: 4 bits major, 4 minor, 8 patch, 16 build. For example 0x120000BC
// gives 1, 2, 0 and 0xBC, printed as 1.2.0.188.
FirmwareVersion FirmwareVersion::from_word(std::uint32_t w) {
    return FirmwareVersion{w >> 28, (w >> 24) & 0xF, (w >> 16) & 0xFF, w & 0xFFFF};
}

std::string FirmwareVersion::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
           std::to_string(build);
}

std::string DeviceLocation::to_string() const { return bus + "." + std::to_string(address); }

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Catches both an empty text and a lone "+", which would otherwise read as 0.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit sum can't wrap however long the text is: 4294967295 passes, 4294967296 gives
        // none.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

namespace {
// Needs b from 1 to 63, as a shift by 64 bits is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};
}  // namespace

std::uint64_t siphash(const void* data, std::size_t len, std::uint64_t k0, std::uint64_t k1, int c_rounds,
                      int d_rounds) {
    const auto* p = static_cast<const unsigned char*>(data);
    SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
               k1 ^ 0x7465646279746573ull};
    auto word_at = [&](std::size_t off, std::size_t n) {
        std::uint64_t m = 0;
        // Little-endian by arithmetic, so the hash doesn't depend on the host's byte order. The
        // cast must come before the shift, which can reach 56 bits.
        for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[off + i]) << (8 * i);
        return m;
    };
    std::size_t off = 0;
    for (; off + 8 <= len; off += 8) {
        const std::uint64_t m = word_at(off, 8);
        s.v3 ^= m;
        for (int i = 0; i < c_rounds; ++i) s.round();
        s.v0 ^= m;
    }
    // The last block holds the 0 to 7 bytes left over, with the low 8 bits of the length in its
    // top byte. The four bytes of device id 0x0105 skip the loop above and give 0x0400000000000105
    // here.
    const std::uint64_t b = (static_cast<std::uint64_t>(len) << 56) | word_at(off, len - off);
    s.v3 ^= b;
    for (int i = 0; i < c_rounds; ++i) s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

DeviceLocation location_of(const UsbDeviceDescription& d) {
    DeviceLocation loc;
    const unsigned char bytes[4] = {static_cast<unsigned char>(d.device_id), static_cast<unsigned char>(d.device_id >> 8),
                                    static_cast<unsigned char>(d.device_id >> 16),
                                    static_cast<unsigned char>(d.device_id >> 24)};
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(siphash(bytes, 4, 0, 0, 1, 3)));
    loc.id = hex;
    // A numeric bus name loses its leading zeros, so "003" becomes "3"; a name that is no 32-bit
    // number is kept as it stands.
    if (auto n = parse_u32(d.bus_id)) {
        loc.bus = std::to_string(*n);
    } else {
        loc.bus = d.bus_id;
    }
    loc.address = d.address;
    return loc;
}

}  // namespace beacn
