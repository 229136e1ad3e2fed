#pragma once
// The sing recorder: the consumer ends of the engine's two recording taps (mic and the
// karaoke backing), the take's WAV tracks with their block logs, the "bnk-sing" loop
// (count-in, recording, meter, level check, render job watch, publishing), and the take
// finishing on "bnk-sing-take" that lines the voice up with the backing.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/handover.hpp"
#include "engine/output/karaoke.hpp"
#include "replay/wav.hpp"
#include "result.hpp"
#include "rt/spsc_ring.hpp"
#include "sing/session.hpp"

namespace bnk::sing {

inline constexpr std::size_t kTapRingBlocks = 500;
inline constexpr std::uint32_t kTapFrames = 480;
inline constexpr float kMaxTakeSeconds = 900.0f;
inline constexpr std::string_view kTakeCapText = "A take can be 15 minutes long at most; it was stopped there.";

// One tapped 10 ms block as the recorder sees it: `channels` × 480 samples.
struct TapBlock {
    std::span<const float> samples;
    std::uint64_t seq = 0;
    std::uint64_t captureNs = 0;
};

struct TakeTrack {
    std::filesystem::path path;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blockLog;  // (seq, captureNs)
    std::optional<replay::FloatWavFile> writer;
    std::uint32_t channels = 1;
    std::uint64_t nextSeq = 0;
    std::uint64_t missing = 0;
    // The first write error: the file keeps what was written, later blocks count as missing.
    std::optional<std::string> failed;
};

// Writes a block, silence first for blocks that never came; late or repeated blocks are
// ignored. The write error's text on failure.
std::optional<std::string> write_tap_block(TakeTrack& track, const TapBlock& block);

// The consumer ends of both taps while a take is open.
struct TapReaders {
    rt::SpscConsumer<engine::SingTapItem> mic;
    std::shared_ptr<rt::SpscRing<engine::output::SingMusicRecord>> music;
    std::uint64_t mic_base = 0;       // the mic tap's counter when it opened
    std::uint64_t mic_drop_base = 0;  // and its drop counter
    bool open = false;
    std::uint64_t dropped() const;
};
// The process-wide origin of capture times (set once, on first use), in steady ns.
std::int64_t capture_origin_ns();
// Fresh rings on both taps, counters from 0, then the taps switched on.
TapReaders sing_taps_open();
// Taps off, then each slot lets go of its ring.
void sing_taps_close();

struct TakeRecording {
    TakeTrack mic;
    std::filesystem::path songFolder;
    std::optional<TakeTrack> backing;
    TapReaders taps;
    std::uint32_t n = 0;
    float maxPeak = 0.0f;
    float lastPeak = 0.0f;

    TakeRecording() = default;
    TakeRecording(const TakeRecording&) = delete;
    TakeRecording& operator=(const TakeRecording&) = delete;
    // A take dropped with its taps open closes them: the music tap must not keep
    // pointing at a ring that is gone.
    ~TakeRecording();

    // Taps closed, writers closed and the temporary files deleted.
    void cancel();
    // Moves every waiting block into the tracks; the peak of the mic blocks moved. Stops
    // at the first new write error (returned).
    std::optional<std::string> drain(float& tick_peak);
};

// ---- finishing and alignment ----
struct ClockFit {
    double offsetNs = 0.0;
    double nsPerFrame = 0.0;
};
inline constexpr double kNominalNsPerFrame = 1e9 / 48000.0;
std::optional<ClockFit> fit_block_clock(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& log);
struct AlignParams {
    double a = 0, b = kNominalNsPerFrame;  // backing fit
    double c = 0;                          // output latency
    double d = 0;                          // nudge
    double e = 0, f = kNominalNsPerFrame;  // mic fit, its offset already moved back by the input latency
};
std::pair<std::vector<float>, bool> align_vocal(std::span<const float> mic, std::uint64_t backing_frames,
                                                const AlignParams& p);
Status write_aligned_vocal(const std::filesystem::path& final_path, std::span<const float> samples);
Result<std::vector<float>> read_wav_samples(replay::WavInput&& reader);
// The waveform of a take's vocal file (its first channel); none when it cannot be read.
std::optional<std::vector<std::int16_t>> take_waveform(const std::filesystem::path& vocal);
// Runs on "bnk-sing-take": saves the take into the song and ends the finishing phase.
void finish_take(std::unique_ptr<TakeRecording> take, const std::shared_ptr<SingSession>& session, std::uint32_t n);

// ---- control ----
Result<SingState> sing_stop_recording(const std::shared_ptr<SingSession>& session);

// The "bnk-sing" thread and the finishing threads it and the stop start.
class SingRecorder {
public:
    explicit SingRecorder(std::shared_ptr<SingSession> session);
    ~SingRecorder();
    Status start();
    void stop();
    bool running() const { return thread_.joinable() && !stop_.load(); }
    // One pass of the loop (tests drive it with their own clock); whether anything of it
    // is under way (a take, a level check, a watched render, a playback).
    bool tick();
    static void run(SingRecorder& self);
    // Ends the thread's wait at once.
    void wake();

private:
    void open_take(std::uint32_t n, std::filesystem::path folder, std::string kind);
    void level_check_step();
    void job_watch_step();

    std::shared_ptr<SingSession> session_;
    std::atomic<bool> stop_{false};
    std::mutex wake_m_;
    std::condition_variable wake_;
    bool woken_ = false;  // wake lock
    std::thread thread_;
};

// Joins the finishing threads that have ended (all of them with `all`).
void join_take_threads(bool all);

// The level check's step on a complete capture: verdict, message and the changes.
LevelView finish_level_check(std::span<const float> capture, const SingLinks& links);
// "{:.0}" of the verdicts: nearest whole number, halves to the even neighbour.
std::string whole_db_text(float v);

}  // namespace bnk::sing
