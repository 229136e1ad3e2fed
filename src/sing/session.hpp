#pragma once
// Sing mode's one shared state object: the open song, the take under way, the level
// check, the render job, the playback, notes and the message; the SingState every Sing
// command answers and "sing:state" carries, with its two JSON forms.
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/track_player.hpp"
#include "platform/clock.hpp"
#include "result.hpp"
#include "sing/project.hpp"
#include "sing/threads.hpp"
#include "takes/jobs.hpp"

namespace bnk::sing {

inline constexpr std::string_view kSingStateEvent = "sing:state";
inline constexpr std::string_view kCopyrightNotice =
    "Songs made with music from other apps are for your own use \xE2\x80\x94 don't post them without permission.";
inline constexpr float kLevelFloorDb = -100.0f;

enum : std::uint32_t { kPhaseIdle = 0, kPhaseCountIn = 1, kPhaseRecording = 2, kPhaseFinishing = 3 };

struct ReadyCheck {
    std::string state;  // "ok", "warn", "bad", "unknown"
    std::string title;
    std::optional<std::string> fix;
};

struct LevelView {
    std::string state;  // "listening", "done", "failed"
    float progress = 0.0f;
    float secondsLeft = 0.0f;
    std::optional<std::string> verdict;
    std::string message;
    std::optional<float> peakDb;
    std::optional<float> changeDb;
};

struct RecordingView {
    std::string phase;
    std::uint8_t count = 0;
    std::uint32_t take = 0;
    float elapsedS = 0.0f;
    float levelDb = kLevelFloorDb;
    bool tooLoud = false;
};

struct JobView {
    std::uint64_t id = 0;
    std::string state;
    float progress = 0.0f;
    std::string step;
    std::optional<std::string> error;
};

struct PlayerView {
    std::string what;
    bool playing = false;
    float positionS = 0.0f;
    float durationS = 0.0f;
    bool after = false;
    bool hasBefore = false;
};

struct StyleChoice {
    std::string id, label;
};

// Each take's waveform (engine::waveform_pairs of its vocal) by take number.
using TakeWaveforms = std::map<std::uint32_t, std::vector<std::int16_t>>;

struct SongView {
    std::string folder;
    Project project;  // name, source, key, tempo, takes, chosen, pro, lastRender, saved, alignNudgeMs
    bool musicReady = false;
    TakeWaveforms waveforms;
};

struct SingState {
    std::optional<SongView> song;
    ReadyCheck mic, headphones, music;
    std::optional<LevelView> level;
    std::optional<RecordingView> recording;
    std::optional<std::uint32_t> lastTake;
    std::optional<JobView> job;
    std::optional<PlayerView> playing;
    std::optional<std::string> copyright;
    bool reverbMonitor = true;
    bool pitchHelp = false;
    bool hasAiKey = false;
    std::vector<StyleChoice> styles;
    std::vector<SongSummary> songs;
    std::vector<std::string> notes;
    std::optional<std::string> error;
    // Rises with every state built: a command's answer and an event cross on the way to a
    // page, so the page keeps whichever was built last.
    std::uint64_t seq = 0;

