#pragma once
// The replay module: the shared state (settings, the buffers of every source on one
// program clock, notices and errors, the headphone preview slot), the worker
// "bnk-replay" that keeps the last seconds of every source, the state record
// "replay:state", saving replays, clips of what was just said and the replay actions.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/handover.hpp"
#include "engine/rectap.hpp"
#include "platform/clock.hpp"
#include "replay/frozen.hpp"
#include "replay/session.hpp"
#include "replay/sources.hpp"
#include "replay/settings.hpp"
#include "result.hpp"
#include "soundboard/library.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::engine {
class EngineShared;
}
namespace bnk::platform {
class Desktop;
}
namespace bnk::soundboard {
struct SoundboardState;
}

namespace bnk::replay {

inline constexpr std::uint64_t kRate = 48000;
inline constexpr std::uint64_t kRingFrames = 240000;  // 5 s of f32 per source
inline constexpr std::uint32_t kMainChannels = 5;     // mic, raw mic, soundboard, looper, instrument
inline constexpr std::uint64_t kReadLag = 6240;       // reads end this far behind the clock
inline constexpr std::uint64_t kMinReadFrames = 4800;

// ---- neighbours ----

// One audio session as the mixer lists it.
struct MixerSession {
    std::string exe;   // lower-case executable name, or a text starting with "pid "
    std::string name;  // display name
    std::vector<std::uint32_t> pids;
    bool system_sounds = false;
};

// What the music guard last published.
struct MusicGuardSnapshot {
    std::vector<std::string> apps;
    bool guard_main = false;
    bool guard_stream = false;
    bool guard_chat = false;
    bool recorder = false;
    bool replay = false;
};

// What other modules lend the replay module; each stays empty while its module is not
// in this process, and the replay module then behaves as without it.
struct LooperTracks {
    bool looper = false;
    bool instrument = false;
};

struct ReplayNeighbours {
    // The mixer's sessions; none while the mixer does not run.
    std::function<std::optional<std::vector<MixerSession>>()> mixer_sessions;
    std::function<MusicGuardSnapshot()> music_guard;
    // Whether game mode is active; none while the performance module is absent.
    std::function<std::optional<bool>()> game_mode;
    // The virtual microphones the engine runs without an error, by number; none while
    // the engine runs none.
    std::function<std::vector<std::uint32_t>()> running_virtual_mics;
    // Which of the looper's two sources a recording gets a track for: the loops while
    // the looper is on, the instrument while it is on and its input runs. None while the
    // looper module is absent.
    std::function<LooperTracks()> looper_tracks;
    // Starts the mic chain while it is stopped (true when it did), or the chain's reason
    // it cannot start. None where nothing runs the chain (a test feeds its tap by hand).
    std::function<Result<bool>()> start_mic_chain;
};

// ---- records ----

struct ReplayNotice {
    std::string kind;
    std::string message;
    std::optional<std::string> path;
    std::uint64_t atMs = 0;
    std::string write_json() const;
};

struct ReplayBufferState {
    bool active = false;
    std::uint32_t seconds = 60;
    bool gameModeShortened = false;
    float filledS = 0.0f;
    std::uint64_t memoryBytes = 0;
    std::uint64_t memoryAtLengthBytes = 0;  // what it takes at the settings' length
    std::optional<std::string> desktop;
    std::optional<std::string> desktopError;
    bool micLive = false;
};

struct RecordingTrackStatus {
    std::string id, name, file;
    std::uint64_t channels = 0;
    float peakDb = 0.0f;
    bool live = false;
    std::uint64_t droppedSamples = 0;
};

struct RecordingStatus {
    std::string name, folder;
    std::uint64_t startedAtMs = 0;
    float elapsedS = 0.0f;
    std::vector<RecordingTrackStatus> tracks;
    std::optional<std::uint64_t> freeBytes;
    std::uint64_t minFreeBytes = 0;
    std::uint64_t bytesPerSecond = 0;
    std::uint64_t droppedSamples = 0;
    bool micChainStarted = false;
};

struct LastSession {
    std::string name, folder;
    double durationS = 0.0;
    std::vector<std::string> tracks;
    std::optional<std::string> streamMix, vodMix;
    std::string stoppedBecause;
    std::vector<std::string> notes;
};

struct ReplayApp {
    std::string exe;
    std::string name;
    bool running = false;
    bool track = false;
    bool music = false;
};

struct ReplayState {
    ReplaySettings settings;
    ReplayBufferState buffer;
    std::optional<RecordingStatus> recording;
    bool mixing = false;
    std::optional<LastSession> lastSession;
    std::optional<ReplayNotice> lastSaved;
    std::optional<std::string> playing;
    std::optional<std::string> replaysDir;
    std::optional<std::string> recordingsDir;
    std::vector<ReplayApp> apps;
    std::optional<std::string> error;

