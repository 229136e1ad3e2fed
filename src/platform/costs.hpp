#pragma once
// What this process costs the machine: processor time, memory and its share of the
// graphics processor, as the performance module's cost readings need them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace bnk::platform {

struct ProcessMemory {
    std::uint64_t working_set_bytes = 0;
    std::uint64_t private_bytes = 0;
};

// One collection of the GPU readings that belong to this process.
struct GpuCollection {
    // Whether the machine reported any GPU engine at all (for this process or others).
    bool any_engine = false;
    // This process's engines: the counter instance's name ("pid_<pid>_..._engtype_3D")
    // and its utilisation in percent since the previous collection.
    std::vector<std::pair<std::string, double>> engines;
    // This process's dedicated and shared GPU memory; none when nothing is reported.
    std::optional<double> dedicated_bytes;
    std::optional<double> shared_bytes;
};

class ProcessCosts {
public:
    virtual ~ProcessCosts() = default;
    // Kernel plus user processor time of this process, in 100 ns units.
    virtual Result<std::uint64_t> cpu_time_100ns() = 0;
    virtual Result<ProcessMemory> memory() = 0;
    // Logical processors of the machine (at least 1).
    virtual std::uint32_t logical_processors() = 0;
    // Opens the GPU counters once: fails with the reason when the machine has none
    // ("this Windows has no ... counter (0x...)" or this platform's own words). A first
    // collection primes the rates.
    virtual Status open_gpu() = 0;
    virtual GpuCollection collect_gpu() = 0;
};

// /proc/self/stat and /proc/self/status; the GPU from the DRM file descriptors' fdinfo.
std::unique_ptr<ProcessCosts> make_proc_costs();

class Platform;
// The machine's reader: the simulated machine's scripted one, else this process's own
// from /proc (one for the process).
ProcessCosts& process_costs(Platform& platform);

}  // namespace bnk::platform
