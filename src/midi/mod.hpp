#pragma once
// The MIDI module's shared object: midi.json's record with its mappings, the host state
// the thread `bnk-midi` works on, the state snapshot and events, the pacing of outputs,
// and the operations the commands and API actions run.
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hotkeys/file.hpp"
#include "platform/clock.hpp"
#include "platform/midi_in.hpp"
#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::engine {
class EngineShared;
}

namespace bnk::midi {

inline constexpr std::string_view kMidiLog = "brannock_lib::midi";
inline constexpr std::string_view kMidiHostLog = "brannock_lib::midi::host";
inline constexpr std::string_view kMidiFile = "midi.json";

using hotkeys::TriggerMode;
using Instant = platform::SteadyTime;

// ---- mappings ----

enum class Curve : std::uint8_t { Linear, Log, Exp, SCurve };
std::string_view curve_name(Curve c);
float apply_curve(Curve c, float v);

struct Source {
    enum class Type : std::uint8_t { Cc, Note, PitchBend, Aftertouch, Program } type = Type::Cc;
    std::uint8_t number = 0;  // cc, note and program only
    bool operator==(const Source&) const = default;
    bool is_button() const { return type == Type::Note || type == Type::Program; }
    std::string describe() const;
};

struct Target {
    enum class Kind : std::uint8_t { Param, Action, Command } kind = Kind::Param;
    std::string path;              // param
    nlohmann::json action;         // action: kept unchanged
    std::string command, arg;      // command
    bool operator==(const Target&) const = default;
    nlohmann::json to_value() const;
    static Result<Target> read_json_value(const nlohmann::json& v);
};

struct Mapping {
    std::uint32_t id = 0;
    std::optional<std::string> device;
    std::optional<std::uint8_t> channel;
    Source source;
    Target target;
    float min = 0.0f;
    float max = 1.0f;
    Curve curve = Curve::Linear;
    bool invert = false;
    bool pickup = true;
    TriggerMode mode = TriggerMode::Press;
    std::optional<std::string> label;
    bool operator==(const Mapping&) const = default;

    nlohmann::json to_value() const;
    static Result<Mapping> read_json_value(const nlohmann::json& v);
    // Checks in their fixed order; on success the label is trimmed (blank: none).
    Status validate();
};

struct MidiCommandRow {
    std::string_view command, arg_key, label;
};
inline constexpr std::array<MidiCommandRow, 7> MIDI_COMMANDS{{
    {"scene.apply", "name", "Apply a Speakers scene"},
    {"snapshot.load", "name", "Load a chain snapshot"},
    {"voice.load", "name", "Load a voice preset"},
    {"profile.load", "name", "Load a mic profile"},
    {"output.mode.load", "name", "Load a Speakers output mode"},
    {"vmics.preset.apply", "preset", "Apply a virtual mic preset"},
    {"obs.scene.set", "scene", "Switch OBS to a scene"},
}};
const MidiCommandRow* find_midi_command(std::string_view command);

// ---- midi.json ----

struct NoteSettings {
    bool enabled = false;
    std::string to = "harmony";
    std::optional<std::string> device;
    std::optional<std::uint8_t> channel;
    bool velocity = true;
    bool sustain = true;
    bool modWheel = true;
    float vibratoCents = 40.0f;
    bool operator==(const NoteSettings&) const = default;

    nlohmann::json serialize() const;
    static Result<NoteSettings> from_json(const nlohmann::json& v);
    bool routes_to_harmony() const { return enabled && (to == "harmony" || to == "both"); }
    bool routes_to_tune() const { return enabled && (to == "tune" || to == "both"); }
    // The note steps of the configuration's repair.
    void normalize();
};

struct MidiConfig {
    std::uint32_t version = 1;
    bool enabled = true;
    std::vector<std::string> disabledDevices;
    std::vector<Mapping> mappings;
    NoteSettings notes;
    std::uint32_t nextId = 1;
    bool operator==(const MidiConfig&) const = default;

