#pragma once
// The looper's four-track player: layer buffers, tracks, undo and redo history and the
// per-block track engine. Built whole (every buffer allocated and touched) on an
// ordinary thread, then handed to the audio thread, where nothing of it allocates,
// locks or frees.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace bnk::engine::looper {

inline constexpr std::size_t kTracks = 4;
inline constexpr std::size_t kBlock = 480;
inline constexpr std::size_t kChunk = 2048;  // samples per overview byte
inline constexpr std::uint8_t kNoBuffer = 255;
inline constexpr std::uint64_t kMaxCompensation = 19'200;
inline constexpr std::uint64_t kOpenEnd = ~std::uint64_t{0};
inline constexpr double kRate = 48'000.0;

enum class TrackState : std::uint8_t { Empty = 0, CountIn = 1, Recording = 2, Playing = 3, Overdubbing = 4, Stopped = 5 };
enum class LooperOp : std::uint8_t { Cycle = 0, Release, Record, Overdub, Play, Stop, Undo, Redo, Clear };
enum class WriteMode : std::uint8_t { Record = 0, Overdub = 1, Idle = 2 };

// One track's published figures; each field one aligned word, written by the audio
// thread once per block and read by the looper module at any time.
struct TrackStatus {
    std::atomic<std::uint32_t> length{0};
    std::atomic<std::uint32_t> position{0};
    std::atomic<float> peak{0.0f};
    std::atomic<std::uint8_t> state{0};
    std::atomic<std::uint8_t> buffer{kNoBuffer};
    std::atomic<std::uint8_t> undo{0};
    std::atomic<std::uint8_t> redo{0};
    std::atomic<std::uint8_t> closing{0};
};

// What the player shares with the looper module: overviews, counters and track figures.
class LoopPlayerStatus {
public:
    LoopPlayerStatus(std::size_t buffers, std::uint64_t max_length);

    std::size_t buffers() const { return buffers_; }
    std::uint64_t max_length() const { return max_length_; }
    std::size_t peak_bytes() const { return peak_bytes_; }
    std::uint8_t peak(std::size_t buffer, std::size_t chunk) const {
        return peaks_[buffer * peak_bytes_ + chunk].load(std::memory_order_relaxed);
    }
    void set_peak(std::size_t buffer, std::size_t chunk, std::uint8_t v) {
        peaks_[buffer * peak_bytes_ + chunk].store(v, std::memory_order_relaxed);
    }
    std::uint32_t generation(std::size_t buffer) const { return generations_[buffer].load(); }
    void bump(std::size_t buffer) { generations_[buffer].fetch_add(1); }

    std::array<TrackStatus, kTracks> tracks;
    std::atomic<std::int64_t> loop_origin{-1};
    std::atomic<std::uint64_t> clock{0};
    std::atomic<std::uint32_t> master_length{0};
    std::atomic<std::uint32_t> count_in{0};
    std::atomic<float> tempo{120.0f};
    std::atomic<std::uint32_t> refused{0};

private:
    std::size_t buffers_;
    std::uint64_t max_length_;
    std::size_t peak_bytes_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> peaks_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> generations_;
};

// The player's settings as the looper module sends them.
struct LoopSettings {
    std::array<float, kTracks> levels{1.0f, 1.0f, 1.0f, 1.0f};
    std::uint64_t compensation = 0;
    float feedback = 1.0f;
    float click_gain = 0.5f;
    std::uint8_t beats_per_bar = 4;
    std::uint8_t count_in_bars = 1;
    std::array<bool, kTracks> muted{}, reverse{}, half{};
    bool bars = false;
};

enum class LoopCommandKind : std::uint8_t { Settings, TrackOp, StopAll, RestartAll, UndoLatest, RedoLatest, ClearAll };

struct LoopCommand {
    LoopCommandKind kind = LoopCommandKind::StopAll;
    LoopSettings settings{};
    LooperOp op = LooperOp::Cycle;
    std::uint8_t track = 0;
};

struct HistoryEntry {
    std::uint64_t length = 0;
    std::uint64_t origin = 0;
    std::uint64_t serial = 0;
    std::uint8_t buffer = kNoBuffer;
};

