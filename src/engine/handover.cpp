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

// ---- type-to-speak feed ----

SpeakFeed::SpeakFeed(std::shared_ptr<SpeakRecord> record, rt::SpscConsumer<SpeakCommand> commands,
                     rt::SpscProducer<SpeakCommand> finished)
    : record_(std::move(record)), commands_(std::move(commands)), finished_(std::move(finished)) {}

void SpeakFeed::retire(std::shared_ptr<const std::vector<float>>& s) noexcept {
    if (!s) return;
    SpeakCommand done;
    done.kind = SpeakCommand::Kind::Stop;
    done.sample = std::move(s);
    // A full return ring leaves the release to this thread (rare).
    if (!finished_ || !finished_.try_push(std::move(done))) done.sample.reset();
    s.reset();
}

bool SpeakFeed::process(std::span<float> block) noexcept {
    constexpr std::uint64_t kHold = 24000;
    if (commands_) {
        SpeakCommand cmd;
        while (commands_.try_pop(cmd)) {
            if (cmd.kind == SpeakCommand::Kind::Play && cmd.sample) {
                retire(current_);
                current_ = std::move(cmd.sample);
                pos_ = 0;
                fade_ = 1.0f;
                stopping_ = false;
            } else if (current_) {
                stopping_ = true;
            }
            retire(cmd.sample);
        }
    }
    if (current_) {
        const auto& s = *current_;
        float g = record_ ? record_->chain_gain.load(std::memory_order_relaxed) : 0.0f;
        if (!(g > 0.0f)) g = 1.0f;
        for (std::size_t i = 0; i < block.size() && pos_ < s.size(); ++i, ++pos_) {
            if (stopping_) {
                fade_ -= 1.0f / 480.0f;
                if (fade_ <= 0.0f) {
                    pos_ = s.size();
                    break;
                }
            }
            block[i] += s[pos_] * g * fade_;
        }
        if (record_) record_->played_s.store(static_cast<float>(pos_) / 48000.0f, std::memory_order_relaxed);
        if (pos_ >= s.size()) {
            retire(current_);
            tail_ = kHold;
        }
    } else if (tail_ > 0) {
        tail_ = tail_ > block.size() ? tail_ - block.size() : 0;
    }
    playing_ = current_ != nullptr || tail_ > 0;
    if (record_) record_->playing.store(playing_, std::memory_order_relaxed);
    return playing_;
}

}  // namespace bnk::engine
