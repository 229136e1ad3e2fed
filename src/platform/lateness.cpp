#include "platform/lateness.hpp"

#include <atomic>

namespace bnk::platform {

namespace {
// Steady nanoseconds of the newest lateness kept; 0: none.
std::atomic<std::int64_t> g_late_at{0};
}  // namespace

void note_program_late(Nanos late) noexcept {
    if (late < kProgramLate) return;
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t seen = g_late_at.load(std::memory_order_relaxed);
    while (seen < now && !g_late_at.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

std::optional<SteadyTime> program_late_at() noexcept {
    const std::int64_t at = g_late_at.load(std::memory_order_relaxed);
    if (at == 0) return std::nullopt;
    return SteadyTime{Nanos{at}};
}

}  // namespace bnk::platform
