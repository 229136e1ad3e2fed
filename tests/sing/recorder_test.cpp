// The sing recorder: tap consumers against the engine's taps, block writing with holes,
// clock fits, alignment, take finishing and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>

#include "engine/waveform.hpp"
#include "harness.hpp"
#include "platform/sim/sim_clock.hpp"
#include "sing/recorder.hpp"
#include "support/idle_wait.hpp"

namespace bnk::sing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Nanoseconds per frame on an exact clock. The expected values below rest on it: a block of 480
// frames lasts 10 ms, so 1 ms is 48 frames.
constexpr double P = kNominalNsPerFrame;

// A file that cannot be opened is recorded as a failure and read as empty, so the caller goes on
// to its own size check instead of dereferencing a failed reader.
std::vector<float> read_all(const fs::path& p) {
    auto r = replay::wav_open_reader(p);
    EXPECT_TRUE(r) << p;
    if (!r) return {};
    return *read_wav_samples(std::move(*r));
}

// The music tap's producer contract, as the speakers chain's source thread runs it.
void push_music(float value, std::int64_t now_ns) {
    auto& tap = engine::output::sing_music_tap();
    if (!tap.on.load()) return;
    // The number is taken before the busy flag is tried, so a block dropped further down still
    // uses one up. The consumer sees the gap in the numbers and can put silence there.
    const std::uint64_t seq = tap.seq.fetch_add(1);
    bool expected = false;
    // A producer that finds the tap busy gives its block up and counts it instead of waiting, as
    // an audio thread must not block.
    if (!tap.busy.compare_exchange_strong(expected, true)) {
        tap.drops.fetch_add(1);
        return;
    }
    auto* ring = tap.ring.load();
    engine::output::SingMusicRecord rec;
    std::fill(std::begin(rec.samples), std::end(rec.samples), value);
    rec.seq = seq;
    // Times are relative to the tap's reference, not absolute, so they can be compared with the
    // mic's.
    rec.time_ns = static_cast<std::uint64_t>(now_ns - tap.reference_ns.load());
    // A ring that is absent or full counts as a drop, just like a busy tap.
    if (!ring || !ring->try_push(rec)) tap.drops.fetch_add(1);
    tap.busy.store(false);
}

// Sends 510 blocks to both taps with nothing reading them, so that each ring fills at 500. The
// second pass expects the same numbers and drop counts as the first, which shows that opening the
// taps starts both afresh.
TEST(SingTaps, ConsumersGetBlocksInOrderAndCountDrops) {
    test::TempDir dir;
    // An earlier take moved the mic tap's counter on: numbers start at 0 for each take.
    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE(take);
        TakeRecording t;
        t.mic.path = dir.path() / fmt::format("m{}.wav", take);
        t.mic.writer = std::move(*replay::wav_create(t.mic.path, 1));
        TakeTrack b;
        b.channels = 2;
        b.path = dir.path() / fmt::format("b{}.wav", take);
        b.writer = std::move(*replay::wav_create(b.path, 2));
        t.backing = std::move(b);
        t.taps = sing_taps_open();
        // Read after the taps are open, because the logged times count from this origin: block 0,
        // pushed at origin + 10 ms, must be logged as 10'000'000.
        const std::int64_t origin = capture_origin_ns();
        std::vector<float> block(480);
        for (int i = 0; i < 510; ++i) {
            std::fill(block.begin(), block.end(), static_cast<float>(i) / 1000.0f);
            const std::int64_t at = origin + std::int64_t{i + 1} * 10'000'000;
            engine::SingTap::instance().push_block(block, false, at);
            push_music(static_cast<float>(i) / 1000.0f, at);
        }
        float peak = 0.0f;
        EXPECT_FALSE(t.drain(peak));
        // The last block that fits is number 499, with the value 0.499. The louder blocks 500 to
        // 509 were dropped, so they must not show in the peak.
        EXPECT_FLOAT_EQ(peak, 0.499f);
        EXPECT_EQ(t.taps.dropped(), 20u);  // 10 over the ring's 500 on each tap
        ASSERT_EQ(t.mic.blockLog.size(), 500u);
        EXPECT_EQ(t.mic.blockLog.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 10'000'000}));
        EXPECT_EQ(t.mic.blockLog.back().first, 499u);
        EXPECT_EQ(t.backing->blockLog.size(), 500u);
        sing_taps_close();
        t.taps = {};
        // Closed: the producers do nothing.
        engine::SingTap::instance().push_block(block, false, origin);
        push_music(1.0f, origin);
        // Still the 10 from before the close: a push to a closed tap is ignored, not counted as a
        // drop.
        EXPECT_EQ(engine::output::sing_music_tap().drops.load(), 10u);
        EXPECT_FALSE(engine::SingTap::instance().on());
        (void)replay::wav_finish(std::move(*t.mic.writer));
        (void)replay::wav_finish(std::move(*t.backing->writer));
        const auto mic = read_all(t.mic.path);
        ASSERT_EQ(mic.size(), 500u * 480u);
        // Sample 480 * 7 is the first one of block 7, which was filled with 7 / 1000. A lost or
        // swapped block would put another value here.
        EXPECT_FLOAT_EQ(mic[480 * 7], 0.007f);
        // The count is of samples, not frames, hence the factor 2 for the stereo backing.
        EXPECT_EQ(read_all(t.backing->path).size(), 2u * 500u * 480u);
    }
}

