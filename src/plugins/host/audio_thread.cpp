/*
 * Runs the plug-in rack's real-time loop: carry out commands, stamp a heartbeat, wait for audio,
 * process the newest block. Slot lists arrive over link_ and belong to this thread as installed_
 * until they are answered back or deleted here. Audio goes from the mapping's input ring into
 * buffers_, through each slot in place, and out under the same sequence number. last_ holds the
 * sequence most recently dealt with; Install moves it forward so that older blocks are left alone.
 */
#include "plugins/host/audio_thread.hpp"

#include "platform/clock.hpp"
#include "platform/realtime.hpp"
#include "plugins/host/clap_host.hpp"

#include <algorithm>
#include <cstring>

namespace bnk::plugins::host {

using namespace std::chrono_literals;

namespace {

// Whole microseconds, rounded down and clamped to 32 bits: 1999 ns gives 1, and a negative
// duration gives 0.
std::uint32_t saturated_us(platform::Nanos d) {
    auto us = d.count() / 1000;
    if (us <= 0) return 0;
    return us > 4294967295LL ? 4294967295u : static_cast<std::uint32_t>(us);
}

// The processing flag pairs each stop with an earlier start, so a second call on the same list
// does nothing.
void stop_all(SlotList* list) {
    if (!list) return;
    for (auto& s : *list) {
        if (s->processing) {
            s->processor->stop_processing();
            s->processing = false;
        }
    }
}

}  // namespace

RackAudioThread::RackAudioThread(std::shared_ptr<AudioLink> link, std::shared_ptr<PluginAudioMapping> mapping)
    : link_(std::move(link)), mapping_(std::move(mapping)) {
    // Clamped to mono or stereo: 0 becomes 1, 6 becomes 2. Both buffers are allocated even for
    // mono because run_slot takes the address of each.
    std::uint32_t ch = mapping_->u32(layout::kChannelsOff).load();
    channels_ = ch == 0 ? 1 : (ch > 2 ? 2 : ch);
    for (auto& b : buffers_) b.assign(layout::kFrames, 0.0f);
    // Resumes after the last finished block, so a block already marked processed is not taken
    // again.
    last_ = mapping_->u64(layout::kProcessedSeqOff).load(std::memory_order_acquire);
}

// Quit and TakeBack leave installed_ null, so this frees a list only if neither came after the
// last Install.
RackAudioThread::~RackAudioThread() { delete installed_; }

void RackAudioThread::run() {
    mark_rack_audio_thread();
    // Real-time scheduling when the system or RealtimeKit grants it; running without it is fine.
    platform::join_pro_audio(10);
    for (;;) {
        // Commands come before the wait, so Quit and list swaps are handled even when no audio
        // arrives.
        if (!handle_commands()) return;
        write_heartbeat();
        if (!mapping_->wait(20ms)) {
            // No blocks (the rack is out of the signal path): changes still reach the plug-ins.
            flush_all();
            continue;
        }
        process_pending();
    }
}

// Answers with token 0, whereas TakeBack and Quit echo the token of their command. Ownership
// passes with a successful answer; after a failed one the list is still ours to delete.
void RackAudioThread::discard(SlotList* list) {
    if (!list) return;
    stop_all(list);
    // Freed by the main thread; only when that channel is full is it freed here.
    if (!link_->answer({0, list})) delete list;
}

// Drains the queue in order, but Quit returns at once and leaves later commands unread.
bool RackAudioThread::handle_commands() {
    AudioCommand c;
    while (link_->try_command(c)) {
        switch (c.kind) {
            case AudioCommand::Kind::Install: {
                // The old list is stopped and given away before installed_ is overwritten, as no
                // other pointer to it is kept here. A null c.list is valid: blocks then pass
                // through unchanged.
                discard(installed_);
                installed_ = c.list;
                if (installed_) {
                    for (auto& s : *installed_) {
                        if (!s->processing) {
                            s->processor->start_processing();
                            s->processing = true;
                        }
                    }
                }
                // Skips what was written before the install. With the write sequence at 120, block
                // 121 is the next one taken and nothing counts as dropped.
                last_ = mapping_->u64(layout::kWriteSeqOff).load(std::memory_order_acquire);
                mapping_->u32(layout::kRackActiveOff).store(1, std::memory_order_release);
                break;
            }
            case AudioCommand::Kind::TakeBack: {
                mapping_->u32(layout::kRackActiveOff).store(0, std::memory_order_release);
                stop_all(installed_);
                if (!link_->answer({c.token, installed_})) delete installed_;
                installed_ = nullptr;
                break;
            }
            case AudioCommand::Kind::Quit: {
                stop_all(installed_);
                if (!link_->answer({c.token, installed_})) delete installed_;
                installed_ = nullptr;
                return false;
            }
        }
    }
    return true;
}

// Stamped by the thread that runs the plug-ins, so the value stops advancing while a plug-in
// hangs.
void RackAudioThread::write_heartbeat() {
    mapping_->u64(layout::kHeartbeatOff).store(heartbeat_now_ms(), std::memory_order_release);
}

void RackAudioThread::process_pending() {
    PluginAudioMapping& m = *mapping_;
    const std::uint64_t l = m.u64(layout::kWriteSeqOff).load(std::memory_order_acquire);
    const std::uint64_t c = last_;
    if (l <= c || m.u32(layout::kRackActiveOff).load(std::memory_order_relaxed) == 0) return;
    // Only the newest block is processed. With last_ at 10 and l at 13, blocks 11 and 12 count as
    // dropped.
    if (l - c > 1) m.u64(layout::kDroppedBlocksOff).fetch_add(l - c - 1);

    const std::size_t bytes = layout::kFrames * sizeof(float);
    for (unsigned ch = 0; ch < channels_; ++ch) std::memcpy(buffers_[ch].data(), m.input_channel(l, ch), bytes);
    if (after_copy) after_copy(after_copy_arg);

    // The main program may have lapped the ring while the block was copied.
    const std::uint64_t again = m.u64(layout::kWriteSeqOff).load(std::memory_order_acquire);
    // Once kRingBlocks newer blocks exist, the copied place may have been rewritten midway, so the
    // copy is abandoned without output. Testing again >= l first keeps the unsigned subtraction
    // from wrapping.
    if (again >= l && again - l >= layout::kRingBlocks) {
        last_ = l;
        return;
    }

    auto& clock = platform::clock();
    const auto t0 = clock.steady_now();
    if (installed_) {
        std::size_t position = 0;
        for (auto& slot : *installed_) {
            // Stored before the plug-in runs: if it hangs or crashes, the key left here tells
            // which slot was active. -1 means none.
            m.i32(layout::kSlotProcessingOff).store(static_cast<std::int32_t>(slot->key), std::memory_order_release);
            const auto t1 = clock.steady_now();
            if (slot->cells->bypass.load(std::memory_order_relaxed)) run_bypass(*slot);
            else run_slot(*slot);
            const std::uint32_t s = saturated_us(clock.steady_now() - t1);
            auto entry = m.slot_time(position);
            const std::uint32_t old = entry.load(std::memory_order_relaxed);
            // Running average weighted 15 to 1, started by the first non-zero sample: old 160 and
            // s 320 give 150 + 20 = 170. The 64-bit product avoids overflow once old exceeds
            // 286331153.
            entry.store(old == 0 ? s
                                 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(old) * 15 / 16) + s / 16,
                        std::memory_order_relaxed);
            ++position;
        }
    }
    m.i32(layout::kSlotProcessingOff).store(-1, std::memory_order_release);
    m.u32(layout::kLastBlockUsOff).store(saturated_us(clock.steady_now() - t0), std::memory_order_relaxed);

