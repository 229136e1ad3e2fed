// Multitrack recording on the simulated machine: the track plan, reading ring windows,
// the pump and its hand-off to the disk writer (gaps for refused blocks), whole
// sessions driven by the worker with their mixes and manifest, the disk checks that
// stop a session, closing while recording, and the manifest's writer and strict reader.
#include <gmock/gmock.h>

#include <cmath>
#include <fstream>
#include <thread>
#include <tuple>

#include "engine/engine_shared.hpp"
#include "replay/fixture.hpp"
#include "replay/recordings.hpp"
#include "replay/session.hpp"
#include "replay/wav.hpp"
#include "support/idle_wait.hpp"

namespace bnk::replay {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Follows recorded audio from the tap to the finished folder. In the session tests the test plays
// the engine: it pushes blocks into the tap, and each worker pass moves device time and lets the
// module read its rings and queue blocks for the writer thread, which fills one WAV file per
// track. Ending a session hands it to a finisher that makes the mixes while the `mixing` flag is
// up, so those tests wait for the flag before they read the folder. Other tests take one stage
// alone: the plan, a ring window, the pump with a hand-made queue, the writer thread, or the
// manifest's text.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The vector keeps the size given by total_frames() even if fewer frames can be read, so the tests
// that compare sizes compare the length the reader reports for the file. Stereo samples come back
// interleaved.
std::vector<float> read_all(const fs::path& p, std::uint16_t* channels = nullptr) {
    auto in = wav_open_reader(p);
    EXPECT_TRUE(in.has_value()) << (in ? "" : in.error());
    if (!in) return {};
    if (channels) *channels = in->channels;
    std::vector<float> out(static_cast<std::size_t>(in->total_frames() * in->channels));
    in->read_frames(out);
    return out;
}

// Its values are repeated as text in the exact-output test and in the edits of the strict reader's
// test, so a change here has to be made there as well. Between them the two tracks show each
// optional member both set and absent.
SessionFile sample_manifest() {
    SessionFile f;
    f.app = "Brannock";
    f.version = "0.9.0";
    f.startedAt = "2026-01-01T10:00:00+01:00";
    f.endedAt = "2026-01-01T10:00:12.5+01:00";
    f.format = "WAV, 32-bit float, 48 kHz; every track starts at the same moment";
    f.durationS = 12.0;
    // 12.0 s * 48000 frames.
    f.frames = 576000;
    f.tracks = {{"mic.wav", "Mic (processed)", TrackKind::Mic, 1, std::nullopt, 0, 1.0, 0, 0},
                {"app - discord.wav", "Discord", TrackKind::App, 2, "discord.exe", 0, std::nullopt, 48, 3}};
    f.mixes = {"stream-mix.wav", std::nullopt, -6.0292873f, 0.0f};
    f.stoppedBecause = "user";
    // The quotes must be escaped in JSON, while the slash and the non-ASCII letter are written as
    // they are.
    f.notes = {"a \"note\" / é"};
    return f;
}

// ---- plan ----

TEST(RecordingPlan, NamesFilesAndTracksByTheSettings) {
    // With all inputs at their defaults the plan is the processed mic alone.
    PlanInputs in;
    auto only = plan_tracks(in);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].file, "mic.wav");
    EXPECT_EQ(only[0].name, "Mic (processed)");

    in.recordRawMic = in.recordSoundboard = in.recordDesktop = true;
    // Three programs share one display name, and file names must differ within the folder: the
    // later ones become "Discord 2" and "Discord 3", while the shown track names may repeat.
    in.apps = {{"discord.exe", "Discord"}, {"discord-ptb.exe", "Discord"}, {"dc.exe", "Discord"}};
    in.musicApps = {"spotify.exe"};
    in.virtualMics = {1, 2};
    in.cohostHost = "Sam";
    // The host and the co-host have the same name too, which gives "mic - Sam.wav" and "mic - Sam
    // 2.wav".
    in.cohostMics = {{1, "Sam"}};
    std::vector<std::string> files, names;
    for (const auto& p : plan_tracks(in)) {
        files.push_back(p.file);
        names.push_back(p.name);
    }
    EXPECT_THAT(files, ElementsAre("mic.wav", "mic raw.wav", "soundboard.wav", "desktop.wav", "app - Discord.wav",
                                   "app - Discord 2.wav", "app - Discord 3.wav", "desktop (no music).wav",
                                   "virtual mic - Stream Mic.wav", "virtual mic - Chat Mic.wav", "mic - Sam.wav",
                                   "mic - Sam 2.wav", "mic - Sam raw.wav"));
    // The first file is still mic.wav, but its shown name is no longer the "Mic (processed)" of
    // the plan above.
    EXPECT_EQ(names.front(), "All mics (auto-mix)");

    // Without a music app there is nothing to leave out of the desktop, so the "desktop (no
    // music)" track goes.
    in.musicApps.clear();
    for (const auto& p : plan_tracks(in)) EXPECT_NE(p.kind, TrackKind::DesktopNoMusic);
}

// ---- window reading ----

