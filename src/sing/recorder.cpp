#include "sing/recorder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/metering/analysis.hpp"
#include "engine/waveform.hpp"
#include "sing/commands.hpp"
#include "platform/clock.hpp"
#include "sing/threads.hpp"
#include "takes/output_files.hpp"

namespace bnk::sing {

namespace fs = std::filesystem;

// ---- taps ----

std::int64_t capture_origin_ns() {
    static std::atomic<std::int64_t> origin{0};
    std::int64_t o = origin.load();
    if (o != 0) return o;
    const std::int64_t now = std::max<std::int64_t>(platform::clock().steady_now().time_since_epoch().count(), 1);
    std::int64_t expected = 0;
    return origin.compare_exchange_strong(expected, now) ? now : expected;
}

std::uint64_t TapReaders::dropped() const {
    if (!open) return 0;
    const std::uint64_t mic_drops = engine::SingTap::instance().drops();
    return (mic_drops >= mic_drop_base ? mic_drops - mic_drop_base : 0) +
           engine::output::sing_music_tap().drops.load(std::memory_order_relaxed);
}

namespace {

// Holds the music tap's producer lock (the producer only ever tries it).
void lock_music_slot(engine::output::SingMusicTap& tap) {
    bool expected = false;
    while (!tap.busy.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
        expected = false;
        std::this_thread::yield();
    }
}

}  // namespace

TapReaders sing_taps_open() {
    TapReaders r;
    const std::int64_t origin = capture_origin_ns();
    auto mic = rt::make_spsc_ring<engine::SingTapItem>(kTapRingBlocks);
    auto music = std::make_shared<rt::SpscRing<engine::output::SingMusicRecord>>(kTapRingBlocks);
    auto& mtap = engine::output::sing_music_tap();
    lock_music_slot(mtap);
    mtap.ring.store(music.get(), std::memory_order_release);
    mtap.seq.store(0);
    mtap.drops.store(0);
    mtap.reference_ns.store(origin);
    mtap.busy.store(false, std::memory_order_release);
    auto& tap = engine::SingTap::instance();
    // The mic tap's counters run on across takes: numbers are taken relative to now.
    r.mic_base = tap.blocks();
    r.mic_drop_base = tap.drops();
    tap.install(std::move(mic.producer), origin);
    mtap.on.store(true, std::memory_order_release);
    r.mic = std::move(mic.consumer);
    r.music = std::move(music);
    r.open = true;
    return r;
}

void sing_taps_close() {
    auto& mtap = engine::output::sing_music_tap();
    mtap.on.store(false, std::memory_order_release);
    engine::SingTap::instance().remove();
    lock_music_slot(mtap);
    mtap.ring.store(nullptr, std::memory_order_release);
    mtap.busy.store(false, std::memory_order_release);
}

// ---- tracks ----

std::optional<std::string> write_tap_block(TakeTrack& track, const TapBlock& block) {
    if (!track.writer) return std::nullopt;
    if (block.seq < track.nextSeq) return std::nullopt;
    if (track.failed) {
        // Nothing more reaches the file: the block is lost like a dropped one.
        track.missing += block.seq - track.nextSeq + 1;
        track.nextSeq = block.seq + 1;
        return std::nullopt;
    }
    static const std::array<float, 2 * kTapFrames> silence{};
    const std::size_t n = static_cast<std::size_t>(track.channels) * kTapFrames;
    for (std::uint64_t gap = track.nextSeq; gap < block.seq; ++gap) {
        if (auto st = replay::wav_write_samples(*track.writer, std::span<const float>(silence.data(), n)); !st) {
            track.failed = st.error();
            track.missing += block.seq - gap + 1;
            track.nextSeq = block.seq + 1;
            return st.error();
        }
        ++track.missing;
        track.nextSeq = gap + 1;
    }
    if (auto st = replay::wav_write_samples(*track.writer, block.samples.first(std::min(n, block.samples.size())));
        !st) {
        track.failed = st.error();
        track.missing += 1;
        track.nextSeq = block.seq + 1;
        return st.error();
    }
    track.blockLog.emplace_back(block.seq, block.captureNs);
    track.nextSeq = block.seq + 1;
    return std::nullopt;
}

std::optional<std::string> TakeRecording::drain(float& tick_peak) {
    if (!taps.open) return std::nullopt;
    std::optional<std::string> error;
    // One block at a time through a scratch item: no allocation per block.
    static thread_local engine::SingTapItem item;
    while (taps.mic && taps.mic.try_pop(item)) {
        const std::span<const float> s(item.samples.data(), kTapFrames);
        float peak = 0.0f;
        for (float v : s) peak = std::max(peak, std::fabs(v));
        tick_peak = std::max(tick_peak, peak);
        const std::uint64_t seq = item.block >= taps.mic_base ? item.block - taps.mic_base : 0;
        const bool had_failed = mic.failed.has_value();
        auto e = write_tap_block(mic, {s, seq, item.ns});
        if (e && !had_failed && !error) error = std::move(e);
    }
    static thread_local engine::output::SingMusicRecord rec;
    while (taps.music && taps.music->try_pop(rec)) {
        if (!backing || !backing->writer) continue;
        const bool had_failed = backing->failed.has_value();
        auto e = write_tap_block(*backing, {std::span<const float>(rec.samples, 2 * kTapFrames), rec.seq, rec.time_ns});
        if (e && !had_failed && !error) error = std::move(e);
    }
    return error;
}

TakeRecording::~TakeRecording() {
    if (taps.open) sing_taps_close();
}

void TakeRecording::cancel() {
    if (taps.open) {
        sing_taps_close();
        taps = TapReaders{};
    }
    std::error_code ec;
    if (mic.writer) {
        (void)replay::wav_finish(std::move(*mic.writer));
        mic.writer.reset();
    }
    fs::remove(mic.path, ec);
    if (backing) {
        if (backing->writer) {
            (void)replay::wav_finish(std::move(*backing->writer));
            backing->writer.reset();
        }
        fs::remove(backing->path, ec);
    }
}

// ---- clock fit and alignment ----

std::optional<ClockFit> fit_block_clock(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& log) {
    if (log.empty()) return std::nullopt;
    const double P = kNominalNsPerFrame;
    struct Point {
        double x, y;
    };
    std::vector<Point> windows;
    std::uint64_t window = ~0ull;
    for (const auto& [seq, ns] : log) {
        const double x = static_cast<double>((seq + 1) * kTapFrames);
        const double y = static_cast<double>(ns) - x * P;
        const std::uint64_t w = seq / 200;
        if (windows.empty() || w != window) {
            windows.push_back({x, y});
            window = w;
        } else if (y < windows.back().y) {
            windows.back() = {x, y};
        }
    }
    double ymin = windows.front().y;
    for (const auto& p : windows) ymin = std::min(ymin, p.y);
    const std::size_t m = windows.size();
    if (m < 3) return ClockFit{ymin, P};
    double xm = 0, ym = 0;
    for (const auto& p : windows) {
        xm += p.x;
        ym += p.y;
    }
    xm /= static_cast<double>(m);
    ym /= static_cast<double>(m);
    double sxx = 0, sxy = 0;
    for (const auto& p : windows) {
        sxx += (p.x - xm) * (p.x - xm);
        sxy += (p.x - xm) * (p.y - ym);
    }
    const double slope = sxx > 0 ? sxy / sxx : 0.0;
    if (std::fabs(slope / P) * 1e6 > 500.0) return ClockFit{ymin, P};
    return ClockFit{ym - xm * slope, P + slope};
}

std::pair<std::vector<float>, bool> align_vocal(std::span<const float> s, std::uint64_t n_frames, const AlignParams& p) {
    const auto pos = [&](double i) { return (i * p.b + p.a + p.c + p.d - p.e) / p.f; };
    const double h = pos(0.0);
    const double g = n_frames == 0 ? 0.0 : static_cast<double>(n_frames - 1);
    const auto M = static_cast<std::int64_t>(s.size());
    std::vector<float> out(n_frames, 0.0f);
    const auto at = [&](std::int64_t k) { return k >= 0 && k < M ? s[static_cast<std::size_t>(k)] : 0.0f; };
    if (std::fabs(pos(g) - h - g) < 0.5) {
        const auto k = static_cast<std::int64_t>(std::round(h));
        for (std::uint64_t i = 0; i < n_frames; ++i) out[i] = at(k + static_cast<std::int64_t>(i));
        return {std::move(out), false};
    }
    for (std::uint64_t i = 0; i < n_frames; ++i) {
        const double r = pos(static_cast<double>(i));
        const double t = std::floor(r);
        const auto ti = static_cast<std::int64_t>(t);
        const auto u = static_cast<float>(r - t);
        const float p0 = at(ti - 1), p1 = at(ti), p2 = at(ti + 1), p3 = at(ti + 2);
        out[i] = u == 0.0f ? p1
                           : p1 + u * (0.5f * p2 - 0.5f * p0 +
                                       u * (p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3 +
                                            u * (1.5f * p1 - 0.5f * p0 - 1.5f * p2 + 0.5f * p3)));
    }
    return {std::move(out), true};
}

Status write_aligned_vocal(const fs::path& final_path, std::span<const float> samples) {
    const fs::path part = takes::partial_output_path(final_path);
    const settings::PartialFilesNote note({part});
    auto w = replay::wav_create(part, 1);
    if (!w) return fail(w.error());
    if (auto st = replay::wav_write_samples(*w, samples); !st) {
        (void)replay::wav_finish(std::move(*w));
        std::error_code ec;
        fs::remove(part, ec);
        return st;
    }
    if (auto f = replay::wav_finish(std::move(*w)); !f) {
        std::error_code ec;
        fs::remove(part, ec);
        return fail(f.error());
    }
    return takes::move_output_into_place(part, final_path);
}

Result<std::vector<float>> read_wav_samples(replay::WavInput&& reader) {
    replay::WavInput r = std::move(reader);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(r.total_frames() * std::max<std::uint16_t>(r.channels, 1)));
    std::vector<float> buf(static_cast<std::size_t>(4800) * std::max<std::uint16_t>(r.channels, 1));
    for (;;) {
        const std::size_t frames = r.read_frames(buf);
        if (frames == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(frames * r.channels));
    }
    return out;
}

