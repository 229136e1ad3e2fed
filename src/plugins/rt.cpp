/*
 * Passes audio blocks to a plug-in host under rising sequence numbers and fetches the results by
 * the same numbers. Before it knows whether the host will deliver, process() writes the delayed
 * input to a dry copy, so a replacement is at hand on every later path. A result counts once both
 * the processed counter and the tag of its output slot confirm the number. With modeNext clear the
 * thread spins for the current block within a budget; with it set, it takes the previous block
 * without waiting, at the price of one more block of delay.
 */
#include "plugins/rt.hpp"

#include "engine/glitch_log.hpp"
#include "platform/clock.hpp"

#include <algorithm>
#include <cstring>

namespace bnk::plugins {

namespace L = host::layout;

namespace {

// The spin measures real time: the host is a real process.
const platform::SystemClock g_machine;

inline std::uint64_t now_us() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(g_machine.steady_now().time_since_epoch()).count());
}

inline void pause_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

// Gives null without a manager or for a rack number out of range. Rack 2 gets two channels, the
// others one.
std::unique_ptr<PluginRackNode> PluginRackNode::create(std::size_t rack) {
    auto m = plugin_manager();
    if (!m || rack >= kRacks) return nullptr;
    RackRuntime& r = m->rack(rack);
    return std::make_unique<PluginRackNode>(r.mapping, r.shared, rack == 2 ? 2u : 1u);
}

PluginRackNode::PluginRackNode(std::shared_ptr<RackMapping> mapping, std::shared_ptr<RackShared> shared,
                               unsigned channels)
    : mapping_(std::move(mapping)), shared_(std::move(shared)), channels_(std::clamp(channels, 1u, 2u)) {
    for (unsigned c = 0; c < channels_; ++c) {
        lines_[c].assign(kLine, 0.0f);
        dry_[c].assign(kFrames, 0.0f);
    }
    // Sequence numbers continue across the nodes of one rack.
    seq_ = mapping_->u64(L::kWriteSeqOff).load(std::memory_order_acquire);
    // The pointer leads into the mapping, which mapping_ keeps alive for as long as the node
    // exists.
    in_use_ = reinterpret_cast<std::uint32_t*>(mapping_->data() + L::kRackInUseOff);
}

// dry_ needs no clearing, because an active block rewrites the channels it may play.
void PluginRackNode::clear_lines() noexcept {
    for (unsigned c = 0; c < channels_; ++c) std::fill(lines_[c].begin(), lines_[c].end(), 0.0f);
    pos_ = 0;
}

// The counter may already be past w, so the slot's own tag must also equal w. The acquire loads
// keep the sample copy that follows from being read ahead of the tag.
bool PluginRackNode::result_ready(std::uint64_t w) const noexcept {
    if (mapping_->u64(L::kProcessedSeqOff).load(std::memory_order_acquire) < w) return false;
    return mapping_->output_tag(w).load(std::memory_order_acquire) == w;
}

void PluginRackNode::play_dry(std::span<float>* slices, std::size_t n) noexcept {
    for (std::size_t c = 0; c < n; ++c) std::memcpy(slices[c].data(), dry_[c].data(), kFrames * sizeof(float));
}