    // Compact JSON text (the event payload and command answers).
    std::string write_json() const;
    // The value tree the control API answers (32-bit floats widened).
    nlohmann::json serialize() const;
};

// The last seconds of every source over one window of the program clock.
struct ReplaySnapshot {
    std::uint64_t start = 0, end = 0;
    std::vector<float> mic, micRaw, soundboard, looper, instrument;  // mono
    std::vector<float> desktop;                                      // stereo
};

// ---- buffers ----

// One source: its ring, feed and capture bookkeeping.
struct ReplayTrack {
    ReplayTrack(std::uint32_t channels, std::uint64_t clock);
    engine::ReplaySource src;
    std::optional<std::string> error;  // why its capture failed
    std::optional<platform::SteadyTime> retry;

    engine::ReplayRing& ring() { return src.ring; }
    const engine::ReplayRing& ring() const { return src.ring; }
    // The loopback capture feeding it, if any.
    engine::LoopbackCapture* capture() const;
    bool capture_running() const;
    bool fed_by_engine() const;
};

// Everything behind the buffer lock.
struct ReplayBuffers {
    explicit ReplayBuffers(std::uint64_t clock);
    ReplayBuffers(ReplayBuffers&&) = default;
    ReplayBuffers& operator=(ReplayBuffers&&) = default;

    std::optional<std::uint64_t> filling_start;
    std::optional<std::uint64_t> target_length;
    std::optional<std::uint64_t> free_space;
    ReplayTrack main;
    std::optional<ReplayTrack> vmic, cohost, desktop;
    std::optional<platform::SteadyTime> replay_scan, recording_scan;
    std::map<std::string, ReplayTrack> recording_apps;
    std::map<std::string, ReplayTrack> replay_apps;  // no-music application captures
    std::map<std::string, std::uint64_t> first_counters;
    engine::VmicRecTapReader parked_vmic;
    engine::CohostRecTapReader parked_cohost;
    // The running multitrack recording, if any.
    std::unique_ptr<RecordingSession> session;
    bool game_mode = false;
    bool running = false;

    // Bytes of the main, desktop and application rings with their mirrors.
    std::uint64_t memory_bytes() const;
    // What memory_bytes() comes to with a history of `seconds` on the main ring, on the
    // desktop's when `desktop`, and on each application ring that keeps one now.
    std::uint64_t memory_bytes_at(std::uint64_t seconds, bool desktop) const;
};

// Nominal position of every ring: 1440 frames behind the clock.
std::uint64_t nominal_position(std::uint64_t clock);

// ---- the shared state ----

enum class ReplayActionKind : std::uint8_t { Save = 0, ToSoundboard = 1, PlayBack = 2, Record = 3 };
std::string_view action_label(ReplayActionKind kind);

class ReplayShared : public std::enable_shared_from_this<ReplayShared> {
public:
    ReplayShared(std::shared_ptr<engine::EngineShared> engine, std::shared_ptr<soundboard::SoundboardState> library,
                 std::optional<std::filesystem::path> config_path, ReplaySettings settings);
    ~ReplayShared();
    ReplayShared(const ReplayShared&) = delete;
    ReplayShared& operator=(const ReplayShared&) = delete;

