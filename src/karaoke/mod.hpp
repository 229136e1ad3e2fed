#pragma once
// The karaoke module: its shared state object, switching karaoke on and off over the
// speakers chain's karaoke bus (the worker thread and its link come from the worker
// module), the status the front-end and the APIs see, and the "bnk-karaoke" thread.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/dsp/karaoke/download.hpp"
#include "engine/dsp/pitch_tracker.hpp"
#include "rt/spsc_ring.hpp"
#include "engine/dsp/karaoke/models.hpp"
#include "engine/dsp/karaoke/worker.hpp"
#include "karaoke/settings.hpp"
#include "mixer/audio.hpp"
#include "mixer/scenes/snapshot.hpp"
#include "result.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::platform {
class Clock;
}

namespace bnk::karaoke {

namespace kd = engine::dsp::karaoke;

inline constexpr std::string_view kLog = "brannock_lib::karaoke";
inline constexpr std::string_view kStateEvent = "karaoke:state";

struct MovedApp {
    std::string exe, name, restore, why;
};

// What karaoke reads of the speakers chain.
struct SpeakersView {
    bool running = false;
    std::optional<std::string> source, output;
};

// A key karaoke follows: the backing track's ("file") or the music analyser's ("analyser").
struct FollowedKey {
    std::string scale;
    std::uint8_t tonic = 0;
    std::string from;
};

// What karaoke writes into the engine's music context while the music leads.
struct MusicContext {
    std::optional<std::uint8_t> key;
    std::optional<std::string> scale;
    std::optional<float> tempo;
};

// The neighbours karaoke talks to; start-up fills them from the running program, tests
// from fakes. Each may be empty (that neighbour is absent).
struct KaraokeLinks {
    std::function<SpeakersView()> speakers;
    std::function<bool()> mixer_running;
    std::function<Result<mixer::MixerSnapshot>()> mixer_snapshot;
    std::function<Status(const std::string& exe, const std::string& device)> route_app;
    std::function<std::optional<std::vector<std::string>>()> music_apps;
    std::function<Result<kd::OpenedStemModel>(const kd::StemModelChoice&)> open_model;
    std::function<std::uint32_t()> own_pid;
    // Loads a backing track file (the audio loader); the loader's message on failure.
    std::function<Result<std::shared_ptr<const kd::BackingTrack>>(const std::string& path)> load_track;
    // The music analyser's current key; none while it has none or is not up.
    std::function<std::optional<FollowedKey>()> analyser_key;
    // The engine's music.source parameter ("followMusic" when the music leads).
    std::function<std::string()> music_source;
    // Writes a key (the analyser's is moved by the follow transpose there), scale and tempo.
    std::function<Status(const MusicContext&)> push_music_context;
};

// Decodes a backing track (stereo 48 kHz) and finds its key and tempo; the decoder's
// message on failure.
Result<std::shared_ptr<const kd::BackingTrack>> load_backing_track(const std::filesystem::path& path);
// "A4" for MIDI 69 (rounded, halves away from zero).
std::string note_name(float midi);

// The latency plan of one start, in samples at 48 kHz.
struct LatencyPlan {
    std::uint64_t base = 0, needed = 0, delay = 0, total = 0;
    std::uint64_t blocks_needed = 0, blocks = 0;
    float latency_ms = 0.0f, min_latency_ms = 0.0f;
};
struct ModelTiming {
    std::size_t n = 0, hop = 0, frames_per_call = 0, lookahead = 0;
    float call_ms = 0.0f;
};
LatencyPlan plan_latency(const std::optional<ModelTiming>& model, std::uint32_t latency_setting, bool app_source);

// "Karaoke backing" for the separate player program; "spotify.exe" -> "Spotify".
using mixer::app_label_from_exe;

inline constexpr const char* KEY_NAMES[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
struct KeyRecord {
    std::string scale, name, from;
    std::uint8_t tonic = 0;
};
KeyRecord key_record(std::uint8_t tonic, std::string_view scale, std::string_view from);

// The status: its body in declaration order (command answers); to_value gives the
// key-sorted tree of the event.
struct KaraokeStatus {
    nlohmann::ordered_json body;
    nlohmann::json to_value() const;
    std::string answer_text() const;
};
std::string karaoke_state_signature(const KaraokeStatus& s);
// Compact JSON text of a tree whose floats are 32-bit values widened: each float in its
// short 32-bit form.
std::string dump_f32(const nlohmann::ordered_json& v);

// What the singing overlay polls: the singer and the melody around now, the score.
struct OverlaySnapshot {
    bool running = false, has_stem = false;
    double now = 0, ahead_s = 0;
    std::vector<std::pair<double, double>> user, melody;
    std::optional<float> score;
    std::uint64_t streak = 0, best_streak = 0, notes_hit = 0, notes = 0;
    std::optional<std::string> note, target, key;
    std::int32_t transpose = 0;
    nlohmann::json to_value() const;
};
nlohmann::json karaoke_status_paths(const nlohmann::json& state);

// The singer's score (the score lock).
struct ScoreState {
    float tolerance_cents = 50.0f;
    bool any_octave = true;
    std::uint64_t scored = 0, hit = 0, streak = 0, best_streak = 0, notes_hit = 0, notes = 0;
    // The note in progress.
    bool in_note = false;
    std::int32_t note = 0;
    std::uint32_t note_frames = 0, note_hits = 0;
    // (t, singer MIDI pitch or 0) of the last 7 s.
    std::deque<std::pair<double, float>> singer;
    void reset() {
        scored = hit = streak = best_streak = notes_hit = notes = 0;
        in_note = false;
        singer.clear();
    }
    // One 20 ms frame at time t: the singer's pitch (0: none) and the melody now (0: none).
    void frame(double t, float singer_pitch, bool active, float melody_now);
    void end_note();
};

class Karaoke : public std::enable_shared_from_this<Karaoke> {
public:
    Karaoke(KaraokeSettings settings, std::optional<std::filesystem::path> path, std::shared_ptr<kd::WorkerLink> link,
            KaraokeLinks links);
    ~Karaoke();

    KaraokeSettings settings() const;
    const std::shared_ptr<kd::WorkerLink>& link() const { return link_; }

    // Errors are the user's sentences; start and stop do nothing to the module lock's
    // callers beyond their own step.
    Status start(std::optional<std::string> model_override = std::nullopt);
    void stop();
    Result<KaraokeStatus> set_on(int mode);  // 0 off, 1 on, 2 toggle
    KaraokeStatus build_status();
    // karaoke_status_paths of the status, built from what those paths read alone.
    nlohmann::json status_summary();
    void emit_state();
    Result<KaraokeStatus> apply_setting(std::string_view path, const nlohmann::json& value);
    KaraokeStatus reset_score();
    // The score state under its lock (the score reset, tests).
    void edit_score(const std::function<void(ScoreState&)>& f);
    Result<KaraokeStatus> player_op(std::string_view op, std::optional<double> at);
    Result<KaraokeStatus> start_download(std::string_view model, const kd::DownloadSource& source);
    void push_key();
    std::optional<FollowedKey> followed_key(std::string_view source) const;
    // Melody points (seconds on the karaoke timeline, MIDI) in [from, to]; none while the
    // history belongs to another generation of the bus.
    std::optional<std::vector<std::pair<double, float>>> melody_between(double from, double to) const;
    OverlaySnapshot overlay_snapshot() const;

    bool is_on() const;
    // Whether `exe` is the app karaoke currently takes (the virtual mics' backing step).
    bool is_backing_app(std::string_view exe) const;
    void set_vmic_fed(bool fed);

    // The event sink (none before the front-end is up).
    void set_emitter(std::function<void(std::string_view, std::string)> emit);

    // One pass of the karaoke thread (watchdog and periodic state); `now_ms` steady.
    void tick(std::int64_t now_ms);
    // The thread: the last backing track loaded, then a pass every 20 ms while karaoke is
    // on, every 2 s while it is off (a start wakes it).
    void start_thread(platform::Clock& clock);
    void load_last_track();
    void stop_thread();

    // The moved list kept on disk until its apps are back.
    void restore_leftover_moves();

private:
    // The settings as the status shows them (state lock held).
    const nlohmann::ordered_json& settings_tree(const KaraokeSettings& s);
    void hand_on_live_values(const KaraokeSettings& s);
    void save(const KaraokeSettings& s);
    std::optional<std::filesystem::path> moved_path() const;
    void save_moved(const std::vector<MovedApp>& moved);

    // Start, stop, set_on and the setter one at a time.
    mutable std::recursive_mutex module_m_;

    mutable std::mutex settings_m_;
    KaraokeSettings settings_;
    std::optional<std::filesystem::path> path_;

    std::shared_ptr<kd::WorkerLink> link_;
    KaraokeLinks links_;
    std::shared_ptr<kd::ModelDownload> download_;

    mutable std::mutex state_m_;
    // The settings as the status shows them, with what they were made from.
    std::optional<std::pair<KaraokeSettings, nlohmann::ordered_json>> settings_tree_;
    bool on_ = false;
    std::uint8_t source_kind_ = 0;
    float latency_ms_ = 0.0f, min_latency_ms_ = 0.0f, call_ms_ = 0.0f;
    std::optional<std::string> provider_, note_, error_;
    std::vector<MovedApp> moved_;
    // Apps moved by a run that ended while the mixer was down (or by a crashed run).
    std::vector<MovedApp> leftover_;
    std::string signature_;
    std::optional<std::int64_t> speakers_down_since_;
    // Set by the first pass after a start (the thread's clock).
    std::optional<std::int64_t> started_at_ms_, isolate_check_ms_;
    std::int64_t last_emit_ms_ = 0;
    bool emitted_once_ = false;
    bool vmic_fed_ = false;

    mutable std::mutex score_m_;
    ScoreState score_;

    std::mutex emit_m_;
    std::function<void(std::string_view, std::string)> emit_;

    // The singer's microphone while karaoke is on (state lock).
    std::optional<rt::SampleReader> mic_;
    std::unique_ptr<engine::dsp::PitchTracker> tracker_;
    // The latest detection; it stands until the next one (a pass without new blocks keeps it).
    std::optional<float> singer_pitch_;
    void score_pass();
    void isolate_pass(std::int64_t now_ms);
    void publish();

    void wake_thread();
    std::atomic<bool> thread_stop_{false};
    bool thread_woken_ = false;  // wake lock
    std::mutex wake_m_;
    std::condition_variable wake_;
    std::thread thread_;
};

// Start-up: the settings from "karaoke.json", the object registered with the app, the
// neighbours linked and the thread started. Shutdown: karaoke off, thread joined.
std::shared_ptr<Karaoke> karaoke_load_state(KaraokeSettings settings, std::optional<std::filesystem::path> path,
                                            std::shared_ptr<kd::WorkerLink> link, KaraokeLinks links);
// Start-up: "karaoke.json" read and the state registered, over its worker's link (the
// worker's thread starts with the module's in the setup hook).
void load_module(shell::App& app);
// The setup hook: the hooks installed, the worker's thread and "bnk-karaoke" started
// (the state is loaded here when the start-up did not).
void start_module(shell::App& app);
void stop_module(shell::App& app);

}  // namespace bnk::karaoke
