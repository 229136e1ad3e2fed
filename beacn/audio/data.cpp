#include "beacn/audio/data.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace beacn {

namespace {
float read_f32(std::span<const std::uint8_t> r, std::size_t off) {
    const std::uint32_t w = std::uint32_t(r[off]) | std::uint32_t(r[off + 1]) << 8 | std::uint32_t(r[off + 2]) << 16 |
                            std::uint32_t(r[off + 3]) << 24;
    return std::bit_cast<float>(w);
}
float to_db(float v) {
    if (!(v > 0)) return -std::numeric_limits<float>::infinity();
    return 20.0f * std::log10(v);
}
}  // namespace

std::uint8_t level_request_byte(LevelData::Kind request) {
    switch (request) {
        case LevelData::Kind::GetLevels2: return 4;
        case LevelData::Kind::GetLevels3: return 6;
        default: return 0;
    }
}

Result<LevelData> parse_levels(LevelData::Kind request, DeviceType kind, std::span<const std::uint8_t> reply) {
    if (reply.size() < 68)
        return refuse("Invalid response length: expected at least 68 bytes, got " + std::to_string(reply.size()));
    LevelData out;
    if (request == LevelData::Kind::GetLevels1) {
        out.kind = LevelData::Kind::Levels1;
        out.count = 16;
        for (std::size_t i = 0; i < 16; ++i) {
            const std::size_t off = 4 + 4 * i;
            const float v = read_f32(reply, off);
            const bool db = off == 4 || off == 8 || off == 12 || off == 20 || off == 28 || off == 32 || off == 56 ||
                            off == 60;
            out.readings[i] = db ? to_db(v) : v;
        }
        return out;
    }
    const bool second = request == LevelData::Kind::GetLevels2;
    out.kind = second ? LevelData::Kind::Levels2 : LevelData::Kind::Levels3;
    out.count = 14;
    const std::size_t base = kind == DeviceType::BeacnStudio ? (second ? 72 : 128) : 4;
    for (std::size_t i = 0; i < 14; ++i) {
        const std::size_t off = base + 4 * i;
        if (off + 4 > reply.size()) return refuse("failed to fill whole buffer");
        out.readings[i] = to_db(read_f32(reply, off));
    }
    return out;
}

}  // namespace beacn
