#pragma once
// Sizes of the threaded stress runs: the ThreadSanitizer build runs far slower, so it
// moves fewer items (it looks for races, not for lost items at volume).
#include <chrono>
#include <cstddef>
#include <thread>

namespace bnk::rt::test {

#ifdef BNK_RT_TSAN
inline constexpr std::size_t stress_divisor = 20;
#else
inline constexpr std::size_t stress_divisor = 1;
#endif

constexpr std::size_t stress_count(std::size_t n) { return n / stress_divisor; }

// Waiting for the other side: a few yields, then short sleeps. Yielding alone can
// starve both sides for whole time slices when a busy process shares the cores.
class Backoff {
public:
    void idle() {
        if (++misses_ < 16) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    void reset() { misses_ = 0; }

private:
    int misses_ = 0;
};

}  // namespace bnk::rt::test
