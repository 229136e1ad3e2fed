#pragma once
// The record the mixer thread owns: its files' contents, the ducking engine, its picture
// of the machine's render endpoints and audio sessions with their caches, and the
// bookkeeping of the tick. No other thread reaches it; they see snapshots.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mixer/ducking/duck_engine.hpp"
#include "mixer/ducking/ducking.hpp"
#include "mixer/files.hpp"
#include "mixer/scenes/restore.hpp"
#include "platform/audio.hpp"
#include "platform/clock.hpp"
#include "settings_files/saver.hpp"

namespace bnk::mixer {

struct MixerSnapshot;

struct MixerEndpoint {
    std::string id;
    std::string name;
    std::shared_ptr<platform::EndpointVolume> control;  // volume, mute and meter
    float volume = 1.0f;
    float peak = 0.0f;
    bool isDefault = false;
    bool isDefaultCommunications = false;
    bool mute = false;
};

struct MixerSession {
    std::string instanceId;
    std::uint32_t pid = 0;
    std::string exe;
    std::string displayName;
    std::string endpointId;
    std::optional<std::string> iconPath;
    std::string role;  // the media role its stream states, lower case; empty when none
    std::optional<platform::SteadyTime> goneSince;
    std::shared_ptr<platform::AudioSession> control;  // volume, mute, meter, state
    float volume = 1.0f;
    float peak = 0.0f;
    bool systemSounds = false;
    bool mute = false;
    platform::SessionState state = platform::SessionState::Inactive;
};

// (instanceId, pid)
using SessionKey = std::pair<std::string, std::uint32_t>;

struct PolicyState {
    std::shared_ptr<platform::AppEndpointPolicy> iface;  // null when unavailable
    int variant = 0;
    std::optional<std::string> error;
    bool available() const { return iface != nullptr; }
};

struct PendingMove {
    std::optional<std::string> target;
    platform::SteadyTime at;
};

struct MixerState {
    std::shared_ptr<platform::AudioSystem> audio;
    std::shared_ptr<platform::Clock> clock;

    MixerPaths paths;
    MixerConfig config;
    DuckingConfig ducking;
    DuckEngine engine;
    std::vector<MixerEndpoint> endpoints;
    std::string own_exe;

    // The restore file: entries left by an earlier run, the signature of what was last
    // written, the applications put back in this run.
    std::vector<RestoreEntry> leftovers;
    std::string restore_signature;
    std::vector<std::string> restored;

    ChannelsConfig channels;
    std::optional<std::string> defaultRender;
    std::optional<std::string> defaultCommunications;
    PolicyState policy;
    DuckSignals signals;

    platform::SteadyTime last_refresh{};
    platform::SteadyTime last_state_emit{};
    platform::SteadyTime last_duck_step{};
    // How often the levels are read (the tick's pace), told to the meters.
    std::chrono::milliseconds peak_interval{50};

    std::function<void(const MixerSnapshot&)> on_state;
    // The speakers chain's source endpoint while it runs (its own lock); none without one.
    std::function<std::optional<std::string>()> speakers_source;

    std::map<SessionKey, MixerSession> sessions;
    std::map<std::string, std::string> endpointNames;
    std::map<std::uint32_t, std::optional<std::string>> processPaths;
    std::map<std::uint32_t, std::optional<std::string>> persistedEndpoints;
    std::map<std::string, PendingMove> pendingMoves;
    std::set<std::string> restartNeeded;
    std::set<std::string> channelApplied;

    // The ducking inputs of the latest tick, kept for the fast steps.
    std::vector<DuckInput> duck_inputs;

    // Files whose last write failed, with the message (shown in the state); a failure
    // is logged once until the file is written again.
    std::map<std::string, std::string> file_errors;
    // When channels.json is due after changes that wait for more (a dial's volumes).
    std::optional<platform::SteadyTime> channels_save_due;
    std::unique_ptr<settings::UnsavedCopy> channels_unsaved;

    platform::SteadyTime now() const { return clock->steady_now(); }
    std::uint64_t unix_ms() const;
    std::uint64_t unix_s() const { return unix_ms() / 1000; }
};

// Records the outcome of writing one of the mixer's files: a failure is logged as
// "mixer: {}" the first time (until a success) and kept for the state.
void note_file_write(MixerState& st, const std::filesystem::path& file, const Status& result);

// Saves channels.json; a failure is logged and kept for the state only.
void save_channels_config(MixerState& st);
// Saves channels.json a moment from now, with whatever else changes meanwhile (a dial
// turning an app's volume sends many); the mixer thread writes it when due and at its end.
void save_channels_config_soon(MixerState& st);
// Writes a channels.json that is due by now (or, with `all`, any that waits).
void save_waiting_channels_config(MixerState& st, bool all = false);
// Writes ducking.json and hands the rules to the engine; the write error, when any.
Status apply_ducking_change(MixerState& st);
// Saves mixer.json the same way.
void persist_mixer_config(MixerState& st);

}  // namespace bnk::mixer