// Block 3 arrives while 2 is expected, so one silent block is written in its place, then block 3,
// and the next number becomes 4. When block 2 turns up its place is already taken, and it is left
// out without an error.
TEST(SingTaps, HolesBecomeSilenceAndLateBlocksAreIgnored) {
    test::TempDir dir;
    TakeTrack t;
    t.path = dir.path() / "m.wav";
    t.writer = std::move(*replay::wav_create(t.path, 1));
    std::vector<float> ones(480, 1.0f);
    for (std::uint64_t seq : {0, 1, 3, 2}) EXPECT_FALSE(write_tap_block(t, {ones, seq, seq * 10}));
    EXPECT_EQ(t.missing, 1u);
    EXPECT_EQ(t.nextSeq, 4u);
    // Blocks 0, 1 and 3 are logged. The silent filler has no hand-over time, so it must not reach
    // the clock fit.
    EXPECT_EQ(t.blockLog.size(), 3u);
    (void)replay::wav_finish(std::move(*t.writer));
    const auto s = read_all(t.path);
    ASSERT_EQ(s.size(), 4u * 480u);
    EXPECT_EQ(s[2 * 480 + 5], 0.0f);
    EXPECT_EQ(s[3 * 480 + 5], 1.0f);
}

// Makes the log a device would leave whose clock runs ppm off nominal. A time marks the end of its
// block, hence s + 1: with an offset of 5 ms and 0 ppm, block 0 is logged at 5 + 10 = 15 ms.
std::vector<std::pair<std::uint64_t, std::uint64_t>> log_of(std::size_t blocks, double offset_ns, double ppm,
                                                            std::uint64_t jitter_every = 0) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> log;
    for (std::uint64_t s = 0; s < blocks; ++s) {
        double t = offset_ns + static_cast<double>((s + 1) * 480) * P * (1.0 + ppm * 1e-6);
        // With jitter_every = 7, blocks 1, 8, 15 and so on come 3 ms late. Hand-overs can be late
        // but not early, so the fit has to follow the earliest times; an average would be pulled
        // up by these.
        if (jitter_every && s % jitter_every == 1) t += 3e6;  // a late hand-over
        log.emplace_back(s, static_cast<std::uint64_t>(std::llround(t)));
    }
    return log;
}

