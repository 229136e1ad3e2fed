// A running recording session: its track plan, the pump that copies every track's new
// frames out of the source rings, and the disk writer thread that appends them to the
// track files.
#include "replay/session.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/rectap.hpp"
#include "replay/mod.hpp"
#include "replay/wav.hpp"
#include "settings_files/files.hpp"
#include "soundboard/library.hpp"

namespace bnk::replay {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Indexed by the value of TrackKind, so the order must match the enum. A list that is too short
// still compiles and leaves empty names at the end. The lookup by kind has no range check.
constexpr std::array<std::string_view, kTrackKinds> kKindNames = {
    "mic", "micRaw", "soundboard", "desktop", "app", "desktopNoMusic", "virtualMic", "cohost", "looper", "instrument"};

// The slug of a display text with "-" as spaces, as track files are named.
std::string track_slug(std::string_view text) {
    std::string s = soundboard::sound_file_slug(text);
    std::replace(s.begin(), s.end(), '-', ' ');
    return s;
}

// Compares the file names exactly, character by character.
bool file_taken(const std::vector<TrackPlan>& plans, std::string_view file) {
    return std::any_of(plans.begin(), plans.end(), [&](const TrackPlan& p) { return p.file == file; });
}

std::string_view vmic_label(std::uint32_t n) {
    switch (n) {
        case 0: return "Microphone";
        case 1: return "Stream Mic";
        case 2: return "Chat Mic";
        default: return "Virtual mic";
    }
}

// The peak of the block in dB: 0.5 gives about -6. Peaks up to 0.001, which is -60 dB, return the
// floor at once, so log10 never sees 0.
float level_of(std::span<const float> block) {
    float peak = 0.0f;
    for (float v : block) peak = std::max(peak, std::fabs(v));  // a NaN never wins
    if (peak <= 0.001f) return kLevelFloorDb;
    return std::max(20.0f * std::log10(peak), kLevelFloorDb);
}

}  // namespace

std::string_view track_kind_name(TrackKind k) { return kKindNames[static_cast<std::size_t>(k)]; }

// Needs an exact match, case included; an unknown name gives nothing and no default kind.
std::optional<TrackKind> track_kind_from(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name) return static_cast<TrackKind>(i);
    return std::nullopt;
}

// ---- plan ----

std::string unique_track_file_name(std::string_view text, const std::vector<TrackPlan>& taken) {
    const std::string s = track_slug(text);
    std::string file = fmt::format("mic - {}.wav", s);
    // Numbers start at 2: if "mic - x.wav" is taken, "mic - x 2.wav" is tried, then 3. Only the
    // plans in `taken` are looked at, not the disk, so each plan must be added before the next
    // name is asked for.
    for (std::uint64_t n = 2; file_taken(taken, file); ++n) file = fmt::format("mic - {} {}.wav", s, n);
    return file;
}

