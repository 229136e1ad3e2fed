#pragma once
// The flat, fixed-size block of parameters the speakers chain's source thread reads:
// everything it needs of the settings, with no pointers or heap data, so the thread
// copies it without allocating. EQ bands travel as parameters (designed on the audio
// thread when they change); headphone filters arrive designed.
#include <array>
#include <cstdint>

#include "engine/dsp/biquad.hpp"

namespace bnk::engine::output {

struct OutputRtBand {
    float frequency = 1000.0f;
    float gain = 0.0f;
    float q = 1.0f;
    std::uint8_t kind = 0;
    bool enabled = false;
    bool operator==(const OutputRtBand&) const = default;
};

struct RtFootsteps {
    float boostDb = 5.0f, lowHz = 1500.0f, highHz = 5000.0f, transient = 0.6f, shelfDb = -6.0f, shelfHz = 120.0f,
          floorDb = -40.0f, maxGainDb = 9.0f;
    bool upward = true;
    bool operator==(const RtFootsteps&) const = default;
};

struct RtClarity {
    float presenceDb = 3.0f, presenceHz = 3000.0f, mudDb = -4.0f, mudHz = 250.0f;
    bool mono = false;
    bool operator==(const RtClarity&) const = default;
};

struct RtStereo {
    float width = 100.0f, crossfeed = 0.0f;
    bool mono = false;
    bool operator==(const RtStereo&) const = default;
};

struct RtLeveler {
    float targetLufs = -18.0f, maxGainDb = 12.0f, maxCutDb = 12.0f, speedDbPerS = 2.0f, freezeBelowLufs = -50.0f;
    bool operator==(const RtLeveler&) const = default;
};

struct RtLimiter {
    float ceiling = -1.0f, release = 50.0f;
    bool operator==(const RtLimiter&) const = default;
};

struct RtUnmask {
    float lowHz = 1000.0f, highHz = 4000.0f, depthDb = 6.0f, attackMs = 30.0f, releaseMs = 300.0f,
          thresholdDb = -50.0f;
    bool operator==(const RtUnmask&) const = default;
};

struct RtVoices {
    float targetLufs = -20.0f, maxBoostDb = 15.0f, maxCutDb = 18.0f, ceilingDb = -3.0f;
    bool operator==(const RtVoices&) const = default;
};

inline constexpr std::size_t kRtEqBands = 10;
inline constexpr std::size_t kRtHpFilters = 16;

struct OutputRtParams {
    bool bypass = false;
    float trimDb = 0.0f;
    bool eqEnabled = false;
    std::array<OutputRtBand, kRtEqBands> eqBands{};
    bool footstepsEnabled = false;
    RtFootsteps footsteps;
    bool clarityEnabled = false;
    RtClarity clarity;
    bool stereoEnabled = false;
    RtStereo stereo;
    bool levelerEnabled = false;
    RtLeveler leveler;
    bool limiterEnabled = false;
    RtLimiter limiter;
    bool unmaskEnabled = false;
    RtUnmask unmask;
    bool voicesActive = false;
    RtVoices voices;
    bool hpEnabled = false;
    std::uint32_t hpFilterCount = 0;
    std::array<dsp::BiquadCoeffs, kRtHpFilters> hpFilters{};
    float hpPreampDb = 0.0f;
    std::uint32_t rackLatencyFrames = 0;
    float compareTrimDb = 0.0f;

    bool operator==(const OutputRtParams&) const = default;
};

// Part-wise comparisons the source thread uses to skip a block that repeats the last.
inline bool footsteps_params_equal(const RtFootsteps& a, const RtFootsteps& b) { return a == b; }
inline bool six_floats_equal(const RtUnmask& a, const RtUnmask& b) { return a == b; }
inline bool hp_filters_equal(const OutputRtParams& a, const OutputRtParams& b) {
    return a.hpEnabled == b.hpEnabled && a.hpFilterCount == b.hpFilterCount && a.hpFilters == b.hpFilters &&
           a.hpPreampDb == b.hpPreampDb;
}

}  // namespace bnk::engine::output
