#pragma once
// Tone match: two band analyses (a reference's and the voice's) in, the target
// correction per band and the gains of the chain's 13-section match equaliser out.
// Pure computation on the caller's thread.
#include <array>
#include <span>
#include <vector>

#include "result.hpp"

namespace bnk::assistant {

inline constexpr std::size_t kMatchSections = 13;
inline constexpr std::array<float, kMatchSections> MATCH_CENTRES_HZ{50,  80,   125,  200,  315,  500, 800,
                                                                    1250, 2000, 3150, 5000, 8000, 12500};

struct ToneMatchResult {
    std::vector<float> targetDb;   // 26 values
    std::vector<float> gains;      // 13 values
    std::vector<float> skippedHz;  // centres of the bands left out
    bool operator==(const ToneMatchResult&) const = default;
};

Result<ToneMatchResult> analyse_tone_match(std::span<const float> reference, std::span<const float> voice,
                                           std::span<const float> offset);
// One pass of the band smoother over 26 values.
void smooth_bands(std::span<float> bands);
// The equaliser's response in dB at the 26 band centres.
std::array<float, 26> tone_match_response(float sample_rate, std::span<const float> gains);
// The equaliser's response at the 26 band centres for gains as the chain applies them
// (gain × amount), with the shelves' fixed coefficients; used to take the match back out
// of a voice measured through it.
std::array<double, 26> applied_match_response(std::span<const float> applied_gains);

}  // namespace bnk::assistant