TEST(RecordingWindow, AddsByTheSourceRuleAndCountsWhatTheRingNoLongerHolds) {
    engine::ReplayRing ring(4, 10);
    // Each sample names its own place: frame * 10 + channel, so 41 is channel 1 of frame 4. Frames
    // 10 to 13 overwrite slots 0 to 3, where frames 0 to 3 were.
    for (std::uint64_t p = 0; p < 14; ++p)
        for (std::uint32_t c = 0; c < 4; ++c) ring.storage[(p % 10) * 4 + c] = static_cast<float>(p * 10 + c);
    ring.counter = 14;  // holds 4..13
    using T = TrackSource::Type;
    struct Case {
        TrackSource src;
        std::uint64_t channels;
        std::uint64_t w, frames;
        std::uint64_t missing;
        std::vector<float> block;
    };
    const Case cases[] = {
        // frames 2..3 are gone, 4..5 read; channel 1 into a mono track
        {{T::MainRing, 1, {}}, 1, 2, 4, 2, {0, 0, 41, 51}},
        // beyond the write counter stays silent
        {{T::MainRing, 3, {}}, 2, 12, 3, 0, {123, 123, 133, 133, 0, 0}},
        // stereo from channels 0 and 1
        {{T::Desktop, 0, {}}, 2, 8, 3, 0, {80, 81, 90, 91, 100, 101}},
        // virtual mic 2: the second stereo pair
        {{T::VirtualMic, 2, {}}, 2, 9, 2, 0, {92, 93, 102, 103}},
        // a channel the ring does not have adds nothing
        {{T::Cohost, 7, {}}, 1, 9, 2, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<float> block(c.frames * c.channels, 0.0f);
        // The return value counts only the frames the ring has already overwritten. Frames that
        // are not written yet stay silent without being counted: the second case asks for frame 14
        // and still expects 0.
        EXPECT_EQ(add_window_into(ring, c.w, c.frames, c.src, block, c.channels), c.missing);
        EXPECT_EQ(block, c.block);
    }
    // Samples are added, never overwritten (the desktop without music sums its rings).
    std::vector<float> block(2, 1.0f);
    // Frame 13 holds 130 and 131; added to the 1.0 already in the block that makes 131 and 132.
    add_window_into(ring, 13, 1, {T::DesktopWithoutMusic, 0, {}}, block, 2);
    EXPECT_EQ(block, (std::vector<float>{131, 132}));
}

// ---- pump and disk writer ----

class RecordingSessionTest : public test::ReplayOnSim {
protected:
    void SetUp() override {
        // The base class has to go first: it creates the engine that make() hands to the module.
        ReplayOnSim::SetUp();
        make();
    }
    fs::path folder() const { return home.path() / "rec"; }
    // Opens the track files in folder() and returns a session with its disk writer attached; the
    // caller ends it with stop_and_join(). A smaller `queue` makes refused blocks more likely.
    RecordingSession session(std::vector<TrackPlan> plans, std::size_t queue = kWriterQueueLimit) {
        auto s = recording_disk_writer(folder(), plans, 0, {}, clock(), queue);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
        return std::move(*s);
    }
    // The main ring holds `value` on channel 0 for frames [from, to).
    void fill_main(std::uint64_t from, std::uint64_t to, float value) {
        auto& r = shared->buffers.main.ring();
        // Writes the ring directly, as if the audio had arrived, and touches channel 0 only; the
        // position wraps at the ring's capacity.
        for (std::uint64_t p = from; p < to; ++p) r.storage[(p % r.capacity) * r.channels] = value;
        // The write counter never goes back, even if an earlier range is filled again.
        r.counter = std::max(r.counter, to);
    }
};

TEST_F(RecordingSessionTest, ARefusedBlockIsOwedAsAGapBeforeTheNextBlock) {
    // A session whose writer has not taken anything yet: the queue holds two messages.
    RecordingSession s;
    // No writer thread is attached, so messages stay queued until the test receives them. That
    // makes it certain which block finds the queue full.
    s.queue = std::make_shared<WriterQueue>(2);
    s.tracks.push_back(TrackState{std::nullopt, plan_tracks({})[0], 0, 0, 0, 0, kLevelFloorDb});
    fill_main(0, 4000, 0.5f);
    // The last argument is the position written so far. The first pump queues frames 0 to 999, and
    // the next one with the same position finds nothing new.
    s.pump(shared->buffers, {}, 1000);
    s.pump(shared->buffers, {}, 1000);  // not beyond `written`: nothing happens
    s.pump(shared->buffers, {}, 2000);
    s.pump(shared->buffers, {}, 2500);  // refused: 500 frames owed
    // The refused frames 2000 to 2499 are not tried again. `droppedQueue` keeps the total lost,
    // and `pendingGap` is the silence still owed to the file.
    EXPECT_EQ(s.tracks[0].droppedQueue, 500u);
    EXPECT_EQ(s.tracks[0].pendingGap, 500u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(s.queue->receive()->type, WriterMessage::Type::Block);
    // The two receives made room for exactly two messages: the gap of 500 and then the block for
    // frames 2500 to 2999. The gap must come first, or everything after it would sit 500 frames
    // too early in the file.
    s.pump(shared->buffers, {}, 3000);
    auto gap = s.queue->receive();
    EXPECT_EQ(gap->type, WriterMessage::Type::Gap);
    EXPECT_EQ(gap->frames, 500u);
    auto block = s.queue->receive();
    EXPECT_EQ(block->type, WriterMessage::Type::Block);
    EXPECT_EQ(block->samples, std::vector<float>(500, 0.5f));
    EXPECT_EQ(s.tracks[0].pendingGap, 0u);
}

TEST_F(RecordingSessionTest, LevelMeterAndFirstAudioFollowTheBlocks) {
    auto s = session(plan_tracks({}));
    auto& t = s.tracks[0];
    fill_main(0, 480, 0.0001f);  // exactly the threshold: not audio
    s.pump(shared->buffers, {}, 480);
    EXPECT_FALSE(t.firstAudio);
    // 0.0001 is -80 dB, but the meter does not go below its floor of -60 dB.
    EXPECT_EQ(t.levelDb, -60.0f);
    fill_main(480, 960, 1.0f);
    s.pump(shared->buffers, {}, 960);
    // Counted in frames from the session's start: frame 480 is the first one louder than the
    // threshold.
    EXPECT_EQ(t.firstAudio, std::optional<std::uint64_t>(480));
    EXPECT_EQ(t.levelDb, 0.0f);
    fill_main(960, 1920, 0.0f);
    s.pump(shared->buffers, {}, 1440);
    // The meter jumps up at once but falls slowly: 3 dB for each of these silent 480-frame blocks,
    // so -3 and then -6 instead of dropping to the floor.
    EXPECT_EQ(t.levelDb, -3.0f);
    s.pump(shared->buffers, {}, 1920);
    EXPECT_EQ(t.levelDb, -6.0f);
    (void)s.stop_and_join(clock());
}

TEST_F(RecordingSessionTest, AWriteFailureStopsTheWriterAndStillFinishesTheFiles) {
    // /dev/full can be opened like a file, but writing to it fails with "no space left". The error
    // appears only when buffered data is passed on to the device.
    auto full = wav_create("/dev/full", 1);
    if (!full) GTEST_SKIP() << "no /dev/full here";
    // Room for all nine messages below, so no send depends on the writer still taking messages
    // after its failure.
    auto q = std::make_shared<WriterQueue>(16);
    auto err = std::make_shared<TextSlot>();
    std::vector<FloatWavFile> files;
    files.push_back(std::move(*full));
    std::thread writer(recording_session_thread, std::move(files), q, err, &clock());
    // Enough to overflow the file's buffer, so the device answers.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(q->send({WriterMessage::Type::Block, 0, std::vector<float>(48000, 0.25f), 0}));
    ASSERT_TRUE(q->send({WriterMessage::Type::Finish, 0, {}, 0}));
    // The join comes before the error is read, so the writer has finished with the slot. That it
    // returns at all shows that the failed writer still ended.
    writer.join();
    ASSERT_TRUE(err->get().has_value());
    EXPECT_THAT(*err->get(), HasSubstr("/dev/full"));
}

// ---- whole sessions through the worker ----

class Recording : public test::ReplayOnSim {
protected:
    // Puts the test in the place of the capture side: it keeps the producer end, and the engine
    // gets the consumer end under its lock, where the module's worker looks for blocks.
    void install_tap() {
        auto ends = rt::make_spsc_ring<engine::EngineRecBlock>(engine::kRecTapBlocks);
        tap = std::move(ends.producer);
        std::lock_guard g(engine->rec_tap_m);
        engine->rec_tap = std::move(ends.consumer);
    }
    // Two blocks per 20 ms pass: mic 0.6, raw mic 0.3, soundboard 0.9 (so the stream
    // mix of mic and soundboard peaks at 1.5 and is scaled down).
    void run(int ms) {
        // The planes lie one after another, 480 samples each: the processed mic, the raw mic and
        // the soundboard.
        engine::EngineRecBlock b{};
        std::fill_n(b.planes.begin(), 480, 0.6f);
        std::fill_n(b.planes.begin() + 480, 480, 0.3f);
        std::fill_n(b.planes.begin() + 960, 480, 0.9f);
        for (int t = 0; t < ms; t += 20) {
            // Two blocks of 480 frames are 960 frames, exactly the 20 ms the step advances. A
            // block that finds the tap full is dropped on purpose, as the result is ignored.
            for (int i = 0; i < 2; ++i) (void)tap.try_push(b);
            auto out = step(20ms);
            // A pass only reports that the session should stop; closing it is up to the caller, so
            // it is done here. The reason is kept for the test, and the remaining time is not run.
            if (out.stop) {
                stop = out.stop;
                ASSERT_TRUE(shared->finish_recording_session(out.stop->reason, false));
                return;
            }
        }
    }
    void wait_mixed() {
        // Another thread lowers the flag, so this waits in real time, up to 30 s, and not on the
        // simulated clock.
        ASSERT_TRUE(bnk::test::eventually([&] { return !shared->mixing.load(); }, std::chrono::seconds(30)));
    }
    fs::path recordings() const { return home.path() / "Music" / "Brannock" / "Recordings"; }
    platform::sim::SimDesktop& desktop() { return platform->sim_desktop(); }

    rt::SpscProducer<engine::EngineRecBlock> tap;
    std::optional<TickStop> stop;
};

TEST_F(Recording, ASessionOfSeveralMinutesKeepsItsTracksAlignedAndMixesThem) {
    ReplaySettings s;
    // The replay buffer is switched off, so this also shows that recording works without it.
    s.enabled = false;
    s.recordDesktop = false;
    s.musicApps = {};
    make(s);
    install_tap();
    // A second of audio passes before the start, so the session does not begin at the first frame
    // of the rings.
    run(1000);
    auto st = shared->start_recording();
    ASSERT_TRUE(st.has_value()) << st.error();
    ASSERT_TRUE(st->recording);
    // Three mono tracks of 48000 frames a second at 4 bytes a frame.
    EXPECT_EQ(st->recording->bytesPerSecond, 3u * 192000u);
    EXPECT_EQ(shared->start_recording().error(), "Already recording");
    run(3 * 60 * 1000);
    ASSERT_TRUE(shared->finish_recording_session("user", true));
    EXPECT_EQ(shared->finish_recording_session("user", true).error(), "Not recording");
    wait_mixed();

    auto list = list_recordings();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    const fs::path dir = (*list)[0].folder;
    const auto manifest = SessionFile::read(slurp(dir / "session.json"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    // Writing the parsed manifest again must give the same bytes, so reading loses nothing that
    // was written.
    EXPECT_EQ(write_session_manifest(*manifest).value(), slurp(dir / "session.json"));
    EXPECT_EQ(manifest->stoppedBecause, "user");
    // Three minutes are 8,640,000 frames; up to one second may be missing.
    EXPECT_GT(manifest->frames, 3u * 60u * 48000u - 48000u);
    ASSERT_EQ(manifest->tracks.size(), 3u);
    const auto mic = read_all(dir / "mic.wav");
    // All three tracks are mono, so the sample count equals the frame count and can be compared
    // directly.
    for (const auto& t : manifest->tracks) EXPECT_EQ(read_all(dir / t.file).size(), manifest->frames) << t.file;
    EXPECT_EQ(mic.size(), manifest->frames);
    // The mic's 0.6 and the soundboard's 0.9 add up to 1.5; bringing that down to 0.999 takes a
    // gain of 0.666, about -3.53 dB.
    EXPECT_NEAR(manifest->mixes.streamGainDb, 20.0f * std::log10(0.999f / 1.5f), 1e-4f);
    // With no app tagged as music there is no VOD mix, and a note says so.
    EXPECT_EQ(manifest->mixes.vod, std::nullopt);
    EXPECT_THAT(manifest->notes.back(), HasSubstr("No app is tagged as music"));
    // The stream mix is mic + soundboard in both channels, scaled to 0.999.
    std::uint16_t ch = 0;
    const auto mix = read_all(dir / "stream-mix.wav", &ch);
    ASSERT_EQ(ch, 2);
    const auto sb = read_all(dir / "soundboard.wav");
    const float g = 0.999f / 1.5f;
    // 4801 is ten blocks of 480 plus one, so each check lands one frame further into its block
    // than the last.
    for (std::size_t f = 0; f < mic.size(); f += 4801) {
        EXPECT_NEAR(mix[2 * f], (mic[f] + sb[f]) * g, 1e-6f);
        EXPECT_NEAR(mix[2 * f + 1], (mic[f] + sb[f]) * g, 1e-6f);
    }
    auto last = shared->build_state().lastSession;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->streamMix, std::optional<std::string>("stream-mix.wav"));
}

// The processed and the raw mic tracks are the microphone's blocks frame for frame. The
// blocks come as the capture thread sends them, stamped with the wake that took them in:
// a little after their packet as a rule, one wake in eight held up for 5 to 40 ms and
// then a burst; the worker's passes come 20 ms apart, now and then up to 15 ms late.
TEST_F(Recording, TheMicTracksAreTheCapturedBlocksFrameForFrame) {
    ReplaySettings s;
    s.enabled = false;
    s.recordDesktop = false;
    s.recordSoundboard = false;
    s.recordRawMic = true;
    make(s);
    install_tap();
    // Each mic sample states its own frame number plus one. Zero therefore means silence, and any
    // shift, gap or repeat shows. 121 s are 5,808,000 frames, well below 2^24, where floats stop
    // holding every whole number.
    auto number = [](std::uint64_t f) { return static_cast<float>(f + 1); };  // exact below 2^24
    auto raw = [](std::uint64_t f) {
        // The multiplication scatters the frame number and the shift keeps its top 10 bits, 0 to
        // 1023. Divided by 4096 and raised by 0.25, the samples lie from 0.25 to just under 0.5:
        // never zero, and exact as floats.
        return 0.25f + static_cast<float>((static_cast<std::uint32_t>(f) * 2654435761u) >> 22) / 4096.0f;
    };
    std::uint64_t seed = 7;
    auto uniform = [&](double lo, double hi) {
        // A small generator with a fixed seed, so the same delays come in each run. The shift
        // keeps 53 bits, and dividing by 2^53 gives a fraction from 0 up to but not including 1.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    using ns = std::chrono::nanoseconds;
    const std::int64_t origin = clock().steady_now().time_since_epoch().count();
    std::int64_t now = origin, held = 0;
    std::uint64_t next = 0;
    std::optional<std::int64_t> wake;
    std::uint64_t passes = 0;
    auto run_to = [&](double seconds) {
        // `passes` lives outside the lambda, so `seconds` is counted from the origin: run_to(1.0)
        // and then run_to(121.0) run 120 s more, not 121.
        for (; static_cast<double>(passes) * 0.02 < seconds; ++passes) {
            const double late = uniform(0.0, 1.0) < 1.0 / 30.0 ? uniform(0.0, 15e6) : uniform(0.0, 1e6);
            // Lateness is added to the fixed 20 ms grid, not to the pass before, so it does not
            // pile up. It stays below 15 ms, so passes are at least 5 ms apart and time never runs
            // backwards.
            const std::int64_t at = origin + static_cast<std::int64_t>((passes + 1) * 20'000'000 + late);
            for (;;) {
                if (!wake) {
                    // A block is ready once its last 10 ms are over: block 0 at 10 ms, block 1 at
                    // 20 ms.
                    const std::int64_t ready = origin + static_cast<std::int64_t>((next + 1) * 10'000'000);
                    // Blocks that became ready during a hold-up all come out when it ends. If the
                    // block due at 100 ms is held until 130 ms, those due at 110, 120 and 130 ms
                    // are taken in at 130 ms as well.
                    if (ready <= held) wake = held;
                    else if (uniform(0.0, 1.0) < 1.0 / 8.0) wake = held = ready + static_cast<std::int64_t>(uniform(5e6, 40e6));
                    else wake = ready + static_cast<std::int64_t>(uniform(0.0, 5e5));
                }
                // This block belongs to a later pass. Its wake time stays set, so the next pass
                // uses the same time and does not draw a new one.
                if (*wake > at) break;
                engine::EngineRecBlock b{};
                for (std::uint64_t i = 0; i < 480; ++i) {
                    b.planes[i] = number(next * 480 + i);
                    b.planes[480 + i] = raw(next * 480 + i);
                }
                b.captured_ns = *wake;
                // Here a full tap is a failure: a lost block would look like a mistake of the
                // recorder.
                ASSERT_TRUE(tap.try_push(b));
                ++next;
                wake.reset();
            }
            audio().advance(ns(at - now));
            now = at;
            ASSERT_FALSE(replay_tick(*shared).stop);
        }
    };
    run_to(1.0);
    ASSERT_TRUE(shared->start_recording());
    run_to(121.0);
    // An ASSERT inside a lambda leaves only the lambda, so the test itself has to stop here.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(shared->finish_recording_session("user", true));
    wait_mixed();
    auto list = list_recordings();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    const auto mic = read_all(fs::path((*list)[0].folder) / "mic.wav");
    const auto mic_raw = read_all(fs::path((*list)[0].folder) / "mic raw.wav");
    ASSERT_EQ(mic.size(), mic_raw.size());
    ASSERT_GT(mic.size(), 119u * 48000u);
    // Silence until the tap's first block is taken in (the buffer was off), then audio.
    const auto start = static_cast<std::size_t>(std::find_if(mic.begin(), mic.end(), [](float v) { return v != 0.0f; }) - mic.begin());
    ASSERT_LT(start, 9600u);
    // The inverse of number(): the sample minus one is the captured frame the track starts with.
    const auto first = static_cast<std::uint64_t>(mic[start]) - 1;
    std::size_t wrong = 0;
    std::optional<std::size_t> at;
    for (std::size_t k = start; k < mic.size(); ++k) {
        // Both tracks are checked against the same frame number, so a raw track shifted against
        // the processed one fails even if its own samples are in order.
        if (mic[k] == number(first + k - start) && mic_raw[k] == raw(first + k - start)) continue;
        if (!at) at = k;
        ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "first frame off at " << at.value_or(0) << " of " << mic.size();
}

TEST_F(Recording, ATinyWriterQueueCostsFramesButNeverTheTracksLength) {
    ReplaySettings s;
    s.recordDesktop = false;
    make(s);
    // Set before the start, so that the session's queue holds a single message and a slow disk
    // writer gets blocks refused.
    shared->writer_queue_limit = 1;
    install_tap();
    run(500);
    ASSERT_TRUE(shared->start_recording());
    run(20'000);
    ASSERT_TRUE(shared->finish_recording_session("user", true));
    wait_mixed();
    const auto list = list_recordings().value();
    const fs::path dir = list.at(0).folder;
    const auto f = SessionFile::read(slurp(dir / "session.json")).value();
    std::uint64_t dropped = 0;
    for (const auto& t : f.tracks) {
        dropped += t.droppedSamples;
        // Refused blocks must come back as silence of the same length, so each track still has the
        // manifest's frame count.
        EXPECT_EQ(read_all(dir / t.file).size() / t.channels, f.frames) << t.file;
    }
    // Whether blocks are refused depends on how fast the writer thread happens to run, so the note
    // is expected only if frames were lost.
    if (dropped > 0) {
        EXPECT_THAT(f.notes.front(), HasSubstr("s of audio could not be written in time"));
    }
}

TEST_F(Recording, TrackHeadersAreBroughtUpToDateWhileRecording) {
    make();
    install_tap();
    run(500);
    auto st = shared->start_recording();
    ASSERT_TRUE(st);
    const fs::path mic = fs::path(st->recording->folder) / "mic.wav";
    run(3000);
    // The writer refreshes the headers every 2 s of its clock: the file on disk reads as
    // a valid WAV of what it holds so far, before the session ends.
    // The sizes the header states (RIFF and data), read from the raw bytes.
    auto header = [&] {
        const std::string b = slurp(mic);
        auto u32 = [&](std::size_t at) {
            // WAV sizes are little-endian. The bytes go through unsigned char first, because a
            // negative char would fill the upper bits with ones.
            return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
        };
        // The data chunk is searched for and not assumed at a fixed offset, as other chunks may
        // come before it.
        const auto at = b.find("data");
        // The file is read while it is being written, so a header that is still incomplete counts
        // as zeros and the loop below tries again.
        if (b.size() < 12 || at == std::string::npos || at + 8 > b.size()) return std::tuple<std::uint32_t, std::uint32_t, std::size_t>{0, 0, 0};
        return std::tuple{u32(4), u32(at + 4), b.size() - at - 8};
    };
    std::uint32_t riff = 0, data = 0;
    std::size_t held = 0;
    // Waits for a header stating a second or more: under load the writer can be behind the
    // clock at a refresh, and the first header it writes then states less.
    for (int i = 0; i < 4000 && data < 4u * 48000u; ++i) {
        run(20);
        std::this_thread::sleep_for(5ms);
        std::tie(riff, data, held) = header();
    }
    EXPECT_GE(data, 4u * 48000u);
    // The header may lag behind the file but must not promise more bytes than it holds, or a
    // player would read past the end.
    EXPECT_LE(data, held);
    EXPECT_EQ(data % 4, 0u);
    EXPECT_GT(riff, data);
    ASSERT_TRUE(shared->finish_recording_session("user", true));
    wait_mixed();
}

TEST_F(Recording, LowDiskRefusesTheStartAndStopsARunningSession) {
    ReplaySettings s;
    s.minFreeGb = 2.0f;
    make(s);
    install_tap();
    run(500);
    // The texts count in decimal units: 500,000,000 bytes are "0.5 GB".
    desktop().set_free_disk_bytes(500'000'000);
    auto refused = shared->start_recording();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Only 0.5 GB free on the drive with " + recordings().string() +
                                   "; recordings stop below 2.0 GB (change it on the Record page).");
    // Replay saves keep the same floor.
    auto save = shared->save_replay();
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error(), "Replay not saved: only 0.5 GB free on the drive with " +
                                (recordings().parent_path() / "Replays").string() +
                                "; saves stop below 2.0 GB (change it on the Record page).");
    // If the system cannot tell the free space, that is no reason to refuse a recording.
    desktop().set_free_disk_unknown();
    ASSERT_TRUE(shared->start_recording());
    run(1000);
    desktop().set_free_disk_bytes(1'000'000'000);
    // Three seconds give the disk check time to come round; run() closes the session and returns
    // as soon as a pass reports the stop.
    run(3000);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->reason, "lowDisk");
    EXPECT_EQ(stop->message, "Recording stopped: less than 2.0 GB free on the drive.");
    wait_mixed();
    EXPECT_EQ(shared->build_state().lastSession->stoppedBecause, "lowDisk");
}

TEST_F(Recording, AWriterErrorStopsTheSessionWithItsText) {
    make();
    install_tap();
    run(500);
    ASSERT_TRUE(shared->start_recording());
    run(500);
    {
        // The running session belongs to the buffers, so their lock is held. Setting the error
        // slot by hand stands for a failing disk writer while the real one keeps working.
        std::lock_guard g(shared->buffers_m);
        shared->buffers.session->writerError->set("Could not write mic.wav: disk gone");
    }
    run(3000);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->reason, "error");
    EXPECT_EQ(stop->message, "Recording stopped: Could not write mic.wav: disk gone");
    wait_mixed();
    const auto last = shared->build_state().lastSession;
    // The writer's text ends up in two places: in the stop message for the user, and as the last
    // note of the session.
    EXPECT_THAT(last->notes.back(), HasSubstr("The disk writer reported: Could not write mic.wav: disk gone"));
}

TEST_F(Recording, ClosingWhileRecordingLeavesTheTracksAndAManifestWithoutMixes) {
    make();
    install_tap();
    run(500);
    ASSERT_TRUE(shared->start_recording());
    run(2000);
    // Returns with the manifest written, so there is no wait for mixes before the folder is read.
    shared->finish_recordings_at_exit();
    auto list = list_recordings();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_FALSE((*list)[0].incomplete);
    EXPECT_EQ((*list)[0].stoppedBecause, std::optional<std::string>("quit"));
    const auto f = SessionFile::read(slurp(fs::path((*list)[0].folder) / "session.json"));
    ASSERT_TRUE(f);
    // The manifest still has its mixes member, but with the default values: no files were made.
    EXPECT_EQ(f->mixes, SessionMixes{});
    EXPECT_THAT(f->notes, ElementsAre("Brannock was closed while recording: the tracks are complete, the mixes were not made."));
    EXPECT_FALSE(shared->is_recording());
}

// ---- manifest ----

TEST(SessionManifest, IsWrittenExactlyAndReadBack) {
    // Compared byte for byte: the member order, the two-space indent, null for absent values and
    // the ".0" on whole floating-point numbers all count. The sample does not set `sampleRate` or
    // `musicApps`, so those come from the defaults.
    const std::string expected = R"json({
  "app": "Brannock",
  "version": "0.9.0",
  "startedAt": "2026-01-01T10:00:00+01:00",
  "endedAt": "2026-01-01T10:00:12.5+01:00",
  "sampleRate": 48000,
  "format": "WAV, 32-bit float, 48 kHz; every track starts at the same moment",
  "durationS": 12.0,
  "frames": 576000,
  "tracks": [
    {
      "file": "mic.wav",
      "name": "Mic (processed)",
      "kind": "mic",
      "channels": 1,
      "exe": null,
      "offsetSamples": 0,
      "firstAudioS": 1.0,
      "droppedSamples": 0,
      "insertedSamples": 0
    },
    {
      "file": "app - discord.wav",
      "name": "Discord",
      "kind": "app",
      "channels": 2,
      "exe": "discord.exe",
      "offsetSamples": 0,
      "firstAudioS": null,
      "droppedSamples": 48,
      "insertedSamples": 3
    }
  ],
  "mixes": {
    "stream": "stream-mix.wav",
    "vod": null,
    "streamGainDb": -6.0292873,
    "vodGainDb": 0.0
  },
  "musicApps": [],
  "stoppedBecause": "user",
  "notes": [
    "a \"note\" / é"
  ]
})json";
    const auto text = write_session_manifest(sample_manifest());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, expected);
    EXPECT_EQ(SessionFile::read(*text).value(), sample_manifest());
}

