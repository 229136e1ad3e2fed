#pragma once
// The chain's guard against a stuck stage. A stage whose state went bad (a filter or an
// envelope that is no longer a number, a gain left at zero, a canceller that lost its
// way) keeps the voice silent until the chain is built again. After every block the guard
// looks at what came out: samples that are not numbers are silenced at once and the
// stages reset; output that stays exactly silent for 2 s of blocks that nothing silences
// on purpose (mute, bypass, typed speech ducking the mic, a gate closed on an input below
// its threshold, a stage that silences by design), with the microphone live for at least
// half of them, resets the stages too. It only counts what it
// did; a control thread reads the counts and tells the user. No allocation, lock or I/O.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bnk::engine::dsp {

class MicChain;
class SpeechInsert;
struct ChainReport;
struct EchoLink;

// Resets since the program started, by cause; written by the audio thread only.
struct ChainGuardCounts {
    std::atomic<std::uint64_t> silent{0};  // 2 s of silence out of a live microphone
    std::atomic<std::uint64_t> broken{0};  // samples that were not numbers
};
inline ChainGuardCounts CHAIN_GUARD_RESETS;

// Samples from the microphone that were not numbers (NaN, an infinity), replaced by
// silence where the capture took them in, before any path heard them; written by the
// capture thread only.
inline std::atomic<std::uint64_t> MIC_SAMPLES_REPLACED{0};

// Replaces every sample of `block` that is not a number by 0; returns how many it replaced.
std::size_t replace_non_finite(std::span<float> block);

class ChainGuard {
public:
    static constexpr std::uint32_t kSilentBlocks = 200;  // 2 s of 480-frame blocks
    // The microphone counts as live from this RMS level (dBFS) after the input trim.
    static constexpr float kLiveDb = -60.0f;

    // After MicChain::process on the same block: `output` is the chain's block (cleared
    // here when it holds a sample that is not a number), `report` what the chain said of
    // it, `speech` the typed speech insert or null. Resets the chain's stages (and asks
    // the echo canceller to start over) when the block calls for it; returns whether it did.
    bool after_block(MicChain& chain, std::span<float> output, const ChainReport& report,
                     const SpeechInsert* speech, EchoLink* echo);

    std::uint32_t silent_blocks() const { return silent_; }

private:
    void reset(MicChain& chain, EchoLink* echo);

    // Blocks of exact silence without a reason since the output last held a sound, and
    // how many of them had a live microphone.
    std::uint32_t silent_ = 0;
    std::uint32_t live_ = 0;
    // Blocks since the last reset (saturating): a chain that breaks again at once is
    // reset again only after the same 2 s.
    std::uint32_t since_reset_ = kSilentBlocks;
};

}  // namespace bnk::engine::dsp
