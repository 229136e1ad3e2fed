#pragma once
// One way for single-knob controllers to read and move a level: the microphone's gain,
// the speakers' volume, or one application's volume, with get, set, step and mute.
// The mic goes through the engine parameters; the others through the mixer.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bnk::engine {
class EngineShared;
}
namespace bnk::mixer {
class MixerShared;
struct MixerSnapshot;
struct SnapshotEndpoint;
}  // namespace bnk::mixer

namespace bnk::automation {

struct VolumeTarget {
    enum class Kind { Mic, Speakers, App } kind = Kind::Mic;
    std::string app;  // as the caller wrote it, trimmed
    bool operator==(const VolumeTarget&) const = default;
};

struct VolumeReport {
    std::string target;
    std::string label;
    float value = 0.0f;
    std::string unit;
    float min = 0.0f, max = 0.0f;
    bool muted = false;
    nlohmann::json to_value() const;
};

// What the operations reach; either may be absent.
struct VolumeHandles {
    std::shared_ptr<engine::EngineShared> engine;
    std::shared_ptr<mixer::MixerShared> mixer;
};

Result<VolumeTarget> parse_volume_target(std::string_view text);
Result<mixer::SnapshotEndpoint> pick_output_device(const mixer::MixerSnapshot& state);
Result<VolumeReport> volume_get(const VolumeHandles& h, const VolumeTarget& t);
Result<VolumeReport> volume_set(const VolumeHandles& h, const VolumeTarget& t, float value);
Result<VolumeReport> volume_step(const VolumeHandles& h, const VolumeTarget& t, float delta);
Result<VolumeReport> volume_mute(const VolumeHandles& h, const VolumeTarget& t, std::optional<bool> mute);

inline constexpr std::string_view kMixerNotRunning = "The Speakers mixer is not running";

}  // namespace bnk::automation
