#pragma once
// The mixer: a controller of the machine's per-application audio. Everything it does
// with sessions, endpoints and its own records happens on one thread, "mixer"; other
// threads send it requests over an unbounded channel, each with its own one-shot reply,
// and wait at most 10 seconds. The thread ticks every 50 ms (refresh, classification,
// ducking, restore, state), runs 10 ms ducking steps while an attenuation moves, and
// publishes its state after every request.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mixer/apps/channels.hpp"
#include "mixer/ducking/ducking.hpp"
#include "mixer/files.hpp"
#include "mixer/slot.hpp"
#include "mixer/scenes/snapshot.hpp"
#include "result.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::platform {
class Platform;
class Clock;
class AudioSystem;
}  // namespace bnk::platform

namespace bnk::mixer {

struct MixerState;
// A saved scene, as the scene code reads it from its file.
struct Scene;

namespace req {
struct SetAppVolume { std::string app; float volume = 0.0f; };
struct SetAppMute { std::string app; bool mute = false; };
struct SetAppOutput { std::string app; std::string output; };
struct SetEndpointVolume { std::string endpoint; float volume = 0.0f; };
struct SetEndpointMute { std::string endpoint; bool mute = false; };
struct SelectOutput { std::optional<std::string> output; };
struct PinApp { std::string app; bool pinned = false; };
struct SetDuckRule { DuckRule rule; };
struct DeleteDuckRule { std::string id; };
struct SetDuckingEnabled { bool enabled = false; };
struct ApplyScene { std::shared_ptr<const Scene> scene; };
struct SetChannel { std::string id; ChannelPatch patch; };
struct AssignApp { std::string app; std::optional<std::string> channel; };
struct SetChatMix { float value = 0.0f; };
struct StepChannelVolume { std::string id; float delta = 0.0f; };
struct ToggleChannelMute { std::string id; };
struct StepChatMix { float delta = 0.0f; };
struct SetDefaultOutput { std::string endpoint; };
struct Refresh {};
struct RestoreDuckedOnExit {};
// Every app's kept output forgotten (its kept volume stays): the per-app device choices
// were cleared, and a kept output would bring one back at the app's next launch.
struct ForgetKeptOutputs {};
}  // namespace req

// The 20 kinds, in the order of their kind numbers, then the kept outputs' own.
using MixerRequest =
    std::variant<req::SetAppVolume, req::SetAppMute, req::SetAppOutput, req::SetEndpointVolume, req::SetEndpointMute,
                 req::SelectOutput, req::PinApp, req::SetDuckRule, req::DeleteDuckRule, req::SetDuckingEnabled,
                 req::ApplyScene, req::SetChannel, req::AssignApp, req::SetChatMix, req::StepChannelVolume,
                 req::ToggleChannelMute, req::StepChatMix, req::SetDefaultOutput, req::Refresh,
                 req::RestoreDuckedOnExit, req::ForgetKeptOutputs>;

namespace reply {
struct State { MixerSnapshot snapshot; };
struct Error { std::string text; };
struct SceneApplied {
    MixerSnapshot snapshot;
    std::vector<std::string> skipped;
    std::vector<std::string> errors;
    std::uint64_t applied = 0;
};
}  // namespace reply

using MixerReply = std::variant<reply::State, reply::Error, reply::SceneApplied>;

// Carries out ApplyScene on the mixer thread. The scene code installs it; until then the
// request answers with its error list saying scenes are not available.
using SceneApplier = std::function<reply::SceneApplied(MixerState&, const Scene&)>;

class RequestChannel;

// The mixer's module state object.
class MixerShared {
public:
    // Paths from the application-data folder (bare names, with a warning, when it is
    // unknown); the clock times the callers' waits.
    static std::shared_ptr<MixerShared> create(std::shared_ptr<platform::Platform> platform);
    MixerShared(std::shared_ptr<platform::AudioSystem> audio, std::shared_ptr<platform::Clock> clock, MixerPaths paths);
    ~MixerShared();
    MixerShared(const MixerShared&) = delete;
    MixerShared& operator=(const MixerShared&) = delete;

    const MixerPaths& paths() const { return paths_; }
    platform::AudioSystem& audio() const { return *audio_; }
    platform::Clock& clock() const { return *clock_; }

    // The latest published snapshot (the initial one before the thread published).
    MixerSnapshot published() const;
    // The published state for readers that must not show an empty mix: until the thread
    // has published, the sentence stored in its place ("the mixer is not running",
    // "the mixer is starting", "the mixer thread has stopped").
    Result<MixerSnapshot> published_state() const;
    // Set once the thread stored its first state.
    bool ready() const { return ready_.load(); }
    // Whether the thread was started and is still serving.
    bool running() const;
    bool started() const { return started_.load(); }

