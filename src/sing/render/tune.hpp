#pragma once
// The tune step: the song's key (from the backing with the voice, else from the voice
// alone) and the pitch correction of the cleaned vocal, note by note onto the key, by
// pitch-synchronous resynthesis with a per-hop correction curve. Hops are 240 samples.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "engine/dsp/psola.hpp"
#include "sing/render/presets.hpp"
#include "sing/render/report.hpp"

namespace bnk::sing::render {

inline constexpr std::size_t kTuneHop = 240;
inline constexpr std::uint8_t kChromatic = 3;

struct TuneParams {
    float strength = 1.0f;
    std::uint8_t tonic = 0;
    std::uint8_t scale = kChromatic;  // index of `parse_music_scale`
    TuneMode mode = TuneMode::Natural;
};

// One hop of the pitch track: a note number with fraction and the period in samples
// when the hop is voiced.
struct HopPitch {
    float pitch = 0.0f;
    float period = 0.0f;
    bool voiced = false;
};
using PitchTrack = std::vector<HopPitch>;

struct TunedNote {
    std::size_t start = 0;  // hop, inclusive
    std::size_t end = 0;    // hop, exclusive
    float centre = 0.0f;
    std::int32_t target = 0;
};

struct TuneResult {
    std::vector<float> samples;
    std::vector<TunedNote> notes;
    float strength = 0.0f;
    float averageCents = 0.0f;
    float largestCents = 0.0f;
};

PitchTrack track_take_pitch(std::span<const float> samples);
// The pitches of hops first..end with each gap taking the pitch before it (leading gaps
// the first pitch after them).
std::vector<float> fill_pitch_gaps(const PitchTrack& track, std::size_t first, std::size_t end);
// The sung centre of p[first..end): the middle three fifths around their median.
float note_centre(std::span<const float> p, std::size_t first, std::size_t end);

// The notes of a pitch track: runs of voiced hops (gaps of at most 3 hops) of at least
// 8 hops, cut where the smoothed pitch settles on another note of the key.
std::vector<TunedNote> find_take_notes(const PitchTrack& track, const TuneParams& params);

// The key from the music with the voice added, else from at least a second of voiced
// singing; nothing when neither settles. When the voice was tracked for it and `tracked`
// is given, the track is left there (the tune step needs the same one).
std::optional<SongKey> detect_song_key(std::span<const float> vocal, const std::optional<std::filesystem::path>& backing,
                                       PitchTrack* tracked = nullptr);

// With `track`, the samples' track as track_take_pitch gives it, which is then not
// worked out again.
TuneResult render_tune_step(std::span<const float> samples, const TuneParams& params,
                            const PitchTrack* track = nullptr);

// The resynthesis: the shifter with its ratio taken per grain from the correction curve
// (semitones per hop) at the grain's analysis mark.
class RenderPsola {
public:
    explicit RenderPsola(std::span<const float> curve) : curve_(curve) {}
    void process_hop(float* hop, bool voiced, float period);
    // The curve's ratio at an absolute input position.
    float ratio_at(std::int64_t position) const;

private:
    engine::dsp::Psola psola_;
    std::span<const float> curve_;
};

}  // namespace bnk::sing::render
