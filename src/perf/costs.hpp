#pragma once
// What the program costs right now: processor time since the previous reading,
// memory, this process's share of the GPU, the neural voice's timing, whether
// DeepFilterNet runs and whether game mode is on.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace bnk::perf {

class PerfState;

// The sampler's state inside PerfState, under its own lock.
struct CostSampler {
    enum class Gpu { NotOpened, Open, Failed };
    Gpu gpu = Gpu::NotOpened;
    std::string gpu_error;
    std::optional<platform::SteadyTime> prev_at;
    std::uint64_t prev_total_100ns = 0;
    std::uint32_t cores = 1;
};

// One reading, as the compact JSON of PerfCosts.
std::string perf_costs_sample(PerfState& s);

}  // namespace bnk::perf
