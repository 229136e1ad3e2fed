#pragma once
// Key and tempo of music: 48 kHz interleaved stereo in blocks of any length, mixed to
// mono, low-passed and decimated to 12 kHz, then fed to the key detector and the tempo
// tracker. Everything is allocated when it is built; push never allocates, takes no
// lock and does no I/O. Feeding one long block or many short ones gives the same state.
// An offline reader that wants only the key builds it key-only: the same key, from the
// same filtered signal, with no tempo work (its tempo, frame and onset counts stay empty).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "musicbus/key.hpp"
#include "musicbus/tempo.hpp"

namespace bnk::musicbus {

enum class AnalyserParts : std::uint8_t { KeyAndTempo, KeyOnly };

class MusicAnalyser {
public:
    static constexpr std::size_t kTaps = 64;
    static constexpr std::size_t kChunk = 1024;
    // One of the four phases of a chunk's filter input.
    static constexpr std::size_t kPhase = (kTaps + kChunk) / 4 + 1;

    explicit MusicAnalyser(AnalyserParts parts = AnalyserParts::KeyAndTempo);

    // Key changed, tempo changed (at least once during this call).
    std::pair<bool, bool> push(std::span<const float> samples);
    void reset();

    // The best key for 12 pitch-class weights (usable without an analyser).
    static KeyEstimate best_score(const std::array<float, 12>& profile) { return best_key_score(profile); }

    const KeyEstimate& key() const { return key_.key(); }
    const KeyEstimate& latest_key() const { return key_.latest(); }
    const TempoEstimate& tempo() const { return tempo_.tempo(); }
    const TempoEstimate& last_estimate() const { return tempo_.last_estimate(); }
    std::uint64_t frames() const { return tempo_.frames(); }
    std::uint64_t onsets() const { return tempo_.onsets(); }
    std::uint64_t active_frames() const { return tempo_.active_frames(); }
    std::size_t chroma_slots() const { return key_.filled(); }
    // Seconds of key evidence (slots x 2048 / 12000).
    float heard_seconds() const { return static_cast<float>(key_.filled()) * 2048.0f / 12000.0f; }
    float level() const { return level_; }
    // Position inside the current beat, [0, 1); 0 without a settled tempo.
    double beat_phase() const;

private:
    void design_filter();

    // Mono samples are filtered a chunk (kChunk) at a time: the last kTaps samples (oldest
    // first), then the chunk.

    // The filter's output for the kTaps samples from `window`, summed oldest first.
    float filtered(const float* window) const;
    // The chunk's `outputs` filter outputs, the first ending at line[first + kTaps].
    void filter_outputs(const float* line, std::size_t first, std::size_t outputs, float* ys);

    std::array<float, kTaps> taps_{};
    std::array<float, kTaps + kChunk> line_{};
    std::array<float, 4 * kPhase> phases_{};
    std::uint32_t decimate_ = 0;  // samples since the last output, 0..3
    float level_ = 0.0f;
    float level_coeff_ = 1.0f / 12000.0f;
    bool with_tempo_;
    KeyDetector key_;
    TempoTracker tempo_;
};

}  // namespace bnk::musicbus
