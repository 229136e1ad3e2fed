#pragma once
// The eight modulator slots as the audio thread runs them: every block they write their
// targets into a working copy of the newest parameter block. No allocation, no locks.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "engine/params/dsp_params.hpp"

namespace bnk::engine {

// Live value of each slot, read by the modulators status.
inline std::array<std::atomic<float>, MODULATOR_SLOTS> MODULATOR_LIVE_VALUES{};
// Bumped by the MIDI side on every clock start; synced slots restart from beat 0.
inline std::atomic<std::uint32_t> MIDI_START_COUNT{0};

class ModulatorRunner {
public:
    ModulatorRunner();

    // Runs one block. `fresh` tells whether `front` is new since the last block. Returns
    // the block to use (the working copy or `front`) and whether the stages need an
    // update at all.
    struct Outcome {
        const DspParams* block;
        bool update;
    };
    Outcome run(const DspParams& front, bool fresh, std::span<const float> input);

    double beat() const { return beat_; }

private:
    DspParams work_{};
    bool modulated_ = false;
    double beat_ = 0.0;
    std::uint32_t midi_seen_ = 0;
    std::array<double, MODULATOR_SLOTS> phase_{};
    std::array<float, MODULATOR_SLOTS> smoothed_{};
    std::array<float, MODULATOR_SLOTS> follower_{};
    std::array<std::int64_t, MODULATOR_SLOTS> last_cycle_{};
    std::array<float, MODULATOR_SLOTS> random_{};
    std::uint32_t rng_ = 0x9E3779B9u;
};

}  // namespace bnk::engine