    // Compact text, keys in declared order, floats in their short 32-bit form.
    std::string write_json() const;
    // The value tree: keys in byte order, floats widened.
    nlohmann::json to_value() const;
};

// The summary the automation status mirror keeps of a "sing:state" payload.
nlohmann::json sing_status_paths(const nlohmann::json& state);

// The playback shared with the sing player's thread.
using Playback = engine::PlaybackControl;
struct PlayerSlot {
    std::string what;
    bool hasBefore = false;
    std::shared_ptr<Playback> handle;
};

// The karaoke settings Sing mode replaces, as they were before it changed them.
struct KaraokeSnapshot {
    std::string source;
    std::optional<std::string> app;
    std::string model;
    bool removeVocals = false;
    bool loopOn = false;
    float loopStartS = 0.0f;
    float loopEndS = 0.0f;
    std::optional<std::string> file;
    bool operator==(const KaraokeSnapshot&) const = default;
};

// The engine parameters live tune uses for pitch help, in put-back order.
inline constexpr std::array<std::string_view, 5> kLiveTunePaths = {"tune.enabled", "tune.speedMs", "music.key",
                                                                    "music.scale", "music.source"};
inline constexpr std::array<std::string_view, 3> kReverbMonitorPaths = {"monitorFx.enabled", "monitorFx.reverb.enabled",
                                                                         "monitorFx.wetTo"};

// A render endpoint as the headphones check sees it.
struct RenderEndpoint {
    std::string name;
    std::optional<std::uint32_t> form_factor;  // none: the system gives none
};
struct EngineView {
    bool running = false;
    std::optional<std::string> inputDevice, monitorDevice;
};
// What karaoke knows of the music: the key as shown and the backing file's tempo.
struct KaraokeFacts {
    std::optional<SongKey> key;
    std::optional<float> file_bpm;
};
// What the level check reads of the hardware microphone.
struct MicHardware {
    std::uint32_t gainStep = 0;
    bool present = false;
    bool writesAllowed = false;
};

// The neighbours Sing mode reads and drives; start-up fills them from the running
// program, tests from fakes. An empty function is an absent neighbour.
struct SingLinks {
    std::function<std::optional<EngineView>()> engine;
    std::function<std::optional<std::string>()> params_monitor_device;
    std::function<std::optional<std::string>()> speakers_output;
    std::function<std::optional<std::string>()> speakers_params_output;
    std::function<Result<std::string>()> listening_device;
    std::function<std::optional<RenderEndpoint>(const std::string& name)> find_render;
    std::function<bool()> has_ai_key;
    std::function<Result<std::filesystem::path>()> songs_folder;
    // Karaoke: whether it is on, its backing player, its key and tempo; the music analyser.
    std::function<bool()> karaoke_on;
    std::function<Status(std::string_view op, std::optional<double> at)> player_control;
    std::function<KaraokeFacts()> karaoke_facts;
    std::function<std::optional<float>()> music_tempo;
    // Latencies in ms: the speakers chain's render buffer + chain, the engine's input.
    std::function<float()> out_latency_ms;
    std::function<float()> in_latency_ms;
    // The take jobs' queue.
    std::function<std::optional<takes::Job>(std::uint64_t id)> find_job;
    // The level check: "gain.trimDb" now, the hardware mic (none: no mic service), and
    // the parameter-change path with a reason.
    std::function<std::optional<float>()> trim_db;
    std::function<std::optional<MicHardware>()> mic_hardware;
    std::function<Status(std::string_view param, const nlohmann::json& to, std::string reason)> change_param;

    // Engine parameters: the value at a dotted path; a change, saved like any other.
    std::function<std::optional<nlohmann::json>(std::string_view path)> read_param;
    std::function<Status(std::string_view path, const nlohmann::json& value)> set_param;
    // The mic engine's start (its error text).
    std::function<Status()> start_engine;
    // The speakers chain: whether it runs, and its start.
    std::function<bool()> speakers_running;
    std::function<Status()> start_speakers;
    // Karaoke: its settings as Sing mode replaces them (none: karaoke is not running in
    // this process), one setting by path, on or off, and whether the two-stem model can
    // be used now.
    std::function<std::optional<KaraokeSnapshot>()> karaoke_settings;
    std::function<Status(std::string_view path, const nlohmann::json& value)> karaoke_apply;
    std::function<Status(bool on)> karaoke_set_on;
    std::function<bool()> spleeter_ready;
    // The take jobs' queue (null: the take tools did not start) and the language-model key.
    std::function<std::shared_ptr<takes::JobQueue>()> job_queue;
    std::function<std::optional<std::string>()> ai_key;
    // Playback: the headphones device for previews, and the track player run on the
    // calling thread.
    std::function<Result<std::string>()> preview_output;
    std::function<void(const std::string& device, std::vector<engine::PlaybackTrack> after,
                       std::vector<engine::PlaybackTrack> before, std::shared_ptr<engine::PlaybackControl> control,
                       std::function<void(std::string_view)> on_end)>
        play;
    // The file manager, showing a folder.
    std::function<Status(const std::filesystem::path& folder)> show_folder;
};

// The open song as a copy: its folder and project.
struct OpenSong {
    std::filesystem::path folder;
    Project project;
};

struct TakeRecording;

class SingSession : public std::enable_shared_from_this<SingSession> {
public:
    SingSession(SingLinks links, std::shared_ptr<platform::Clock> clock);
    ~SingSession();

    const SingLinks& links() const { return links_; }
    platform::Clock& clock() const { return *clock_; }

    SingState build_state();
    void emit_state(bool force);
    void set_event_sink(std::function<void(std::string_view event, std::string payload)> sink);
    // Called by every forced `emit_state` (each change a command makes), so the recorder
    // thread, asleep while nothing runs, takes up its pace at once; empty to detach.
    void set_waker(std::function<void()> waker);
    void fill_key_and_tempo();
    void add_note(std::string text);

    // A copy of the open song, or "Pick your song first".
    Result<OpenSong> current_song() const;
    // Busy: a take armed, recording or finishing, a level check listening, or a render
    // job present (the caller holds `m`).
    bool busy_locked() const;
    // Stops the Sing player: the playback leaves the slot and its stop flag goes up.
    void stop_player();

