/*
 * Mixes the playing clips into one mono block on the rendering thread and hands finished buffers
 * back to the control side. Commands arrive through one ring, and render drains it before it
 * mixes, so a command acts from the start of the next block. Clip references leave through a
 * second ring, which the control side must keep emptying. A table of atomic keys, shared by both
 * sides, shows which sound each voice plays, and playing_ids turns it into sound ids without a
 * lock.
 */
#include "soundboard/mixer.hpp"

#include <algorithm>
#include <bit>

namespace bnk::soundboard {

// Splits each ring between the two sides: the mixer keeps the command consumer and the return
// producer, while control gets the opposite ends and a second owner of the key table.
std::unique_ptr<SoundboardMixer> SoundboardMixer::create(MixerControl& control) {
    std::unique_ptr<SoundboardMixer> m(new SoundboardMixer());
    auto commands = rt::make_spsc_ring<SoundboardCommand>(kMixerQueueSlots);
    auto returns = rt::make_spsc_ring<SharedClip>(kMixerQueueSlots);
    m->commands_ = std::move(commands.consumer);
    m->returns_ = std::move(returns.producer);
    m->keys_ = std::make_shared<PlayingKeys>();
    for (auto& k : *m->keys_) k.store(0, std::memory_order_relaxed);
    control.commands = std::move(commands.producer);
    control.returns = std::move(returns.consumer);
    control.keys = m->keys_;
    return m;
}

void SoundboardMixer::release_voice(std::size_t index) noexcept {
    auto& v = voices_[index];
    if (v.samples) {
        // A full return queue leaves the reference here, dropped below: the one case
        // where the rendering thread may free a buffer.
        (void)returns_.try_push(std::move(v.samples));
        v.samples.reset();
    }
    v.position = 0;
    v.start_seq = 0;
    v.key = 0;
    v.gain = 1.0f;
    v.fade = 1.0f;
    v.loop = false;
    v.stopping = false;
    // The mask bit must fall together with the clip, because render dereferences the clip of every
    // voice whose bit is set.
    holding_ &= ~(1u << index);
    (*keys_)[index].store(0, std::memory_order_relaxed);
}

void SoundboardMixer::apply(SoundboardCommand& c) noexcept {
    switch (c.kind) {
        case SoundboardCommand::Play: {
            if (!c.samples) break;
            // Three passes choose the voice: one already playing this key, so a repeat restarts
            // it, then a free one, then the one started longest ago. With all voices busy and
            // start numbers 5, 3, 9 and higher, the voice numbered 3 is taken. A voice that is
            // fading out does not count as playing the key, so its fade runs on beside the new
            // start.
            std::size_t pick = kMixerVoices;
            for (std::size_t i = 0; i < kMixerVoices && pick == kMixerVoices; ++i)
                if (voices_[i].samples && voices_[i].key == c.key && !voices_[i].stopping) pick = i;
            for (std::size_t i = 0; i < kMixerVoices && pick == kMixerVoices; ++i)
                if (!voices_[i].samples) pick = i;
            if (pick == kMixerVoices) {
                pick = 0;
                for (std::size_t i = 1; i < kMixerVoices; ++i)
                    if (voices_[i].start_seq < voices_[pick].start_seq) pick = i;
            }
            release_voice(pick);
            auto& v = voices_[pick];
            ++start_counter_;
            v.samples = std::move(c.samples);
            holding_ |= 1u << pick;
            v.position = 0;
            v.start_seq = start_counter_;
            v.key = c.key;
            v.gain = c.gain;
            v.fade = 1.0f;
            v.loop = c.loop != 0;
            v.stopping = false;
            (*keys_)[pick].store(c.key, std::memory_order_relaxed);
            break;
        }
        case SoundboardCommand::Stop:
            for (auto& v : voices_)
                if (v.samples && v.key == c.key) v.stopping = true;
            break;
        case SoundboardCommand::StopAll:
            for (auto& v : voices_)
                if (v.samples) v.stopping = true;
            break;
        case SoundboardCommand::SetGain:
            for (auto& v : voices_)
                if (v.samples && v.key == c.key) v.gain = c.gain;
            break;
        default:
            break;
    }
}

bool SoundboardMixer::render(std::span<float> out) noexcept {
    // Popped into an empty record each time, so popping never drops a reference here.
    SoundboardCommand c;
    while (commands_.try_pop(c)) {
        apply(c);
        if (c.samples) {
            // A play whose clip a voice did not take (never the case today); hand it back.
            if (!returns_.try_push(std::move(c.samples))) c.samples.reset();
        }
        c = SoundboardCommand{};
    }

    std::fill(out.begin(), out.end(), 0.0f);
    bool active = false;
    const std::size_t n = out.size();
    // Walks a copy of the mask from the lowest set bit, so release_voice may clear bits of
    // holding_ meanwhile. A mask of 0b0101 visits voices 0 and 2.
    for (std::uint32_t left = holding_; left != 0; left &= left - 1) {
        const auto vi = static_cast<std::size_t>(std::countr_zero(left));
        auto& v = voices_[vi];
        const auto& s = v.samples->samples;
        if (s.empty()) {
            release_voice(vi);
            continue;
        }
        active = true;
        const std::size_t count = s.size();
        std::size_t j = 0;
        while (j < n) {
            if (v.stopping) {
                // The 5 ms fade, sample by sample.
                v.fade = v.fade - kStopFadeStep;
                // The step is taken before the sample is written, so the first faded sample is at
                // about 239/240 of the gain. The fade lives in the voice and carries over block
                // ends.
                if (v.fade <= 0.0f) {
                    release_voice(vi);
                    break;
                }
                out[j] += s[v.position] * v.gain * v.fade;
                ++j;
                ++v.position;
            } else {
                // A plain run up to the block's or the clip's end; fade is 1 here, so
                // sample × gain is exactly sample × gain × fade.
                const std::size_t run = std::min(n - j, count - static_cast<std::size_t>(v.position));
                const float g = v.gain;
                const float* __restrict src = s.data() + v.position;
                float* __restrict dst = out.data() + j;
                for (std::size_t k = 0; k < run; ++k) dst[k] += src[k] * g;
                j += run;
                v.position += run;
            }
            if (v.position >= count) {
                // With 100 samples left in a block of 480, a looping clip wraps here and goes on
                // filling the other 380. Otherwise the rest of the block keeps what the other
                // voices wrote. After release_voice the reference s is dead, so the loop must be
                // left at once.
                if (v.loop) {
                    v.position = 0;
                } else {
                    release_voice(vi);
                    break;
                }
            }
        }
    }
    return active;
}

std::vector<std::uint32_t> SoundboardMixer::playing_ids(const PlayingKeys& keys) {
    std::vector<std::uint32_t> ids;
    ids.reserve(kMixerVoices);
    for (const auto& slot : keys) {
        std::uint32_t k = slot.load(std::memory_order_relaxed);
        // A chop key holds the sound id above its low 8 bits: 0x80000503 loses the top bit, is
        // shifted to 5 and counts as sound 5.
        if (k & kChopKeyBit) k = (k & ~kChopKeyBit) >> 8;
        if (k != 0) ids.push_back(k);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

Status send_command(MixerControl& control, SoundboardCommand command) {
    // On failure the command ends with this call, so its clip reference is dropped on the calling
    // thread.
    if (!control.commands || !control.commands.try_push(std::move(command))) return fail(std::string(kSoundboardBusy));
    return {};
}

}  // namespace bnk::soundboard