void PluginRackNode::process(std::span<float>* slices, std::size_t count) noexcept {
    // 1. Out of the signal path: untouched, no delay.
    if (std::atomic_ref<std::uint32_t>(*in_use_).load(std::memory_order_acquire) == 0) {
        // The lines are emptied once, on the first block out of the path, so that old audio is not
        // heard when the rack returns.
        if (active_) {
            active_ = false;
            clear_lines();
        }
        return;
    }
    active_ = true;
    const std::size_t n = std::min<std::size_t>(channels_, count);
    const bool next = shared_->modeNext.load(std::memory_order_relaxed);
    // 2-3. The delay the processed path has.
    std::uint64_t d = mapping_->u32(L::kTotalLatencyOff).load(std::memory_order_relaxed);
    if (next) d += kFrames;
    const std::uint32_t delay = static_cast<std::uint32_t>(std::min<std::uint64_t>(d, kMaxRackLatency));
    // After a change the dry path starts with `delay` zeros instead of jumping to another place in
    // old input.
    if (delay != delay_) {
        clear_lines();
        delay_ = delay;
    }
    // 4. The dry path: the input delayed by exactly `delay`, on every active block.
    const std::size_t start = pos_;
    for (std::size_t c = 0; c < n; ++c) {
        float* line = lines_[c].data();
        float* dry = dry_[c].data();
        const float* in = slices[c].data();
        std::size_t p = start;
        for (std::size_t i = 0; i < kFrames; ++i) {
            line[p] = in[i];
            // Adding kLine first keeps the unsigned index from falling below zero. With p 10 and
            // delay 480, q is 48491; with delay 0 it wraps back to 10 and reads the sample just
            // written, so the write must come first.
            std::size_t q = p + kLine - delay;
            if (q >= kLine) q -= kLine;
            dry[i] = line[q];
            if (++p == kLine) p = 0;
        }
    }
    pos_ = (start + kFrames) % kLine;

    // 5. Only a loaded, processing host with a fresh heartbeat gets the block.
    const std::uint64_t beat = mapping_->u64(L::kHeartbeatOff).load(std::memory_order_relaxed);
    const std::uint64_t now_ms = host::heartbeat_now_ms();
    // A beat later than now counts as age 0; the plain unsigned difference would wrap to a huge
    // age.
    const std::uint64_t age = now_ms > beat ? now_ms - beat : 0;
    if (!shared_->loaded.load(std::memory_order_relaxed) ||
        mapping_->u32(L::kRackActiveOff).load(std::memory_order_acquire) != 1 || age >= kHeartbeatLimitMs) {
        shared_->down.fetch_add(1, std::memory_order_relaxed);
        play_dry(slices, n);
        return;
    }

    // 6. Send.
    const std::uint64_t s = ++seq_;
    std::memcpy(mapping_->input_channel(s, 0), slices[0].data(), kFrames * sizeof(float));
    if (n == 2) std::memcpy(mapping_->input_channel(s, 1), slices[1].data(), kFrames * sizeof(float));
    // The release store comes after the copies, so a reader that acquires this number also sees
    // its samples.
    mapping_->u64(L::kWriteSeqOff).store(s, std::memory_order_release);
    mapping_->signal();

    // 7. Which result to take.
    std::uint64_t want = s;
    bool ready = false;
    if (next) {
        shared_->blocks.fetch_add(1, std::memory_order_relaxed);
        want = s - 1;
        // For block 1 the wanted number is 0, which was never sent, so it counts as a miss.
        ready = want != 0 && result_ready(want);
    } else {
        const std::uint64_t budget = shared_->budgetUs.load(std::memory_order_relaxed);
        const std::uint64_t t0 = now_us();
        for (std::uint32_t tests = 1;; ++tests) {
            if (result_ready(s)) {
                ready = true;
                break;
            }
            pause_hint();
            // The clock is read once in 64 tests, so even a budget of 0 gives the host 64 tests.
            if (tests % 64 == 0 && now_us() - t0 >= budget) break;
        }
        const std::uint64_t waited = now_us() - t0;
        const std::uint32_t w32 = waited > 4294967295ull ? 4294967295u : static_cast<std::uint32_t>(waited);
        shared_->waitUs.store(w32, std::memory_order_relaxed);
        std::uint32_t prev = shared_->maxWaitUs.load(std::memory_order_relaxed);
        // A failed exchange reloads prev, so the loop ends as soon as the stored maximum is at
        // least w32.
        while (w32 > prev && !shared_->maxWaitUs.compare_exchange_weak(prev, w32, std::memory_order_relaxed)) {
        }
        shared_->blocks.fetch_add(1, std::memory_order_relaxed);
    }

    // 8. The processed block.
    if (ready) {
        std::memcpy(slices[0].data(), mapping_->output_channel(want, 0), kFrames * sizeof(float));
        if (n == 2) std::memcpy(slices[1].data(), mapping_->output_channel(want, 1), kFrames * sizeof(float));
        return;
    }
    // 9. A miss: dry, counted and logged as a glitch.
    shared_->misses.fetch_add(1, std::memory_order_relaxed);
    engine::glitch::record_glitch(shared_->glitchSource, engine::glitch::kPluginMiss);
    play_dry(slices, n);
}

}  // namespace bnk::plugins
