#pragma once
// The music state: the record the music bus publishes as "music:state" and answers to
// `music_state`, its key and tempo views, the module's state object `MusicBus` holding
// the last published state, the publication rule (on change, plus a 250 ms heartbeat
// while the analysis runs), and the process-wide live summary `MusicSignals`.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "automation_shared/status.hpp"
#include "musicbus/key.hpp"
#include "platform/clock.hpp"

namespace bnk::engine {
class EngineShared;
struct EngineParams;
}  // namespace bnk::engine

namespace bnk::musicbus {

using automation::KeyView;
using automation::MusicState;
using automation::SourceOption;
using automation::TempoView;

inline constexpr std::string_view kMusicLog = "brannock_lib::musicbus";
inline constexpr const char* KEY_NAMES[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// The state from the parameters alone: status "off", nothing heard.
MusicState musicbus_build_state(const engine::EngineParams& params);
// The view of an adopted or heard key (mode major or minor).
KeyView key_view(const KeyEstimate& estimate);
// Compact JSON, keys in the record's order.
std::string serialize_music_state(const MusicState& state);

// What the worker remembers between publications.
struct PublisherMemory {
    std::string last;
    std::optional<platform::SteadyTime> at;
};

class MusicBus {
public:
    explicit MusicBus(std::shared_ptr<engine::EngineShared> engine);

    const std::shared_ptr<engine::EngineShared> engine;

    // Installed once by the set-up, before the worker starts.
    void set_emitter(std::function<void(const MusicState&)> emitter);
    // A copy of the last published state.
    MusicState stored() const;
    // Publishes `state` when its comparison text changed; with `force` also when nothing
    // was published yet or 250 ms have passed since the last publication.
    void publish(const MusicState& state, bool force, PublisherMemory& memory, platform::SteadyTime now);

    // The worker runs once; stop ends it at its next pass.
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    // Wakes a sleeping worker at exit.
    void request_stop();
    // Sleeps up to `d` on the platform clock, or until a stop is requested; with `wakeable`
    // also until `wake` (a parameter change) is called.
    void nap(platform::Nanos d, bool wakeable = false);
    void wake();

private:
    mutable std::mutex emitter_m_;
    std::function<void(const MusicState&)> emitter_;
    mutable std::mutex state_m_;
    MusicState state_;
    std::mutex wake_m_;
    std::condition_variable wake_cv_;
    bool woken_ = false;  // wake lock
};

// The comparison text: the state with its ever-moving figures neutralised.
std::string comparison_text(const MusicState& state);

// The stored state with enabled, listen, lockKey, follow and echo taken from the
// current parameters. Never fails.
MusicState music_state_snapshot(MusicBus& bus);

// The process-wide handle, set at start-up and let go at the module's stop (the bus
// holds the engine, which must end with its run).
void set_music_bus_handle(std::shared_ptr<MusicBus> bus);
void retire_music_bus_handle(const MusicBus& bus);
std::shared_ptr<MusicBus> music_bus_handle();

// The live summary for lights and OSC output.
struct MusicSignals {
    struct Key {
        KeyMode mode = KeyMode::Major;
        std::uint8_t tonic = 0;
        std::string name;
    };
    bool present = false;
    std::optional<Key> key;
    bool tempoPresent = false;
    float bpm = 0.0f;
    std::uint64_t updatedAt = 0;  // ms since the process-wide start instant, + 1
    std::uint64_t onsets = 0;
    float level = -100.0f;
    float period = 0.0f;
    float phase = 0.0f;
};
MusicSignals music_signals();
void set_music_signals(MusicSignals s);
// Milliseconds since the process-wide start instant (taken on first use), plus 1.
std::uint64_t music_signals_now_ms();

// The semitones by which karaoke shifts an application's music now (0 when it does not).
std::int32_t karaoke_follow_transpose();
void set_karaoke_follow_transpose(std::int32_t semitones);

}  // namespace bnk::musicbus
