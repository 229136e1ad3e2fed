#pragma once
// The heavy objects the voice section of the engine parameters brings in: the ambience
// clip and the neural voice. The engine owns what is loaded and checks where a clip
// lies; the voice module supplies the loaders (decoding a clip, loading a model) and
// installs them with set_voice_loaders, which loads what the parameters name. Until a
// loader is installed, a clip or a voice that the parameters name cannot be loaded and
// the change that asks for one is refused with a plain sentence.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "result.hpp"

namespace bnk::engine {

struct ResourceItem;
namespace dsp {
struct AmbienceClip;  // the voice block's decoded clip
}

// The settings a neural voice is loaded with (voice.neural).
struct NeuralVoiceConfig {
    bool enabled = false;
    std::optional<std::string> model;
    std::string provider;
    float pitch = 0.0f;
    std::uint32_t chunkMs = 0;
    std::uint32_t extraMs = 0;
    std::uint32_t crossfadeMs = 0;
    float indexRate = 0.0f;
    bool standin = false;
};

// What the loaded voice's worker reads while it runs; changed without a reload.
struct NeuralControl {
    std::atomic<std::int32_t> pitch_cents{0};
    std::atomic<float> index_rate{0.0f};
};

// A loaded neural voice model (the voice module's object).
class NeuralVoice {
public:
    virtual ~NeuralVoice() = default;
    // The model's latency in 480-frame blocks.
    virtual std::uint32_t latency_blocks() const = 0;
    // The audio thread's stage for this voice (resource kind 1), built on a control
    // thread; the engine hands it over and takes it back.
    virtual ResourceItem make_stage() = 0;

    const std::shared_ptr<NeuralControl> control = std::make_shared<NeuralControl>();
};

struct VoiceLoaders {
    // Decodes the clip at `file` (a regular file of the ambience folder) named `name`.
    std::function<Result<std::shared_ptr<const dsp::AmbienceClip>>(const std::filesystem::path& file,
                                                                   const std::string& name)>
        decode_ambience;
    // Loads the model a configuration names; slow, never called with a lock the audio
    // side needs.
    std::function<Result<std::shared_ptr<NeuralVoice>>(const NeuralVoiceConfig&)> load_neural;
};

// Answers while no loader is installed.
inline constexpr std::string_view kNoAmbienceDecoder = "Ambience clips cannot be played in this build";
inline constexpr std::string_view kNoNeuralLoader = "Neural voices are not available in this build";

}  // namespace bnk::engine
