#pragma once
// Bounded single-producer single-consumer ring of whole items. Wait-free on both ends;
// after construction nothing allocates or locks, so either end may be a real-time
// audio thread. Any capacity of one or more works, not only powers of two.
//
// Positions run over two laps (0 .. 2 x capacity - 1) so that "full" (the writer one
// capacity ahead of the reader) and "empty" (both equal) are told apart without giving
// up a slot. Each end keeps its own position and a cached copy of the other's, and
// re-reads the shared one only when the cached copy says full (writer) or empty
// (reader); the two ends live on separate cache lines.
//
// Items still queued when the ring goes away are destroyed with it, on the thread that
// drops it last.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "rt/cache_line.hpp"

namespace bnk::rt {

template <class T>
class SpscRing {
public:
    // A capacity of 0 is taken as 1.
    explicit SpscRing(std::size_t capacity)
        : cap_(capacity == 0 ? 1 : capacity),
          laps_(2 * cap_),
          buf_(static_cast<T*>(::operator new(cap_ * sizeof(T), std::align_val_t{alignof(T)}))) {}

    ~SpscRing() {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            std::size_t r = read_pos_.load(std::memory_order_relaxed);
            const std::size_t w = write_pos_.load(std::memory_order_acquire);
            while (r != w) {
                std::destroy_at(buf_ + slot(r));
                r = next(r, 1);
            }
        }
        ::operator delete(buf_, std::align_val_t{alignof(T)});
    }

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    std::size_t capacity() const noexcept { return cap_; }

    // ---- producer side (one thread) ----

    // Builds an item from `args` in the next free slot. False when the ring is full;
    // the arguments are then left untouched.
    template <class... Args>
    bool try_emplace(Args&&... args) noexcept(std::is_nothrow_constructible_v<T, Args&&...>) {
        const std::size_t w = write_pos_.load(std::memory_order_relaxed);
        if (distance(w, cached_read_) == cap_) {
            cached_read_ = read_pos_.load(std::memory_order_acquire);
            if (distance(w, cached_read_) == cap_) return false;
        }
        std::construct_at(buf_ + slot(w), std::forward<Args>(args)...);
        write_pos_.store(next(w, 1), std::memory_order_release);
        return true;
    }
    // False when full; a moved-in item then stays with the caller, unmoved.
    bool try_push(T&& item) noexcept(std::is_nothrow_move_constructible_v<T>) {
        return try_emplace(std::move(item));
    }
    bool try_push(const T& item) noexcept(std::is_nothrow_copy_constructible_v<T>) {
        return try_emplace(item);
    }

    // Copies as many leading items of `items` as fit; returns how many.
    std::size_t push(std::span<const T> items) noexcept requires std::is_trivially_copyable_v<T> {
        const std::size_t w = write_pos_.load(std::memory_order_relaxed);
        std::size_t room = cap_ - distance(w, cached_read_);
        if (room < items.size()) {
            cached_read_ = read_pos_.load(std::memory_order_acquire);
            room = cap_ - distance(w, cached_read_);
        }
        const std::size_t n = items.size() < room ? items.size() : room;
        if (n == 0) return 0;
        copy_in(slot(w), items.data(), n);
        write_pos_.store(next(w, n), std::memory_order_release);
        return n;
    }

    // ---- consumer side (one thread) ----

    // Moves the oldest item into `out`. False when the ring is empty.
    bool try_pop(T& out) noexcept(std::is_nothrow_move_assignable_v<T>) {
        const std::size_t r = read_pos_.load(std::memory_order_relaxed);
        if (!readable(r)) return false;
        T* item = buf_ + slot(r);
        out = std::move(*item);
        std::destroy_at(item);
        read_pos_.store(next(r, 1), std::memory_order_release);
        return true;
    }
    std::optional<T> try_pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
        const std::size_t r = read_pos_.load(std::memory_order_relaxed);
        if (!readable(r)) return std::nullopt;
        T* item = buf_ + slot(r);
        std::optional<T> out(std::move(*item));
        std::destroy_at(item);
        read_pos_.store(next(r, 1), std::memory_order_release);
        return out;
    }

    // Copies up to out.size() of the oldest items into `out`; returns how many.
    std::size_t pop(std::span<T> out) noexcept requires std::is_trivially_copyable_v<T> {
        const std::size_t r = read_pos_.load(std::memory_order_relaxed);
        std::size_t avail = distance(cached_write_, r);
        if (avail < out.size()) {
            cached_write_ = write_pos_.load(std::memory_order_acquire);
            avail = distance(cached_write_, r);
        }
        const std::size_t n = out.size() < avail ? out.size() : avail;
        if (n == 0) return 0;
        copy_out(slot(r), out.data(), n);
        read_pos_.store(next(r, n), std::memory_order_release);
        return n;
    }

    // Throws away up to n of the oldest items without reading them; returns how many.
    std::size_t skip(std::size_t n) noexcept requires std::is_trivially_copyable_v<T> {
        const std::size_t r = read_pos_.load(std::memory_order_relaxed);
        cached_write_ = write_pos_.load(std::memory_order_acquire);
        const std::size_t avail = distance(cached_write_, r);
        const std::size_t k = n < avail ? n : avail;
        if (k) read_pos_.store(next(r, k), std::memory_order_release);
        return k;
    }

    // ---- views (exact from either end while the other is idle; a snapshot otherwise) ----

    std::size_t size() const noexcept {
        const std::size_t r = read_pos_.load(std::memory_order_acquire);
        const std::size_t w = write_pos_.load(std::memory_order_acquire);
        return distance(w, r);
    }
    std::size_t free_space() const noexcept { return cap_ - size(); }
    bool empty() const noexcept { return size() == 0; }
    bool full() const noexcept { return size() == cap_; }

