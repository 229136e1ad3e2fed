/*
 * Input blocks pass from the audio thread to a recorder through a ring that the recorder can
 * install or remove at run time. A one-byte lock guards the ring: the recorder spins for it, while
 * push_block tries once and counts a drop if it is taken. The separate switch lets the audio
 * thread leave early when nothing is installed.
 */
#include "engine/handover.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace bnk::engine {

// ---- sing tap ----

SingTap& SingTap::instance() {
    static SingTap tap;
    return tap;
}

void SingTap::lock() {
    std::uint8_t expected = 0;
    while (!lock_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        // A failed exchange writes the value it saw into expected; left at 1, the next try would
        // succeed on a held lock.
        expected = 0;
        std::this_thread::yield();
    }
}

void SingTap::install(rt::SpscProducer<SingTapItem> ring, std::int64_t start_ns) {
    lock();
    ring_ = std::move(ring);
    start_ns_ = start_ns;
    has_start_ = true;
    const bool on = static_cast<bool>(ring_);
    unlock();
    on_.store(on, std::memory_order_relaxed);
}

void SingTap::remove() {
    // A block already past this switch finds ring_ empty and pushes nothing.
    on_.store(false, std::memory_order_relaxed);
    rt::SpscProducer<SingTapItem> old;
    lock();
    old = std::move(ring_);
    ring_ = {};
    has_start_ = false;
    unlock();
    // `old` is dropped here, on the recorder's thread.
}

void SingTap::push_block(std::span<const float> input, bool muted, std::int64_t now_ns) noexcept {
    if (!on_.load(std::memory_order_relaxed)) return;
    // Numbered before the lock is tried, so a dropped block shows as a gap in the item numbers.
    const std::uint64_t number = counter_.fetch_add(1, std::memory_order_relaxed);
    if (lock_.exchange(1, std::memory_order_acquire) != 0) {
        drops_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (ring_) {
        SingTapItem item;
        const std::size_t n = std::min<std::size_t>(input.size(), 480);
        if (muted) std::fill_n(item.samples.begin(), n, 0.0f);
        else std::copy_n(input.begin(), n, item.samples.begin());
        std::fill(item.samples.begin() + static_cast<std::ptrdiff_t>(n), item.samples.end(), 0.0f);
        item.block = number;
        item.ns = has_start_ && now_ns > start_ns_ ? static_cast<std::uint64_t>(now_ns - start_ns_) : 0;
        if (!ring_.try_push(item)) drops_.fetch_add(1, std::memory_order_relaxed);
    }
    unlock();
}

}  // namespace bnk::engine