    nlohmann::json to_value() const;
    static Result<MidiConfig> read_json_value(const nlohmann::json& v);
    void normalize();
};

// midi.json's name and top-level members, for the start-up check of the files.
settings::RecordFile midi_record_file();

inline constexpr std::size_t kMaxMappings = 256;

// Never fails: defaults, or what reads, repaired.
MidiConfig load_midi_config(const std::optional<std::filesystem::path>& path);
// The file's pretty text; the failure's text on error (also logged as "midi: {}").
Status save_midi_config(const std::optional<std::filesystem::path>& path, const MidiConfig& config);

// ---- the bridge to the rest of the application ----

class MidiHostBridge {
public:
    virtual ~MidiHostBridge() = default;
    virtual std::optional<float> param_value(const std::string& path) = 0;
    virtual Status set_param(const std::string& path, float value) = 0;
    virtual void save_params(bool persist) = 0;
    virtual Status run_action(const automation::Action& action, bool pressed, TriggerMode mode) = 0;
    virtual Status run_command(const std::string& command, const std::string& arg) = 0;
    virtual Status set_harmony_notes(const std::array<std::optional<std::uint8_t>, 4>& notes,
                                     const std::array<float, 4>& gains) = 0;
    virtual Status set_tune_target(std::optional<std::uint8_t> note) = 0;
    virtual Status set_vibrato_cents(float cents) = 0;
    virtual void follow_clock_tempo(float bpm) = 0;
    virtual void restart_beat_phase() = 0;
    virtual bool tempo_follows_midi_clock() = 0;
    virtual void emit(std::string_view event, nlohmann::json payload) = 0;
    virtual bool play_sound_for_note(std::uint8_t note, std::uint8_t velocity) = 0;
};

// ---- the shared object ----

struct LearnRequest {
    Target target;
    TriggerMode mode = TriggerMode::Press;
    bool thisDevice = true;
};

struct MidiActivity {
    std::string device;
    std::string kind;
    std::optional<std::uint8_t> channel;
    std::optional<std::uint8_t> number;
    std::uint16_t value = 0;
    std::vector<std::uint32_t> mapped;
};
nlohmann::json write_midi_activity(const MidiActivity& a);

struct MidiDevice {
    std::string name;
    bool connected = false;
    bool enabled = true;
    std::optional<std::string> error;
};

struct MidiState {
    bool available = false;
    bool enabled = true;
    std::vector<MidiDevice> devices;
    std::vector<Mapping> mappings;
    std::optional<LearnRequest> learn;
    NoteSettings notes;
    std::vector<std::uint8_t> held;
    std::optional<float> clockBpm;
    bool clockRunning = false;
    bool clockFollow = false;
    std::optional<MidiActivity> activity;
    std::optional<std::string> error;
    nlohmann::json serialize() const;
};

// The bounded queue between the input layer's callbacks and the host thread.
class RawQueue {
public:
    static constexpr std::size_t kCapacity = 4096;
    // Never waits; false when the queue is full (the message is lost).
    bool offer(platform::RawMidiMessage m);
    // Waits up to `deadline` on `clock` for one message.
    std::optional<platform::RawMidiMessage> wait_pop(platform::Clock& clock, Instant deadline);
    std::optional<platform::RawMidiMessage> try_pop();
    std::size_t size() const;
    std::uint64_t dropped() const { return dropped_.load(); }
    // Ends the reader's current wait (or its next one) without a message.
    void wake();
    // Wakes the reader for good: waits return at once (the host's end).
    void close();
    bool closed() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<platform::RawMidiMessage> q_;
    std::atomic<std::uint64_t> dropped_{0};
    bool closed_ = false;
    bool woken_ = false;
};

struct PickupMemory {
    std::optional<float> lastInput, lastSet;
    bool engaged = false;
};

struct HarmonySlot {
    std::uint64_t age = 0;
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;
};

struct HarmonyRecord {
    std::array<std::optional<std::uint8_t>, 4> notes{};
    std::array<float, 4> gains{1.0f, 1.0f, 1.0f, 1.0f};
    std::optional<std::uint8_t> tune;
    bool operator==(const HarmonyRecord&) const = default;
};

struct ParamSpec;

// Everything under the main lock.
struct HostState {
    MidiConfig config;
    // note routing
    std::array<std::optional<HarmonySlot>, 4> slots{};
    std::uint64_t noteCounter = 0;
    std::vector<std::uint8_t> heldNotes, sustained;
    bool pedalDown = false;
    std::optional<HarmonyRecord> lastHarmony;
    // clock follower
    std::optional<std::string> clockSource;
    std::array<std::uint64_t, 97> ring{};
    std::size_t ringCount = 0, ringPos = 0;
    std::optional<std::uint64_t> prevTick;
    std::optional<float> clockBpm;
    std::optional<Instant> lastTick;
    bool pendingTempoSet = false;
    float pendingTempo = 0.0f;
    // controller memory and caches
    std::map<std::string, std::shared_ptr<const ParamSpec>> catalogueCache;  // null: not movable
    std::map<std::string, std::pair<float, Instant>> positions;
    std::map<std::uint32_t, PickupMemory> pickup;
    std::map<std::uint32_t, bool> buttons;
    // outputs and pacing
    std::vector<std::pair<std::string, float>> pendingWrites;
    bool pendingVibratoSet = false;
    float pendingVibrato = 0.0f;
    std::optional<MidiActivity> activity;
    bool activityWaiting = false;
    std::optional<std::string> lastError;
    std::optional<std::pair<LearnRequest, Instant>> learn;
    std::optional<Instant> lastActivityEmit, lastParamWrite, lastSave, lastTempoSentAt;
    std::optional<float> lastTempoSent;
    bool configChanged = false;
};

struct PortState {
    std::vector<std::string> names;
    std::map<std::string, std::unique_ptr<platform::MidiInConnection>> connections;
    std::map<std::string, std::string> errors;  // "" is the layer as a whole
};

class MidiHost {
public:
    explicit MidiHost(std::optional<std::filesystem::path> path, MidiConfig config);
    ~MidiHost();

