#pragma once
// The stems job's separation model, and the centre-cancel model's band: one weight per
// bin of a 4096-point FFT at 48 kHz, rising from 0 at 75 Hz to 1 at 150 Hz, 1 up to
// 7 kHz, back to 0 at 14 kHz.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/dsp/karaoke/models.hpp"
#include "result.hpp"
#include "takes/jobs.hpp"
#include "takes/resolve.hpp"

namespace bnk::takes {

inline constexpr std::size_t kCentreBins = 2049;

std::array<float, kCentreBins> centre_weights();

struct StemModelPick {
    std::unique_ptr<engine::dsp::karaoke::StemModel> model;
    std::optional<std::string> note;
};

// True when both two-stem files are installed and ONNX Runtime loads.
bool spleeter_ready();

// name: "auto", "center", "spleeter" or "waveform" (anything else counts as "auto").
// settings: the karaoke module's current model settings (its defaults when it does not
// run); an empty provider means the CPU (DirectML exists on Windows only).
Result<StemModelPick> choose_stem_model(std::string_view name,
                                        engine::dsp::karaoke::StemModelChoice settings = {});

// The "stems" job: the take split into "<base> (vocals).wav" and
// "<base> (accompaniment).wav" beside it (48 kHz float stereo, the take's frame count);
// the result names the model, both files, the length and the model's note.
Result<nlohmann::json> separate_stems(const ResolvedTake& take, std::string_view model, const JobContext& ctx,
                                      engine::dsp::karaoke::StemModelChoice settings = {});

}  // namespace bnk::takes
