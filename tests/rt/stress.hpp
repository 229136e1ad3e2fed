#pragma once
// Sizes of the threaded stress runs: the ThreadSanitizer build runs far slower, so it
// moves fewer items (it looks for races, not for lost items at volume).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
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

// How much a two-thread stress run sends: its full count, or what it sent when its time
// ran out. On a loaded machine every hand-over waits for the scheduler to run the other
// side, so a run of fixed size lasts as long as the load makes it; what was sent is
// still checked in full.
class StressRun {
public:
    explicit StressRun(std::chrono::seconds allowance = std::chrono::seconds(20))
        : end_(std::chrono::steady_clock::now() + allowance) {}
    // The sender: whether another item goes after `sent` of `count`; the clock is read
    // every `every` items.
    bool more(std::size_t sent, std::size_t count, std::size_t every = 256) const {
        return sent < count && (sent % every != 0 || std::chrono::steady_clock::now() < end_);
    }
    // The sender stopped after `sent` items.
    void finish(std::size_t sent) { sent_.store(sent, std::memory_order_release); }
    // The receiver: the sender's total once it stopped. Read before a take that finds
    // nothing, it says that nothing more will come.
    std::optional<std::size_t> total() const {
        const std::size_t s = sent_.load(std::memory_order_acquire);
        if (s == kRunning) return std::nullopt;
        return s;
    }
    // The receiver's loop: `take()` takes what is there and says whether it took anything;
    // it runs until the sender stopped and nothing is left, and gives the sender's total.
    template <class Take>
    std::size_t receive(Take&& take) const {
        Backoff wait;
        for (;;) {
            const auto sent = total();
            if (take()) wait.reset();
            else if (sent) return *sent;
            else wait.idle();
        }
    }

private:
    static constexpr std::size_t kRunning = std::numeric_limits<std::size_t>::max();
    std::chrono::steady_clock::time_point end_;
    std::atomic<std::size_t> sent_{kRunning};
};

}  // namespace bnk::rt::test
