#include "rt/parker.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace bnk::rt {

namespace {
static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::uint32_t));

std::uint32_t* word(std::atomic<std::int32_t>& a) { return reinterpret_cast<std::uint32_t*>(&a); }
}  // namespace

void Parker::park_timeout(std::chrono::nanoseconds timeout) noexcept {
    // Notified -> empty returns at once; empty -> parked sleeps.
    if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
    const auto ns = timeout.count() > 0 ? timeout.count() : 0;
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // A spurious return, a time-out and an unpark all end the same way.
    (void)::syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, static_cast<std::uint32_t>(kParked), &ts, nullptr,
                    0);
    state_.exchange(kEmpty, std::memory_order_acquire);
}

void Parker::unpark() noexcept {
    if (state_.exchange(kNotified, std::memory_order_release) == kParked)
        (void)::syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace bnk::rt
