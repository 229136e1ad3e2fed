#pragma once
// The action dispatcher: one dotted action name and a JSON value of arguments in, a
// JSON value or an ApiError out. It blocks while the module works, so the servers run
// it on blocking workers; MIDI and OSC call it on their own threads.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/hub.hpp"
#include "result.hpp"

namespace bnk::remote {

ApiResult dispatch_command(const std::shared_ptr<ApiHub>& hub, std::string_view name, const nlohmann::json& args);
// The same answer as the servers send it: the result's compact text.
ApiTextResult dispatch_command_text(const std::shared_ptr<ApiHub>& hub, std::string_view name,
                                    const nlohmann::json& args);
ApiTextResult result_text(ApiResult r);

// Runs a dotted action by name for the modules that do (MIDI, lights, the OBS client's
// rule steps): the action's value, or its error's message.
using ActionDispatch = std::function<Result<nlohmann::json>(const std::string& name, const nlohmann::json& args)>;
// The dispatcher over `hub`, held weakly (the hub outlives those modules); none without a hub.
ActionDispatch hub_dispatch(const std::shared_ptr<ApiHub>& hub);
// `d` with its answers passed unchanged; without one every action is unknown.
ActionDispatch action_forwarder(ActionDispatch d);
// Whether the dispatcher accepts the name (exact bytes).
bool action_accepted(std::string_view name);
std::size_t accepted_action_count();

// ---- argument readers (all errors status 400) ----
std::expected<std::string, ApiError> arg_str(const nlohmann::json& args, std::string_view key);
std::expected<std::int64_t, ApiError> arg_i64(const nlohmann::json& args, std::string_view key);
std::expected<std::uint64_t, ApiError> arg_u64(const nlohmann::json& args, std::string_view key);
std::optional<std::uint64_t> arg_opt_u64(const nlohmann::json& args, std::string_view key);
std::expected<double, ApiError> arg_f64(const nlohmann::json& args, std::string_view key);
std::expected<bool, ApiError> arg_bool(const nlohmann::json& args, std::string_view key);
std::expected<nlohmann::json, ApiError> arg_value(const nlohmann::json& args, std::string_view key);

// ---- module availability (status 503) ----
// The error of an accessor whose module is not in this process.
ApiError module_unavailable(std::string_view text);
namespace unavailable {
inline constexpr std::string_view kMixer = "the Speakers mixer is not running in this process";
inline constexpr std::string_view kReplay = "the replay buffer is not available in this process";
inline constexpr std::string_view kGameMode = "game mode is not available in this process";
inline constexpr std::string_view kVmics = "the virtual mics are not available in this process";
inline constexpr std::string_view kSpeak = "type to speak is not available in this process";
inline constexpr std::string_view kAntiCheat = "anti-cheat safe mode is not available in this process";
inline constexpr std::string_view kPlugins = "plugin hosting is not available in this process";
inline constexpr std::string_view kCompare = "A/B is not available in this process";
inline constexpr std::string_view kAssistant = "the assistant is not available in this process";
inline constexpr std::string_view kMidi = "MIDI is not available in this process";
inline constexpr std::string_view kKaraoke = "Karaoke is not available in this process";
inline constexpr std::string_view kTakes = "The take tools are not available in this process";
inline constexpr std::string_view kSing = "Sing mode is not available in this process";
inline constexpr std::string_view kAudioSetup = "Audio setup is not available in this process";
inline constexpr std::string_view kDmca = "The DMCA guard is not available in this process";
inline constexpr std::string_view kLights = "Lights and data out are not available in this process";
inline constexpr std::string_view kLooper = "The looper is not available in this process";
inline constexpr std::string_view kObs = "the OBS connection is not available in this process";
inline constexpr std::string_view kHistory = "history is not available in this process";
// Modules the control API reaches through its context or slots.
inline constexpr std::string_view kEngine = "the mic engine is not available in this process";
inline constexpr std::string_view kDevice = "the hardware microphone is not available in this process";
inline constexpr std::string_view kSoundboard = "the soundboard is not available in this process";
inline constexpr std::string_view kProducer = "the AI producer is not available in this process";
inline constexpr std::string_view kVoicePresets = "voice presets are not available in this process";
inline constexpr std::string_view kSpeakers = "the speakers chain is not available in this process";
inline constexpr std::string_view kCohost = "co-host microphones are not available in this process";
inline constexpr std::string_view kHotkeys = "hotkey actions are not available in this process";
inline constexpr std::string_view kDefaultMic = "the system default microphone is not available in this process";
}  // namespace unavailable

// When the hub's event tap is not installed, sends the action's event itself.
void emit_after_action(ApiHub& hub, std::string_view name, const nlohmann::json& payload);
// Whether emit_after_action sends anything on this hub (so a payload built only for the
// event can be left unbuilt).
bool after_action_events(const ApiHub& hub);

// ---- process-wide slots, filled by modules at start-up ----
// A module publishes an operation the actions need (the parts of the "status" and
// "state" objects are published through shell/api_parts.hpp).
struct DefaultMicOps {
    std::function<Result<nlohmann::json>()> status;
    std::function<Result<nlohmann::json>(const std::string& target)> set;
};
// The Speakers mixer's actions ("mixer.", "scene.", "ducking."): one runner for all of
// them, given the action's name. Without it they answer the mixer's 503.
using ModuleActions = std::function<ApiResult(std::string_view name, ApiHub& hub, const nlohmann::json& args)>;
void set_mixer_actions(ModuleActions run);
void set_default_mic_ops(DefaultMicOps ops);
// The handler of an accepted action whose row has none: a module that is not part of
// this library serves it once it starts (an action without a handler answers 503).
using ActionHandler = std::function<ApiResult(const std::shared_ptr<ApiHub>&, const nlohmann::json&)>;
void set_action_handler(std::string name, ActionHandler handler);
// Start-up of a fresh process (tests) clears what an earlier run published, the parts
// too.
void clear_module_slots();

// The microphone profile loaded last and the Speakers scene applied last in this run.
void set_current_profile(std::string name);
void set_current_scene(std::string name);
std::pair<std::optional<std::string>, std::optional<std::string>> current_profile_and_scene();
// Follows the profile and scene the modules announce on "automation:current".
void follow_current_selection(shell::App& app);

// ---- status and state ----
// One co-host microphone's state, as the co-host state lists it.
struct CohostMicStatus {
    std::uint32_t index = 0;
    std::string name;
    std::optional<std::string> device;
    std::string state;
    std::optional<std::string> message;
    bool muted = false;
    float driftPpm = 0.0f;
    float fillMs = 0.0f;
    float targetMs = 0.0f;
    std::uint64_t underruns = 0;
    std::uint64_t overflows = 0;
    float latencyMs = 0.0f;
    float alignMs = 0.0f;
    bool measured = false;
    std::optional<float> deviceOffsetMs;
    std::optional<float> acousticMs;
};
nlohmann::json cohost_mic_status_value(std::span<const CohostMicStatus> mics);

nlohmann::json status_object(const ApiContext& ctx);
nlohmann::json state_snapshot(ApiHub& hub);
// The snapshot's compact text, as the tree's dump writes it, made without the tree.
std::string state_snapshot_text(ApiHub& hub);
// The seven meter values of the latest frame, or nothing while the chain is stopped or
// before the first frame.
std::optional<nlohmann::json> meter_snapshot(const ApiContext& ctx);
// The voice effect's status record (the neural voice's state and the stage latencies).
nlohmann::json voice_status_value(const ApiContext& ctx);
// "C", "C#", ... for a key (modulo 12).
std::string_view key_name(std::int64_t key);

// A path an outside caller names: accepted only when it is an existing regular local
// file (after following links) inside one of `folders`.
Result<std::filesystem::path> action_file_in(std::string_view path, std::span<const std::filesystem::path> folders);

}  // namespace bnk::remote
