#pragma once
// The mix step: the finished vocal over the song's backing at a set loudness above the
// music, with a dip carved into the music while the voice sings and an optional
// doubler, trimmed with short fades; plus the "before" mix of the vocal as sung over the
// untouched backing. The backing is streamed in chunks of 30720 frames, never held.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

#include "engine/dsp/biquad.hpp"
#include "result.hpp"
#include "sing/render/mod.hpp"

namespace bnk::sing::render {

inline constexpr std::size_t kMixChunk = 30720;
inline constexpr std::size_t kMixBlock = 480;

struct MixReport {
    std::optional<float> achievedLu;
    float targetLu = 0.0f;
    float vocalGainDb = 0.0f;
    float carveDb = 0.0f;
    float seconds = 0.0f;
    bool doubler = false;
    bool withBacking = false;

    nlohmann::json to_value() const;
};

// The dip in the music while the voice sings: a bell at 2 kHz whose depth rises in 30 ms
// and falls in 300 ms, moved once per block of up to 480 interleaved stereo frames.
class MixCarve {
public:
    explicit MixCarve(float depth);
    // Moves the depth toward the target (active) or 0, then filters the block in place,
    // or from `in` to `out` (which must not overlap).
    void process(float* frames, std::size_t n, bool active);
    void process(const float* in, float* out, std::size_t n, bool active);

private:
    // The depth's next step and the bell for it; none when the block passes unchanged.
    std::optional<engine::dsp::BiquadCoeffs> next(bool active);
    void process_flushed(const float* in, float* out, std::size_t n, bool active);
    void run_flushed(const engine::dsp::BiquadCoeffs& k, const float* in, float* out, std::size_t n);

    float target_;
    float depth_ = 0.0f;
    std::array<float, 2> s1_{}, s2_{};  // the sections' states, left and right
};

// Writes both files (2 channels, 48 kHz float), over what they hold; the caller removes
// them on an error.
// With `readings`, also measures both files as they are written, as mastering would.
Result<MixReport> render_mix_step(std::span<const float> vocal, std::span<const float> before,
                                  const std::optional<std::filesystem::path>& backing, const MixOptions& options,
                                  const std::filesystem::path& mix_path, const std::filesystem::path& before_path,
                                  const takes::JobContext& ctx, std::optional<MixReadings>* readings = nullptr);

}  // namespace bnk::sing::render