// A recording's manifest is replaced whole: a write that cannot finish keeps the one
// before it, and a finished one leaves no sibling behind.
TEST(SessionManifest, AFailedWriteKeepsThePreviousManifest) {
    test::TempDir dir;
    const fs::path folder = dir.path();
    SessionFile first = sample_manifest();
    ASSERT_TRUE(write_session_json(folder, first));
    SessionFile second = first;
    second.stoppedBecause = "quit";
    // A folder under the temporary file's name makes the write fail before session.json is
    // touched.
    fs::create_directory(folder / "session.json.tmp");
    EXPECT_FALSE(write_session_json(folder, second));
    EXPECT_EQ(SessionFile::read(slurp(folder / "session.json")).value(), first);
    // The obstacle is gone, so the same write must now succeed and take the old manifest's place.
    fs::remove(folder / "session.json.tmp");
    ASSERT_TRUE(write_session_json(folder, second));
    EXPECT_EQ(SessionFile::read(slurp(folder / "session.json")).value(), second);
    EXPECT_FALSE(fs::exists(folder / "session.json.tmp"));
}

TEST(SessionManifest, TheStrictReaderRefusesWhatIsNotAManifest) {
    const std::string good = write_session_manifest(sample_manifest()).value();
    auto edit = [&](std::string_view from, std::string_view to) {
        std::string t = good;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        // Only the first match is replaced, so a member that both tracks have, such as "kind", is
        // changed in the mic track. A pattern that no longer occurs is reported above by name.
        return t.replace(at, from.size(), to);
    };
    struct Case {
        std::string text;
        const char* error;  // empty: reads
    };
    std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
    // The number rules go one way: a whole number is accepted for a floating-point member (12 for
    // 12.0), but 48000.0 is refused for an integer. Unknown members are skipped, a missing "exe"
    // reads as absent, and a missing "notes" is an error.
    const Case cases[] = {
        {edit("\"app\": \"Brannock\",", "\"app\": \"Brannock\", \"app\": \"x\","), "duplicate field `app`"},
        {edit("\"kind\": \"mic\"", "\"kind\": \"Mic\""), "unknown variant `Mic`"},
        {edit("\"sampleRate\": 48000", "\"sampleRate\": 48000.0"), "invalid type"},
        {edit("\"frames\": 576000", "\"frames\": -1"), "invalid value"},
        {edit("\"channels\": 1,", "\"channels\": 1.5,"), "invalid type"},
        {edit("\"insertedSamples\": 0", "\"insertedSamples\": null"), "invalid type: null"},
        {edit(",\n  \"notes\": [\n    \"a \\\"note\\\" / é\"\n  ]", ""), "missing field `notes`"},
        {edit("\"vodGainDb\": 0.0", "\"vod2\": 0.0"), "missing field `vodGainDb`"},
        {good + " x", "trailing characters"},
        {"", "EOF while parsing a value"},
        {edit("\"app\": \"Brannock\",", "\"unknown\": {\"deep\": [1, 2]}, \"app\": \"Brannock\","), ""},
        {edit("\"durationS\": 12.0", "\"durationS\": 12"), ""},
        {edit("      \"exe\": null,\n", ""), ""},
        {"{\"tracks\": " + std::string(100, '[') + std::string(100, ']') + "}", "invalid type"},
    };
    for (const auto& c : cases) {
        auto r = SessionFile::read(c.text);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_THAT(r.error(), HasSubstr(c.error));
        }
    }
    // Nesting inside a skipped member is read over without a limit.
    EXPECT_FALSE(SessionFile::read(deep).has_value());
}