    const std::optional<std::filesystem::path> path;
    RawQueue queue;
    std::mutex main;  // before `ports`
    HostState host;
    std::mutex ports_m;
    PortState ports;
    std::atomic<bool> available{false};
    std::atomic<bool> refresh{true};
    // Passes of the host thread; between messages it sleeps until a scan or a paced
    // output is due, so this stays nearly flat while nothing happens.
    std::atomic<std::uint64_t> passes{0};

    // Raises the refresh request and wakes the host thread for it.
    void request_refresh();
    // Wakes the host thread so that it looks at the pacing state again.
    void wake_thread() { queue.wake(); }

    // Set once, before the host thread starts.
    void attach_bridge(std::shared_ptr<MidiHostBridge> bridge);
    MidiHostBridge* bridge() const { return bridge_ready_.load() ? bridge_.get() : nullptr; }
    // The clock instants come from here (the platform clock, or the process clock).
    void set_clock(std::shared_ptr<platform::Clock> clock) { clock_ = std::move(clock); }
    platform::Clock& clock() const;

    void save_config();
    MidiState snapshot_state();
    void emit_state();

    // Operations (commands and API actions); each answers a fresh snapshot.
    Result<MidiState> set_learn(std::optional<LearnRequest> request);
    Result<MidiState> put_mapping(Mapping mapping);
    Result<MidiState> unmap(std::uint32_t id);
    Result<MidiState> update_switches(std::optional<bool> enabled,
                                      std::optional<std::pair<std::string, bool>> port);
    MidiState panic();
    // The last save's failure, shown as the state's error until a save succeeds.
    std::optional<std::string> save_error() const;

private:
    std::shared_ptr<MidiHostBridge> bridge_;
    std::atomic<bool> bridge_ready_{false};
    std::shared_ptr<platform::Clock> clock_;
    std::mutex save_m_;
    mutable std::mutex save_error_m_;
    std::optional<std::string> save_error_;
};

std::shared_ptr<MidiHost> midi_load_state(std::optional<std::filesystem::path> path);

// The process-wide set-once slot.
void publish_midi_host(std::shared_ptr<MidiHost> host);
std::shared_ptr<MidiHost> published_midi_host();
// Tests of a fresh process clear it.
void clear_midi_host_for_tests();

std::vector<MidiDevice> list_midi_devices(const PortState& ports, const std::vector<std::string>& disabled);

// The pacing step (main lock held).
void flush_outputs(HostState& s, MidiHostBridge& bridge, Instant now);
// When the pacing step next has something to send: `now` when it waits already, none
// while nothing waits (main lock held).
std::optional<Instant> next_flush_due(const HostState& s, Instant now);

Result<LearnRequest> parse_learn_request(const nlohmann::json& v);
Result<MidiState> set_note_settings(MidiHost& host, NoteSettings notes);
Status apply_note_routing(engine::EngineShared& engine, const NoteSettings& notes);
// Main lock held.
void release_routed_notes(HostState& s, MidiHostBridge& bridge, Instant now);

// A 32-bit float as a JSON number in its shortest text (0.3f is 0.3); null when not finite.
nlohmann::json f32_value(float v);

}  // namespace bnk::midi