std::optional<std::vector<std::int16_t>> take_waveform(const fs::path& vocal) {
    auto reader = replay::wav_open_reader(vocal);
    if (!reader) return std::nullopt;
    const std::uint16_t channels = std::max<std::uint16_t>(reader->channels, 1);
    auto samples = read_wav_samples(std::move(*reader));
    if (!samples) return std::nullopt;
    if (channels > 1) {
        for (std::size_t i = 0; i * channels < samples->size(); ++i) (*samples)[i] = (*samples)[i * channels];
        samples->resize(samples->size() / channels);
    }
    return engine::waveform_pairs(*samples);
}

namespace {

// Waveforms read since the last hand-over go in once this many wait, or this long passed.
constexpr std::size_t kWaveformBatch = 256;
constexpr auto kWaveformBatchTime = std::chrono::milliseconds(500);

// The body of "bnk-sing-wave": each take's vocal read in list order, without a lock; the
// waveforms handed over in batches, each kept only while the song read from `folder` is
// open and still has that take with that vocal (one that has a waveform keeps it).
void read_waveforms(const std::weak_ptr<SingSession>& weak, const std::atomic<bool>& stop, const fs::path& folder,
                    const std::vector<std::pair<std::uint32_t, std::string>>& takes, platform::Clock& clock) {
    std::vector<std::pair<std::size_t, std::vector<std::int16_t>>> read;  // by index into `takes`
    auto since = clock.steady_now();
    // False once the song is gone, the session is gone or the reading is stopped.
    const auto hand_over = [&]() -> bool {
        auto s = weak.lock();
        if (!s) return false;
        {
            std::lock_guard g(s->m);
            if (stop.load() || !s->song || s->song_folder != folder) return false;
            std::map<std::uint32_t, const std::string*> vocals;
            for (const Take& t : s->song->takes) vocals.emplace(t.n, &t.vocal);
            for (auto& [i, w] : read) {
                const auto it = vocals.find(takes[i].first);
                if (it != vocals.end() && *it->second == takes[i].second)
                    s->take_waveforms.try_emplace(it->first, std::move(w));
            }
        }
        read.clear();
        since = clock.steady_now();
        s->emit_state(true);
        return true;
    };
    for (std::size_t i = 0; i < takes.size(); ++i) {
        if (stop.load()) return;
        if (auto file = song_file_named(folder, takes[i].second))
            if (auto w = take_waveform(*file)) read.emplace_back(i, std::move(*w));
        if (read.size() >= kWaveformBatch || (!read.empty() && clock.steady_now() - since >= kWaveformBatchTime))
            if (!hand_over()) return;
    }
    if (!read.empty()) (void)hand_over();
}

}  // namespace

