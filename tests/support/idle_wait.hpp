#pragma once
// Real-time waits for tests of threads that sleep while idle: a pass counter that stays
// flat, and a condition that comes true. Both allow generous time for a busy machine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace bnk::test {

// True once `passes` stays unchanged for a whole `span`; a span in which it still moved
// is tried again, up to `limit` in all.
inline bool stays_flat(const std::atomic<std::uint64_t>& passes,
                       std::chrono::milliseconds span = std::chrono::milliseconds(300),
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const auto before = passes.load();
        std::this_thread::sleep_for(span);
        if (passes.load() == before) return true;
    }
    return false;
}

// Polls `done` until it holds or `limit` has passed.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace bnk::test
