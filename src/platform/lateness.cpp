/*
 * Keeps the last 16 notable latenesses in a ring of atomic words, which writers overwrite in turn
 * and readers search for the largest within a time window. Time and lateness share one word, so a
 * reader cannot pair one note's time with another's lateness, and relaxed order is enough.
 */
#include "platform/lateness.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

namespace bnk::platform {

namespace {
// The newest latenesses kept, each one word: steady milliseconds above, the lateness in
// tenths of a millisecond in the low kLateBits. A reader scans them all.
constexpr int kLateBits = 20;
constexpr std::uint64_t kLateMax = (std::uint64_t{1} << kLateBits) - 1;
std::array<std::atomic<std::uint64_t>, 16> g_kept{};
std::atomic<std::uint32_t> g_next{0};

std::uint64_t ms_of(SteadyTime t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
}  // namespace

void note_program_late(Nanos late) noexcept {
    if (late < kProgramLate) return;
    // 7.34 ms becomes 73 tenths; the cap keeps a long lateness from spilling into the time bits.
    const std::uint64_t tenths = std::min<std::uint64_t>(static_cast<std::uint64_t>(late.count() / 100'000), kLateMax);
    const SteadyTime now{std::chrono::steady_clock::now().time_since_epoch()};
    const std::uint32_t slot = g_next.fetch_add(1, std::memory_order_relaxed) % g_kept.size();
    g_kept[slot].store(ms_of(now) << kLateBits | tenths, std::memory_order_relaxed);
}

Nanos program_late_within(SteadyTime now, Nanos window) noexcept {
    const std::uint64_t to = ms_of(now);
    // A window longer than the clock's own reading starts at 0, as the unsigned subtraction would
    // wrap.
    const std::uint64_t from = to - std::min<std::uint64_t>(to, ms_of(SteadyTime{window}));
    std::uint64_t most = 0;
    for (const auto& k : g_kept) {
        const std::uint64_t w = k.load(std::memory_order_relaxed);
        const std::uint64_t at = w >> kLateBits;
        // A zero word is an unused slot. The extra millisecond admits a note made just after the
        // caller read `now`.
        if (w != 0 && at >= from && at <= to + 1) most = std::max(most, w & kLateMax);
    }
    return Nanos{static_cast<std::int64_t>(most) * 100'000};
}

}  // namespace bnk::platform