void SingSession::read_waveforms_later(fs::path folder, std::vector<std::pair<std::uint32_t, std::string>> takes) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard g(waveforms_m_);
        if (waveforms_stop_) waveforms_stop_->store(true);
        waveforms_stop_ = stop;
    }
    if (takes.empty()) return;
    std::weak_ptr<SingSession> weak = weak_from_this();
    auto clock = clock_;
    auto body = [weak, stop, folder, takes, clock] { read_waveforms(weak, *stop, folder, takes, *clock); };
    // Without a thread of its own the reading runs here.
    if (auto st = waveform_threads_.start("bnk-sing-wave", body); !st) body();
}

void SingSession::stop_waveforms() {
    {
        std::lock_guard g(waveforms_m_);
        if (waveforms_stop_) waveforms_stop_->store(true);
    }
    waveform_threads_.join(true);
}

namespace {

// A temporary file moved to its final name, never over an existing one.
Status keep_file(const fs::path& from, const fs::path& to, std::uint32_t n) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if (err == EEXIST) return fail(fmt::format("Take {} already exists; nothing was overwritten", n));
    return fail("Could not keep the take: " + std::error_code(err, std::system_category()).message());
}

float db_of(float peak) { return 20.0f * std::log10(std::max(peak, 1e-10f)); }

