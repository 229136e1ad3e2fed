#pragma once
// Neural voices: the model interface and its two simple kinds (the built-in identity
// voice and a generic single-input ONNX model), the loader that turns the neural
// settings into a running voice, and the worker thread "bnk-voice-model" that runs the
// model between two sample rings shared with the audio thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "engine/dsp/voice/neural_feed.hpp"
#include "engine/resources.hpp"
#include "result.hpp"

namespace bnk::engine::voice::neural {

using dsp::NeuralFeed;
using dsp::VoiceModelStats;
using VoiceModelControls = engine::NeuralControl;

inline constexpr std::string_view kNeuralLog = "brannock_lib::engine::dsp::voice::neural";

class VoiceModel {
public:
    virtual ~VoiceModel() = default;
    virtual std::string name() const = 0;
    virtual std::size_t frame() const = 0;
    virtual std::string provider() const = 0;
    virtual Status process(std::span<const float> input, std::span<float> output) = 0;
    virtual std::size_t output_delay() const { return 0; }
    virtual std::optional<std::size_t> primed_hint() const { return std::nullopt; }
    virtual std::string detail() const { return {}; }
    virtual void attach(std::shared_ptr<VoiceModelStats>, std::shared_ptr<VoiceModelControls>) {}
};

class IdentityModel final : public VoiceModel {
public:
    std::string name() const override { return "identity"; }
    std::size_t frame() const override { return 480; }
    std::string provider() const override { return "identity"; }
    Status process(std::span<const float> input, std::span<float> output) override;
};

class Session;

class GenericOnnxModel final : public VoiceModel {
public:
    // Checks the session's first input and resolves its shape. Errors: "The model has no
    // outputs", "The model input is not a tensor (...)", "The model input is a scalar",
    // "Unsupported input shape ...".
    static Result<std::unique_ptr<GenericOnnxModel>> create(std::unique_ptr<Session> session, std::string name,
                                                            bool directml);
    ~GenericOnnxModel() override;
    std::string name() const override { return name_; }
    std::size_t frame() const override { return frame_; }
    std::string provider() const override { return directml_ ? "directml" : "cpu"; }
    Status process(std::span<const float> input, std::span<float> output) override;
    const std::vector<std::int64_t>& shape() const { return shape_; }

private:
    GenericOnnxModel() = default;
    std::unique_ptr<Session> session_;
    std::string input_, output_, name_;
    std::vector<std::int64_t> shape_;
    std::size_t frame_ = 480;
    bool directml_ = false;
};

// What the status shows of a running voice and its worker's counters.
struct VoiceView {
    std::string name, provider, detail;
    std::uint64_t frame = 0;
    std::uint64_t latency_blocks = 0;
    std::uint64_t frames = 0, late = 0, misses = 0, errors = 0;
    // resample, hubert, index, rmvpe, synth, crossfade
    std::uint32_t stage_us[6] = {};
    std::uint32_t avg_us = 0, max_us = 0, budget_us = 0;
};

// A running voice: the worker thread with its model, and the control side the engine
// keeps. Dropping it stops the worker (after the call in progress).
class RunningVoice final : public engine::NeuralVoice {
public:
    struct Worker;
    ~RunningVoice() override;
    std::uint32_t latency_blocks() const override { return static_cast<std::uint32_t>(latency_blocks_); }
    ResourceItem make_stage() override;
    VoiceView view() const;

    std::size_t frame() const { return frame_; }
    std::size_t primed_blocks() const { return primed_blocks_; }
    const std::shared_ptr<VoiceModelStats>& stats() const { return stats_; }
    const std::string& name() const { return name_; }
    const std::string& provider() const { return provider_; }
    const std::string& detail() const { return detail_; }
    // A new pair of rings for the audio thread; the worker switches to it.
    NeuralFeed make_feed();

private:
    friend Result<std::shared_ptr<RunningVoice>> start_voice(std::unique_ptr<VoiceModel> model);
    RunningVoice() = default;
    std::string name_, provider_, detail_;
    std::size_t frame_ = 480, latency_blocks_ = 0, primed_blocks_ = 0;
    std::shared_ptr<VoiceModelStats> stats_;
    std::shared_ptr<Worker> worker_;
    std::thread thread_;
};

// Derives the timing, attaches the stats and controls and starts the worker.
Result<std::shared_ptr<RunningVoice>> start_voice(std::unique_ptr<VoiceModel> model);

// The neural settings to a running voice; nullptr for "no voice".
Result<std::shared_ptr<engine::NeuralVoice>> load_voice_model(const NeuralVoiceConfig& config);

// The models folder ("models" in the application-data folder).
Result<std::filesystem::path> models_dir();

}  // namespace bnk::engine::voice::neural