TEST(ClockFit, Table) {
    struct Case {
        const char* what;
        std::size_t blocks;
        double offset_ms, ppm;
        double want_offset_ms, want_ppm;
    };
    // 6000 blocks are 60 s and 350 are 3.5 s. A slope that is too steep, or drawn from too short a
    // log, is replaced by the nominal one, so those rows expect 0 ppm.
    const Case cases[] = {
        {"5 ms late, nominal", 6000, 5.0, 0.0, 5.0, 0.0},
        {"100 ppm fitted", 6000, 2.0, 100.0, 2.0, 100.0},
        {"600 ppm refused", 6000, 2.0, 600.0, 2.0, 0.0},
        {"under three windows", 350, 1.0, 100.0, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fit = fit_block_clock(log_of(c.blocks, c.offset_ms * 1e6, c.ppm, 7));
        ASSERT_TRUE(fit);
        EXPECT_NEAR((fit->nsPerFrame / P - 1.0) * 1e6, c.want_ppm, 0.5);
        // The offset is compared just where the slope was accepted. With a refused slope part of
        // the drift ends up in the offset, which the check after the loop covers.
        if (c.want_ppm == c.ppm) {
            EXPECT_NEAR(fit->offsetNs / 1e6, c.want_offset_ms, 0.01);
        }
    }
    EXPECT_FALSE(fit_block_clock({}));
    // A refused slope keeps the smallest lateness as the offset.
    const auto refused = fit_block_clock(log_of(6000, 2e6, 600.0));
    // Held against a nominal clock, a device 600 ppm slow falls further behind with each block, so
    // block 0 is the least late: 2 ms plus 10 ms * 600e-6 = 6000 ns, together 2'006'000 ns.
    EXPECT_NEAR(refused->offsetNs, 2e6 + 480 * P * 600e-6, 1.0);
}

TEST(Align, ShiftOrInterpolate) {
    std::vector<float> mic(48000);
    // Each sample holds its own index, so an output value tells which mic sample it was taken
    // from.
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<float>(i);
    // Backing 5 ms later than the mic: backing frame 0 lines up with mic sample 240.
    AlignParams p;
    // 5e6 ns at 48 frames per ms is 240 frames. Both clocks are nominal here, so a shift by whole
    // samples is enough and no sample value changes.
    p.a = 5e6;
    auto [shifted, resampled] = align_vocal(mic, 1000, p);
    EXPECT_FALSE(resampled);
    ASSERT_EQ(shifted.size(), 1000u);
    EXPECT_EQ(shifted[0], 240.0f);
    EXPECT_EQ(shifted[999], 1239.0f);
    // Outside the recording: silence.
    p.a = -5e6;
    EXPECT_EQ(align_vocal(mic, 10, p).first[0], 0.0f);
    // Output frame 299 reads mic sample 299 - 240 = 59. Frames 0 to 239 would lie before the
    // recording starts and are silent.
    EXPECT_EQ(align_vocal(mic, 300, p).first[299], 59.0f);
    // A backing clock 100 ppm slow over 60 s: interpolated.
    std::vector<float> ramp(60 * 48000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 1e-6f;
    AlignParams q;
    // 100 ppm over 60 s adds up to 288 frames, which no single shift can take out, so the samples
    // have to be interpolated.
    q.b = P * (1.0 + 100e-6);
    // The output is 1000 frames shorter than the ramp so that the 288 frames of drift do not run
    // the reads past its end.
    auto [out, interp] = align_vocal(ramp, ramp.size() - 1000, q);
    EXPECT_TRUE(interp);
    const std::size_t i = 2'000'000;
    // Frame 2'000'000 should read from position 2'000'200. The tolerance of 1e-5 is worth 10
    // samples on this ramp, so an output that ignored the 200 frames of drift would fail.
    EXPECT_NEAR(out[i], static_cast<float>(static_cast<double>(i) * (1.0 + 100e-6) * 1e-6), 1e-5);
}

// A session over a temporary song with fake neighbours.
struct TakeFixture {
    // Declared first and so destroyed last: the session is released before its folder is removed.
    test::TempDir dir;
    std::shared_ptr<platform::sim::SimClock> clock = std::make_shared<platform::sim::SimClock>();
    std::shared_ptr<SingSession> session;
    std::vector<std::string> events;
    std::vector<std::string> player_ops;
    // Read through the links at the time of the call, so a test may change them after the fixture
    // is built.
    float out_ms = 20.0f, in_ms = 0.0f;

    // The links and the event sink capture this, so a fixture must stay where it was built; a copy
    // would still write to the first one's lists.
    explicit TakeFixture(const std::string& kind) {
        SingLinks l;
        l.out_latency_ms = [this] { return out_ms; };
        l.in_latency_ms = [this] { return in_ms; };
        l.karaoke_on = [] { return true; };
        l.karaoke_settings = [] { return std::optional<KaraokeSnapshot>(KaraokeSnapshot{}); };
        // Keeps the operation's name and drops its argument, so tests can check the order of the
        // commands but not the position of a seek.
        l.player_control = [this](std::string_view op, std::optional<double>) -> Status {
            player_ops.emplace_back(op);
            return {};
        };
        session = std::make_shared<SingSession>(std::move(l), clock);
        session->set_event_sink([this](std::string_view e, std::string) { events.emplace_back(e); });
        Project p;
        p.name = "Song";
        p.source.kind = kind;
        // The _locked methods expect the caller to hold the session's mutex.
        std::lock_guard g(session->m);
        session->open_song_locked(dir.path(), p);
    }
    fs::path work(const std::string& name) const { return dir.path() / ".work" / name; }

    // A take n with `blocks` mic blocks (and backing blocks `late_ms` later), as if recorded.
    std::unique_ptr<TakeRecording> recorded(std::uint32_t n, std::size_t blocks, bool backing, double late_ms) {
        // Writes straight to the tracks without the taps or the recorder, so finish_take can be
        // tested alone with exact times.
        auto t = std::make_unique<TakeRecording>();
        t->n = n;
        t->songFolder = dir.path();
        fs::create_directories(dir.path() / ".work");
        t->mic.path = work(fmt::format("rec {} mic.wav", n));
        t->mic.writer = std::move(*replay::wav_create(t->mic.path, 1));
        std::vector<float> block(480), stereo(960, 0.1f);
        for (std::size_t s = 0; s < blocks; ++s) {
            // A sample's value is its index * 1e-7, so a stored take shows how far it was shifted.
            for (std::size_t k = 0; k < 480; ++k) block[k] = static_cast<float>(s * 480 + k) * 1e-7f;
            EXPECT_FALSE(write_tap_block(t->mic, {block, s, static_cast<std::uint64_t>((s + 1) * 480 * P)}));
        }
        // Set by hand because these blocks do not go through drain, which reports the peak.
        t->maxPeak = 0.5f;
        if (backing) {
            TakeTrack b;
            b.channels = 2;
            b.path = work(fmt::format("rec {} backing.wav", n));
            b.writer = std::move(*replay::wav_create(b.path, 2));
            for (std::size_t s = 0; s < blocks; ++s)
                EXPECT_FALSE(write_tap_block(
                    b, {stereo, s, static_cast<std::uint64_t>((s + 1) * 480 * P + late_ms * 1e6)}));
            t->backing = std::move(b);
        }
        return t;
    }
};

TEST(FinishTake, AlignedTakeIsStoredBesideItsBacking) {
    TakeFixture f("file");
    // The phase a stop leaves behind while the take is being stored; finish_take has to bring it
    // back to idle.
    f.session->phase = kPhaseFinishing;
    finish_take(f.recorded(1, 300, true, 5.0), f.session, 1);
    ASSERT_EQ(f.session->song->takes.size(), 1u);
    const Take& t = f.session->song->takes[0];
    EXPECT_EQ(t.vocal, "Take 1.wav");
    EXPECT_EQ(t.backing, "Take 1 backing.wav");
    EXPECT_NEAR(t.align.offsetMs, 25.0f, 0.01f);  // 5 ms + 20 ms output latency
    EXPECT_EQ(t.align.micDriftPpm, 0.0f);
    EXPECT_FALSE(t.align.resampled);
    EXPECT_EQ(t.align.outLatencyMs, 20.0f);
    // 20 * log10(0.5) is -6.02, so the exact comparison with -6.0 holds because the stored level
    // is rounded.
    EXPECT_EQ(t.peakDb, -6.0f);
    EXPECT_FALSE(t.clipped);
    EXPECT_FLOAT_EQ(t.seconds, 3.0f);
    EXPECT_EQ(f.session->phase, kPhaseIdle);
    EXPECT_EQ(f.session->lastTake, 1u);
    EXPECT_FALSE(f.session->message) << *f.session->message;
    const auto vocal = read_all(f.dir.path() / "Take 1.wav");
    // The vocal gets the length of the backing, 144'000 frames, although its last 1200 frames lie
    // past the end of the mic recording.
    ASSERT_EQ(vocal.size(), 300u * 480u);
    EXPECT_FLOAT_EQ(vocal[0], 1200.0f * 1e-7f);  // 25 ms = 1200 samples in
    // The waveform is the kept file's, as aligned, not the recording's.
    EXPECT_EQ(f.session->take_waveforms.at(1), engine::waveform_pairs(vocal));
    EXPECT_TRUE(fs::exists(f.dir.path() / "Take 1 backing.wav"));
    EXPECT_FALSE(fs::exists(f.work("rec 1 mic.wav")));
    EXPECT_FALSE(fs::exists(f.work("rec 1 backing.wav")));
    // Loaded again from disk, since the session's copy alone would not show that the project was
    // saved.
    auto saved = sing_load_project(f.dir.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->takes.size(), 1u);
    EXPECT_EQ(f.events.size(), 1u);
}

TEST(FinishTake, VoiceSongAndSilentBackingKeepTheRawMic) {
    for (bool with_backing : {false, true}) {
        SCOPED_TRACE(with_backing);
        TakeFixture f(with_backing ? "file" : "voice");
        auto t = f.recorded(2, 100, false, 0);
        // A backing track that was opened but got no blocks must end like having no backing: the
        // mic is kept as it is, and the empty temporary file is removed.
        if (with_backing) {
            TakeTrack b;
            b.channels = 2;
            b.path = f.work("rec 2 backing.wav");
            b.writer = std::move(*replay::wav_create(b.path, 2));
            t->backing = std::move(b);  // karaoke off: no block came
        }
        t->mic.missing = 2;
        finish_take(std::move(t), f.session, 2);
        ASSERT_EQ(f.session->song->takes.size(), 1u);
        const Take& take = f.session->song->takes[0];
        EXPECT_FALSE(take.backing);
        EXPECT_FLOAT_EQ(take.seconds, 1.0f);
        // The output latency is noted but not applied, as there is no backing to shift the voice
        // against.
        EXPECT_EQ(take.align.offsetMs, 0.0f);
        EXPECT_EQ(take.align.outLatencyMs, 20.0f);
        EXPECT_EQ(take.align.droppedBlocks, 2u);
        EXPECT_EQ(read_all(f.dir.path() / "Take 2.wav").size(), 100u * 480u);
        EXPECT_FALSE(fs::exists(f.work("rec 2 backing.wav")));
    }
}

TEST(FinishTake, NeverOverwritesAndKeepsTheTemporaryFiles) {
    TakeFixture f("file");
    // Just the backing's name is taken. The vocal's name is free, but the two files belong
    // together, so neither may be written.
    std::ofstream(f.dir.path() / "Take 3 backing.wav") << "mine";
    f.session->phase = kPhaseFinishing;
    finish_take(f.recorded(3, 50, true, 1.0), f.session, 3);
    EXPECT_EQ(f.session->message, "The take could not be saved: Take 3 already exists; nothing was overwritten");
    EXPECT_EQ(f.session->phase, kPhaseIdle);
    EXPECT_FALSE(f.session->lastTake);
    EXPECT_TRUE(f.session->song->takes.empty());
    // Both recordings stay in the work folder, so a take that could not be stored is not lost.
    EXPECT_TRUE(fs::exists(f.work("rec 3 mic.wav")));
    EXPECT_TRUE(fs::exists(f.work("rec 3 backing.wav")));
    EXPECT_FALSE(fs::exists(f.dir.path() / "Take 3.wav"));
    // No take at all.
    finish_take(nullptr, f.session, 4);
    EXPECT_EQ(f.session->message, "The take could not be saved: The take had not started");
}

TEST(FinishTake, PeakAtTheClipLine) {
    // The line itself counts as clipped and a hundredth of a dB below it does not. In amplitude
    // the two peaks are about 0.9661 and 0.9649.
    for (auto [db, clipped] : {std::pair{-0.3f, true}, {-0.31f, false}}) {
        TakeFixture f("voice");
        auto t = f.recorded(1, 10, false, 0);
        t->maxPeak = std::pow(10.0f, db / 20.0f);
        finish_take(std::move(t), f.session, 1);
        ASSERT_EQ(f.session->song->takes.size(), 1u);
        EXPECT_EQ(f.session->song->takes[0].clipped, clipped) << db;
    }
}

// A write error: the take stops with the message and keeps what was written; the lost
// blocks count as dropped.
TEST(FinishTake, WriteErrorKeepsWhatWasWritten) {
    TakeFixture f("voice");
    auto t = f.recorded(5, 40, false, 0);
    // With an error already set, further blocks are counted and not written, and the write reports
    // no new error.
    t->mic.failed = "Could not write x: No space left on device";
    std::vector<float> block(480, 0.2f);
    EXPECT_FALSE(write_tap_block(t->mic, {block, 40, 0}));
    EXPECT_FALSE(write_tap_block(t->mic, {block, 43, 0}));
    // Block 40 is one lost block. Block 43 adds three, itself and the skipped 41 and 42, which
    // makes 4.
    EXPECT_EQ(t->mic.missing, 4u);
    finish_take(std::move(t), f.session, 5);
    ASSERT_EQ(f.session->song->takes.size(), 1u);
    EXPECT_EQ(f.session->song->takes[0].align.droppedBlocks, 4u);
    // No silence is added for blocks lost after the error; the file ends with the last block
    // written before it.
    EXPECT_EQ(read_all(f.dir.path() / "Take 5.wav").size(), 40u * 480u);
}

// Two devices with their own clocks: the speakers play a click, the singer sings one the
// moment it is heard, the mic captures it. Jittered hand-overs, lost blocks and both
// latencies; the aligned voice has its click within 1 ms of the backing's.
TEST(FinishTake, AClickSungAgainstAClickLinesUp) {
    struct Case {
        double mic_ppm, spk_ppm;
        float in_ms, out_ms;
    };
    // In the drifting cases the clocks differ by 140 ppm, which is about 60 samples by the time of
    // the click. That is more than the 48 allowed, so correcting the offsets alone would not pass.
    for (const auto& c : {Case{0, 0, 12.0f, 30.0f}, Case{-40, 100, 7.5f, 42.0f}, Case{60, -80, 20.0f, 15.0f}}) {
        SCOPED_TRACE(c.spk_ppm);
        TakeFixture f("file");
        f.in_ms = c.in_ms;
        f.out_ms = c.out_ms;
        constexpr std::size_t kBlocks = 2000;  // 20 s
        const double pm = P * (1 + c.mic_ppm * 1e-6), pb = P * (1 + c.spk_ppm * 1e-6);
        const double tm0 = 3e6, tb0 = 8e6;  // when each device's frame 0 was captured / handed over
        // Frame 432'123, which is frame 123 of block 900.
        const std::uint64_t click_frame = 48000 * 9 + 123;
        const double heard = tb0 + static_cast<double>(click_frame) * pb + c.out_ms * 1e6;
        // The mic frame being captured when the click is heard. In the first case that is 8 + 30 -
        // 3 = 35 ms, or 1680 frames, after the click's own number: 433'803.
        const auto sung = static_cast<std::size_t>(std::llround((heard - tm0) / pm));
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> jitter(0.0, 4e6);
        // Every 17th block is handed over on time, so the fit has true points to hold on to; the
        // others are up to 4 ms late. The mic and the speakers call this separately and get
        // different delays.
        const auto late = [&](std::size_t k) { return k % 17 == 0 ? 0.0 : jitter(rng); };

        auto t = std::make_unique<TakeRecording>();
        t->n = 1;
        t->songFolder = f.dir.path();
        fs::create_directories(f.dir.path() / ".work");
        t->mic.path = f.work("rec 1 mic.wav");
        t->mic.writer = std::move(*replay::wav_create(t->mic.path, 1));
        TakeTrack b;
        b.channels = 2;
        b.path = f.work("rec 1 backing.wav");
        b.writer = std::move(*replay::wav_create(b.path, 2));
        t->backing = std::move(b);
        std::vector<float> mono(480), stereo(960);
        for (std::size_t k = 0; k < kBlocks; ++k) {
            std::fill(mono.begin(), mono.end(), 0.0f);
            std::fill(stereo.begin(), stereo.end(), 0.0f);
            if (sung / 480 == k) mono[sung % 480] = 1.0f;
            if (click_frame / 480 == k) stereo[2 * (click_frame % 480)] = stereo[2 * (click_frame % 480) + 1] = 1.0f;
            // A mic block is handed over in_ms after its sound was captured, so the alignment has
            // to take the input latency off again.
            const double mic_at = tm0 + static_cast<double>((k + 1) * 480) * pm + c.in_ms * 1e6 + late(k);
            const double spk_at = tb0 + static_cast<double>((k + 1) * 480) * pb + late(k);
            // Blocks 5, 306, 607, 908 and so on are lost. The sung click falls in block 903, 905
            // or 902 depending on the case, so it is never in a lost one; changed numbers must
            // keep it so.
            if (k % 301 != 5) {  // a lost mic block now and then
                EXPECT_FALSE(write_tap_block(t->mic, {mono, k, static_cast<std::uint64_t>(mic_at)}));
            }
            if (k % 457 != 9) {
                EXPECT_FALSE(write_tap_block(*t->backing, {stereo, k, static_cast<std::uint64_t>(spk_at)}));
            }
        }
        finish_take(std::move(t), f.session, 1);
        ASSERT_EQ(f.session->song->takes.size(), 1u) << f.session->message.value_or("");
        const Take& take = f.session->song->takes[0];
        EXPECT_GT(take.align.droppedBlocks, 0u);
        EXPECT_EQ(take.align.inLatencyMs, c.in_ms);
        EXPECT_NEAR(take.align.backingDriftPpm, c.spk_ppm, 2.0);
        EXPECT_NEAR(take.align.micDriftPpm, c.mic_ppm, 2.0);
        const auto voice = read_all(f.dir.path() / "Take 1.wav");
        const auto peak = std::max_element(voice.begin(), voice.end()) - voice.begin();
        // 48 samples are 1 ms. A voice with no click in it would give position 0 and fail as well.
        EXPECT_LE(std::abs(static_cast<double>(peak) - static_cast<double>(click_frame)), 48.0)
            << "voice click at " << peak << ", backing click at " << click_frame;
    }
}

TEST(Recorder, CountInOpensThenRecordsAndStopCancelsOrFinishes) {
    TakeFixture f("file");
    // The thread is not started: the test calls tick itself and moves the clock by hand, so each
    // step happens at a known time.
    SingRecorder rec(f.session);
    {
        std::lock_guard g(f.session->m);
        f.session->arm_take_locked(1);
    }
    f.clock->advance(1s);
    rec.tick();
    EXPECT_FALSE(f.session->take);
    // Stop at 1 s: idle, no files.
    auto r = sing_stop_recording(f.session);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->recording);
    EXPECT_FALSE(fs::exists(f.dir.path() / ".work"));
    // Again, stopped at 2.7 s: the two temporary files are deleted.
    {
        std::lock_guard g(f.session->m);
        f.session->arm_take_locked(1);
    }
    // By 2.7 s the files and the tap are open, but the count-in is still running, so a stop here
    // throws the take away instead of finishing it.
    f.clock->advance(2700ms);
    rec.tick();
    ASSERT_TRUE(f.session->take);
    EXPECT_TRUE(engine::SingTap::instance().on());
    EXPECT_TRUE(fs::exists(f.work("rec 1 mic.wav")));
    EXPECT_TRUE(fs::exists(f.work("rec 1 backing.wav")));
    ASSERT_TRUE(sing_stop_recording(f.session));
    EXPECT_FALSE(fs::exists(f.work("rec 1 mic.wav")));
    EXPECT_FALSE(fs::exists(f.work("rec 1 backing.wav")));
    EXPECT_FALSE(engine::SingTap::instance().on());
    // One pair for each of the two stops. Arming and ticking do not send these, as the third take
    // below shows, and no "play" came because neither count-in ran to its end.
    EXPECT_EQ(f.player_ops, (std::vector<std::string>{"pause", "seek", "pause", "seek"}));
    // A third take runs to recording; the backing is told to play.
    f.player_ops.clear();
    {
        std::lock_guard g(f.session->m);
        f.session->arm_take_locked(1);
    }
    // Two ticks are needed: the one at 2.6 s opens the files, and the one at 3.1 s, after the
    // count-in, starts the recording.
    f.clock->advance(2600ms);
    rec.tick();
    f.clock->advance(500ms);
    rec.tick();
    EXPECT_EQ(f.session->phase, kPhaseRecording);
    EXPECT_EQ(f.player_ops, std::vector<std::string>{"play"});
    // The meter falls 1.5 dB a tick with no blocks.
    f.session->input_level = -10.0f;
    rec.tick();
    EXPECT_FLOAT_EQ(f.session->input_level, -11.5f);
    // The first stop hands the take to the finisher; the second finds nothing.
    ASSERT_TRUE(sing_stop_recording(f.session));
    auto again = sing_stop_recording(f.session);
    // The take is finished on its own thread, which may already be done here. The error text is
    // therefore checked just while the phase is not yet idle.
    if (f.session->phase != kPhaseIdle) {
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "Nothing is recording");
    }
    // Waits for the finishing thread; before this the list of takes may still be empty.
    join_take_threads(true);
    EXPECT_EQ(f.session->phase, kPhaseIdle);
    // No blocks at all came: the raw (empty) mic file is kept as the take.
    ASSERT_EQ(f.session->song->takes.size(), 1u);
    EXPECT_FALSE(f.session->song->takes[0].backing);
}