// The end of a finished take (stored) or a failed one, then the state goes out.
void end_take(const std::shared_ptr<SingSession>& session, std::uint32_t n, std::optional<Take> take,
              std::optional<std::string> failure, std::optional<std::vector<std::int16_t>> waveform = std::nullopt) {
    {
        std::lock_guard g(session->m);
        if (failure) {
            session->message = "The take could not be saved: " + *failure;
        } else if (!session->song || !session->song_folder) {
            session->message = "Pick your song first";
            session->lastTake = n;
        } else {
            session->song->takes.push_back(std::move(*take));
            if (waveform) session->take_waveforms[n] = std::move(*waveform);
            else session->take_waveforms.erase(n);
            if (auto st = save_project(*session->song_folder, *session->song); !st) session->message = st.error();
            session->lastTake = n;
        }
        session->phase = kPhaseIdle;
    }
    session->fill_key_and_tempo();
    session->emit_state(true);
}

}  // namespace

void finish_take(std::unique_ptr<TakeRecording> take, const std::shared_ptr<SingSession>& session, std::uint32_t n) {
    if (!take) return end_take(session, n, std::nullopt, "The take had not started");
    const SingLinks& links = session->links();
    const float out_latency = links.out_latency_ms ? links.out_latency_ms() : 0.0f;
    const float in_latency = links.in_latency_ms ? links.in_latency_ms() : 0.0f;
    auto failed = [&](std::string text) { end_take(session, n, std::nullopt, std::move(text)); };

    // 3, 4. The last blocks, then the taps close. A write error keeps what was written,
    // as during the recording, and says so.
    float tick_peak = 0.0f;
    auto drained = take->drain(tick_peak);
    take->maxPeak = std::max(take->maxPeak, tick_peak);
    take->lastPeak = tick_peak;
    const std::uint64_t tap_dropped = take->taps.dropped();
    if (take->taps.open) {
        sing_taps_close();
        take->taps = TapReaders{};
    }
    if (drained) {
        std::lock_guard g(session->m);
        session->message = "Recording failed: " + *drained;
    }
    // 5, 6. After a failed write the header may not be fixed up; the reader then takes
    // the data to the end of the file.
    std::uint64_t dropped = tap_dropped + take->mic.missing;
    if (take->mic.writer) {
        auto done = replay::wav_finish(std::move(*take->mic.writer));
        take->mic.writer.reset();
        if (!done && !take->mic.failed) return failed(done.error());
    }
    // 7.
    const fs::path vocal_path = take->songFolder / fmt::format("Take {}.wav", n);
    const fs::path backing_path = take->songFolder / fmt::format("Take {} backing.wav", n);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(vocal_path, ec)) || fs::exists(fs::symlink_status(backing_path, ec)))
        return failed(fmt::format("Take {} already exists; nothing was overwritten", n));
    // 8.
    const float peak_db_raw = db_of(take->maxPeak);
    const std::uint64_t mic_frames = take->mic.nextSeq * kTapFrames;

    Take t;
    t.n = n;
    t.vocal = fmt::format("Take {}.wav", n);
    t.peakDb = static_cast<float>(std::round(static_cast<double>(peak_db_raw) * 10.0) / 10.0);
    // A peak of -0.3 dBFS given as a 32-bit sample reads back a hair under it.
    t.clipped = peak_db_raw >= -0.3f - 1e-4f;
    t.align.outLatencyMs = out_latency;

    const bool aligned = take->backing && !take->backing->blockLog.empty() && !take->mic.blockLog.empty();
    if (!aligned) {
        if (take->backing) {
            if (take->backing->writer) (void)replay::wav_finish(std::move(*take->backing->writer));
            take->backing->writer.reset();
            fs::remove(take->backing->path, ec);
        }
        if (auto st = keep_file(take->mic.path, vocal_path, n); !st) return failed(st.error());
        t.seconds = static_cast<float>(static_cast<double>(mic_frames) / 48000.0);
        t.align.droppedBlocks = dropped;
    } else {
        TakeTrack& backing = *take->backing;
        if (backing.writer) {
            auto done = replay::wav_finish(std::move(*backing.writer));
            backing.writer.reset();
            if (!done && !backing.failed) return failed(done.error());
        }
        const auto mic_fit = fit_block_clock(take->mic.blockLog);
        if (!mic_fit) return failed("No mic audio was recorded");
        const auto back_fit = fit_block_clock(backing.blockLog);
        if (!back_fit) return failed("No music was recorded");
        dropped += backing.missing;
        AlignParams p;
        p.a = back_fit->offsetNs;
        p.b = back_fit->nsPerFrame;
        p.c = static_cast<double>(out_latency) * 1e6;
        p.d = 0.0;
        // The stamp is when the block reached the engine; it was sung the input latency earlier.
        p.e = mic_fit->offsetNs - static_cast<double>(in_latency) * 1e6;
        p.f = mic_fit->nsPerFrame;
        auto reader = replay::wav_open_reader(take->mic.path);
        if (!reader) return failed(reader.error());
        auto samples = read_wav_samples(std::move(*reader));
        if (!samples) return failed(samples.error());
        auto back_reader = replay::wav_open_reader(backing.path);
        if (!back_reader) return failed(back_reader.error());
        const std::uint64_t N = back_reader->total_frames();
        back_reader = replay::WavInput{};
        auto [out, resampled] = align_vocal(*samples, N, p);
        samples->clear();
        samples->shrink_to_fit();
        if (auto st = write_aligned_vocal(vocal_path, out); !st) return failed(st.error());
        if (auto st = keep_file(backing.path, backing_path, n); !st) return failed(st.error());
        fs::remove(take->mic.path, ec);
        t.backing = fmt::format("Take {} backing.wav", n);
        t.seconds = static_cast<float>(static_cast<double>(N) / 48000.0);
        t.align.offsetMs = static_cast<float>((p.c + p.a - p.e) / p.f / 48000.0 * 1000.0);
        t.align.micDriftPpm = static_cast<float>((p.f / kNominalNsPerFrame - 1.0) * 1e6);
        t.align.backingDriftPpm = static_cast<float>((p.b / kNominalNsPerFrame - 1.0) * 1e6);
        t.align.inLatencyMs = in_latency;
        t.align.resampled = resampled;
        t.align.droppedBlocks = dropped;
    }
    t.recordedMs = wall_clock_ms(session->clock());
    // Read back from the kept file: the take as it will play, aligned or not.
    auto waveform = take_waveform(vocal_path);
    end_take(session, n, std::move(t), std::nullopt, std::move(waveform));
}