    const std::optional<std::filesystem::path> config_path;
    const std::shared_ptr<engine::EngineShared> engine;
    const std::shared_ptr<soundboard::SoundboardState> library;
    platform::Clock& clock;
    const platform::SteadyTime created_at;
    const std::shared_ptr<std::atomic<bool>> preview_stop = std::make_shared<std::atomic<bool>>(false);

    std::mutex settings_m;
    // Replaced whole by each change, so a reader holds the record it took without a copy.
    std::shared_ptr<const ReplaySettings> settings;

    std::mutex buffers_m;  // the buffer lock
    ReplayBuffers buffers;

    // The application handle; also the state-event lock.
    std::mutex app_m;
    std::weak_ptr<shell::App> app;

    std::mutex last_session_m;
    std::optional<LastSession> last_session;
    std::mutex notice_m;
    std::optional<ReplayNotice> last_saved;
    // Held for a whole start, so a second play waits until the first has parked its thread
    // in the slot (else it could assign over a running one).
    std::mutex preview_start_m;
    std::mutex preview_m;  // the headphone slot
    std::optional<std::string> playing;
    std::thread preview_thread;
    bool preview_closed = false;  // set at shutdown
    std::mutex error_m;
    std::optional<std::string> error;

    std::atomic<bool> mixing{false};
    std::atomic<bool> worker_started{false};

    // The program clock in 48 kHz frames since the state was made.
    std::uint64_t clock_frames() const;
    // The same at `at`: a pass that measures against a steady time takes its clock from it.
    std::uint64_t clock_frames(platform::SteadyTime at) const;

    ReplaySettings settings_snapshot();
    // The same record, shared: for the worker's passes.
    std::shared_ptr<const ReplaySettings> settings_now();
    Result<ReplayState> set_setting(std::string_view key, const nlohmann::json& value);
    Result<ReplayState> tag_app(std::string_view exe, std::string_view list, bool on);

    ReplayState build_state();
    void emit_state();
    ReplayNotice set_notice(std::string kind, std::string message, std::optional<std::string> path);
    // Stores the text as the state's error and emits the state.
    void set_error(std::string text);
    void clear_notice_and_error();

    // The last seconds of every source; `use_given` takes `seconds`, else the
    // configured replay length.
    Result<ReplaySnapshot> read_last(bool use_given, std::uint32_t seconds);
    // The configured replay length of every source frozen for a save.
    Result<std::unique_ptr<FrozenReplay>> freeze_last();
    // The checks before a read of the last seconds, `prepare` for the length (before
    // the lock), the wait that lets the worker drain, then `copy` under the buffer lock.
    Status read_window(bool use_given, std::uint32_t seconds, const std::function<Status(std::uint64_t length)>& prepare,
                       const std::function<Status(const ReplayBuffers&, std::uint64_t length)>& copy);
    Result<std::vector<float>> take_last_speech(std::uint32_t seconds);

    Result<ReplayNotice> save_replay();
    Result<soundboard::Sound> clip_to_soundboard();
    Result<ReplayState> play_back_last();
    Status run_action(ReplayActionKind kind);

    // ---- multitrack recording ----
    bool is_recording();
    Result<ReplayState> start_recording();
    Result<ReplayState> stop_recording();
    // Takes the session out (after a last pump up to the clock when `use_clock`) and
    // starts "bnk-rec-finish" to make its mixes and manifest.
    Status finish_recording_session(std::string_view reason, bool use_clock);
    // Starts a recording, or stops the running one; a failure is logged.
    void toggle_recording(std::string_view label);
    // At program exit: a running session is finished without mixes ("quit"), and
    // finishing threads still making mixes are waited for.
    void finish_recordings_at_exit();
    // The disk writer's queue length for new sessions (tests make it tiny).
    std::atomic<std::size_t> writer_queue_limit{kWriterQueueLimit};