// Builds the track list in a fixed order. A track's place in it is its identity later on: the
// session's track states, the open files and the writer's messages all use the same index.
std::vector<TrackPlan> plan_tracks(const PlanInputs& in) {
    using T = TrackSource::Type;
    std::vector<TrackPlan> out;
    auto add = [&](std::string id, std::string file, std::string name, std::uint64_t channels, TrackKind kind,
                   TrackSource src, std::optional<std::string> exe = std::nullopt) {
        out.push_back({std::move(id), std::move(file), std::move(name), std::move(exe), std::move(src), channels, kind});
    };
    // Added without a condition, so the list is never empty and the mic comes first; the renaming
    // at the end relies on both. The number in each MainRing source is the channel of that ring to
    // read.
    add("mic", "mic.wav", "Mic (processed)", 1, TrackKind::Mic, {T::MainRing, 0, {}});
    if (in.recordRawMic) add("micRaw", "mic raw.wav", "Mic (raw)", 1, TrackKind::MicRaw, {T::MainRing, 1, {}});
    if (in.recordSoundboard)
        add("soundboard", "soundboard.wav", "Soundboard", 1, TrackKind::Soundboard, {T::MainRing, 2, {}});
    if (in.recordDesktop)
        add("desktop", "desktop.wav", "Desktop (everything you hear)", 2, TrackKind::Desktop, {T::Desktop, 0, {}});
    for (const auto& [exe, display] : in.apps) {
        const std::string s = track_slug(display);
        std::string file = fmt::format("app - {}.wav", s);
        for (std::uint64_t n = 2; file_taken(out, file); ++n) file = fmt::format("app - {} {}.wav", s, n);
        add("app:" + exe, std::move(file), display, 2, TrackKind::App, {T::App, 0, exe}, exe);
    }
    // Has no ring of its own: pump sums the recorded applications that aren't in the music list.
    if (in.recordDesktop && !in.musicApps.empty())
        add("desktopNoMusic", "desktop (no music).wav", "Desktop without music", 2, TrackKind::DesktopNoMusic,
            {T::DesktopWithoutMusic, 0, {}});
    // The channel field carries the microphone's number here; add_window_into turns it into a
    // channel pair.
    for (std::uint32_t v : in.virtualMics) {
        const std::string_view label = vmic_label(v);
        add(fmt::format("vmic:{}", v), fmt::format("virtual mic - {}.wav", track_slug(label)),
            fmt::format("{} (what it sent)", label), 2, TrackKind::VirtualMic, {T::VirtualMic, v, {}});
    }
    if (in.looper) add("looper", "looper.wav", "Looper", 1, TrackKind::Looper, {T::MainRing, 3, {}});
    if (in.instrument) add("instrument", "instrument.wav", "Instrument", 1, TrackKind::Instrument, {T::MainRing, 4, {}});
    if (in.cohostHost && !in.cohostMics.empty()) {
        const std::string& host = *in.cohostHost;
        add("cohost:host", unique_track_file_name(host, out), fmt::format("{} (own mic)", host), 1, TrackKind::Cohost,
            {T::Cohost, 0, {}});
        // The co-host ring has the host on channel 0, then two channels for each mic: mic 1 reads
        // 1 (processed) and 2 (raw), mic 2 reads 3 and 4. The test for 0 keeps 2 * n - 1 from
        // wrapping around.
        for (const auto& [n, name] : in.cohostMics) {
            add(fmt::format("cohost:{}", n), unique_track_file_name(name, out), fmt::format("{} (processed)", name), 1,
                TrackKind::Cohost, {T::Cohost, n == 0 ? 0u : 2 * n - 1, {}});
            add(fmt::format("cohost:{}:raw", n), unique_track_file_name(fmt::format("{} raw", name), out),
                fmt::format("{} (raw)", name), 1, TrackKind::Cohost, {T::Cohost, 2 * n, {}});
        }
        // Only the display name changes; the id, file and kind of the first track stay as they
        // were.
        out.front().name = "All mics (auto-mix)";
    }
    return out;
}

// ---- window reading ----

std::uint64_t add_window_into(const engine::ReplayRing& ring, std::uint64_t w, std::uint64_t frames,
                              const TrackSource& source, std::span<float> block, std::uint64_t channels) {
    // Positions are absolute frame numbers, and the ring holds the last C of them, up to W. With W
    // = 10000 and C = 8000 the oldest is 2000, so a window of 1000 frames from 1500 has 500
    // missing and copies 2000 to 2500. Frames at or past W are left as they are in the block and
    // aren't counted as missing.
    const std::uint64_t W = ring.counter;
    const std::uint64_t C = ring.capacity;
    const std::uint64_t R = ring.channels;
    if (C == 0 || R == 0 || channels == 0) return 0;
    const std::uint64_t oldest = W > C ? W - C : 0;
    const std::uint64_t missing = w < oldest ? std::min(frames, oldest - w) : 0;
    const std::uint64_t from = std::max(w, oldest);
    const std::uint64_t to = std::min(w + frames, W);
    const float* data = ring.storage.data();
    using T = TrackSource::Type;
    // In runs that do not wrap around the ring's end.
    for (std::uint64_t p = from; p < to;) {
        // With C = 8000, the stretch from 15900 to 16500 is read as 100 frames from slot 7900,
        // then 500 from slot 0.
        const std::uint64_t slot = p % C;
        const std::uint64_t run = std::min(to - p, C - slot);
        const float* src = data + slot * R;
        // Offset from the window's start, not from the first frame found, so missing frames leave
        // a hole at the front and later audio keeps its place in time.
        float* dst = block.data() + (p - w) * channels;
        switch (source.type) {
            case T::MainRing:
            case T::Cohost: {
                const std::uint64_t c = source.channel;
                // Leaves the switch, not the loop: `p` still moves on, and a channel the ring
                // doesn't have adds nothing.
                if (c >= R) break;
                for (std::uint64_t f = 0; f < run; ++f)
                    for (std::uint64_t j = 0; j < channels; ++j) dst[f * channels + j] += src[f * R + c];
                break;
            }
            case T::Desktop:
            case T::App:
            case T::DesktopWithoutMusic:
                // A ring with fewer channels than the track repeats its last one, so a mono ring
                // fills both sides.
                for (std::uint64_t f = 0; f < run; ++f)
                    for (std::uint64_t j = 0; j < channels; ++j) dst[f * channels + j] += src[f * R + std::min(j, R - 1)];
                break;
            case T::VirtualMic: {
                if (channels < 2) break;
                // Microphone 1 is pair 0 (channels 0 and 1), microphone 2 is pair 1 (channels 2
                // and 3). The test keeps number 0 from wrapping around.
                const std::uint64_t pair = source.channel > 0 ? source.channel - 1 : 0;
                const std::uint64_t l = 2 * pair;
                if (l >= R) break;
                const std::uint64_t r = std::min(2 * pair + 1, R - 1);
                for (std::uint64_t f = 0; f < run; ++f) {
                    dst[f * channels] += src[f * R + l];
                    dst[f * channels + 1] += src[f * R + r];
                }
                break;
            }
        }
        p += run;
    }
    return missing;
}

