#pragma once
// The ducking engine: turns the rules and the live signals into application volumes.
// One step per mixer tick and, while an attenuation moves, one every 10 ms between
// ticks. Attenuations move linearly in decibels; several rules on one application do not
// add up (the largest applies); the volume the user chose is remembered per ducked
// application so it comes back to it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mixer/ducking/ducking.hpp"

namespace bnk::mixer {

struct DuckEnvelope {
    std::optional<double> lastActiveMs;  // engine clock of the last active step
    float currentDb = 0.0f;
    float targetDb = 0.0f;
};

struct DuckedApp {
    float userVolume = 1.0f;
    float lastSetVolume = 1.0f;
    float offsetDb = 0.0f;
    float speakersDb = 0.0f;
    bool viaSpeakers = false;
};

struct DuckInput {
    std::string exe;
    float levelDb = -60.0f;
    float volume = 1.0f;
    bool eligible = true;
    bool viaSpeakers = false;
};

struct DuckSignals {
    bool voiceLive = false;
    bool voiceSpeaking = false;
    float voiceDb = -100.0f;
    std::optional<std::string> incomingExe;
    float incomingDb = -60.0f;
    bool soundboard = false;
};

struct DuckEngine {
    std::vector<DuckRule> rules;
    std::vector<DuckEnvelope> envelopes;
    std::map<std::string, DuckedApp> duckedApps;
    double clock = 0.0;
    bool enabled = true;
    bool voiceDucksStoodDown = false;
    // The app volume scale's power (platform::AudioSystem::session_volume_power): a duck
    // of so many dB turns a volume down by the same gain on every scale.
    float volumePower = 1.0f;
};

// `volume` turned down by `db` decibels on the engine's volume scale.
float ducked_volume(const DuckEngine& e, float volume, float db);

using VolumeWrites = std::vector<std::pair<std::string, float>>;

// Hands a configuration to the engine; each rule keeps the envelope of the old rule with
// its id (the later one for a repeated id), new rules start at rest.
void set_engine_rules(DuckEngine& e, const DuckingConfig& c);
// Whether `rule` turns `exe` down (the trigger's own exclusions, then the target list).
bool rule_targets(const DuckRule& rule, std::string_view exe);
bool trigger_active(const DuckRule& rule, const std::vector<DuckInput>& inputs, const DuckSignals& s);
// The largest current attenuation of the enabled duck-mode rules that target `exe`.
float rule_attenuation(const DuckEngine& e, std::string_view exe);
void forget_ducked_app(DuckEngine& e, std::string_view exe);
// Ids of the rules that would turn `exe` down now, in list order (none while disabled).
std::vector<std::string> ducking_rules_for(const DuckEngine& e, std::string_view exe);
// Whether any attenuation is still on its way to its target.
bool envelopes_moving(const DuckEngine& e);
// Puts every envelope at rest.
void rest_envelopes(DuckEngine& e);

// Names of the applications the step forgot because their sessions were gone, with what
// the engine knew of them; the restore file keeps them so they come back.
struct GoneDuck {
    std::string exe;
    DuckedApp app;
};

// One step of `step_ms`; returns the volumes to write. `check_user` adopts volumes
// changed outside the mixer.
VolumeWrites duck_step(DuckEngine& e, float step_ms, const std::vector<DuckInput>& inputs, const DuckSignals& s,
                       bool check_user, std::vector<GoneDuck>* gone = nullptr);

// The two values for the speakers chain after a step.
struct SpeakersOutputs {
    float duckRequestDb = 0.0f;  // 0..60
    float unmaskDipDb = 0.0f;    // 0..18
};
SpeakersOutputs speakers_outputs(const DuckEngine& e);

}  // namespace bnk::mixer
