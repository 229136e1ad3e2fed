#pragma once
// Multitrack recording sessions: the track plan, the session that the replay worker
// moves forward 6240 frames behind the program clock, its disk writer "bnk-rec-writer"
// fed through a bounded queue, and the end of a session: the stream and VOD mixes and
// the manifest "session.json" (written here, read back strictly).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::engine {
struct ReplayRing;
}

namespace bnk::audiofile {
class FloatWavFile;
}

namespace bnk::replay {

struct ReplayBuffers;
using audiofile::FloatWavFile;

inline constexpr std::string_view kSessionLog = "brannock_lib::replay::session";
inline constexpr std::uint64_t kRecordLag = 6240;  // frames behind the program clock
inline constexpr std::size_t kWriterQueueLimit = 4096;
inline constexpr float kLevelFloorDb = -60.0f;
inline constexpr float kFirstAudioThreshold = 0.0001f;

// ---- plan ----

enum class TrackKind : std::uint8_t {
    Mic, MicRaw, Soundboard, Desktop, App, DesktopNoMusic, VirtualMic, Cohost, Looper, Instrument
};
inline constexpr std::size_t kTrackKinds = 10;
std::string_view track_kind_name(TrackKind k);
std::optional<TrackKind> track_kind_from(std::string_view name);

struct TrackSource {
    enum class Type : std::uint8_t { MainRing, Desktop, App, DesktopWithoutMusic, VirtualMic, Cohost };
    Type type = Type::MainRing;
    std::uint32_t channel = 0;  // ring channel (MainRing, Cohost) or virtual-mic number
    std::string exe;            // App
};

struct TrackPlan {
    std::string id;
    std::string file;
    std::string name;
    std::optional<std::string> exe;
    TrackSource source;
    std::uint64_t channels = 1;
    TrackKind kind = TrackKind::Mic;
};

// What planning looks at besides the replay settings.
struct PlanInputs {
    bool recordRawMic = false, recordSoundboard = false, recordDesktop = false;
    // Application tracks: exe name and display name, in `trackApps` order.
    std::vector<std::pair<std::string, std::string>> apps;
    std::vector<std::string> musicApps;  // the effective music-app list
    // Running virtual microphones by number (only when they are recorded).
    std::vector<std::uint32_t> virtualMics;
    bool looper = false, instrument = false;
    // Co-hosts (only when recorded and at least one runs): host name, then the running
    // mics as {number, name}.
    std::optional<std::string> cohostHost;
    std::vector<std::pair<std::uint32_t, std::string>> cohostMics;
};
std::vector<TrackPlan> plan_tracks(const PlanInputs& in);
// "mic - {}.wav" with the text's slug, made unique among `taken`.
std::string unique_track_file_name(std::string_view text, const std::vector<TrackPlan>& taken);

// ---- window reading ----

// Adds frames [w, w + frames) of a ring into `block` (frames × channels, interleaved)
// by the source's rule; the number of frames at the start the ring no longer holds.
std::uint64_t add_window_into(const engine::ReplayRing& ring, std::uint64_t w, std::uint64_t frames,
                              const TrackSource& source, std::span<float> block, std::uint64_t channels);

// ---- the disk writer's queue ----

struct WriterMessage {
    enum class Type : std::uint8_t { Block, Gap, Finish };
    Type type = Type::Finish;
    std::size_t track = 0;
    std::vector<float> samples;  // Block
    std::uint64_t frames = 0;    // Gap
};

// A bounded multi-producer queue; sends after close fail.
class WriterQueue {
public:
    explicit WriterQueue(std::size_t limit) : limit_(limit) {}
    // Never waits; false when full or closed (the message stays with the caller).
    bool try_send(WriterMessage& m);
    // Waits for room; false when closed.
    bool send(WriterMessage m);
    // Waits for a message; none once closed and empty.
    std::optional<WriterMessage> receive();
    void close();
    std::size_t size() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<WriterMessage> q_;
    std::size_t limit_;
    bool closed_ = false;
};

struct TextSlot {
    std::mutex m;
    std::optional<std::string> text;
    std::optional<std::string> get() {
        std::lock_guard g(m);
        return text;
    }
    void set(std::string t) {
        std::lock_guard g(m);
        text = std::move(t);
    }
};

// ---- manifest ----

struct SessionTrack {
    std::string file, name;
    TrackKind kind = TrackKind::Mic;
    std::uint64_t channels = 1;
    std::optional<std::string> exe;
    std::uint64_t offsetSamples = 0;
    std::optional<double> firstAudioS;
    std::uint64_t droppedSamples = 0;
    std::uint64_t insertedSamples = 0;
    bool operator==(const SessionTrack&) const = default;
};

struct SessionMixes {
    std::optional<std::string> stream, vod;
    float streamGainDb = 0.0f, vodGainDb = 0.0f;
    bool operator==(const SessionMixes&) const = default;
};

struct SessionFile {
    std::string app, version, startedAt, endedAt;
    std::uint32_t sampleRate = 48000;
    std::string format;
    double durationS = 0.0;
    std::uint64_t frames = 0;
    std::vector<SessionTrack> tracks;
    SessionMixes mixes;
    std::vector<std::string> musicApps;
    std::string stoppedBecause;
    std::vector<std::string> notes;
    bool operator==(const SessionFile&) const = default;

