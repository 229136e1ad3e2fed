#pragma once
// The chain's player of typed speech: takes type-to-speak's commands once per block,
// renders the current clip into the chain's speech buffer and ducks (or silences) the
// microphone under it. Never allocates or frees: finished clips go back on the return
// ring, which has room for every clip in flight.
#include <cstdint>
#include <memory>
#include <span>

#include "engine/speech.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::engine::dsp {

class SpeechInsert {
public:
    static constexpr std::uint32_t kTailSamples = 24000;  // 0.5 s of after-time

    SpeechInsert(rt::SpscConsumer<SpeechCommand> commands, rt::SpscProducer<SpeechClipRef> returns,
                 std::shared_ptr<SpeechPlayback> status);

    // One block: commands, render into `speech` (same length as `block`), activity and
    // the duck on `block`. Returns whether a clip sounded in this block.
    bool process(std::span<float> block, std::span<float> speech, bool muted) noexcept;
    // Hands the current clip back and reports it finished.
    void retire_current() noexcept;

    bool playing() const { return current_ != nullptr; }
    bool active() const { return playing() || tail_ > 0; }
    // The last clip bypasses the voice effects.
    bool raw() const { return raw_; }
    // Speech goes through the voice effects: the chain forces them on meanwhile.
    bool through_voice() const { return active() && !raw_; }
    float duck_gain() const { return duck_; }
    // Type-to-speak's headphone level for the speech.
    float headphone_level() const {
        return status_ ? status_->headphone_level.load(std::memory_order_relaxed) : 0.0f;
    }

private:
    SpeechClipRef current_;
    std::uint64_t position_ = 0;
    rt::SpscConsumer<SpeechCommand> commands_;
    rt::SpscProducer<SpeechClipRef> returns_;
    std::shared_ptr<SpeechPlayback> status_;
    std::uint32_t id_ = 0;
    float fade_ = 1.0f;
    std::uint32_t tail_ = 0;
    float duck_ = 1.0f;
    bool raw_ = false;
    bool stopping_ = false;
    bool was_active_ = false;
};

}  // namespace bnk::engine::dsp
