#pragma once
// The soundboard's real-time mixer: 16 voices of shared, already decoded clips mixed
// into one mono block. Control threads reach it only through a bounded command queue;
// every clip reference it lets go leaves through a return queue, so the thread that
// renders it neither allocates nor frees.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "result.hpp"
#include "rt/spsc_ring.hpp"
#include "soundboard/decode.hpp"

namespace bnk::soundboard {

using SharedClip = std::shared_ptr<const DecodedClip>;

inline constexpr std::size_t kMixerVoices = 16;
static_assert(kMixerVoices <= 32, "the mixer keeps its voices' holding in one 32-bit mask");
inline constexpr std::size_t kMixerQueueSlots = 64;
inline constexpr std::uint32_t kChopKeyBit = 0x8000'0000u;
inline constexpr float kStopFadeStep = 0.004166667f;  // 1/240: a stop fades over 5 ms

struct SoundboardCommand {
    enum Kind : std::uint8_t { Play = 0, Stop = 1, StopAll = 2, SetGain = 3 };
    std::uint8_t kind = Play;
    std::uint8_t loop = 0;
    std::uint32_t key = 0;
    float gain = 1.0f;
    SharedClip samples;
};

struct SoundboardVoice {
    SharedClip samples;
    std::uint64_t position = 0;
    std::uint64_t start_seq = 0;
    std::uint32_t key = 0;
    float gain = 1.0f;
    float fade = 1.0f;
    bool loop = false;
    bool stopping = false;
};

// Slot i holds the key of voice i, or 0; written only by the mixer.
using PlayingKeys = std::array<std::atomic<std::uint32_t>, kMixerVoices>;

// The control side's ends, kept by the soundboard state under its control lock.
struct MixerControl {
    rt::SpscProducer<SoundboardCommand> commands;
    rt::SpscConsumer<SharedClip> returns;
    std::shared_ptr<PlayingKeys> keys;
};

class SoundboardMixer {
public:
    // A mixer with free voices and the control side's ends of its queues.
    static std::unique_ptr<SoundboardMixer> create(MixerControl& control);

    // Applies the queued commands, writes out.size() mixed samples and answers whether a
    // voice was playing. Owner thread only; no lock, allocation or system call.
    bool render(std::span<float> out) noexcept;
    void release_voice(std::size_t index) noexcept;

    const SoundboardVoice& voice(std::size_t i) const { return voices_[i]; }

    // The sound ids of a playing-keys table: chop keys give their sound id; ascending,
    // without zeros or repeats.
    static std::vector<std::uint32_t> playing_ids(const PlayingKeys& keys);

private:
    SoundboardMixer() = default;
    void apply(SoundboardCommand& c) noexcept;

    std::array<SoundboardVoice, kMixerVoices> voices_{};
    // Bit i set while voice i holds a clip, so a block with nothing playing reads none.
    std::uint32_t holding_ = 0;
    rt::SpscConsumer<SoundboardCommand> commands_;
    rt::SpscProducer<SharedClip> returns_;
    std::shared_ptr<PlayingKeys> keys_;
    std::uint64_t start_counter_ = 0;
};

// The sending side of the command queue: never blocks. Callers hold the control lock.
inline constexpr std::string_view kSoundboardBusy = "The soundboard is busy; try again";
Status send_command(MixerControl& control, SoundboardCommand command);

}  // namespace bnk::soundboard