    ReplayNeighbours neighbours_snapshot();
    // The same without copying its functions: a change replaces the record.
    std::shared_ptr<const ReplayNeighbours> neighbours_now();
    void set_neighbours(std::function<void(ReplayNeighbours&)> change);

    // Rung by the captures: wakes a worker that waits while nothing plays.
    std::shared_ptr<PacketBell> packet_bell = std::make_shared<PacketBell>();

    // Worker and action runner lifetime.
    void start_worker();
    // Something changed that an idle worker must look at (settings, a recording).
    void wake_worker();
    void stop_threads();
    // Queues a background action; false when the queue is full or stopping.
    bool enqueue_action(ReplayActionKind kind);

private:
    friend void replay_worker(std::weak_ptr<ReplayShared> weak);
    void action_loop();
    // replay_app_list, made again only when what it is made from changed: its sort folds
    // every name's case, too dear for a state sent every second.
    std::vector<ReplayApp> app_list(const ReplaySettings& s, const std::optional<std::vector<MixerSession>>& sessions,
                                    const MusicGuardSnapshot& guard);
    struct AppListMemo {
        std::vector<std::string> track, music, guard_apps;
        bool guard_recorder = false;
        std::optional<std::vector<std::tuple<std::string, std::string, bool>>> sessions;
        std::vector<ReplayApp> apps;
    };
    std::mutex app_list_m_;
    std::optional<AppListMemo> app_list_memo_;

    std::mutex neighbours_m_;
    std::shared_ptr<const ReplayNeighbours> neighbours_ = std::make_shared<const ReplayNeighbours>();

    // What wakes the worker; shared with the captures' packet bell, which may outlive
    // this state on a capture thread that is still ending.
    struct WorkerSignal {
        std::mutex m;
        std::condition_variable cv;
        bool woken = false;
    };
    std::shared_ptr<WorkerSignal> worker_signal_ = std::make_shared<WorkerSignal>();
    std::mutex& worker_m_ = worker_signal_->m;
    std::condition_variable& worker_cv_ = worker_signal_->cv;
    bool& worker_woken_ = worker_signal_->woken;
    bool stopping_ = false;
    std::thread worker_;

    std::mutex actions_m_;
    std::condition_variable actions_cv_;
    std::deque<ReplayActionKind> actions_;
    std::thread action_thread_;

    std::mutex save_m_;  // two saves never pick the same file name

