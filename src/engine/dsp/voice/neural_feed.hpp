#pragma once
// The audio thread's side of a running neural voice: every 480-sample block goes into
// the worker's input ring, and converted audio comes back from an output ring that was
// primed with silence, so the converted voice runs a fixed number of blocks behind.
// Nothing here allocates, locks or waits.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "rt/parker.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::engine::dsp {

// One record per voice, shared by the worker, the model, the feed and the status.
struct VoiceModelStats {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> late{0};
    std::atomic<std::uint64_t> misses{0};  // written by the audio thread only
    std::atomic<std::uint64_t> errors{0};
    // resample, hubert, index, rmvpe, synth, crossfade
    std::array<std::atomic<std::uint32_t>, 6> stage_us{};
    std::atomic<std::uint32_t> avg_us{0};
    std::atomic<std::uint32_t> max_us{0};
    std::atomic<std::uint32_t> budget_us{0};
};

struct NeuralFeed {
    rt::SampleWriter input;
    rt::SampleReader output;
    std::shared_ptr<VoiceModelStats> stats;
    std::shared_ptr<rt::Parker> wake;
    std::uint64_t primed_blocks = 0;
};

// Replaces `block` (480 samples) by converted audio when some is ready and answers
// whether it did; `dry` is a scratch block of the caller's.
bool run_neural_block(NeuralFeed& feed, std::span<float> block, std::span<float> dry) noexcept;

}  // namespace bnk::engine::dsp