    for (unsigned ch = 0; ch < channels_; ++ch) std::memcpy(m.output_channel(l, ch), buffers_[ch].data(), bytes);
    // Tag and sequence follow the samples with release order, so a reader that acquires either
    // sees the finished block.
    m.output_tag(l).store(l, std::memory_order_release);
    m.u64(layout::kProcessedSeqOff).store(l, std::memory_order_release);
    m.u64(layout::kProcessedBlocksOff).fetch_add(1);
    last_ = l;
}

// Fits the rack's one or two channels to the plug-in's layout and back. The slot needs at least
// one input and one output, since element 0 of both is used unchecked.
void RackAudioThread::run_slot(AudioSlot& slot) {
    const std::uint32_t n = layout::kFrames;
    float* left = buffers_[0].data();
    float* right = buffers_[1].data();
    const bool stereo = channels_ == 2;
    const std::size_t n_in = slot.inputs.size();
    const std::size_t n_out = slot.outputs.size();

    float* in0 = slot.inputs[0].data();
    if (n_in == 1) {
        if (stereo) {
            // Averaging instead of adding keeps two full-scale channels within full scale: 0.4 and
            // 0.2 give 0.3.
            for (std::uint32_t i = 0; i < n; ++i) in0[i] = (left[i] + right[i]) * 0.5f;
        } else {
            std::copy_n(left, n, in0);
        }
    } else {
        std::copy_n(left, n, in0);
        std::copy_n(stereo ? right : left, n, slot.inputs[1].data());
        // Inputs past the second have no rack signal and get silence.
        for (std::size_t k = 2; k < n_in; ++k) std::fill_n(slot.inputs[k].data(), n, 0.0f);
    }

    slot.processor->process(slot.input_ptrs.data(), n_in, slot.output_ptrs.data(), n_out, n);

    const float* out0 = slot.outputs[0].data();
    if (n_out == 1) {
        std::copy_n(out0, n, left);
        if (stereo) std::copy_n(out0, n, right);
    } else if (stereo) {
        std::copy_n(out0, n, left);
        std::copy_n(slot.outputs[1].data(), n, right);
    } else if (slot.left_only) {
        // The second output is dropped here, because averaging it in would change the level of a
        // signal carried on the left alone.
        std::copy_n(out0, n, left);
    } else {
        const float* out1 = slot.outputs[1].data();
        for (std::uint32_t i = 0; i < n; ++i) left[i] = (out0[i] + out1[i]) * 0.5f;
    }
}