TEST(SessionManifest, TimeStampsCarryTheLocalOffsetAndTheFewestFractionDigits) {
    // This is midnight UTC at the start of 2026. The zone is switched through TZ, and tzset()
    // follows each change so that the C library takes it up.
    const auto base = platform::SystemTime{std::chrono::seconds{1'767'225'600}};
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(rfc3339_local(base), "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(rfc3339_local(base + 250ms), "2026-01-01T00:00:00.250+00:00");
    // Fractions are written in groups of three digits, as few groups as hold the value: 1500 us
    // needs six digits and 7 ns needs nine.
    EXPECT_EQ(rfc3339_local(base + 1500us), "2026-01-01T00:00:00.001500+00:00");
    EXPECT_EQ(rfc3339_local(base + 7ns), "2026-01-01T00:00:00.000000007+00:00");
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    // "EST5" means five hours behind UTC, so midnight becomes 19:00 and the date falls back into
    // the old year.
    EXPECT_EQ(rfc3339_local(base), "2025-12-31T19:00:00-05:00");
    ::unsetenv("TZ");
    ::tzset();
}

// ---- the recordings list and deleting ----

TEST_F(Recording, ListsEveryFolderAndDeletesOnlyWhatMayGo) {
    make();
    fs::create_directories(recordings());
    auto mkdir = [&](const std::string& name, bool manifest) {
        fs::create_directories(recordings() / name);
        // The files need no valid audio, since the test only wants them found. The second has an
        // upper-case extension and has to count as a track too.
        std::ofstream(recordings() / name / "mic.wav") << "RIFF";
        std::ofstream(recordings() / name / "Desktop.WAV") << "RIFF1";
        if (manifest) std::ofstream(recordings() / name / "session.json") << write_session_manifest(sample_manifest()).value();
    };
    mkdir("2026-01-01 10-00-00", true);
    mkdir("2026-01-01 10-00-00 (2)", false);
    mkdir("outside", false);
    std::ofstream(recordings() / "a file") << "x";
    // A manifest with a repeated member is refused by the reader, so this folder is listed as
    // incomplete, with its two WAV files counted and no duration.
    std::ofstream(recordings() / "2026-01-01 10-00-00 (2)" / "session.json") << "{\"app\": 1, \"app\": 2}";
    fs::create_directory_symlink(recordings() / "outside", recordings() / "link");

    auto list = list_recordings().value();
    std::vector<std::string> names;
    for (const auto& r : list) names.push_back(r.name);
    // Sorted by name from largest to smallest, so "outside" comes before the dates and the "(2)"
    // before the plain name. Neither the file nor the link is listed.
    EXPECT_THAT(names, ElementsAre("outside", "2026-01-01 10-00-00 (2)", "2026-01-01 10-00-00"));
    EXPECT_TRUE(list[1].incomplete);
    EXPECT_EQ(list[1].tracks, 2u);
    EXPECT_EQ(list[1].durationS, 0.0);
    EXPECT_FALSE(list[2].incomplete);
    EXPECT_EQ(list[2].tracks, 2u);
    EXPECT_EQ(list[2].stoppedBecause, std::optional<std::string>("user"));
    EXPECT_THAT(recording_list_json({list[1]}), HasSubstr("\"hasVod\":false,\"stoppedBecause\":null,\"incomplete\":true}"));

    struct Case {
        std::string name;
        std::string error;
    };
    const Case refused[] = {
        {"", "Not a recording name"},        {"   ", "Not a recording name"}, {"..", "Not a recording name"},
        {"a/b", "Not a recording name"},     {"a\\b", "Not a recording name"}, {"c:x", "Not a recording name"},
        {".", "Not a recording name"},       {"a file", "There is no recording called \"a file\""},
        {"nope", "There is no recording called \"nope\""},
    };
    for (const auto& c : refused) {
        auto r = delete_recording(*shared, c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
    }
    // A link goes, what it points to stays.
    ASSERT_TRUE(delete_recording(*shared, "link"));
    EXPECT_TRUE(fs::exists(recordings() / "outside" / "mic.wav"));
    // Spaces around a name are ignored.
    auto after = delete_recording(*shared, "  2026-01-01 10-00-00 (2) ");
    ASSERT_TRUE(after) << after.error();
    // A successful delete returns the new list: "outside" and the first dated folder remain.
    EXPECT_EQ(after->size(), 2u);
    EXPECT_FALSE(fs::exists(recordings() / "2026-01-01 10-00-00 (2)"));
}

TEST_F(Recording, TheRunningAndTheMixingRecordingCannotBeDeleted) {
    make();
    install_tap();
    run(500);
    fs::create_directories(recordings() / "older");
    auto st = shared->start_recording();
    ASSERT_TRUE(st);
    const std::string running = st->recording->name;
    EXPECT_EQ(delete_recording(*shared, running).error(), "Stop the recording before deleting it");
    // Only the running recording is protected; an older one can go in the meantime.
    ASSERT_TRUE(delete_recording(*shared, "older"));
    run(500);
    fs::create_directories(recordings() / "other");
    // While mixes are being made, deletion waits for all recordings, even for a folder that has
    // nothing to do with the last session.
    shared->mixing.store(true);  // as while the finisher makes the mixes
    EXPECT_EQ(delete_recording(*shared, "other").error(), "Wait until the last recording's mixes are made");
    // Lowered again before the real finish, because wait_mixed() below watches this same flag.
    shared->mixing.store(false);
    ASSERT_TRUE(shared->finish_recording_session("user", true));
    wait_mixed();
    // The recording refused above can be deleted once it has ended and its mixes are made.
    ASSERT_TRUE(delete_recording(*shared, running));
}

}  // namespace
}  // namespace bnk::replay
