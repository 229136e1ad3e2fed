#pragma once
// The voice conversion pipeline: content encoder, pitch extractor, the voice's own
// synthesiser and its optional retrieval index, run chunk by chunk on the voice's worker.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/dsp/voice/neural/mod.hpp"
#include "engine/dsp/voice/neural/rvc/index.hpp"
#include "result.hpp"

namespace bnk::engine::voice::neural {
class Session;
}

namespace bnk::engine::voice::neural::rvc {

struct RvcSettings {
    std::uint32_t chunkMs = 0, extraMs = 0, crossfadeMs = 0;
    float pitch = 0.0f, indexRate = 0.0f;
    bool gpu = false;
};

Status check_synthesiser_inputs(const Session& session);
// The shared folder: BRANNOCK_SHARED_MODELS, else the local data folder's
// "Brannock/models/shared".
std::optional<std::filesystem::path> shared_models_dir();
Result<std::filesystem::path> find_shared_model(const std::filesystem::path& folder, const char* role,
                                                const char* default_name, const char* role_text);
Result<std::unique_ptr<VoiceModel>> load_pipeline(std::string name, std::unique_ptr<Session> synth,
                                                  std::optional<std::filesystem::path> index, const RvcSettings& settings);

// The noise generator (xorshift64*, Box-Muller pairs).
struct Noise {
    std::uint64_t state = 0x5EED1234ABCD0001ull;
    float uniform();
    void fill(std::span<float> out);
};

}  // namespace bnk::engine::voice::neural::rvc
