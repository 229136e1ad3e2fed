#pragma once
// The simulated process's costs, as a test scripts them: processor time, memory, the
// processor count and the GPU (its readings, or a machine without GPU counters).
#include <mutex>
#include <optional>
#include <string>

#include "platform/costs.hpp"

namespace bnk::platform::sim {

class SimProcessCosts final : public ProcessCosts {
public:
    Result<std::uint64_t> cpu_time_100ns() override;
    Result<ProcessMemory> memory() override;
    std::uint32_t logical_processors() override;
    Status open_gpu() override;
    GpuCollection collect_gpu() override;

    // None makes the reading fail.
    void set_cpu_time_100ns(std::optional<std::uint64_t> t);
    void add_cpu_time_100ns(std::uint64_t t);
    void set_memory(std::optional<ProcessMemory> m);
    void set_logical_processors(std::uint32_t n);
    // Opening the GPU counters fails with this reason (empty: they open).
    void set_gpu_missing(std::string reason);
    void set_gpu(GpuCollection c);
    std::uint64_t gpu_opens() const;

private:
    mutable std::mutex m_;
    std::optional<std::uint64_t> cpu_ = 0;
    std::optional<ProcessMemory> memory_ = ProcessMemory{64ull << 20, 48ull << 20};
    std::uint32_t cores_ = 8;
    std::string gpu_missing_ = "this machine has no GPU device (simulated)";
    GpuCollection gpu_;
    std::uint64_t opens_ = 0;
};

}  // namespace bnk::platform::sim