// ---- finishing threads ----

namespace {

ThreadList& take_threads() {
    static ThreadList t;
    return t;
}

// Starts "bnk-sing-take"; the system's error text when no thread can be made.
Status start_finishing(std::unique_ptr<TakeRecording> take, const std::shared_ptr<SingSession>& session,
                       std::uint32_t n) {
    // The take is handed over only once the thread exists, so a failed start keeps it here.
    auto holder = std::make_shared<std::unique_ptr<TakeRecording>>(std::move(take));
    auto st = take_threads().start("bnk-sing-take", [holder, session, n] { finish_take(std::move(*holder), session, n); });
    if (!st) {
        // The take is lost: its taps close and its files are closed where they are.
        if (TakeRecording* t = holder->get()) {
            if (t->taps.open) sing_taps_close();
            if (t->mic.writer) (void)replay::wav_finish(std::move(*t->mic.writer));
            if (t->backing && t->backing->writer) (void)replay::wav_finish(std::move(*t->backing->writer));
        }
    }
    return st;
}

}  // namespace

void join_take_threads(bool all) { take_threads().join(all); }

// ---- stop ----

Result<SingState> sing_stop_recording(const std::shared_ptr<SingSession>& session) {
    std::unique_ptr<TakeRecording> take;
    std::uint32_t phase = kPhaseIdle, n = 0;
    {
        std::lock_guard g(session->m);
        phase = session->phase;
        n = session->take_n;
        if (phase == kPhaseCountIn) {
            session->phase = kPhaseIdle;
            take = std::move(session->take);
        } else if (phase == kPhaseRecording) {
            session->phase = kPhaseFinishing;
            take = std::move(session->take);
        } else {
            return fail("Nothing is recording");
        }
    }
    if (phase == kPhaseCountIn) {
        if (take) take->cancel();
        session->reset_after_take();
    } else {
        session->reset_after_take();
        if (auto st = start_finishing(std::move(take), session, n); !st) {
            {
                std::lock_guard g(session->m);
                session->phase = kPhaseIdle;
                session->message = "Could not finish the take: " + st.error();
            }
            session->emit_state(true);
            return fail("Could not finish the take: " + st.error());
        }
    }
    session->emit_state(true);
    return session->build_state();
}