void RackAudioThread::flush_all() noexcept {
    if (!installed_) return;
    for (auto& slot : *installed_) slot->processor->flush_params();
}

// Delays the dry signal by the slot's latency, so that bypassing keeps it in time with the
// processed one.
void RackAudioThread::run_bypass(AudioSlot& slot) {
    // process is not called while bypassed, so parameter changes are delivered here.
    slot.processor->flush_params();
    const std::uint32_t lat = std::min(slot.cells->latency.load(std::memory_order_relaxed), kMaxBypassDelay);
    const std::size_t lines = std::min<std::size_t>(channels_, slot.lines.size());
    for (std::size_t k = 0; k < lines; ++k) {
        DelayLine& line = slot.lines[k];
        const std::size_t len = line.samples.size();
        // The longest delay is len - 1: a sample is written before the read, so a delay of len
        // would read back the one just written.
        const std::uint32_t d = static_cast<std::uint32_t>(std::min<std::size_t>(len - 1, lat));
        if (d != line.delay) {
            line.delay = d;
            // Old samples do not fit the new delay. After clearing, the first d samples out are
            // silence.
            std::fill(line.samples.begin(), line.samples.end(), 0.0f);
            line.pos = 0;
        }
        if (d == 0) continue;
        float* x = buffers_[k].data();
        for (std::uint32_t i = 0; i < layout::kFrames; ++i) {
            line.samples[line.pos] = x[i];
            // Adding len before subtracting d keeps the unsigned index from wrapping: pos 1, len
            // 5, d 2 reads index 4, written two steps earlier.
            x[i] = line.samples[(line.pos + len - d) % len];
            line.pos = (line.pos + 1) % len;
        }
    }
}

}  // namespace bnk::plugins::host