TEST(Recorder, FifteenMinutesStopTheTake) {
    TakeFixture f("voice");
    SingRecorder rec(f.session);
    {
        std::lock_guard g(f.session->m);
        f.session->arm_take_locked(7);
    }
    f.clock->advance(2600ms);
    rec.tick();
    f.clock->advance(500ms);
    rec.tick();
    ASSERT_EQ(f.session->phase, kPhaseRecording);
    // 899 s after the recording began it still runs. One more second makes 900 s, which is 15
    // minutes, and the next tick ends the take without a stop command.
    f.clock->advance(std::chrono::seconds(899));
    rec.tick();
    EXPECT_EQ(f.session->phase, kPhaseRecording);
    f.clock->advance(1s);
    rec.tick();
    join_take_threads(true);
    EXPECT_EQ(f.session->phase, kPhaseIdle);
    EXPECT_EQ(f.session->message, std::string(kTakeCapText));
    EXPECT_EQ(f.session->lastTake, 7u);
}

TEST(Recorder, OpeningFailureReturnsToIdle) {
    TakeFixture f("voice");
    // A plain file with the work folder's name makes creating the folder fail, so the tick that
    // opens the take meets a real error.
    std::ofstream(f.dir.path() / ".work") << "a file where the folder goes";
    SingRecorder rec(f.session);
    {
        std::lock_guard g(f.session->m);
        f.session->arm_take_locked(1);
    }
    f.clock->advance(2600ms);
    rec.tick();
    EXPECT_EQ(f.session->phase, kPhaseIdle);
    ASSERT_TRUE(f.session->message);
    EXPECT_TRUE(f.session->message->starts_with("The take could not start: Could not create ")) << *f.session->message;
    // A failed opening must not leave the mic tap on with nobody reading it.
    EXPECT_FALSE(engine::SingTap::instance().on());
}

