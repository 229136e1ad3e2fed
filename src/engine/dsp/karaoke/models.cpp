/*
 * Opens one of three stem models and picks how many frames a neural one handles per call. The
 * centre model needs no runtime and returns at once; the other two need the ONNX runtime and a
 * loader that takes the frame count. The loader first runs with 2 frames, a timed call measures
 * the cost, and the loader runs again if that time asks for more. Failures come back as error
 * results holding a sentence.
 */
#include "engine/dsp/karaoke/models.hpp"

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <vector>

#include "engine/dsp/karaoke/center.hpp"
#include "engine/dsp/karaoke/spleeter.hpp"
#include "engine/dsp/karaoke/waveform.hpp"
#include "engine/dsp/voice/neural/mod.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "platform/clock.hpp"

namespace bnk::engine::dsp::karaoke {

namespace fs = std::filesystem;

bool is_plain_file(const fs::path& p) {
    struct stat st{};
    // lstat looks at the entry itself, where stat would follow a link and accept its target. A
    // missing file makes it fail, which counts as no file.
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<fs::path> karaoke_model_folder() {
    auto dir = voice::neural::models_dir();
    if (!dir) return fail(dir.error());
    return *dir / "karaoke";
}

bool spleeter_model_files() {
    auto dir = karaoke_model_folder();
    if (!dir) return false;
    const fs::path folder = *dir / std::string(kSpleeterFolder);
    return is_plain_file(folder / std::string(kVocalsFile)) && is_plain_file(folder / std::string(kAccompanimentFile));
}

bool stem_provider_is_directml(std::string_view provider) { return provider != "cpu"; }

bool stem_gpu_available() { return voice::neural::onnx_runtime_has_directml(); }

std::size_t frames_per_call_for(float call_ms, float hop_ms) {
    // The factor 1.4 leaves headroom over the measured time. With a hop of 23.23 ms, a 100 ms call
    // gives 140 / 23.23 = 6.03, so 7 frames, while a 30 ms call gives 2.
    const float k = std::ceil(1.4f * call_ms / hop_ms);
    // Limited before the cast, since converting an infinite or huge float to an integer is
    // undefined. NaN fails the comparison and ends as 2.
    const std::size_t count = k > 0.0f ? static_cast<std::size_t>(std::min(k, 1e6f)) : 0;
    return count > 2 ? std::min(count, kMaxFramesPerCall) : 2;
}

Result<float> time_model_call(StemModel& model) {
    const StemGeometry geo = model.geometry();
    const std::size_t F = geo.n / 2 + 1;
    const std::size_t A = model.frames_per_call();
    const std::size_t T = A + model.lookahead() + model.context();
    const std::vector<Bin> hist(F * std::max<std::size_t>(T, 1), Bin{0.001f, 0.0f});
    std::vector<float> masks(2 * A * F, 0.0f);
    const SpectrumWindow w{hist, hist, T, F, std::max<std::size_t>(T, 1), 0};
    // The time of this call is not counted, as a first run can include one-off set-up; its failure
    // still ends the measurement.
    if (auto r = model.process(w, masks); !r) return fail(r.error());
    platform::Clock& clock = platform::clock();
    const platform::SteadyTime t0 = clock.steady_now();
    if (auto r = model.process(w, masks); !r) return fail(r.error());
    const auto ns = std::chrono::duration_cast<platform::Nanos>(clock.steady_now() - t0).count();
    return static_cast<float>(static_cast<double>(ns) / 1e6);
}

Result<OpenedStemModel> open_stem_model(const StemModelChoice& choice) {
    if (choice.model == "center") return OpenedStemModel{"cpu", std::make_unique<CentreModel>(), 0.0f};
    if (auto rt = voice::neural::ensure_onnx_runtime(); !rt) return fail(rt.error());
    // A stored "directml" keeps working where the runtime has no DirectML: on the CPU, said so.
    const bool asked_dml = stem_provider_is_directml(choice.provider);
    const bool dml = asked_dml && stem_gpu_available();
    std::optional<std::string> note;
    if (asked_dml && !dml) note = std::string(kNoDirectMl);
    std::function<Result<std::unique_ptr<StemModel>>(std::size_t)> open;
    float hop_ms = 0.0f;
    if (choice.model == "spleeter") {
        auto dir = karaoke_model_folder();
        if (!dir || !spleeter_model_files()) return fail(std::string(kNotDownloaded));
        const fs::path folder = *dir / std::string(kSpleeterFolder);
        // Captures by value, so the loader can run twice with different frame counts.
        open = [folder, dml](std::size_t a) -> Result<std::unique_ptr<StemModel>> {
            auto m = open_spleeter_model(folder, dml, a);
            if (!m) return fail(m.error());
            return std::unique_ptr<StemModel>(std::move(*m));
        };
        hop_ms = 1115.0f / 48.0f;
    } else if (choice.model == "waveform") {
        if (!choice.waveform_path || choice.waveform_path->empty()) return fail("Load a waveform model file first");
        const fs::path path = *choice.waveform_path;
        const std::uint32_t stem = choice.waveform_stem;
        open = [path, dml, stem](std::size_t a) -> Result<std::unique_ptr<StemModel>> {
            auto m = open_waveform_model(path, dml, stem, a);
            if (!m) return fail(m.error());
            return std::unique_ptr<StemModel>(std::move(*m));
        };
        hop_ms = 1024.0f / 48.0f;
    } else {
        return fail("Unknown model");
    }
    auto model = open(2);
    if (!model) return fail(model.error());
    auto ms = time_model_call(**model);
    if (!ms) return fail(ms.error());
    // The new model is opened before the old one is released, so both exist for a moment. call_ms
    // keeps the time of the 2-frame call.
    if (const std::size_t a = frames_per_call_for(*ms, hop_ms); a > 2) {
        model = open(a);
        if (!model) return fail(model.error());
    }
    return OpenedStemModel{dml ? "directml" : "cpu", std::move(*model), *ms, std::move(note)};
}

}  // namespace bnk::engine::dsp::karaoke
