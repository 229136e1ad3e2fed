#pragma once
// Process-wide cells the speakers chain shares with the mixer, the mic engine and the
// plug-in racks. Lock-free: the source thread reads and writes them once per block.
// Time stamps are milliseconds of steady time plus 1, so 0 means never.
#include <atomic>
#include <cstdint>

#include "engine/status.hpp"

namespace bnk::engine::output {

// Written by the mixer's ducking pass.
inline std::atomic<float> speakers_duck_db{0.0f};      // 0..60 dB
inline std::atomic<float> unmask_request_db{0.0f};     // 0..18 dB
// Written by the speakers chain every block.
inline std::atomic<float> applied_speakers_duck_db{0.0f};
inline std::atomic<std::uint64_t> unmask_demand_stamp{0};  // only while unmasking is enabled
inline std::atomic<float> applied_unmask_depth_db{0.0f};
inline std::atomic<std::uint64_t> speakers_heartbeat{0};
// Frames of latency the speakers plug-in rack adds (0 when it adds none): the third
// entry of the plug-in racks' latency table.
inline std::atomic<std::uint32_t>& speakers_rack_latency_frames = RACK_LATENCY_SAMPLES[2];

// Set by the anti-cheat evaluation while it moves applications off the product's
// driver: the automatic source pick then prefers the VB-CABLE A input.
inline std::atomic<bool> anticheat_safe_mode_active{false};

// The shared time stamp for now.
std::uint64_t process_stamp_ms() noexcept;

// The microphone's voice activity as the speakers chain sees it: absent (not speaking,
// -100 dB) once the mic engine's stamp is 251 ms old or older.
struct MicVoice {
    bool speaking = false;
    float level_db = -100.0f;
};
MicVoice read_mic_voice(std::uint64_t now_stamp) noexcept;

}  // namespace bnk::engine::output