// ---- the loop ----

SingRecorder::SingRecorder(std::shared_ptr<SingSession> session) : session_(std::move(session)) {}

SingRecorder::~SingRecorder() { stop(); }

Status SingRecorder::start() {
    if (thread_.joinable()) return {};
    stop_.store(false);
    session_->set_waker([this] { wake(); });
    try {
        thread_ = crash::start_thread("bnk-sing", [this] { run(*this); });
    } catch (const std::system_error& e) {
        session_->set_waker({});
        return fail(e.what());
    }
    return {};
}

void SingRecorder::wake() {
    {
        std::lock_guard g(wake_m_);
        woken_ = true;
    }
    wake_.notify_all();
}

void SingRecorder::stop() {
    session_->set_waker({});
    {
        std::lock_guard g(wake_m_);
        stop_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    join_take_threads(true);
}

void SingRecorder::run(SingRecorder& self) {
    platform::Clock& clock = self.session_->clock();
    while (!self.stop_.load()) {
        // Nothing under way: asleep until a command starts something (a backstop bounds
        // a missed wake).
        const auto pause = self.tick() ? std::chrono::milliseconds(20) : std::chrono::milliseconds(5000);
        std::unique_lock lk(self.wake_m_);
        clock.wait_for(lk, self.wake_, pause, [&] { return self.stop_.load() || self.woken_; });
        self.woken_ = false;
    }
    // A take still open at exit: its taps close and its files stay for the next run.
    std::unique_ptr<TakeRecording> left;
    {
        std::lock_guard g(self.session_->m);
        left = std::move(self.session_->take);
    }
    if (left && left->taps.open) sing_taps_close();
}

void SingRecorder::open_take(std::uint32_t n, fs::path folder, std::string kind) {
    auto take = std::make_unique<TakeRecording>();
    take->n = n;
    take->songFolder = folder;
    const fs::path work = folder / ".work";
    std::optional<std::string> failure;
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) failure = fmt::format("Could not create {}: {}", work.string(), ec.message());
    if (!failure) {
        take->mic.path = work / fmt::format("rec {} mic.wav", n);
        take->mic.channels = 1;
        auto w = replay::wav_create(take->mic.path, 1);
        if (!w) failure = w.error();
        else take->mic.writer = std::move(*w);
    }
    if (!failure && kind != "voice") {
        TakeTrack b;
        b.path = work / fmt::format("rec {} backing.wav", n);
        b.channels = 2;
        auto w = replay::wav_create(b.path, 2);
        if (!w) failure = w.error();
        else b.writer = std::move(*w);
        take->backing = std::move(b);
    }
    if (failure) {
        take->cancel();
        {
            std::lock_guard g(session_->m);
            if (session_->phase == kPhaseCountIn && session_->take_n == n) {
                session_->phase = kPhaseIdle;
                session_->message = "The take could not start: " + *failure;
            }
        }
        session_->emit_state(true);
        return;
    }
    take->taps = sing_taps_open();
    std::unique_ptr<TakeRecording> stale;
    {
        std::lock_guard g(session_->m);
        // A stop or cancel while the files were being made: nothing stays open.
        if (session_->phase == kPhaseCountIn && session_->take_n == n && !session_->take)
            session_->take = std::move(take);
        else
            stale = std::move(take);
    }
    if (stale) stale->cancel();
}

