#pragma once
// Live values the mixer's ducking reads from other modules: plain atomic words with one
// writing module each; times are the writer's steady milliseconds plus 1 (0 means
// never), so readers judge freshness by age instead of locking. The mic engine's voice
// record lives with the engine (MIC_VOICE_ACTIVE and friends), the speakers chain's
// cells with that chain (engine/output/cells.hpp).
#include <atomic>
#include <cstdint>

namespace bnk::mixer {

// Written by the soundboard's renderer once per rendered block, stamped with
// engine::output::process_stamp_ms().
inline std::atomic<bool> SOUNDBOARD_PLAYING{false};
inline std::atomic<std::uint64_t> SOUNDBOARD_AT_MS{0};

}  // namespace bnk::mixer
