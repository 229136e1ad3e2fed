#pragma once
// What the virtual-microphone module reads of the running engine: the virtual mix
// buses' peak levels, which the audio thread writes once per block, and how each
// virtual-mic output of the run fares.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bnk::engine {

class EngineShared;

// Linear peaks of the main, stream and chat buses (block peak, or a slow fall).
inline std::array<std::atomic<float>, 3> VMIX_BUS_PEAKS{};

// One virtual-mic output of the running engine.
struct VirtualMicOutputStatus {
    std::uint32_t number = 0;
    std::string device;
    std::optional<std::string> error;
    float buffer_ms = 0.0f;
    bool ok = false;
};

// Read under the engine lock from the outputs' live error slots; empty while no stream
// is open or a failure is pending.
std::vector<VirtualMicOutputStatus> live_vmic_output_status(EngineShared& engine);

}  // namespace bnk::engine
