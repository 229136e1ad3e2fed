#pragma once
// The device codes behind the text values of MicState, for both directions: a text is
// sent as its code, a confirmed code is stored as its text.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace bnk::device {

using CodeName = std::pair<std::uint32_t, std::string_view>;

inline constexpr CodeName kModeNames[] = {{0, "simple"}, {1, "advanced"}};
inline constexpr CodeName kStyleNames[] = {{0, "instant"}, {1, "adaptive"}, {2, "snapshot"}};
inline constexpr CodeName kBandKindNames[] = {{0, "notSet"},     {1, "lowPassFilter"}, {2, "highPassFilter"},
                                             {3, "notchFilter"}, {4, "bellBand"},      {5, "lowShelf"},
                                             {6, "highShelf"}};
inline constexpr CodeName kPresetNames[] = {{0, "preset1"}, {1, "preset2"}, {2, "preset3"}, {3, "preset4"}};
inline constexpr CodeName kHeadphoneTypeNames[] = {
    {0, "lineLevel"}, {1, "normalPower"}, {2, "highImpedance"}, {3, "inEarMonitors"}};
inline constexpr CodeName kLightingModeNames[] = {{0, "solid"},         {1, "spectrum"},         {2, "gradient"},
                                                 {5, "reactiveRing"},  {6, "reactiveMeterUp"},  {7, "reactiveMeterDown"},
                                                 {10, "sparkleRandom"}, {11, "sparkleMeter"}};
inline constexpr CodeName kMeterSourceNames[] = {{0, "microphone"}, {1, "headphones"}};
inline constexpr CodeName kMuteModeNames[] = {{0, "nothing"}, {1, "solid"}, {2, "off"}};
inline constexpr CodeName kSuspendModeNames[] = {{0, "nothing"}, {1, "off"}, {2, "brightness"}};
inline constexpr CodeName kHeadphoneBandNames[] = {{0, "bass"}, {1, "mids"}, {2, "treble"}};

// The text of a code; empty for a code the table does not hold.
constexpr std::string_view name_of(std::span<const CodeName> table, std::uint32_t code) {
    for (const auto& [c, n] : table)
        if (c == code) return n;
    return {};
}

constexpr std::optional<std::uint32_t> code_of(std::span<const CodeName> table, std::string_view text) {
    for (const auto& [c, n] : table)
        if (n == text) return c;
    return std::nullopt;
}

}  // namespace bnk::device
