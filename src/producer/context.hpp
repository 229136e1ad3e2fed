#pragma once
// The plain-text picture of the voice and the chain that every request to the language
// model carries: the chain's settings, the targets, music and effects, plug-ins, the
// loudness meter, the assistant, the last minute of telemetry, suppression, the mic and
// the producer's latest actions. At most 20 lines; it changes nothing.
#include <optional>
#include <string>
#include <vector>

#include "automation_shared/status.hpp"
#include "device/mic_state.hpp"
#include "engine/metering/metering.hpp"
#include "engine/params/params.hpp"
#include "producer/action_log.hpp"
#include "producer/measure.hpp"
#include "producer/settings.hpp"

namespace bnk::producer {

class Producer;
struct AssistantTarget;
struct PluginTarget;

// What the caller copied before the call.
struct ContextInputs {
    std::vector<TelemetrySample> telemetry;  // oldest first
    engine::EngineParams params;
    device::MicState device;
    std::vector<ProducerAction> actions;  // newest first, at most 5 used
    ProducerSettings settings;
    bool hw_allowed = false;
    std::vector<std::string> stacked;
};

// The module snapshots the text reads; an absent one reads as a module not running.
struct ContextModules {
    const AssistantTarget* assistant = nullptr;
    const PluginTarget* plugins = nullptr;
    std::optional<automation::MusicState> music;
    std::optional<engine::LoudnessReadout> loudness;
};

std::string build_slow_context(const ContextInputs& in, const ContextModules& modules);
// The same with the running program's modules (assistant, racks, music, meter suite).
std::string build_slow_context(Producer& p, const ContextInputs& in);
// The inputs as the producer holds them now: telemetry, engine, mic, the five newest
// actions, settings, the gate and the context's stacked list.
ContextInputs producer_context_inputs(Producer& p);

}  // namespace bnk::producer