    // ---- what Sing mode borrows, and putting it back ----
    // Sets an engine parameter, recording the value it replaces the first time the path
    // changes; the setter's error text on failure (nothing recorded then).
    Status change_engine_param(std::string_view path, const nlohmann::json& value);
    // The monitor reverb on (through change_engine_param) or put back and off.
    void set_reverb_monitor(bool on);
    // Puts back the recorded values of `paths` (every one when empty), last recorded first.
    void put_back_engine_params(std::span<const std::string_view> paths);
    // Everything back: the player stopped, karaoke's settings and on/off, every engine value.
    void put_back_changes();
    // After a take: the backing paused at its start (unless the music comes from an app)
    // and the live-tune values put back.
    void reset_after_take();
    // Drops an armed or recording take, the level check and the render job; stops the player.
    void cancel_running();
    // The karaoke snapshot and whether karaoke was on, stored the first time Sing mode
    // touches karaoke (the caller holds `m`).
    void keep_karaoke_locked(KaraokeSnapshot snapshot, bool was_on);
    // The file the replaced values are written to before the first change, so that a
    // start after a crash can put them back (none: not kept).
    void set_putback_file(std::optional<std::filesystem::path> file);
    // A start after a crash: the values in the file put back, the file removed.
    void put_back_after_crash();
    // Reads the waveforms of the takes of the song just opened from `folder` on a thread
    // of its own ("bnk-sing-wave"), so that opening answers without reading every take;
    // they go in as they are read (each while that song is open and still has that take)
    // and the state goes out with them. A newer call or stop_waveforms ends the reading.
    void read_waveforms_later(std::filesystem::path folder, std::vector<std::pair<std::uint32_t, std::string>> takes);
    void stop_waveforms();

    // Bodies that test the busy state and then change it hold this first, so the test and
    // the change are one step (taken before `m`, never while holding it).
    std::mutex busy_change_m;

    // ---- guarded by `m` ----
    mutable std::mutex m;
    std::optional<std::filesystem::path> song_folder;
    std::optional<Project> song;
    TakeWaveforms take_waveforms;  // of the open song's takes
    bool applied = false;
    bool reverbMonitor = true;
    bool pitchHelp = false;
    std::vector<std::string> notes;
    std::optional<std::string> message;
    std::optional<std::uint32_t> lastTake;
    std::uint32_t phase = kPhaseIdle;
    std::uint32_t take_n = 0;
    platform::SteadyTime phase_start{};
    float input_level = kLevelFloorDb;
    std::unique_ptr<TakeRecording> take;
    struct LevelSlot {
        std::uint64_t capture = 0;
        platform::SteadyTime started{};
    };
    std::optional<LevelSlot> level_slot;
    std::optional<LevelView> level;
    std::optional<std::uint64_t> render_job;
    std::optional<JobView> job_view;
    // The engine values to put back, in the order first changed; the karaoke snapshot.
    std::vector<std::pair<std::string, nlohmann::json>> engine_record;
    std::optional<KaraokeSnapshot> karaoke_snapshot;
    bool karaoke_was_on = false;

    // The player slot, under its own lock (taken after `m`, never before it).
    mutable std::mutex player_m;
    std::optional<PlayerSlot> player;

    // Arms a take: count-in from now, message and last take cleared (the caller holds `m`).
    void arm_take_locked(std::uint32_t n);
    // The song that is open from now on, with its takes' waveforms (the caller holds `m`).
    void open_song_locked(std::filesystem::path folder, Project project, TakeWaveforms waveforms = {});

private:
    // Writes the put-back file from the record (plus `pending`), or removes it when there
    // is nothing to put back (the caller holds `m`).
    void write_putback_locked(const std::pair<std::string, nlohmann::json>* pending);

    SingLinks links_;
    std::optional<std::filesystem::path> putback_file_;
    std::shared_ptr<platform::Clock> clock_;
    std::mutex sink_m_;
    std::function<void(std::string_view, std::string)> sink_;
    std::mutex waker_m_;
    std::function<void()> waker_;
    std::string last_text_;
    std::optional<platform::SteadyTime> last_emit_;
    std::uint64_t state_seq_ = 0;  // guarded by `m`
    // One emission at a time, so events leave in the order their states were built.
    std::mutex emit_m_;
    std::mutex waveforms_m_;
    std::shared_ptr<std::atomic<bool>> waveforms_stop_;  // the running reading's
    ThreadList waveform_threads_;
};

// Seconds from `from` to `now` as f32, 0 when the clock reads earlier.
float seconds_since(platform::SteadyTime from, platform::SteadyTime now);
// The count-in number shown `elapsed` seconds after arming: 3, 2, 1, then 1.
std::uint8_t count_in_number(float elapsed);

}  // namespace bnk::sing
