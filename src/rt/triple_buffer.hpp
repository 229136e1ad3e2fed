#pragma once
// One writer, one reader, latest wins. The writer fills its private slot and publishes
// it; the reader takes the newest published slot whenever it likes. Neither side ever
// waits for the other, locks or allocates after construction, so either side may be a
// real-time audio thread (parameter blocks in, meter blocks out).
//
// Three slots and one shared index byte: its low two bits name the newest published
// slot, bit 2 says the reader has not taken it yet. Publishing swaps the writer's slot
// into the byte and takes the previous newest one as the next slot to write; the
// reader swaps its own slot in only when bit 2 is set. Start: writer on slot 1, reader
// on slot 2, byte 0 (slot 0 published, already read).
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "rt/cache_line.hpp"

namespace bnk::rt {

template <class T>
class TripleBuffer {
public:
    // Every slot default-constructed.
    TripleBuffer() requires std::is_default_constructible_v<T>
        : slots_{} {}
    // Every slot a copy of `initial`; the reader sees `initial` until the first publish.
    explicit TripleBuffer(const T& initial) requires std::is_copy_constructible_v<T>
        : slots_{Slot{initial}, Slot{initial}, Slot{initial}} {}
    // Every slot built from the same arguments (for types that cannot be copied).
    template <class... Args>
    explicit TripleBuffer(std::in_place_t, const Args&... args)
        : slots_{Slot{T(args...)}, Slot{T(args...)}, Slot{T(args...)}} {}

    TripleBuffer(const TripleBuffer&) = delete;
    TripleBuffer& operator=(const TripleBuffer&) = delete;

    // ---- writer side (one thread) ----

    // The slot the next publish hands over. It holds an older value (not necessarily
    // the last one published): fill every field that matters before publishing.
    T& back() noexcept { return slots_[back_].value; }

    // Makes back() the newest value and moves the writer to a free slot.
    void publish() noexcept {
        const std::uint8_t old = latest_.exchange(static_cast<std::uint8_t>(back_ | unread_bit),
                                                  std::memory_order_acq_rel);
        back_ = old & index_mask;
    }

    void write(const T& value) {
        back() = value;
        publish();
    }
    void write(T&& value) noexcept(std::is_nothrow_move_assignable_v<T>) {
        back() = std::move(value);
        publish();
    }

    // ---- reader side (one thread) ----

    // Takes the newest published value if the reader has not seen it yet. Returns true
    // when front() changed to a value new since the last take.
    bool update() noexcept {
        if ((latest_.load(std::memory_order_relaxed) & unread_bit) == 0) return false;
        const std::uint8_t old = latest_.exchange(front_, std::memory_order_acq_rel);
        front_ = old & index_mask;
        return true;
    }

    // The value the reader holds: the newest one as of its last update().
    const T& front() const noexcept { return slots_[front_].value; }
    T& front() noexcept { return slots_[front_].value; }

    // update(), then the held value.
    const T& read() noexcept {
        update();
        return front();
    }

    // Whether a value the reader has not taken yet is waiting (a hint: the writer may
    // publish again right after).
    bool has_new() const noexcept { return (latest_.load(std::memory_order_acquire) & unread_bit) != 0; }

private:
    static constexpr std::uint8_t index_mask = 0b011;
    static constexpr std::uint8_t unread_bit = 0b100;

    struct alignas(cache_line) Slot {
        T value;
    };

    Slot slots_[3];
    alignas(cache_line) std::atomic<std::uint8_t> latest_{0};
    alignas(cache_line) std::uint8_t back_ = 1;   // writer's own
    alignas(cache_line) std::uint8_t front_ = 2;  // reader's own
};

// Separate ends for handing the two sides to different owners; each holds the buffer.
template <class T>
class TripleWriter {
public:
    TripleWriter() = default;
    explicit TripleWriter(std::shared_ptr<TripleBuffer<T>> buf) noexcept : buf_(std::move(buf)) {}
    T& back() noexcept { return buf_->back(); }
    void publish() noexcept { buf_->publish(); }
    void write(const T& value) { buf_->write(value); }
    void write(T&& value) noexcept(std::is_nothrow_move_assignable_v<T>) { buf_->write(std::move(value)); }
    explicit operator bool() const noexcept { return buf_ != nullptr; }

private:
    std::shared_ptr<TripleBuffer<T>> buf_;
};

template <class T>
class TripleReader {
public:
    TripleReader() = default;
    explicit TripleReader(std::shared_ptr<TripleBuffer<T>> buf) noexcept : buf_(std::move(buf)) {}
    bool update() noexcept { return buf_->update(); }
    const T& front() const noexcept { return buf_->front(); }
    T& front() noexcept { return buf_->front(); }
    const T& read() noexcept { return buf_->read(); }
    bool has_new() const noexcept { return buf_->has_new(); }
    explicit operator bool() const noexcept { return buf_ != nullptr; }

private:
    std::shared_ptr<TripleBuffer<T>> buf_;
};

template <class T>
struct TripleEnds {
    TripleWriter<T> writer;
    TripleReader<T> reader;
};

// A buffer built from `args` (as the constructors above) split into its two ends.
template <class T, class... Args>
TripleEnds<T> make_triple_buffer(Args&&... args) {
    auto buf = std::make_shared<TripleBuffer<T>>(std::forward<Args>(args)...);
    return {TripleWriter<T>(buf), TripleReader<T>(buf)};
}

}  // namespace bnk::rt