// ---- queue ----

bool WriterQueue::try_send(WriterMessage& m) {
    {
        std::lock_guard g(m_);
        // Checked before the move, so after a refusal the message is still whole in the caller's
        // hands.
        if (closed_ || q_.size() >= limit_) return false;
        q_.push_back(std::move(m));
    }
    // Senders and the receiver wait on the same condition variable, so all are woken; waking just
    // one could pick a thread that can't go on.
    cv_.notify_all();
    return true;
}

bool WriterQueue::send(WriterMessage m) {
    {
        std::unique_lock lk(m_);
        // Closing also ends the wait, so a sender isn't stuck on a full queue that nobody reads
        // any more.
        cv_.wait(lk, [&] { return closed_ || q_.size() < limit_; });
        if (closed_) return false;
        q_.push_back(std::move(m));
    }
    cv_.notify_all();
    return true;
}

std::optional<WriterMessage> WriterQueue::receive() {
    std::optional<WriterMessage> out;
    {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
        // Empty here means closed as well. Messages queued before the close are still handed out,
        // which lets the destructor end the writer without a Finish message.
        if (q_.empty()) return std::nullopt;
        out = std::move(q_.front());
        q_.pop_front();
    }
    cv_.notify_all();
    return out;
}

void WriterQueue::close() {
    {
        std::lock_guard g(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::size_t WriterQueue::size() const {
    std::lock_guard g(m_);
    return q_.size();
}

// ---- the running session ----

RecordingSession::~RecordingSession() {
    // A session that was moved from has no joinable thread left and does nothing here.
    if (!writer.joinable()) return;
    // What is queued is still written, then the files are finished.
    if (queue) queue->close();
    // A thread can't join itself, so if the session dies on the writer's own thread, that thread
    // is let go instead.
    if (writer.get_id() == std::this_thread::get_id()) writer.detach();
    else writer.join();
}

// Summed over the tracks: 100 frames lost on each of three tracks count as 300.
std::uint64_t RecordingSession::dropped_frames() const {
    std::uint64_t sum = 0;
    for (const auto& t : tracks) sum += t.droppedQueue + t.lost;
    return sum;
}

// Handles the frames from `written` up to `target` for each track in turn. Every track gets a
// block or an equal count of owed silence, so all files stay in step even when a source is gone or
// the queue is full.
void RecordingSession::pump(ReplayBuffers& b, const std::vector<std::string>& music, std::uint64_t target) {
    if (target <= written) return;
    using T = TrackSource::Type;
    const std::uint64_t F = target - written;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        TrackState& t = tracks[i];
        const TrackSource& src = t.plan.source;
        const std::uint64_t ch = std::max<std::uint64_t>(t.plan.channels, 1);
        // Starts as silence, so a source whose ring doesn't exist still yields a block of full
        // length.
        std::vector<float> block(static_cast<std::size_t>(F * ch), 0.0f);
        const engine::ReplayRing* ring = nullptr;
        std::uint64_t missing = 0;
        switch (src.type) {
            case T::MainRing: ring = &b.main.ring(); break;
            case T::Desktop:
                if (b.desktop) ring = &b.desktop->ring();
                break;
            case T::App:
                if (auto it = b.recording_apps.find(src.exe); it != b.recording_apps.end()) ring = &it->second.ring();
                break;
            case T::VirtualMic:
                if (b.vmic) ring = &b.vmic->ring();
                break;
            case T::Cohost:
                if (b.cohost) ring = &b.cohost->ring();
                break;
            case T::DesktopWithoutMusic:
                for (const auto& [exe, app] : b.recording_apps) {
                    if (std::find(music.begin(), music.end(), exe) != music.end()) continue;
                    // The applications share one window, so the largest gap counts, not the sum of
                    // them.
                    missing = std::max(missing, add_window_into(app.ring(), written, F, src, block, ch));
                }
                break;
        }
        if (ring) {
            missing = add_window_into(*ring, written, F, src, block, ch);
            const std::uint64_t u = ring->inserted;
            // try_emplace keeps the value stored first for this track id, so the result is what
            // the ring has inserted since then: 1200 at first and 1500 now give 300.
            const std::uint64_t first = b.first_counters.try_emplace(t.plan.id, u).first->second;
            t.inserted = u > first ? u - first : 0;
        }
        t.lost += missing;
        const float level = level_of(block);
        // The meter rises at once and falls by at most 3 dB a call: after -10, a silent block
        // shows -13, then -16.
        t.levelDb = level > t.levelDb ? level : std::max(t.levelDb - 3.0f, level);
        if (!t.firstAudio) {
            for (std::size_t k = 0; k < block.size(); ++k)
                if (std::fabs(block[k]) > kFirstAudioThreshold) {
                    // Counted in frames from the start of the session; k / ch turns an interleaved
                    // index into a frame, so index 9 of a stereo block is frame 4.
                    t.firstAudio = written + k / ch - start;
                    break;
                }
        }
        // Silence owed from earlier calls must reach the writer before new audio, or that audio
        // would land too early in the file. If even the gap finds no room, this block is dropped
        // too and its length added to the debt: two lost blocks of 480 frames become one gap of
        // 960.
        if (t.pendingGap > 0) {
            WriterMessage gap{WriterMessage::Type::Gap, i, {}, t.pendingGap};
            if (!queue->try_send(gap)) {
                t.pendingGap += F;
                t.droppedQueue += F;
                continue;
            }
            t.pendingGap = 0;
        }
        WriterMessage m{WriterMessage::Type::Block, i, std::move(block), 0};
        if (!queue->try_send(m)) {
            t.pendingGap += F;
            t.droppedQueue += F;
        }
    }
    // Moves on even when blocks were dropped, since their length is kept in pendingGap.
    written = target;
}

FinishedSession RecordingSession::stop_and_join(platform::Clock& clock) {
    if (queue) {
        // Owed silence goes out with the waiting send this time, so the files reach their full
        // length, and Finish comes last because the writer stops reading there. If the writer has
        // already closed the queue, the sends fail at once and don't block.
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (tracks[i].pendingGap == 0) continue;
            (void)queue->send({WriterMessage::Type::Gap, i, {}, tracks[i].pendingGap});
            tracks[i].pendingGap = 0;
        }
        (void)queue->send({WriterMessage::Type::Finish, 0, {}, 0});
    }
    // Joined before the error is read, because finishing the files can still report one.
    if (writer.joinable()) writer.join();
    FinishedSession f;
    f.writerError = writerError ? writerError->get() : std::nullopt;
    f.startedAt = rfc3339_local(startWall);
    f.endedAt = rfc3339_local(clock.system_now());
    f.frames = written - start;
    f.folder = folder;
    f.folderName = folderName;
    f.musicApps = musicApps;
    for (const auto& t : tracks) {
        // Frames to seconds: 24000 gives 0.5. A track that never passed the threshold has no
        // value, which differs from 0.
        const std::optional<double> first =
            t.firstAudio ? std::optional<double>(static_cast<double>(*t.firstAudio) / 48000.0) : std::nullopt;
        f.tracks.push_back(SessionTrack{t.plan.file, t.plan.name, t.plan.kind, t.plan.channels, t.plan.exe, 0, first,
                                        t.droppedQueue + t.lost, std::min(t.inserted, f.frames)});
    }
    return f;
}

// ---- the disk writer ----

void recording_session_thread(std::vector<FloatWavFile> files, std::shared_ptr<WriterQueue> queue,
                              std::shared_ptr<TextSlot> writer_error, platform::Clock* clock) {
    // Without a clock the time stands still, so the header refresh below never comes due.
    auto now = [clock] { return clock ? clock->steady_now() : platform::SteadyTime{}; };
    auto last_refresh = now();
    bool failed = false;
    auto fail_with = [&](std::string text) {
        log::error(kSessionLog, "recorder: {}", text);
        writer_error->set(std::move(text));
        failed = true;
    };
    std::vector<float> zeros;
    while (auto m = queue->receive()) {
        if (m->type == WriterMessage::Type::Finish) break;
        // After an error the loop goes on taking messages without writing them, so the queue keeps
        // draining and a waiting sender isn't held up before Finish arrives.
        if (failed) continue;
        if (m->track >= files.size()) continue;
        FloatWavFile& f = files[m->track];
        if (m->type == WriterMessage::Type::Gap) {
            std::uint64_t left = m->frames;
            const std::uint64_t chunk = 48000;
            // One second of silence, reused and enlarged when a track with more channels needs it.
            // A gap of 100000 frames is written as 48000, 48000 and 4000, so memory use doesn't
            // grow with the gap.
            if (zeros.size() < chunk * f.channels) zeros.assign(static_cast<std::size_t>(chunk * f.channels), 0.0f);
            while (left > 0 && !failed) {
                const std::uint64_t n = std::min(left, chunk);
                if (auto st = wav_write_samples(f, std::span<const float>(zeros.data(), n * f.channels)); !st)
                    fail_with(st.error());
                left -= n;
            }
        } else if (auto st = wav_write_samples(f, m->samples); !st) {
            fail_with(st.error());
        }
        if (failed) continue;
        const auto t = now();
        // Looked at only after a message has been handled, so an idle queue refreshes nothing. One
        // refresh covers all files, not just the one written last.
        if (t - last_refresh >= 2s) {
            last_refresh = t;
            for (auto& file : files)
                if (auto st = wav_update_header(file); !st) {
                    fail_with(st.error());
                    break;
                }
        }
    }
    // The queue is done with: senders waiting for room are let go.
    queue->close();
    // Runs after a write error as well, so every file is finished. An error here replaces the text
    // stored before.
    for (auto& f : files)
        if (auto r = wav_finish(std::move(f)); !r) writer_error->set(r.error());
}

Result<RecordingSession> recording_disk_writer(const fs::path& folder, const std::vector<TrackPlan>& plans,
                                               std::uint64_t start, std::vector<std::string> music,
                                               platform::Clock& clock, std::size_t queue_limit) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", settings::path_text(folder), ec.message()));
    std::vector<FloatWavFile> files;
    // All files are created before the thread starts, so a failure here returns with no writer to
    // stop. Their order is that of the plans, which the track index of each message depends on.
    for (const auto& p : plans) {
        auto f = wav_create(folder / p.file, static_cast<std::uint16_t>(p.channels));
        if (!f) return fail(f.error());
        files.push_back(std::move(*f));
    }
    RecordingSession s;
    s.queue = std::make_shared<WriterQueue>(queue_limit);
    try {
        // The thread holds its own shares of the queue and the error slot and never refers to the
        // session, so the session can be moved while it runs. The clock is a plain pointer and
        // must outlive the writer.
        s.writer = crash::start_thread("bnk-rec-writer", [files = std::move(files), queue = s.queue,
                                                          error = s.writerError, c = &clock]() mutable {
            recording_session_thread(std::move(files), queue, error, c);
        });
    } catch (const std::system_error& e) {
        return fail(fmt::format("Could not start the disk writer: {}", e.what()));
    }
    s.startWall = clock.system_now();
    s.startInstant = clock.steady_now();
    for (const auto& p : plans) s.tracks.push_back(TrackState{std::nullopt, p, 0, 0, 0, 0, kLevelFloorDb});
    s.folder = folder;
    s.folderName = folder.has_filename() ? folder.filename().string() : std::string();
    s.musicApps = std::move(music);
    // Both begin at the same frame, so the first pump starts its window exactly there and the
    // session's length is `written` minus `start`.
    s.start = s.written = start;
    return s;
}

}  // namespace bnk::replay