    void make_session_mixes(std::unique_ptr<RecordingSession> session, std::string reason);
    std::mutex record_start_m_;  // a start checks and stores its session under it
    struct Finisher {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex finishers_m_;
    std::vector<Finisher> finishers_;
    void join_finishers();
};

inline constexpr std::size_t kActionQueueLimit = 8;

// ---- worker ----

struct TickStop {
    std::string message;
    std::string reason;  // "error" or "lowDisk"
};
struct TickOutcome {
    bool active = false;
    bool fed = false;  // a source delivered audio in this pass
    std::optional<TickStop> stop;
    bool emit = false;  // the buffer was switched off: send the state once
};

// One pass over the buffers (the worker's body calls it every 20 ms while a recording
// runs, every 50 ms while audio only fills the buffer, else at the next packet or after a
// second; off, it waits until woken).
TickOutcome replay_tick(ReplayShared& shared);
// The body of "bnk-replay"; ends when the state is gone or stopping.
void replay_worker(std::weak_ptr<ReplayShared> weak);
// Drains every track once (main, desktop, recording and no-music applications,
// virtual mics, co-hosts); whether any of them delivered audio.
// `now_ns`: the steady clock that `clock` stands for (0: not known).
bool drain_tracks(ReplayBuffers& b, std::uint64_t clock, std::int64_t now_ns = 0);

// ---- reading ----

// Buffers for up to `frames` frames of every source, allocated and touched before the
// buffer lock is taken.
ReplaySnapshot prepare_snapshot(std::uint64_t frames);
// Copies the window of the main ring's mirror (and the desktop and no-music
// application mirrors) ending `kReadLag` behind the clock; the buffer lock is held.
Result<ReplaySnapshot> read_snapshot_locked(const ReplayBuffers& b, std::uint64_t clock, std::uint64_t length,
                                            ReplaySnapshot prepared = {});
// The frames [start, end) such a read covers.
Result<std::pair<std::uint64_t, std::uint64_t>> snapshot_window(const ReplayBuffers& b, std::uint64_t clock,
                                                                std::uint64_t length);
// Free bytes for this user on the drive of `path` (or of its nearest existing parent).
std::optional<std::uint64_t> free_disk_bytes(platform::Desktop& desktop, const std::filesystem::path& path);
// minFreeGb × 10^9 as a whole number of bytes (0 when negative, saturating).
std::uint64_t min_free_bytes(float gb);

// Sample indices [start, end) around what was said, or none.
std::optional<std::pair<std::size_t, std::size_t>> find_speech_range(std::span<const float> mono);
// The same from the root mean squares of the consecutive blocks of kSpeechBlock samples
// (the last one possibly shorter) of `samples` samples, for callers that have them.
inline constexpr std::size_t kSpeechBlock = 480;
std::optional<std::pair<std::size_t, std::size_t>> find_speech_range_in_levels(std::span<const double> block_rms,
                                                                               std::size_t samples);
Result<std::vector<float>> replay_last_said(ReplayShared& shared);

// ---- state helpers ----

std::vector<std::string> effective_music_apps(const std::vector<std::string>& list, const MusicGuardSnapshot& guard);
// `installed` tells whether a tagged app that does not run is on this machine (only
// those are listed); without it every tagged app is.
std::vector<ReplayApp> replay_app_list(const ReplaySettings& s, const std::optional<std::vector<MixerSession>>& sessions,
                                       const MusicGuardSnapshot& guard,
                                       const std::function<bool(std::string_view)>& installed = {});

// ---- saving ----

// The Music folder + "Brannock", or "Could not find your Music folder".
Result<std::filesystem::path> replay_base_folder();
// The same, read again only when what it depends on may have changed (HOME,
// XDG_CONFIG_HOME, user-dirs.dirs's identity, size and time): for the state, built
// every second.
Result<std::filesystem::path> replay_base_folder_seen();
// "2025-01-31 20-15-07" for a wall-clock time in local time.
std::string replay_folder_name(platform::SystemTime t);
// The first name among "{stem}{ext}", "{stem} (2){ext}", ... with no entry in `folder`.
std::filesystem::path unique_file_path(const std::filesystem::path& folder, std::string_view stem,
                                       std::string_view ext);
// Writes the mix of the audio to `mix_path` and its stems to "{stem} stems" beside it, a
// piece at a time; the mix's path. A failed write removes what this save left
// half-written.
Result<std::filesystem::path> write_replay_files(const ReplayAudio& audio, const std::filesystem::path& mix_path,
                                                 std::optional<std::string> desktop_file);
Result<std::filesystem::path> write_replay_files(const ReplaySnapshot& snap, const std::filesystem::path& mix_path,
                                                 std::optional<std::string> desktop_file);

// ---- module slot and actions ----

// The process-wide slot set by `replay_load_state`.
std::shared_ptr<ReplayShared> replay_shared();
void publish_replay_shared(std::shared_ptr<ReplayShared> shared);
void clear_replay_shared_for_tests();

// Builds the state from replay.json of the application-data folder; never fails.
std::shared_ptr<ReplayShared> replay_load_state(std::shared_ptr<engine::EngineShared> engine,
                                                std::shared_ptr<soundboard::SoundboardState> library);

// The automation entry: in the background the action is queued on "bnk-replay-act".
Status run_replay_action(ReplayActionKind kind, bool background);

// ---- headphone preview ----

struct HeadphonePreview {
    // Starts "bnk-replay-play" with the samples under the label; returns once it runs.
    static Status play(ReplayShared& shared, std::vector<float> samples, std::string label);
};

}  // namespace bnk::replay
