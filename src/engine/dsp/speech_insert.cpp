#include "engine/dsp/speech_insert.hpp"

#include <algorithm>

namespace bnk::engine::dsp {
namespace {
constexpr float kFadeStep = 1.0f / 480.0f;    // a stop fades out over 10 ms
constexpr float kDuckDown = 1.0f / 960.0f;    // 20 ms from 1 to 0
constexpr float kDuckUp = 1.0f / 7200.0f;     // 150 ms from 0 to 1
}  // namespace

SpeechInsert::SpeechInsert(rt::SpscConsumer<SpeechCommand> commands, rt::SpscProducer<SpeechClipRef> returns,
                           std::shared_ptr<SpeechPlayback> status)
    : commands_(std::move(commands)), returns_(std::move(returns)), status_(std::move(status)) {}

void SpeechInsert::retire_current() noexcept {
    if (!current_) return;
    // The return ring is sized for every clip in flight; should it still be full, the
    // reference is dropped here rather than blocking.
    if (!returns_ || !returns_.try_push(std::move(current_))) current_.reset();
    current_.reset();
    if (status_) {
        status_->finished_id.store(id_, std::memory_order_relaxed);
        status_->playing_id.store(0, std::memory_order_relaxed);
    }
    stopping_ = false;
}

bool SpeechInsert::process(std::span<float> block, std::span<float> speech, bool muted) noexcept {
    const std::size_t n = std::min(block.size(), speech.size());
    // 1. Commands, in order.
    if (commands_) {
        SpeechCommand cmd;
        while (commands_.try_pop(cmd)) {
            if (cmd.kind == SpeechCommand::kPlay && cmd.clip) {
                retire_current();
                if (status_) {
                    status_->total_frames.store(static_cast<std::uint32_t>(cmd.clip->samples.size()),
                                                std::memory_order_relaxed);
                    status_->frames_played.store(0, std::memory_order_relaxed);
                    status_->playing_id.store(cmd.id, std::memory_order_relaxed);
                }
                current_ = std::move(cmd.clip);
                position_ = 0;
                raw_ = cmd.raw != 0;
                id_ = cmd.id;
                fade_ = 1.0f;
                tail_ = 0;
                stopping_ = false;
            } else if (cmd.kind == SpeechCommand::kStop && current_) {
                stopping_ = true;
            }
            // A play without a clip carries nothing to free.
        }
    }
    // 2. Render.
    bool sounded = false;
    if (current_) {
        sounded = true;
        const auto& s = current_->samples;
        std::size_t i = 0;
        bool ended = false;
        for (; i < n; ++i) {
            if (stopping_) {
                fade_ -= kFadeStep;
                if (fade_ <= 0.5f * kFadeStep) {
                    fade_ = 0.0f;
                    ended = true;
                    break;
                }
            }
            if (position_ >= s.size()) {
                ended = true;
                break;
            }
            speech[i] = s[position_++] * fade_;
        }
        if (position_ >= s.size()) ended = true;
        std::fill(speech.begin() + static_cast<std::ptrdiff_t>(i), speech.begin() + static_cast<std::ptrdiff_t>(n),
                  0.0f);
        if (status_) status_->frames_played.store(static_cast<std::uint32_t>(position_), std::memory_order_relaxed);
        if (ended) {
            retire_current();
            tail_ = kTailSamples;
        }
    } else {
        std::fill(speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
        tail_ = tail_ > n ? tail_ - static_cast<std::uint32_t>(n) : 0;
    }
    // 3. Activity.
    const bool act = active();
    // Stored only when it changes: an unchanged word is not taken from its readers' caches.
    if (status_ && status_->active.load(std::memory_order_relaxed) != act)
        status_->active.store(act, std::memory_order_relaxed);
    // 4. Duck target.
    const bool mute_mic = status_ && status_->auto_mute.load(std::memory_order_relaxed);
    float target = 1.0f;
    if (act) target = (mute_mic || muted) ? 0.0f : 1.0f;
    if (act && !was_active_ && muted && !mute_mic) duck_ = 0.0f;
    was_active_ = act;
    // 5. Duck, never past the target.
    if (target != 1.0f || duck_ != 1.0f) {
        for (std::size_t k = 0; k < n; ++k) {
            // Within half a step of the target counts as there, so float rounding never
            // leaves a ramp one sample short of 20 or 150 ms.
            if (duck_ > target) duck_ = duck_ - kDuckDown <= target + 0.5f * kDuckDown ? target : duck_ - kDuckDown;
            else if (duck_ < target) duck_ = duck_ + kDuckUp >= target - 0.5f * kDuckUp ? target : duck_ + kDuckUp;
            block[k] *= duck_;
        }
    }
    return sounded;
}

}  // namespace bnk::engine::dsp