struct LoopTrack {
    TrackState state = TrackState::Empty;
    std::uint8_t current = kNoBuffer;
    std::uint8_t copy_source = kNoBuffer;
    std::uint8_t write_buffer = kNoBuffer;
    WriteMode write_mode = WriteMode::Idle;
    std::uint64_t write_start = 0;
    std::uint64_t write_end = kOpenEnd;
    std::uint64_t length = 0;
    std::uint64_t origin = 0;
    std::uint64_t serial = 0;
    std::uint64_t previous_serial = 0;
    bool closing = false;
    std::uint64_t close_at = 0;
    std::uint64_t close_length = 0;
    std::uint64_t count_in_start = 0;
    std::uint64_t count_in_end = 0;
    std::uint64_t copy_start = 0;
    std::uint64_t copy_progress = 0;
    std::vector<HistoryEntry> undo;
    std::vector<HistoryEntry> redo;
    bool undone = false;
    std::uint8_t press_result = 0;
    std::uint64_t last_press = 0;
    float gain = 0.0f;
    float block_peak = 0.0f;
};

class LoopPlayer {
public:
    // undo_levels is cut to 8 and max_seconds clamped to 4..120; 6 + undo levels buffers.
    LoopPlayer(std::uint32_t max_seconds, std::uint8_t undo_levels);
    LoopPlayer(const LoopPlayer&) = delete;
    LoopPlayer& operator=(const LoopPlayer&) = delete;

    void handle_command(const LoopCommand& cmd);
    // One block: `input` is recorded, the tracks are summed into `out`, the count-in
    // click is added into `click` (both zeroed by the caller).
    void process(const float* input, float* out, float* click, std::size_t n);

    // Whether every track is silent and idle (the disabled looper may then skip blocks).
    bool idle() const;
    void force_mute() { settings_.muted.fill(true); }
    void set_tempo(float bpm) { tempo_ = bpm; }
    float tempo() const { return tempo_; }
    std::uint64_t compensation() const { return settings_.compensation; }
    void set_compensation(std::uint64_t c);

    std::uint64_t clock() const { return clock_; }
    std::uint64_t max_length() const { return max_length_; }
    std::size_t buffer_count() const { return buffers_.size(); }
    std::uint64_t undo_levels() const { return undo_levels_; }
    const LoopTrack& track(std::size_t i) const { return tracks_[i]; }
    const float* buffer(std::size_t b) const { return buffers_[b].data(); }
    bool master_defined() const { return master_defined_; }
    std::uint64_t master_length() const { return master_length_; }
    std::size_t free_buffers() const { return free_.size(); }
    const std::shared_ptr<LoopPlayerStatus>& status() const { return status_; }
    const LoopSettings& settings() const { return settings_; }

    // Track operations (track index 0..3).
    void arm_recording(std::size_t i);
    void start_recording(std::size_t i, std::uint64_t start);
    void close_recording(std::size_t i);
    bool start_overdub(std::size_t i);
    void finish_overdub(std::size_t i);
    void stop_track(std::size_t i);
    void clear_track(std::size_t i);
    void undo_track(std::size_t i);
    void redo_track(std::size_t i);
    void revert_overdub(std::size_t i);
    // Pool and history.
    std::uint8_t allocate_buffer();  // kNoBuffer when none
    bool evict_oldest_layer();
    void copy_layer(std::size_t i, std::uint64_t max);
    void commit_copied_layer(std::size_t i);

private:
    double beat() const;
    std::uint64_t bar() const;
    std::uint64_t unit() const;
    void free_buffer(std::uint8_t b);
    void clear_redo(std::size_t i);
    void remove_from_redo_order(std::size_t i, bool last_only);
    bool occupied(std::size_t i) const;
    void forget_master_if_unused();
    void define_master(std::uint64_t length, std::uint64_t origin);
    void close_now(std::size_t i, std::uint64_t length);
    void apply_command(const LoopCommand& cmd);
    void track_op(std::size_t i, LooperOp op);
    void cycle(std::size_t i);
    void release(std::size_t i);
    void restart_all();
    void update_peak(std::uint8_t b, std::uint64_t q, float x);
    void recompute_peaks(std::uint8_t b, std::uint64_t from, std::uint64_t count, std::uint64_t length);
    float read(const LoopTrack& t, std::uint64_t pos) const;
    void publish();

    std::array<LoopTrack, kTracks> tracks_;
    bool master_defined_ = false;
    std::uint64_t master_length_ = 0;
    std::uint64_t master_origin_ = 0;
    bool press_pending_ = false;
    std::uint8_t last_pressed_ = 0;
    std::uint64_t last_press_clock_ = 0;
    std::vector<std::vector<float>> buffers_;
    std::vector<std::uint8_t> free_;
    std::vector<std::uint8_t> redo_order_;
    LoopSettings settings_;
    std::shared_ptr<LoopPlayerStatus> status_;
    std::uint64_t max_length_ = 0;
    std::uint64_t undo_levels_ = 0;
    std::uint64_t clock_ = 0;
    std::uint64_t serial_ = 0;
    float tempo_ = 120.0f;
};

}  // namespace bnk::engine::looper
