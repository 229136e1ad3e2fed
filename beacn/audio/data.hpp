#pragma once
// Level readings: three requests and their replies.
#include <array>
#include <cstdint>
#include <span>

#include "beacn/types.hpp"

namespace beacn {

struct LevelData {
    enum class Kind : std::uint8_t { GetLevels1, Levels1, GetLevels2, Levels2, GetLevels3, Levels3 };
    Kind kind = Kind::GetLevels1;
    std::array<float, 16> readings{};
    std::size_t count = 0;  // 16 for Levels1, 14 for Levels2 and Levels3, 0 for requests

    static LevelData GetLevels1() { return LevelData{Kind::GetLevels1, {}, 0}; }
    static LevelData GetLevels2() { return LevelData{Kind::GetLevels2, {}, 0}; }
    static LevelData GetLevels3() { return LevelData{Kind::GetLevels3, {}, 0}; }
    bool is_request() const { return static_cast<int>(kind) % 2 == 0; }
    std::span<const float> values() const { return {readings.data(), count}; }
};

// The request byte of a level request (0, 4 or 6).
std::uint8_t level_request_byte(LevelData::Kind request);
// Reads the reply to `request` from a device of `kind`.
Result<LevelData> parse_levels(LevelData::Kind request, DeviceType kind, std::span<const std::uint8_t> reply);

}  // namespace beacn
