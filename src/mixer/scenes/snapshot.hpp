#pragma once
// The mixer's published state: a plain record copied by value, built on the mixer thread
// after every request and at most four times a second from the tick.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mixer/ducking/duck_engine.hpp"
#include "mixer/ducking/ducking.hpp"
#include "mixer/files.hpp"

namespace bnk::mixer {

struct MixerState;

struct SnapshotEndpoint {
    std::string id;
    std::string name;
    bool isDefault = false;
    bool isDefaultCommunications = false;
    float volume = 1.0f;
    bool mute = false;
    float peakDb = -60.0f;
};

struct MixerAppSession {
    std::uint32_t pid = 0;
    std::string instanceId;
    std::string endpointId;
    std::string endpointName;
    std::string state;  // "active", "inactive", "expired"
};

struct AppOutput {
    std::string target = "default";  // "default", "endpoint", "mixed"
    std::optional<std::string> endpointId;
    std::optional<std::string> endpointName;
};

struct MixerApp {
    std::string exe;
    std::string name;
    std::optional<std::string> iconPath;
    bool systemSounds = false;
    std::vector<std::uint32_t> pids;
    std::vector<MixerAppSession> sessions;
    std::string state;  // "active", "inactive", "expired", "pinned"
    std::optional<std::uint64_t> goneForMs;
    float volume = 1.0f;
    bool mute = false;
    float peakDb = -60.0f;
    AppOutput output;
    bool restartNeeded = false;
    bool pinned = false;
    bool touched = false;
    float duckedDb = 0.0f;
};

struct DuckView {
    std::string ruleId;
    std::string priorityExe;
    std::string trigger;
    std::string targetExe;
    float attenuationDb = 0.0f;
    std::string via;  // "speakers", "session", "unmask"
};

struct MixerSnapshot {
    std::uint64_t ts = 0;
    bool policyAvailable = false;
    std::optional<std::string> policyError;
    std::optional<std::string> output;
    std::optional<std::string> defaultRender;
    std::optional<std::string> defaultCommunications;
    std::vector<SnapshotEndpoint> endpoints;
    std::vector<MixerApp> apps;
    std::vector<DuckView> ducks;
    bool duckingEnabled = false;
    std::vector<DuckRule> rules;
    DuckSignals signals;
    float speakersDuckDb = 0.0f;
    std::optional<std::string> speakersSource;
    std::vector<std::string> restored;
    ChannelsConfig channels = default_channels();
    // The mixer's files whose last write failed: "could not replace ...: ..." texts.
    std::vector<std::string> fileErrors;
};

// 20·log10(peak), -60 at or below 0.001, never below -60.
float peak_db(float peak);

MixerSnapshot build_mixer_snapshot(const MixerState& st);

}  // namespace bnk::mixer
