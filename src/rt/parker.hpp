#pragma once
// Parking a thread with a time-out and waking it from another thread without blocking
// the waker. One token: an unpark before the park makes the next park return at once,
// so a wake-up is never lost. The waker makes a system call only when the sleeper is
// actually parked, so a real-time thread may unpark after every block.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace bnk::rt {

class Parker {
public:
    // Returns after an unpark (also one that came before this call) or after `timeout`
    // of real time. One thread parks; any thread unparks.
    void park_timeout(std::chrono::nanoseconds timeout) noexcept;
    void unpark() noexcept;

private:
    static constexpr std::int32_t kParked = -1, kEmpty = 0, kNotified = 1;
    std::atomic<std::int32_t> state_{kEmpty};
};

}  // namespace bnk::rt
