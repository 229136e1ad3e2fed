/*
 * Answers cost readings from scripted values instead of asking the operating system. The setters
 * replace a value and the readers return a copy, so a reading repeats until the script changes.
 * One mutex guards all the state, which lets one thread script while another reads.
 */
#include "platform/sim/sim_costs.hpp"

namespace bnk::platform::sim {

Result<std::uint64_t> SimProcessCosts::cpu_time_100ns() {
    std::lock_guard g(m_);
    if (!cpu_) return fail("the process times cannot be read");
    return *cpu_;
}

Result<ProcessMemory> SimProcessCosts::memory() {
    std::lock_guard g(m_);
    if (!memory_) return fail("the process memory cannot be read");
    return *memory_;
}

std::uint32_t SimProcessCosts::logical_processors() {
    std::lock_guard g(m_);
    return cores_;
}

Status SimProcessCosts::open_gpu() {
    std::lock_guard g(m_);
    // Counted before the check, so failed opens count too.
    ++opens_;
    if (!gpu_missing_.empty()) return fail(gpu_missing_);
    return {};
}

GpuCollection SimProcessCosts::collect_gpu() {
    std::lock_guard g(m_);
    return gpu_;
}

void SimProcessCosts::set_cpu_time_100ns(std::optional<std::uint64_t> t) {
    std::lock_guard g(m_);
    cpu_ = t;
}

void SimProcessCosts::add_cpu_time_100ns(std::uint64_t t) {
    std::lock_guard g(m_);
    // After None the sum starts at zero and the reading works again: None plus 500 gives 500.
    cpu_ = cpu_.value_or(0) + t;
}

void SimProcessCosts::set_memory(std::optional<ProcessMemory> m) {
    std::lock_guard g(m_);
    memory_ = m;
}

void SimProcessCosts::set_logical_processors(std::uint32_t n) {
    std::lock_guard g(m_);
    // Zero is stored as 1, so a caller can divide by the count.
    cores_ = n == 0 ? 1 : n;
}

void SimProcessCosts::set_gpu_missing(std::string reason) {
    std::lock_guard g(m_);
    gpu_missing_ = std::move(reason);
}

void SimProcessCosts::set_gpu(GpuCollection c) {
    std::lock_guard g(m_);
    gpu_ = std::move(c);
}

std::uint64_t SimProcessCosts::gpu_opens() const {
    std::lock_guard g(m_);
    return opens_;
}

}  // namespace bnk::platform::sim
