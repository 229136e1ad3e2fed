/*
 * Sends each output block to a worker through a queue and mixes the processed block that comes
 * back into the output. create_karaoke_bus builds the rings, keeps the audio ends in the bus and
 * leaves the worker ends in process-wide slots guarded by ends_m. The two sides otherwise share
 * atomics, with a run id on each block that lets the bus discard returns of an earlier run.
 * process takes no mutex: a full queue drops a block and an empty one plays silence, and both are
 * counted.
 */
#include "engine/output/karaoke.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/clock.hpp"

namespace bnk::engine::output {

KaraokeBusSlots& karaoke_bus_slots() {
    static KaraokeBusSlots slots;
    return slots;
}

SingMusicTap& sing_music_tap() {
    static SingMusicTap tap;
    return tap;
}

KaraokeBus::KaraokeBus(std::shared_ptr<KaraokeBusShared> shared, rt::SpscProducer<KaraokeBlock> send,
                       rt::SpscConsumer<KaraokeBlock> ret, rt::SpscConsumer<rt::SampleWriter> tap_in,
                       rt::SpscProducer<rt::SampleWriter> tap_back)
    : shared_(std::move(shared)),
      send_(std::move(send)),
      ret_(std::move(ret)),
      tap_in_(std::move(tap_in)),
      tap_back_(std::move(tap_back)) {}

// The oldest queued block of the current run; blocks of other runs are thrown away.
bool KaraokeBus::next_current(KaraokeBlock& out) noexcept {
    // Discarded blocks are popped into out as well, so after a false result its contents are
    // stale; process zeroes the samples then.
    while (ret_.try_pop(out))
        if (out.run_id == run_) return true;
    return false;
}

void KaraokeBus::process(std::span<float> left, std::span<float> right) noexcept {
    const std::size_t n = std::min(left.size(), right.size());
    // 1. Tap rings handed over since the last block.
    rt::SampleWriter fresh;
    while (tap_in_.try_pop(fresh)) {
        // After the swap, fresh holds the replaced ring. It is sent back so that
        // speakers_push_feed releases it away from this thread. With several rings waiting, the
        // last one stays.
        std::swap(tap_, fresh);
        // A full return queue: the replaced ring is released here.
        if (fresh && !tap_back_.try_push(std::move(fresh))) fresh = rt::SampleWriter{};
    }

    const std::uint8_t mode = shared_->mode.load(std::memory_order_acquire);
    // Mode 0 with fade_ still above zero goes on for one more block, which fades the return out.
    if (mode == 0 && fade_ == 0.0f) return;

    // 3. Send the block.
    if (mode != 0) {
        const std::uint32_t id = shared_->run_id.load(std::memory_order_acquire);
        if (id != run_) {
            run_ = id;
            misses_ = 0;
            count_ = 0;
            // Empties the return queue of the earlier run. The new id is acknowledged only after
            // this.
            while (ret_.try_pop(scratch_)) {
            }
            // A new run in the same mode keeps its level; a change of mode fades in from zero.
            if (mode != run_mode_) fade_ = 0.0f;
            shared_->ack_run_id.store(id, std::memory_order_release);
        }
        run_mode_ = mode;
        stamp_ = run_;
        // Left and right are interleaved. The second condition keeps a long block from writing
        // past the sample array.
        for (std::size_t i = 0; i < n && 2 * i + 1 < kKaraokeBlockSamples; ++i) {
            out_.samples[2 * i] = left[i];
            out_.samples[2 * i + 1] = right[i];
        }
        out_.run_id = stamp_;
        if (!send_.try_push(out_)) shared_->send_drops.fetch_add(1, std::memory_order_relaxed);
    }

    // 4. Receive one block; after an underrun, extra queued blocks give the latency back.
    bool got = next_current(returned_);
    // Each miss left the return one block later. With two misses and three blocks queued, the
    // first two are skipped, the third is played and misses_ is back at 0.
    while (got && misses_ > 0 && ret_.size() >= 1) {
        if (!next_current(scratch_)) break;
        returned_ = scratch_;
        --misses_;
    }
    if (!got) {
        returned_.samples.fill(0.0f);
        if (mode != 0) {
            // Stops at the maximum, since wrapping to 0 would forget the latency still to be
            // recovered.
            if (misses_ != std::numeric_limits<std::uint32_t>::max()) ++misses_;
            shared_->underruns.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // 5. Latency bound.
    const std::uint32_t depth = shared_->target_depth.load(std::memory_order_relaxed);
    // Drops the oldest blocks until depth + 4 remain: with a depth of 2 and 8 queued, two are
    // dropped.
    while (ret_.size() > static_cast<std::size_t>(depth) + 4) {
        if (!ret_.try_pop(scratch_)) break;
        shared_->overflow_drops.fetch_add(1, std::memory_order_relaxed);
    }
    // 6. Count.
    ++count_;
    shared_->blocks.store(count_, std::memory_order_relaxed);

    // 7. Mix with a one-block fade.
    const float target = mode != 0 ? 1.0f : 0.0f;
    const float f = fade_;
    float peak = 0.0f;
    for (std::size_t i = 0; i < n && 2 * i + 1 < kKaraokeBlockSamples; ++i) {
        // The gain climbs per frame and reaches the target on the last one, so the next block
        // starts without a step. For n = 256 fading in, it runs from 1/256 to 1.
        const float g = f + static_cast<float>(i + 1) * (target - f) / static_cast<float>(n);
        const float rl = returned_.samples[2 * i], rr = returned_.samples[2 * i + 1];
        // Mode 2 adds the return on top of the signal; other modes crossfade the signal into it.
        // run_mode_ still holds the last mode during a fade-out, so that block is mixed the same
        // way.
        if (run_mode_ == 2) {
            left[i] += g * rl;
            right[i] += g * rr;
        } else {
            left[i] = g * rl + (1.0f - g) * left[i];
            right[i] = g * rr + (1.0f - g) * right[i];
        }
        // Measured before the fade gain, so it shows the level of the return itself.
        peak = std::max(peak, std::max(std::fabs(rl), std::fabs(rr)));
    }
    shared_->return_peak.store(peak, std::memory_order_relaxed);
    fade_ = target;

    // 8. Fading out: done.
    if (mode == 0) {
        run_mode_ = 0;
        return;
    }

    // 9. The sing recorder's music tap, never waiting.
    SingMusicTap& tap = sing_music_tap();
    if (tap.on.load(std::memory_order_acquire)) {
        // The number is taken before the block can be dropped, so a drop leaves a gap in the
        // sequence.
        const std::uint64_t seq = tap.seq.fetch_add(1, std::memory_order_relaxed);
        bool expected = false;
        // busy works as a lock that is tried once: if it is held, the block is dropped instead of
        // waiting. It stays set while the ring pointer is in use.
        if (!tap.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            tap.drops.fetch_add(1, std::memory_order_relaxed);
        } else {
            rt::SpscRing<SingMusicRecord>* ring = tap.ring.load(std::memory_order_acquire);
            const std::int64_t ref = tap.reference_ns.load(std::memory_order_relaxed);
            const std::int64_t now = platform::clock().steady_now().time_since_epoch().count();
            bool stored = false;
            if (ring && !ring->full()) {
                SingMusicRecord rec;
                std::copy(returned_.samples.begin(), returned_.samples.end(), rec.samples);
                rec.seq = seq;
                // Zero when no reference is set or the clock is not past it, since a negative
                // difference would turn into a huge unsigned value.
                rec.time_ns = ref != 0 && now > ref ? static_cast<std::uint64_t>(now - ref) : 0;
                stored = ring->try_push(rec);
            }
            if (!stored) tap.drops.fetch_add(1, std::memory_order_relaxed);
            tap.busy.store(false, std::memory_order_release);
        }
    }
    // 10. A subscriber's tap ring, when it has room for the whole block.
    if (tap_ && tap_.free_space() >= kKaraokeBlockSamples) (void)tap_.push(std::span<const float>(returned_.samples));
}

std::unique_ptr<KaraokeBus> create_karaoke_bus() {
    auto send = rt::make_spsc_ring<KaraokeBlock>(kKaraokeQueueBlocks);
    auto ret = rt::make_spsc_ring<KaraokeBlock>(kKaraokeQueueBlocks);
    auto tap_in = rt::make_spsc_ring<rt::SampleWriter>(kKaraokeTapInEntries);
    auto tap_back = rt::make_spsc_ring<rt::SampleWriter>(kKaraokeTapBackEntries);
    auto& slots = karaoke_bus_slots();
    {
        std::lock_guard g(slots.ends_m);
        // Replaces the ends of an earlier bus. The epoch rises under the same lock, so a reader
        // that sees the new number also finds the new ends.
        slots.ends = KaraokeWorkerEnds{std::move(send.consumer), std::move(ret.producer), std::move(tap_in.producer),
                                       std::move(tap_back.consumer)};
        ++slots.epoch;
    }
    std::shared_ptr<KaraokeBusShared> shared;
    {
        std::lock_guard g(slots.shared_m);
        // Created once and reused by later buses, so the run id keeps rising and the counters
        // carry over.
        if (!slots.shared) slots.shared = std::make_shared<KaraokeBusShared>();
        shared = slots.shared;
    }
    // Blocks of an earlier run are never played into this one.
    shared->run_id.fetch_add(1, std::memory_order_acq_rel);
    shared->speakers_present.store(true, std::memory_order_release);
    return std::make_unique<KaraokeBus>(std::move(shared), std::move(send.producer), std::move(ret.consumer),
                                        std::move(tap_in.consumer), std::move(tap_back.producer));
}

void withdraw_karaoke_bus() {
    auto& slots = karaoke_bus_slots();
    {
        std::lock_guard g(slots.ends_m);
        // Once the ends are gone, speakers_push_feed fails. The two locks are taken one after the
        // other, never nested.
        slots.ends.reset();
    }
    std::lock_guard g(slots.shared_m);
    if (slots.shared) slots.shared->speakers_present.store(false, std::memory_order_release);
}

// Rises with each created bus and stays the same on withdrawal, so a changed value means the feed
// went to an earlier bus.
std::uint64_t speakers_feed_epoch() {
    auto& slots = karaoke_bus_slots();
    std::lock_guard g(slots.ends_m);
    return slots.epoch;
}

Status speakers_push_feed(rt::SampleWriter feed) {
    auto& slots = karaoke_bus_slots();
    // Held for the whole call, since the rings allow one producer and one consumer and several
    // callers may arrive here.
    std::lock_guard g(slots.ends_m);
    if (!slots.ends) return fail(std::string(kSpeakersNotRunning));
    // Rings that process handed back are released here first, which also makes room in the return
    // queue before another swap.
    rt::SampleWriter back;
    while (slots.ends->tap_back.try_pop(back)) back = rt::SampleWriter{};
    if (!slots.ends->tap_in.try_push(std::move(feed))) return fail(std::string(kSpeakersFeedsBusy));
    return {};
}

}  // namespace bnk::engine::output