    // The published state's writer and the "mixer:state" payload writer. Without a
    // payload writer the state is published for the back end only.
    using PayloadWriter = std::function<std::string(const MixerSnapshot&)>;
    void set_payload_writer(PayloadWriter w);
    void set_scene_applier(SceneApplier a);
    SceneApplier scene_applier();
    // Where the thread reads the speakers chain's source endpoint (set before it starts).
    void set_speakers_source(std::function<std::optional<std::string>()> reader) {
        speakers_source_ = std::move(reader);
    }

    // What the plug-in racks lend the scenes (empty without plug-in hosting).
    void set_speakers_rack(SpeakersRackHooks hooks);
    SpeakersRackHooks speakers_rack();
    // Announces the scene just loaded as the current automation selection.
    void set_scene_announcer(std::function<void(const std::string&)> announce);
    void announce_scene(const std::string& name);

    // Stops the thread and waits for it (the end of the program, or of a test).
    void stop();

private:
    friend void start_mixer_thread(const std::shared_ptr<MixerShared>& shared, std::shared_ptr<shell::App> app);
    friend Result<MixerReply> mixer_thread_call(MixerShared& shared, MixerRequest request);
    friend void emit_mixer_state(const std::weak_ptr<MixerShared>& weak, const MixerSnapshot& snapshot);

    std::shared_ptr<platform::AudioSystem> audio_;
    std::shared_ptr<platform::Clock> clock_;
    MixerPaths paths_;
    std::shared_ptr<RequestChannel> channel_;

    mutable std::mutex published_m_;
    MixerSnapshot published_;
    std::string unpublished_error_ = "the mixer is not running";
    std::atomic<bool> ready_{false};
    void note_unpublished(std::string text);

    std::mutex app_m_;
    std::weak_ptr<shell::App> app_;
    PayloadWriter payload_writer_;

    std::mutex applier_m_;
    SceneApplier scene_applier_;
    SpeakersRackHooks rack_;
    std::function<void(const std::string&)> announce_;
    std::function<std::optional<std::string>()> speakers_source_;

    std::atomic<bool> started_{false};
    std::mutex thread_m_;
    std::thread thread_;
};

// Starts the "mixer" thread once.
void start_mixer_thread(const std::shared_ptr<MixerShared>& shared, std::shared_ptr<shell::App> app);
// Sends a request and waits for its reply (10 s). Errors: "the mixer is not running",
// "the mixer thread has stopped", "the mixer did not answer in time".
Result<MixerReply> mixer_thread_call(MixerShared& shared, MixerRequest request);
// The form most callers use: the reply's snapshot, or an error text.
Result<MixerSnapshot> mixer_request(MixerShared& shared, MixerRequest request);
// The exit handler's step: every ducked application back to its own volume.
void restore_ducked_on_exit(MixerShared& shared);
// The state callback: stores the snapshot as the published state and emits "mixer:state".
void emit_mixer_state(const std::weak_ptr<MixerShared>& weak, const MixerSnapshot& snapshot);

// ---- the thread's body, also driven directly by tests ----

// Builds the thread's record: loads the files, opens the policy, reads the restore file.
std::unique_ptr<MixerState> load_mixer_state(std::shared_ptr<platform::AudioSystem> audio,
                                             std::shared_ptr<platform::Clock> clock, const MixerPaths& paths,
                                             std::function<void(const MixerSnapshot&)> on_state);
// Carries out one request (the loop publishes and replies afterwards).
MixerReply handle_request(MixerState& st, MixerRequest&& request, const SceneApplier& applier);
// The 50 ms tick.
void mixer_tick(MixerState& st);
// One ducking step between ticks (while an attenuation moves).
void fast_duck_step(MixerState& st);
// The time the loop waits until before its next pass.
platform::SteadyTime next_wake(const MixerState& st, platform::SteadyTime next_tick);

// ---- start-up and the neighbours ----

// Registers the mixer's state object and lends the engine the mixer's output role.
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);
// Starts the mixer's thread (the setup hook, among the module threads).
void start_thread(shell::App& app);
// Puts ducked applications back, then ends the thread.
void stop_module(shell::App& app);

// Every app's kept output forgotten, by the running mixer or else in mixer.json (at the
// shared state's paths, or the application-data folder's without one).
Status forget_kept_app_outputs(MixerShared* shared);

// The audio setup's mixer role: the mixer's output set to the device; whether it changed.
Result<bool> set_mixer_role_device(MixerShared& shared, const std::string& device_id);

}  // namespace bnk::mixer
