#pragma once
// The render's first step: rumble filter, noise floor, denoising of a noisy room only,
// and the cut (or, beside a backing, the silencing) of what lies outside the singing.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "sing/render/report.hpp"

namespace bnk::sing::render {

inline constexpr std::string_view kSilentTake =
    "This take is silent: nothing was heard from the mic. Try another take.";
inline constexpr float kDenoiseAboveDb = -62.0f;
inline constexpr std::size_t kFloorBlock = 480;
inline constexpr std::size_t kTrimFade = 960;

struct CleanInfo {
    float noiseFloorDb = -120.0f;
    std::optional<std::string> denoiser;
    float startS = 0.0f;
    float endS = 0.0f;
    bool sound = true;

    nlohmann::json to_value() const;
};

// The 70 Hz high-pass, in place.
void rumble_filter(std::span<float> samples);
// The same, giving the root mean square of each 480-sample block of its output (the
// last block possibly shorter).
std::vector<double> rumble_filter_levels(std::span<float> samples);
// The level of the quietest tenth of 480-sample blocks; -120 with no samples.
float noise_floor_db(std::span<const float> samples);
// The same from the blocks' root mean squares.
float noise_floor_of_levels(std::span<const double> block_rms);
// The take through a fresh denoiser at strength 0.5, lag removed, same length. The
// suppressor's name goes to `name`.
std::vector<float> denoise_take(std::span<const float> samples, std::string& name);
// Keeps s..e with 20 ms fades: cut to the range, or (with a backing) zero outside it.
void trim_take(std::vector<float>& samples, std::size_t s, std::size_t e, bool backing);

struct CleanOutcome {
    StepReport report;
    nlohmann::json value;        // the step's report object
    std::vector<float> samples;  // what clean.wav holds
};

// Reads `vocal`, cleans it and writes `output` (clean.wav).
Result<CleanOutcome> run_clean_step(const std::filesystem::path& vocal, bool backing,
                                    const std::filesystem::path& output);

}  // namespace bnk::sing::render
