#pragma once
// Opening the stem model the karaoke settings name: the built-in centre cancel, the
// downloaded two-stem model, or the user's waveform model; a neural model's frames per
// call come from a timed call. Also the model folder and the installed-files test.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/dsp/karaoke/stem_model.hpp"

namespace bnk::engine::dsp::karaoke {

inline constexpr std::string_view kSpleeterFolder = "spleeter-2stems";
inline constexpr std::string_view kVocalsFile = "vocals.fp16.onnx";
inline constexpr std::string_view kAccompanimentFile = "accompaniment.fp16.onnx";
inline constexpr std::string_view kNotDownloaded = "Spleeter is not downloaded yet (Karaoke › Model › Download)";
inline constexpr std::size_t kMaxFramesPerCall = 24;
inline constexpr std::string_view kNoDirectMl = "DirectML is not available here, so the model runs on the CPU";

// The part of the karaoke settings a model is opened from.
struct StemModelChoice {
    std::string model = "center";  // "center", "spleeter", "waveform"
    // DirectML exists on Windows only; here the CPU runs the models.
    std::string provider = "cpu";
    std::optional<std::string> waveform_path;
    std::uint32_t waveform_stem = 3;
};

struct OpenedStemModel {
    std::string provider;  // "cpu" or "directml": the one in use
    std::unique_ptr<StemModel> model;
    float call_ms = 0.0f;
    // Set when DirectML was asked for and the runtime has none: the CPU runs it instead.
    std::optional<std::string> note;
};

// The neural models' folder: "karaoke" in the models folder.
Result<std::filesystem::path> karaoke_model_folder();
// A regular file itself (a link or a folder of that name is not).
bool is_plain_file(const std::filesystem::path& p);
// Both two-stem files are regular files (not links, not folders) in the model folder.
bool spleeter_model_files();

Result<OpenedStemModel> open_stem_model(const StemModelChoice& choice);

// "cpu" selects the CPU, any other text DirectML.
bool stem_provider_is_directml(std::string_view provider);
// DirectML can run the models here (the loaded runtime has it).
bool stem_gpu_available();
// A for a measured call: K = ceil(1.4 · callMs / hopMs) when K is above 2 (at most 24),
// else 2.
std::size_t frames_per_call_for(float call_ms, float hop_ms);
// One warm-up call and one timed call on a synthetic window; milliseconds.
Result<float> time_model_call(StemModel& model);

}  // namespace bnk::engine::dsp::karaoke