bool SingRecorder::tick() {
    SingSession& s = *session_;
    const platform::SteadyTime now = s.clock().steady_now();
    std::uint32_t phase = 0, n = 0;
    bool open_now = false, start_backing = false, cap_reached = false;
    fs::path folder;
    std::string kind;
    {
        std::lock_guard g(s.m);
        phase = s.phase;
        n = s.take_n;
        const float elapsed = seconds_since(s.phase_start, now);
        if (phase == kPhaseRecording && elapsed >= kMaxTakeSeconds) {
            s.message = std::string(kTakeCapText);
            cap_reached = true;
        } else if (phase == kPhaseCountIn) {
            if (elapsed >= 3.0f && s.take) {
                s.phase = kPhaseRecording;
                s.phase_start = now;
                start_backing = !(s.song && s.song->source.kind == "app");
            } else if (elapsed >= 2.5f && !s.take && s.song && s.song_folder) {
                open_now = true;
                folder = *s.song_folder;
                kind = s.song->source.kind;
            }
        }
    }
    if (cap_reached) {
        (void)sing_stop_recording(session_);
        return true;
    }
    if (open_now) open_take(n, folder, kind);
    if (start_backing) {
        const SingLinks& l = s.links();
        if (l.karaoke_on && l.player_control && l.karaoke_on()) (void)l.player_control("play", std::nullopt);
    }
    // 4. Drain and meter.
    std::optional<std::string> write_error;
    {
        std::lock_guard g(s.m);
        if (s.take) {
            float tick_peak = 0.0f;
            write_error = s.take->drain(tick_peak);
            s.take->maxPeak = std::max(s.take->maxPeak, tick_peak);
            s.take->lastPeak = tick_peak;
            s.input_level = std::max(s.input_level - 1.5f, db_of(tick_peak));
            if (write_error) s.message = "Recording failed: " + *write_error;
        }
    }
    // A failed write ends the take; what was written is kept.
    if (write_error) {
        (void)sing_stop_recording(session_);
    }
    level_check_step();
    job_watch_step();
    bool publish = false;
    {
        std::lock_guard g(s.m);
        publish = s.phase != kPhaseIdle || s.level_slot || s.render_job;
        std::lock_guard pg(s.player_m);
        if (s.player && s.player->handle && !s.player->handle->ended.load()) publish = true;
    }
    if (publish) s.emit_state(false);
    return publish;
}

void SingRecorder::job_watch_step() {
    SingSession& s = *session_;
    std::optional<std::uint64_t> id;
    {
        std::lock_guard g(s.m);
        id = s.render_job;
    }
    if (!id) return;
    // The queue's lock is taken without the Sing lock.
    std::optional<takes::Job> job = s.links().find_job ? s.links().find_job(*id) : std::nullopt;
    {
        std::lock_guard g(s.m);
        if (s.render_job != id) return;
        if (!job) {
            s.render_job.reset();
            return;
        }
        s.job_view =
            JobView{job->id, std::string(takes::job_state_name(job->state)), job->progress, job->step, job->error};
        if (!takes::is_finished(job->state)) return;
        s.render_job.reset();
        if (job->state == takes::JobState::failed) {
            s.message = job->error.value_or("Make it pro did not finish");
        } else {
            if (job->state == takes::JobState::done && job->result && s.song && s.song_folder) {
                s.song->lastRender = *job->result;
                if (!s.song->key && job->result->is_object()) {
                    if (auto k = job->result->find("key"); k != job->result->end())
                        if (auto key = SongKey::read(*k)) s.song->key = *key;
                }
                if (auto st = save_project(*s.song_folder, *s.song); !st) s.message = st.error();
            }
            s.job_view.reset();
        }
    }
    s.emit_state(true);
}

}  // namespace bnk::sing
