#pragma once
// Audio that holds nothing to hear. The level is loudness measurement's absolute gate
// (-70 LUFS), taken as a peak so that it judges a click of 50 ms as surely as a take of
// an hour: a file whose every sample stays under it plays as silence. Samples that are
// not numbers are silence too (every reader turns them into zeros).
#include <cmath>
#include <span>

namespace bnk::audiofile {

inline constexpr float kSilentPeakDb = -70.0f;

inline bool is_silent(std::span<const float> samples) noexcept {
    const float floor = std::pow(10.0f, kSilentPeakDb / 20.0f);
    for (float s : samples)
        if (std::abs(s) >= floor) return false;  // false for NaN
    return true;
}

}  // namespace bnk::audiofile