    // The strict reader of "session.json"; the first problem is the error text.
    static Result<SessionFile> read(std::string_view text);
};

// The manifest's bytes: pretty JSON, no newline after the final "}".
Result<std::string> write_session_manifest(const SessionFile& f);

// "2025-01-31T20:15:07.250+01:00": local time with its offset, fraction only when
// not zero (3, 6 or 9 digits).
std::string rfc3339_local(platform::SystemTime t);

// ---- the running session ----

struct TrackState {
    std::optional<std::uint64_t> firstAudio;
    TrackPlan plan;
    std::uint64_t droppedQueue = 0;
    std::uint64_t lost = 0;
    std::uint64_t inserted = 0;
    std::uint64_t pendingGap = 0;
    float levelDb = kLevelFloorDb;
};

// A stopped session's facts for the manifest.
struct FinishedSession {
    std::filesystem::path folder;
    std::string folderName;
    std::string startedAt, endedAt;
    std::uint64_t frames = 0;
    std::vector<SessionTrack> tracks;
    std::vector<std::string> musicApps;
    std::optional<std::string> writerError;
};

class RecordingSession {
public:
    RecordingSession() = default;
    RecordingSession(RecordingSession&&) = default;
    RecordingSession& operator=(RecordingSession&&) = default;
    // A session dropped without stop_and_join still ends its writer (files finished).
    ~RecordingSession();

    std::shared_ptr<WriterQueue> queue;
    std::filesystem::path folder;
    std::string folderName;
    std::vector<TrackState> tracks;
    std::vector<std::string> musicApps;
    platform::SteadyTime startInstant{};
    platform::SystemTime startWall{};
    std::shared_ptr<TextSlot> writerError = std::make_shared<TextSlot>();
    std::uint64_t start = 0;
    std::uint64_t written = 0;
    // The recording started the mic chain, which was stopped: the card says so.
    bool startedMicChain = false;
    std::thread writer;

    // Moves every track forward to `target`, never waiting; the buffer lock is held.
    // `music` is the effective music-app list (for the desktop without music).
    void pump(ReplayBuffers& b, const std::vector<std::string>& music, std::uint64_t target);
    // Drains and ends the disk writer; the facts for the manifest.
    FinishedSession stop_and_join(platform::Clock& clock);

    std::uint64_t dropped_frames() const;
};

// Creates the folder and the track files and starts "bnk-rec-writer".
Result<RecordingSession> recording_disk_writer(const std::filesystem::path& folder, const std::vector<TrackPlan>& plans,
                                               std::uint64_t start, std::vector<std::string> music,
                                               platform::Clock& clock, std::size_t queue_limit = kWriterQueueLimit);
// The body of "bnk-rec-writer".
void recording_session_thread(std::vector<FloatWavFile> files, std::shared_ptr<WriterQueue> queue,
                              std::shared_ptr<TextSlot> writer_error, platform::Clock* clock);

// ---- the end of a session ----

// Mixes the named files of the folder into a stereo output; the gain applied in dB.
Result<float> write_session_mix(const std::filesystem::path& folder, const std::vector<std::string>& files,
                                std::string_view output);

struct SessionEnd {
    SessionFile file;
    std::vector<std::string> trackFiles;
};
// The mixes and the manifest of a stopped session (what "bnk-rec-finish" does, without
// the replay state); `reason` is the stop reason.
SessionEnd finish_session_files(const FinishedSession& s, std::uint64_t dropped_frames, std::string_view reason,
                                std::string_view version);
// The manifest written when the program closes while recording (no mixes).
SessionFile quit_manifest(const FinishedSession& s, std::string_view version);
// Writes "session.json" into the folder.
Status write_session_json(const std::filesystem::path& folder, const SessionFile& f);

}  // namespace bnk::replay
