#pragma once
// Typed speech between type-to-speak and the mic chain: the clip it plays, the commands
// it sends, and the playback block both sides poll. Each field of the playback block has
// one writer; relaxed loads and stores are enough.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rt/spsc_ring.hpp"

namespace bnk::engine {

// One synthesised line, mono 48 kHz, shared read-only with the audio thread.
struct SpeechClip {
    std::string name;  // always "typed speech"
    std::vector<float> samples;
};
using SpeechClipRef = std::shared_ptr<const SpeechClip>;

struct SpeechCommand {
    static constexpr std::uint8_t kPlay = 0;
    static constexpr std::uint8_t kStop = 1;
    std::uint8_t kind = kStop;
    std::uint8_t raw = 0;  // 1: added after the voice effects instead of before
    std::uint32_t id = 0;
    SpeechClipRef clip;  // present for play
};

struct SpeechPlayback {
    std::atomic<std::uint32_t> playing_id{0};
    std::atomic<std::uint32_t> frames_played{0};
    std::atomic<std::uint32_t> total_frames{0};
    std::atomic<std::uint32_t> finished_id{0};
    std::atomic<float> headphone_level{0.8f};  // type-to-speak's setting `monitor`
    std::atomic<bool> active{false};
    std::atomic<bool> auto_mute{true};  // type-to-speak's setting `autoMute`

    // At every engine start: what the chain writes starts over; the finished id and
    // type-to-speak's two settings stay.
    void reset_run() noexcept {
        playing_id.store(0, std::memory_order_relaxed);
        frames_played.store(0, std::memory_order_relaxed);
        total_frames.store(0, std::memory_order_relaxed);
        active.store(false, std::memory_order_relaxed);
    }
};

inline constexpr std::size_t kSpeechCommandSlots = 16;
// Room for every clip that can be in flight (a full command ring plus the one playing,
// twice over), so the audio thread never has to free one.
inline constexpr std::size_t kSpeechReturnSlots = 2 * (kSpeechCommandSlots + 1);

}  // namespace bnk::engine
