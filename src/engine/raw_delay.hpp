#pragma once
// The raw microphone's delay line in the capture loop: the raw voice (the raw track, the
// raw-voice virtual mic, "hear it raw") is delayed by the chain's latency so that it lines
// up with the processed voice, up to a longest delay.
#include <atomic>
#include <cstdint>

namespace bnk::engine {

// The longest chain latency the raw voice is delayed by (1010 ms); what the chain adds
// past it, the raw voice is early by.
inline constexpr std::uint32_t kRawDelayMax = 48480;

// The chain's latency apart from its plug-in racks (samples), as the running capture loop
// last applied it; 0 while none runs. The racks' report adds theirs to it to tell how much
// the raw voice cannot be delayed by.
inline std::atomic<std::uint32_t> MIC_STAGES_LATENCY_SAMPLES{0};

}  // namespace bnk::engine
