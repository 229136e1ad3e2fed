#pragma once
// The FX glide: the mic chain's effect sections move to a target over a time, numbers
// in 20-ms linear steps, everything else at once, and the whole target exactly at the
// end. A newer glide always wins: an older one leaves at its next step. One glide
// thread at a time, owned here: a newer glide and a stop wake its wait and join it.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bnk::engine {
class EngineShared;
}

namespace bnk::automation::obs {

inline constexpr std::array<std::string_view, 15> FX_GLIDE_BLOCKS = {
    "hpf",     "denoise", "gate",  "gain", "eq",      "tone",    "enhance",  "compressor",
    "deesser", "limiter", "voice", "tune", "harmony", "doubler", "monitorFx"};

extern std::atomic<std::uint64_t> FX_GLIDE_GENERATION;

// The current values of the FX sections (an object; empty when the engine cannot write).
nlohmann::json read_fx_chain(engine::EngineShared& engine);
// Starts "bnk-fx-glide" towards `target` over `durationMs` (0: at once), once the
// running glide has ended.
void start_fx_glide(std::shared_ptr<engine::EngineShared> engine, nlohmann::json target, std::uint32_t durationMs);
// Stops a running glide and waits for its thread (the A/B writes over it).
void stop_fx_glide();
// The module's stop: as stop_fx_glide, and no glide starts until open_fx_glides.
void close_fx_glides();
// The module's start: glides start again.
void open_fx_glides();
// The glide's body, run on the calling thread (the thread above runs it).
void run_fx_glide(engine::EngineShared& engine, const nlohmann::json& target, std::uint64_t generation,
                  std::uint32_t durationMs);

}  // namespace bnk::automation::obs