// With nothing under way the thread sleeps past its 20 ms pace, on a clock that does not
// move here: only the wake of the change a command makes lets it look at the new job.
TEST(Recorder, AnIdleThreadIsWokenByTheNextChange) {
    auto clock = std::make_shared<platform::sim::SimClock>();
    // Atomic because the recorder's thread counts up while the test reads.
    std::atomic<int> looks{0};
    auto session = std::make_shared<SingSession>(SingLinks{.find_job = [&](std::uint64_t) {
                                                     ++looks;
                                                     return std::optional<takes::Job>();
                                                 }},
                                                 clock);
    SingRecorder rec(session);
    ASSERT_TRUE(rec.start());
    // The change has to come while the thread is asleep. If it came earlier, the thread's first
    // look could find the job without being woken, and the test would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return clock->sleepers() > 0; }));
    EXPECT_EQ(looks.load(), 0);
    {
        std::lock_guard g(session->m);
        session->render_job = 4;
    }
    session->emit_state(true);
    EXPECT_TRUE(test::eventually([&] { return looks.load() > 0; }));
    rec.stop();
    // Checked after the stop because looks goes up when a look begins, before the thread has dealt
    // with the empty answer.
    EXPECT_FALSE(session->render_job);  // the vanished job was let go
}

TEST(Recorder, RenderJobWatch) {
    TakeFixture f("voice");
    // The link reads this variable at each call, so changing it between ticks plays the job's
    // progress.
    std::optional<takes::Job> job;
    auto session = std::make_shared<SingSession>(
        SingLinks{.find_job = [&](std::uint64_t) { return job; }}, f.clock);
    {
        std::lock_guard g(session->m);
        Project p;
        p.source.kind = "voice";
        session->open_song_locked(f.dir.path(), p);
        session->render_job = 9;
    }
    SingRecorder rec(session);
    job = takes::Job{};
    job->id = 9;
    job->state = takes::JobState::running;
    job->step = "Tuning";
    rec.tick();
    ASSERT_TRUE(session->job_view);
    EXPECT_EQ(session->job_view->state, "running");
    job->state = takes::JobState::done;
    // The result of a finished job goes into the song: the mix into lastRender and the key into
    // the song's own key. The project is then saved, which the reload below confirms.
    job->result = nlohmann::json{{"mix", "m.wav"}, {"key", {{"tonic", 2u}, {"scale", "major"}, {"name", "D major"}, {"from", "song"}}}};
    rec.tick();
    EXPECT_FALSE(session->render_job);
    EXPECT_FALSE(session->job_view);
    EXPECT_EQ(session->song->lastRender["mix"], "m.wav");
    ASSERT_TRUE(session->song->key);
    EXPECT_EQ(session->song->key->name, "D major");
    EXPECT_EQ(sing_load_project(f.dir.path())->lastRender["mix"], "m.wav");
    // A failed job keeps its view and leaves its message; a vanished one is forgotten quietly.
    session->render_job = 10;
    job->id = 10;
    job->state = takes::JobState::failed;
    // With no error text from the job, the message falls back to a general one.
    job->error.reset();
    rec.tick();
    EXPECT_EQ(session->message, "Make it pro did not finish");
    EXPECT_EQ(session->job_view->state, "failed");
    session->render_job = 11;
    // Cleared so that the last check shows the vanished job left no message, rather than finding
    // the failed job's.
    session->message.reset();
    job.reset();
    rec.tick();
    EXPECT_FALSE(session->render_job);
    EXPECT_FALSE(session->message);
}

}  // namespace
}  // namespace bnk::sing