private:
    std::size_t slot(std::size_t pos) const noexcept { return pos < cap_ ? pos : pos - cap_; }
    std::size_t next(std::size_t pos, std::size_t n) const noexcept {
        pos += n;  // n <= capacity, so one subtraction wraps
        return pos >= laps_ ? pos - laps_ : pos;
    }
    // How far `w` runs ahead of `r` (0 .. capacity).
    std::size_t distance(std::size_t w, std::size_t r) const noexcept {
        return w >= r ? w - r : w + laps_ - r;
    }
    bool readable(std::size_t r) noexcept {
        if (r != cached_write_) return true;
        cached_write_ = write_pos_.load(std::memory_order_acquire);
        return r != cached_write_;
    }
    void copy_in(std::size_t at, const T* src, std::size_t n) noexcept {
        const std::size_t first = cap_ - at < n ? cap_ - at : n;
        std::memcpy(static_cast<void*>(buf_ + at), src, first * sizeof(T));
        if (n > first) std::memcpy(static_cast<void*>(buf_), src + first, (n - first) * sizeof(T));
    }
    void copy_out(std::size_t at, T* dst, std::size_t n) const noexcept {
        const std::size_t first = cap_ - at < n ? cap_ - at : n;
        std::memcpy(static_cast<void*>(dst), buf_ + at, first * sizeof(T));
        if (n > first) std::memcpy(static_cast<void*>(dst + first), buf_, (n - first) * sizeof(T));
    }

    // Fixed at construction, read by both ends.
    const std::size_t cap_;
    const std::size_t laps_;
    T* const buf_;
    // Producer's line.
    alignas(cache_line) std::atomic<std::size_t> write_pos_{0};
    std::size_t cached_read_ = 0;
    // Consumer's line.
    alignas(cache_line) std::atomic<std::size_t> read_pos_{0};
    std::size_t cached_write_ = 0;
};

// Separate ends for handing the two sides of one ring to different owners. Each end
// holds the ring; sole_owner() tells an end that its peer has been dropped.
template <class T>
class SpscProducer {
public:
    SpscProducer() = default;
    explicit SpscProducer(std::shared_ptr<SpscRing<T>> ring) noexcept : ring_(std::move(ring)) {}

    template <class... Args>
    bool try_emplace(Args&&... args) { return ring_->try_emplace(std::forward<Args>(args)...); }
    bool try_push(T&& item) { return ring_->try_push(std::move(item)); }
    bool try_push(const T& item) { return ring_->try_push(item); }
    std::size_t push(std::span<const T> items) noexcept requires std::is_trivially_copyable_v<T> {
        return ring_->push(items);
    }
    std::size_t capacity() const noexcept { return ring_->capacity(); }
    std::size_t size() const noexcept { return ring_->size(); }
    std::size_t free_space() const noexcept { return ring_->free_space(); }
    bool full() const noexcept { return ring_->full(); }
    bool sole_owner() const noexcept { return ring_.use_count() == 1; }
    explicit operator bool() const noexcept { return ring_ != nullptr; }

private:
    std::shared_ptr<SpscRing<T>> ring_;
};

template <class T>
class SpscConsumer {
public:
    SpscConsumer() = default;
    explicit SpscConsumer(std::shared_ptr<SpscRing<T>> ring) noexcept : ring_(std::move(ring)) {}

    bool try_pop(T& out) { return ring_->try_pop(out); }
    std::optional<T> try_pop() { return ring_->try_pop(); }
    std::size_t pop(std::span<T> out) noexcept requires std::is_trivially_copyable_v<T> {
        return ring_->pop(out);
    }
    std::size_t skip(std::size_t n) noexcept requires std::is_trivially_copyable_v<T> { return ring_->skip(n); }
    std::size_t capacity() const noexcept { return ring_->capacity(); }
    std::size_t size() const noexcept { return ring_->size(); }
    bool empty() const noexcept { return ring_->empty(); }
    bool sole_owner() const noexcept { return ring_.use_count() == 1; }
    explicit operator bool() const noexcept { return ring_ != nullptr; }

private:
    std::shared_ptr<SpscRing<T>> ring_;
};

template <class T>
struct SpscEnds {
    SpscProducer<T> producer;
    SpscConsumer<T> consumer;
};

template <class T>
SpscEnds<T> make_spsc_ring(std::size_t capacity) {
    auto ring = std::make_shared<SpscRing<T>>(capacity);
    return {SpscProducer<T>(ring), SpscConsumer<T>(ring)};
}

// Audio sample streams between threads: 32-bit float samples, moved in bulk with
// push(span) (writes as many as fit) and pop(span) (reads up to the span's length).
using SampleRing = SpscRing<float>;
using SampleWriter = SpscProducer<float>;
using SampleReader = SpscConsumer<float>;

inline SpscEnds<float> make_sample_ring(std::size_t capacity) { return make_spsc_ring<float>(capacity); }

}  // namespace bnk::rt
