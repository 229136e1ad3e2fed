#pragma once
// Live values the mixer's ducking shares with other modules. Each is a plain atomic word
// with one writing module; times are milliseconds of the platform's steady clock plus 1
// (0 means never), so readers judge freshness by age instead of locking. The mic
// engine's voice record lives with the engine (MIC_VOICE_ACTIVE and friends).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace bnk::mixer {

// Written by the soundboard's renderer once per rendered block.
inline std::atomic<bool> SOUNDBOARD_PLAYING{false};
inline std::atomic<std::uint64_t> SOUNDBOARD_AT_MS{0};

// Written by the speakers chain while it handles the voice itself.
inline std::atomic<std::uint64_t> VOICE_HANDLED_AT_MS{0};
// Written by the mixer after every ducking step, read by the speakers chain.
inline std::atomic<float> SPEAKERS_DUCK_REQUEST_DB{0.0f};  // 0..60
inline std::atomic<float> UNMASK_DIP_DB{0.0f};             // 0..18
// Written by the speakers chain: the attenuation it applies for ducking.
inline std::atomic<float> SPEAKERS_DUCK_APPLIED_DB{0.0f};

// The speakers chain's source endpoint (set at its start, cleared at its stop) and the
// time of its last processed block.
struct SpeakersSource {
    std::mutex m;
    std::optional<std::string> id;
};
inline SpeakersSource SPEAKERS_SOURCE;
inline std::atomic<std::uint64_t> SPEAKERS_LAST_BLOCK_MS{0};

}  // namespace bnk::mixer
