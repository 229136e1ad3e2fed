// The recording tap drain, the app-source queue and the meter history rows.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/rectap.hpp"
#include "engine_metering/clock.hpp"

namespace bnk::test {
namespace {

using engine::RecTap;
using engine::ReplayRing;
using engine::ReplaySource;


ReplaySource source(std::uint32_t channels, std::uint64_t frames = 48000) {
    return ReplaySource(ReplayRing(channels, frames));
}

TEST(RecTapDrain, EngineBlocksInterleaveFiveChannelsAndFeedTheRecorderMeter) {
    (void)sim_clock();
    engine::reset_loudness_meters(engine::MeterPoint::Recorder);
    auto ends = rt::make_spsc_ring<engine::EngineRecBlock>(8);
    for (int b = 0; b < 3; ++b) {
        engine::EngineRecBlock blk;
        for (std::size_t p = 0; p < 5; ++p)
            for (std::size_t k = 0; k < 480; ++k) blk.planes[p * 480 + k] = static_cast<float>(p) + 0.001f * static_cast<float>(k);
        ASSERT_TRUE(ends.producer.try_push(blk));
    }
    auto src = source(5);
    src.tap = RecTap::Engine{std::move(ends.consumer)};
    RecTap::drain(src, 2880);  // the ring is exactly on the clock: no gap, no drift
    EXPECT_EQ(src.ring.counter, 1440u);
    EXPECT_EQ(src.ring.storage[5 * 7 + 3], 3.0f + 0.007f);
    EXPECT_EQ(src.ring.storage[5 * (480 + 2) + 4], 4.0f + 0.002f);
    const auto r = engine::meters_suite_report(false, engine::MeterSettings{});
    EXPECT_FLOAT_EQ(r.points[3].seconds, 1440.0f / 48000.0f);
}

class FakeLoopback : public engine::LoopbackCapture {
public:
    explicit FakeLoopback(std::atomic<int>& stops) : stops_(stops) {
        auto e = rt::make_sample_ring(4096);
        writer = std::move(e.producer);
        reader_ = std::move(e.consumer);
    }
    rt::SampleReader& reader() override { return reader_; }
    void stop() override { ++stops_; }
    rt::SampleWriter writer;

private:
    std::atomic<int>& stops_;
    rt::SampleReader reader_;
};

TEST(RecTapDrain, LoopbackTakesWholeFramesAndReplacingItStopsTheCapture) {
    std::atomic<int> stops{0};
    auto cap = std::make_unique<FakeLoopback>(stops);
    auto* raw = cap.get();
    std::vector<float> samples(1001);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    ASSERT_EQ(raw->writer.push(samples), 1001u);
    auto src = source(2);
    src.tap = RecTap::Loopback{std::move(cap)};
    RecTap::drain(src, 1940);
    EXPECT_EQ(src.ring.counter, 500u);
    EXPECT_EQ(raw->reader().size(), 1u);  // the odd sample waits for the next call
    EXPECT_EQ(src.ring.storage[999], 999.0f);
    src.tap = RecTap::None{};
    EXPECT_EQ(stops.load(), 1);
}

TEST(RecTapDrain, GapFillAndDriftKeepTheRingOnTheClock) {
    // A long stall is filled with silence, the estimate starts over.
    auto a = source(1);
    a.ring.counter = 3000;
    a.drift_started = true;
    RecTap::drain(a, 10000);
    EXPECT_EQ(a.ring.counter, 8560u);
    EXPECT_EQ(a.ring.inserted, 5560u);
    EXPECT_TRUE(a.drift_started);
    EXPECT_EQ(a.drift, 0.0);

    // Under the gap limit: the estimate starts at the lead and every later call repeats
    // the newest frame while it stays off its place, 48 frames at most per call.
    auto b = source(1);
    b.ring.counter = 5000;
    b.ring.storage[4999] = 0.5f;
    RecTap::drain(b, 10000);
    EXPECT_EQ(b.ring.counter, 5000u);
    EXPECT_EQ(b.drift, -3560.0);
    RecTap::drain(b, 10000);
    EXPECT_EQ(b.ring.counter, 5048u);
    EXPECT_EQ(b.ring.inserted, 48u);
    EXPECT_EQ(b.ring.storage[5000], 0.5f);
    EXPECT_EQ(b.ring.storage[5047], 0.5f);

    // Writes running ahead lose frames the same way.
    auto c = source(1);
    c.ring.counter = 20000;
    RecTap::drain(c, 16000);  // lead 5440 starts the estimate
    RecTap::drain(c, 16000);
    EXPECT_EQ(c.ring.counter, 19952u);
    EXPECT_EQ(c.ring.dropped, 48u);

    // Within half a millisecond of its place a track is left alone.
    auto e = source(1);
    e.ring.counter = 8580;
    RecTap::drain(e, 10000);
    RecTap::drain(e, 10000);
    EXPECT_EQ(e.ring.counter, 8580u);

    // Below 1440 the target is 0 and nothing is filled.
    auto d = source(1);
    RecTap::drain(d, 1000);
    EXPECT_EQ(d.ring.counter, 0u);
    EXPECT_EQ(d.drift, 0.0);
}

// Two tracks of one recording over ten minutes: a microphone whose clock runs 50 ppm
// fast and whose first audio comes 400 ms late, in 10 ms blocks, and a desktop capture
// on the program's clock in 20 ms chunks. Each frame holds the time it was captured, so
// the frames at one place of both rings show how far apart the tracks are. A block comes
// whole, so the counts show a drifting clock only once a whole block more has come: after
// the first seconds the tracks never move apart by more than one of the microphone's
// blocks (where an ungoverned track moved seconds).
TEST(RecTapDrain, TracksWhoseClocksDriftStayTogether) {
    struct Feed {
        double rate;             // device frames per program frame
        std::uint64_t start;     // program frame of the device's frame 0
        std::uint64_t latency;   // program frames from capture to delivery
        std::uint64_t block;     // device frames per delivery
        std::uint64_t next = 0;  // the next device frame to deliver
        ReplaySource src = ReplaySource(ReplayRing(1, 96000));
    };
    Feed feeds[] = {{1.00005, 19200, 720, 480}, {1.0, 0, 1920, 960}};
    constexpr double kWrap = 1 << 20;  // capture times stay exact in a float
    std::vector<float> chunk;
    std::optional<double> first;
    double worst = 0.0;
    for (std::uint64_t clock = 960; clock <= 48000ull * 600; clock += 960) {
        for (auto& f : feeds) {
            if (clock > f.start + f.latency) {
                const auto ready = static_cast<std::uint64_t>(static_cast<double>(clock - f.start - f.latency) * f.rate);
                while (f.next + f.block <= ready) {
                    chunk.resize(f.block);
                    for (std::uint64_t k = 0; k < f.block; ++k)
                        chunk[k] = static_cast<float>(
                            std::fmod(static_cast<double>(f.start) + static_cast<double>(f.next + k) / f.rate, kWrap));
                    f.src.ring.push(chunk, clock);
                    f.next += f.block;
                }
            }
            RecTap::drain(f.src, clock);
        }
        if (clock < 5 * 48000 || clock % 48000 != 0) continue;
        const std::uint64_t at = std::min(feeds[0].src.ring.counter, feeds[1].src.ring.counter) - 1;
        double apart = static_cast<double>(feeds[0].src.ring.storage[at % 96000]) -
                       static_cast<double>(feeds[1].src.ring.storage[at % 96000]);
        if (apart > kWrap / 2) apart -= kWrap;
        if (apart < -kWrap / 2) apart += kWrap;
        if (!first) first = apart;
        worst = std::max(worst, std::fabs(apart - *first));
    }
    EXPECT_LE(worst, 480.0) << "frames the tracks moved apart";
    // The fast clock's 30 ms over ten minutes went, a frame at a time.
    EXPECT_NEAR(static_cast<double>(feeds[0].src.ring.dropped), 0.00005 * 48000 * 600, 200.0);
}

// A loopback whose ring is large enough for a pass's packets and which tells when its
// newest frame arrived, as the replay module's captures do.
class StampedLoopback : public engine::LoopbackCapture {
public:
    StampedLoopback() {
        auto e = rt::make_sample_ring(65536);
        writer = std::move(e.producer);
        reader_ = std::move(e.consumer);
    }
    rt::SampleReader& reader() override { return reader_; }
    void stop() override {}
    std::optional<Stamp> newest() const override { return stamp; }
    rt::SampleWriter writer;
    std::optional<Stamp> stamp;

private:
    rt::SampleReader reader_;
};

// Two tracks of one recording whose taps tell when their audio arrived: a microphone in
// 10 ms blocks on a clock `rate` against the program's (its first audio 400 ms late), and
// a desktop capture on the program's clock in 20 ms packets. The passes come every 20 ms,
// so a block may wait most of a pass before it is taken. Each frame holds the time it was
// captured, so the frames at one place of both rings show how far apart the tracks are.
struct StampedTracks {
    static constexpr double kWrap = 1 << 20;  // capture times stay exact in a float
    // Device frame j of a feed is captured at start + j / rate and its block arrives
    // `latency` after the block's last frame.
    struct Feed {
        double rate;
        double start, latency;
        std::uint64_t block;
        std::uint64_t next = 0;
        std::uint64_t pushed = 0;
        double arrival() const { return start + static_cast<double>(next + block) / rate + latency; }
        float captured(std::uint64_t k) const {
            return static_cast<float>(std::fmod(start + static_cast<double>(next + k) / rate, kWrap));
        }
    };
    static std::int64_t ns(double frames) { return static_cast<std::int64_t>(frames * 1e9 / 48000.0); }

    explicit StampedTracks(double rate)
        : mic_ends(rt::make_spsc_ring<engine::EngineRecBlock>(16)), mic(source(5, 96000)), desk(source(2, 96000)),
          m{rate, 19200, 720, 480}, d{1.0, 0, 1920, 960}, chunk(2 * d.block) {
        mic.tap = RecTap::Engine{std::move(mic_ends.consumer)};
        auto cap = std::make_unique<StampedLoopback>();
        desk_cap = cap.get();
        desk.tap = RecTap::Loopback{std::move(cap)};
    }
    // What arrived by `clock`, then one pass of both drains.
    void pass(std::uint64_t clock) {
        const auto now = static_cast<double>(clock);
        while (m.arrival() <= now) {
            engine::EngineRecBlock blk{};
            for (std::uint64_t k = 0; k < m.block; ++k) blk.planes[k] = m.captured(k);
            blk.captured_ns = ns(m.arrival());
            ASSERT_TRUE(mic_ends.producer.try_push(blk));
            m.next += m.block;
        }
        while (d.arrival() <= now) {
            for (std::uint64_t k = 0; k < d.block; ++k) chunk[2 * k] = chunk[2 * k + 1] = d.captured(k);
            const double at = d.arrival();
            ASSERT_EQ(desk_cap->writer.push(chunk), chunk.size());
            d.next += d.block;
            d.pushed += d.block;
            desk_cap->stamp = engine::LoopbackCapture::Stamp{d.pushed, ns(at)};
        }
        RecTap::drain(mic, clock, ns(now));
        RecTap::drain(desk, clock, ns(now));
    }
    // Capture time of the microphone's frame less the desktop's, at their newest common place.
    double apart() const {
        const std::uint64_t at = std::min(mic.ring.counter, desk.ring.counter) - 1;
        double a = static_cast<double>(mic.ring.storage[5 * (at % 96000)]) -
                   static_cast<double>(desk.ring.storage[2 * (at % 96000)]);
        if (a > kWrap / 2) a -= kWrap;
        if (a < -kWrap / 2) a += kWrap;
        return a;
    }
    std::uint64_t mic_slips() const { return mic.ring.dropped + mic.ring.inserted; }
    std::uint64_t desk_slips() const { return desk.ring.dropped + desk.ring.inserted; }

    rt::SpscEnds<engine::EngineRecBlock> mic_ends;
    ReplaySource mic, desk;
    StampedLoopback* desk_cap = nullptr;
    Feed m, d;
    std::vector<float> chunk;
};

// Over ten minutes, on a microphone clock 50 ppm fast or slow, the microphone's blocks fall
// ever later or earlier between the passes: from the first second on the two tracks never
// move apart by more than a millisecond, and the microphone's clock is followed a frame at
// a time.
TEST(RecTapDrain, TracksThatTellWhenTheirAudioArrivedStayWithinAMillisecond) {
    for (const double rate : {1.00005, 0.99995}) {
        SCOPED_TRACE(rate);
        StampedTracks t(rate);
        std::optional<double> first;
        double worst = 0.0;
        // Slips of each track from the first comparison on.
        std::uint64_t mic_slips = 0, desk_slips = 0;
        for (std::uint64_t clock = 960; clock <= 48000ull * 600; clock += 960) {
            t.pass(clock);
            if (::testing::Test::HasFatalFailure()) return;
            if (clock < 48000 || clock % 24000 != 0) continue;
            const double apart = t.apart();
            if (!first) {
                first = apart;
                mic_slips = t.mic_slips();
                desk_slips = t.desk_slips();
            }
            worst = std::max(worst, std::fabs(apart - *first));
        }
        EXPECT_LE(worst, 48.0) << "frames the tracks moved apart";
        // The microphone's clock gains or loses 2.4 frames a second, followed a frame at a
        // time; the desktop's is the program's and is left alone once in place.
        EXPECT_NEAR(static_cast<double>(t.mic_slips() - mic_slips), 0.00005 * 48000 * 599, 200.0);
        EXPECT_LE(t.desk_slips() - desk_slips, 48u);
    }
}

// The microphone stops for two seconds mid-recording (the chain restarted) and comes back,
// with the same buffer or a larger one. Its audio is at its place again from the first
// block: the tracks stay as far apart as before, less what the larger buffer delays the
// microphone's audio by, from the first second after it came back.
TEST(RecTapDrain, AMicrophoneThatComesBackAfterAPauseIsAtItsPlaceAtOnce) {
    for (const double latency_after : {720.0, 2400.0}) {
        SCOPED_TRACE(latency_after);
        StampedTracks t(1.0);
        constexpr std::uint64_t kPause = 48000ull * 15, kBack = kPause + 2 * 48000;
        std::optional<double> before;
        double worst = 0.0;
        for (std::uint64_t clock = 960; clock <= 48000ull * 40; clock += 960) {
            if (clock == kPause) {
                // Nothing is captured for two seconds.
                t.m.start += 96000.0;
                t.m.latency = latency_after;
            }
            t.pass(clock);
            if (::testing::Test::HasFatalFailure()) return;
            if (clock % 24000 != 0) continue;
            if (clock >= 48000 && clock < kPause) before = t.apart();
            if (clock >= kBack + 48000) worst = std::max(worst, std::fabs(t.apart() - (*before - (latency_after - 720.0))));
        }
        EXPECT_LE(worst, 48.0) << "frames the microphone's track sat off its place after the pause";
    }
}

// The microphone's tap fed as the capture thread feeds it: 10 ms blocks, each stamped
// with the wake that took it in. A wake comes a little after its packet as a rule, and
// now and then the thread is held up for 5 to 40 ms and takes what piled up in one burst,
// every block of it stamped at that wake (the stream's start among them). The passes come
// every 20 ms, now and then up to 15 ms late. Each frame carries its number on the
// processed plane and a value made from it on the raw plane; the ring is read behind the
// clock as a recording reads it. Loaded, as with a build beside the program, one wake in
// three comes 1 to 5 ms late, and from 25 s on every wake comes 2 to 10 ms late for 12 s of
// every 30.
struct JitteredCapture {
    static constexpr std::uint64_t kRing = 96000;
    explicit JitteredCapture(double r) : rate(r), ends(rt::make_spsc_ring<engine::EngineRecBlock>(64)), src(source(5, kRing)) {
        src.tap = RecTap::Engine{std::move(ends.consumer)};
    }
    static float number(std::uint64_t f) { return static_cast<float>(f % (1u << 23) + 1); }
    static float raw(std::uint64_t f) {
        return 0.25f + static_cast<float>((static_cast<std::uint32_t>(f) * 2654435761u) >> 22) / 4096.0f;
    }
    static std::int64_t ns(double frames) { return static_cast<std::int64_t>(frames * 1e9 / 48000.0); }
    double uniform(double lo, double hi) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * static_cast<double>(seed >> 11) / 9007199254740992.0;
    }
    // When block k's last frame was captured (program frames).
    double ready(std::uint64_t k) const { return kStart + static_cast<double>((k + 1) * 480) / rate; }
    // Where the ring puts frame f on its place: its block's end 1440 frames behind the
    // clock at the instant the block was captured.
    double place(std::uint64_t f) const {
        const std::uint64_t k = f / 480;
        return ready(k) - 1440.0 - static_cast<double>((k + 1) * 480 - f) / rate;
    }
    // Moves time to the pass at `now` (program frames): the blocks whose wake came by then,
    // one drain, then the frames that fell behind the recording's lag are read.
    void pass(double now) {
        while (true) {
            if (!stamp) {
                if (lose_at && next == *lose_at) {
                    // These blocks never reach the tap; the next one says so.
                    next += lose_blocks;
                    lose_at.reset();
                    gap_pending = true;
                }
                late_by = std::fmod(late_by + (ready(next) < kBeatFor ? beat : beat_then), 480.0);
                const double r = ready(next) + late_by + (ready(next) >= kSwellFrom && ready(next) < kSwellTo ? swell : 0.0);
                if (r <= held_until) stamp = held_until;
                else if (next == 0) stamp = held_until = r + kFirstWake;
                else if (uniform(0.0, 1.0) < 1.0 / 40.0) stamp = held_until = r + uniform(240.0, 1920.0);
                else if (under_load(r)) stamp = r + uniform(96.0, 480.0);
                else if (loaded && uniform(0.0, 1.0) < 1.0 / 3.0) stamp = r + uniform(48.0, 240.0);
                else stamp = r + uniform(0.0, 24.0);
            }
            if (*stamp > now) break;
            engine::EngineRecBlock blk{};
            blk.gap_before = std::exchange(gap_pending, false);
            for (std::uint64_t i = 0; i < 480; ++i) {
                blk.planes[i] = number(next * 480 + i);
                blk.planes[480 + i] = raw(next * 480 + i);
            }
            blk.captured_ns = ns(*stamp);
            ASSERT_TRUE(ends.producer.try_push(blk));
            if (!first_late) newest_late = *stamp - ready(next);
            ++next;
            stamp.reset();
        }
        if (next > 0 && !first_late) first_late = newest_late;
        const auto clock = static_cast<std::uint64_t>(now);
        const std::uint64_t slipped_before = slips();
        RecTap::drain(src, clock, ns(now));
        if (slips() > slipped_before && now > kStart + 48000.0) {
            most_in_a_pass = std::max(most_in_a_pass, slips() - slipped_before);
            slip_clocks.push_back(clock);
        }
        for (; read + 6240 < clock; ++read) {
            const float* fr = src.ring.storage.data() + 5 * (read % kRing);
            if (!first) {
                if (fr[0] == 0.0f && fr[1] == 0.0f) continue;
                first = read;
            }
            if (fr[0] == 0.0f) {
                ++silent;
                continue;
            }
            // The frame's number, unwrapped near where an unbroken copy would have it.
            constexpr std::int64_t kM = 1 << 23;
            const std::uint64_t near = read - *first;
            std::int64_t diff = (static_cast<std::int64_t>(fr[0]) - 1 - static_cast<std::int64_t>(near % kM) + kM) % kM;
            if (diff >= kM / 2) diff -= kM;
            const std::uint64_t f = near + static_cast<std::uint64_t>(diff);
            if (f != near || fr[1] != raw(near)) {
                if (!broken) broken = read;
                ++wrong;
            }
            if (fr[1] != raw(f)) ++foreign;
            if (last_f && f != *last_f + 1) ++jumps;
            last_f = f;
            const double dev = static_cast<double>(read) - place(f);
            if (!first_dev) first_dev = dev;
            if (now > kStart + dev_from * 48000.0) worst_dev = std::max(worst_dev, std::fabs(dev - *first_dev));
            ++checked;
        }
        if (!slips_from && now > kStart + 48000.0) slips_from = slips();
    }
    std::uint64_t slips() const { return src.ring.dropped + src.ring.inserted; }
    bool under_load(double at) const {
        const double s = at / 48000.0 - 25.0;
        return loaded && s >= 0.0 && std::fmod(s, 30.0) < 12.0;
    }
    // Passes up to `seconds` from the start, going on from the last.
    void run(double seconds) {
        for (; static_cast<double>(passes + 1) * 960.0 <= seconds * 48000.0; ++passes) {
            const double late = uniform(0.0, 1.0) < 1.0 / 30.0 ? uniform(0.0, 720.0) : uniform(0.0, 48.0);
            pass(static_cast<double>(passes + 1) * 960.0 + late);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    std::uint64_t passes = 0;
    // The stream's first wake comes 45 ms after its first packet, just before a pass.
    static constexpr double kStart = 19440.0, kFirstWake = 2150.0;
    double newest_late = 0.0;
    std::optional<double> first_late;  // how late the newest block of the first pass was stamped
    double rate;
    // Every block reaches the tap `beat` frames later than the one before it, and one a
    // block sooner once they are a block late: a server that hands its audio on in pieces a
    // little longer than a block. How much longer changes with its wakes: `beat_then` from
    // 15 s on.
    static constexpr double kBeatFor = 15.0 * 48000.0;
    double beat = 0.0, beat_then = 0.0;
    // Every block from 3 s to 9 s reaches the tap `swell` frames later: a server's path
    // taking on a new client.
    static constexpr double kSwellFrom = 3.0 * 48000.0, kSwellTo = 9.0 * 48000.0;
    double swell = 0.0;
    double late_by = 0.0;
    std::uint64_t seed = 0x5eed;
    rt::SpscEnds<engine::EngineRecBlock> ends;
    ReplaySource src;
    std::uint64_t next = 0;
    std::optional<double> stamp;
    double held_until = -1.0;
    std::uint64_t read = 0;
    std::optional<std::uint64_t> first, broken;
    std::uint64_t wrong = 0, checked = 0;
    std::optional<double> first_dev;
    double worst_dev = 0.0;
    std::optional<std::uint64_t> slips_from;  // frames dropped or repeated before the first second
    bool loaded = false;
    double dev_from = 1.0;  // seconds after the start from which worst_dev is taken
    // Blocks from `lose_at` on that never reach the tap (the capture lost them), the one
    // after them marked as not following on.
    std::optional<std::uint64_t> lose_at;
    std::uint64_t lose_blocks = 0;
    bool gap_pending = false;
    // Silent frames read after the first audio; frames whose raw value is not their
    // number's; places where the frames read do not follow on.
    std::uint64_t silent = 0, foreign = 0, jumps = 0;
    std::optional<std::uint64_t> last_f;
    // From the first second on: the passes that dropped or repeated frames, and the most
    // frames one of them moved.
    std::vector<std::uint64_t> slip_clocks;
    std::uint64_t most_in_a_pass = 0;
};

// Ten minutes of a microphone on the program's own clock come out of the ring as they
// went in, frame for frame, at their place from the first block (the late first burst
// does not put them late); on a clock 100 ppm fast or slow the track is held at its place
// by single frames, as many as the clocks part by. So are they through a server whose
// pieces beat against the blocks: for seconds every block comes later than the one before
// (as if 1250 ppm slow, then 420), until one comes a block sooner. That is no clock (the
// track was followed from the second swing on, a frame at a time, for the whole run), nor
// is a path whose latency swells by 0.6 ms for six seconds early on (the track was
// followed that way, then back).
TEST(RecTapDrain, AMicrophoneOnTheProgramsClockIsCopiedFrameForFrame) {
    struct Case {
        double rate;
        double slips;  // frames the clocks part by over the run
        double beat = 0.0, beat_then = 0.0, swell = 0.0;  // as JitteredCapture's
    };
    for (const Case c : {Case{1.0, 0.0}, Case{1.0001, 2875.0}, Case{0.9999, 2875.0}, Case{1.0, 0.0, 0.6, 0.2},
                         Case{1.0, 0.0, 0.0, 0.0, 30.0}}) {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.beat);
        SCOPED_TRACE(c.swell);
        JitteredCapture t(c.rate);
        t.beat = c.beat;
        t.beat_then = c.beat_then;
        t.swell = c.swell;
        // (Another clock is told once ten seconds show it.)
        if (c.rate != 1.0) t.dev_from = 15.0;
        t.run(600.0);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_GT(t.checked, 48000u * 599u);
        EXPECT_LE(t.worst_dev, 48.0) << "frames the track moved from its place";
        ASSERT_TRUE(t.first_dev);
        ASSERT_GE(t.first_late.value_or(0.0), 200.0) << "the first audio's stamp was late";
        EXPECT_LE(std::fabs(*t.first_dev), 24.0) << "frames the first audio sat off its place";
        ASSERT_TRUE(t.slips_from);
        const auto slips = static_cast<double>(t.slips() - *t.slips_from);
        EXPECT_NEAR(slips, c.slips, c.slips == 0.0 ? 0.0 : 100.0);
        if (c.slips == 0.0) {
            EXPECT_EQ(t.wrong, 0u) << "first broken at " << t.broken.value_or(0) << " of " << t.checked;
            EXPECT_EQ(t.silent, 0u);
        }
    }
}

// The same under load, when for seconds on end every block is taken in late. On the
// program's clock the track is still the microphone frame for frame: a wait is no drift,
// however long the load lasts (the estimate used to follow it, a frame at a time, and
// give the frames back when the load lifted). On a clock 300 ppm fast or slow the track
// is followed one frame at a time, spread evenly at the rate the clocks part by (one frame
// every 69 ms), never in bursts.
TEST(RecTapDrain, UnderLoadAMicrophoneOnTheProgramsClockIsWholeAndAnotherClockIsFollowedEvenly) {
    for (const double rate : {1.0, 1.0003, 0.9997}) {
        SCOPED_TRACE(rate);
        JitteredCapture t(rate);
        t.loaded = true;
        // Another clock is told from a load once ten seconds show it, and the track is back
        // at its place within the next fifteen.
        if (rate != 1.0) t.dev_from = 25.0;
        t.run(180.0);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_GT(t.checked, 48000u * 179u);
        EXPECT_LE(t.worst_dev, 48.0) << "frames the track moved from its place";
        ASSERT_TRUE(t.slips_from);
        const auto slips = static_cast<double>(t.slips() - *t.slips_from);
        if (rate == 1.0) {
            EXPECT_EQ(slips, 0.0);
            EXPECT_EQ(t.wrong, 0u) << "first broken at " << t.broken.value_or(0) << " of " << t.checked;
            EXPECT_EQ(t.silent, 0u);
            continue;
        }
        const double parted = std::fabs(rate - 1.0) * 48000.0 * 179.0;  // frames the clocks part by
        EXPECT_NEAR(slips, parted, 100.0);
        EXPECT_EQ(t.most_in_a_pass, 1u) << "frames moved in one pass";
        // Once at its place (after 20 s), one frame every 1 / (300 ppm) of the clock: never
        // two within half that, and never more than twice that apart (a pass that finds
        // nothing, while the capture is held up, moves nothing).
        const double every = 1.0 / std::fabs(rate - 1.0);
        std::size_t gaps = 0, uneven = 0;
        for (std::size_t i = 1; i < t.slip_clocks.size(); ++i) {
            if (t.slip_clocks[i - 1] < 20 * 48000) continue;
            const auto gap = static_cast<double>(t.slip_clocks[i] - t.slip_clocks[i - 1]);
            ++gaps;
            if (gap < 0.5 * every || gap > 2.0 * every) ++uneven;
        }
        EXPECT_GT(gaps, 2000u);
        EXPECT_EQ(uneven, 0u) << "gaps between moved frames under half or over twice " << every << " frames";
    }
}

// The capture loses 1 to 20 blocks now and then (a server that missed them), and the block
// after them says so. Their time is silence in the track, as long as they were, and the
// microphone's frames go on at their place after it: one step per loss, never a run of
// repeated frames to catch up (the track used to sit that far behind and be brought back
// 48 frames a pass), quiet or loaded.
TEST(RecTapDrain, BlocksTheCaptureLostAreSilenceAtTheirPlace) {
    for (const bool loaded : {false, true}) {
        SCOPED_TRACE(loaded);
        JitteredCapture t(1.0);
        t.loaded = loaded;
        std::uint64_t lost = 0, losses = 0;
        t.run(4.0);
        const std::uint64_t inserted_before = t.src.ring.inserted, dropped_before = t.src.ring.dropped;
        for (int s = 0; s < 12; ++s) {
            const std::uint64_t blocks = 1 + static_cast<std::uint64_t>(s * 7) % 20;
            t.lose_at = static_cast<std::uint64_t>(500 + 800 * s);  // from 5 s on, every 8 s
            t.lose_blocks = blocks;
            const double until = (static_cast<double>(500 + 800 * s) + 400.0) * 480.0 / 48000.0;
            t.run(until);
            if (::testing::Test::HasFatalFailure()) return;
            ASSERT_FALSE(t.lose_at) << "the loss came";
            lost += blocks * 480;
            ++losses;
        }
        EXPECT_EQ(t.jumps, losses) << "places where the frames read do not follow on";
        EXPECT_EQ(t.foreign, 0u);
        EXPECT_NEAR(static_cast<double>(t.silent), static_cast<double>(lost), 24.0 * static_cast<double>(losses));
        // Under load the block after a loss may be stamped up to 10 ms late, and the audio
        // after it stays that late: its frames are left as they came.
        EXPECT_LE(t.worst_dev, loaded ? 480.0 : 48.0) << "frames the track moved from its place";
        // Frames put in and taken back again before a recording read them (a stamp that came
        // late placed them too late) are no loss; beyond that, only the silence.
        const auto put_in = static_cast<double>(t.src.ring.inserted - inserted_before) -
                            static_cast<double>(t.src.ring.dropped - dropped_before);
        EXPECT_LE(put_in, static_cast<double>(lost + 24 * losses)) << "frames put in beyond the silence";
    }
}

// The silence of a long stall goes exactly where its frames fall, across the end of
// the ring and of its shorter mirror.
// A tap that has delivered nothing yet while the ring fell behind the clock (a recording
// started before its microphone): the silence up to its first block goes before that
// block, not between it and the next (which split the first 10 ms off by 100 ms).
TEST(RecTapDrain, ATapsFirstBlockFollowsTheSilenceBeforeIt) {
    auto ends = rt::make_spsc_ring<engine::EngineRecBlock>(8);
    auto src = source(5, 96000);
    src.tap = RecTap::Engine{std::move(ends.consumer)};
    std::uint64_t clock = 960;
    // Empty passes until the ring lies the gap limit behind, a pass before it is repaired.
    for (; clock - engine::kRecClockLag - src.ring.counter != engine::kRecGapLimit; clock += 960) {
        RecTap::drain(src, clock);
        ASSERT_LT(clock, 48000u * 10u);
    }
    auto block = [](float first) {
        engine::EngineRecBlock b{};
        for (std::size_t k = 0; k < 480; ++k) b.planes[k] = first + static_cast<float>(k);
        return b;
    };
    std::uint64_t first_at = 0;
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(ends.producer.try_push(block(1.0f + 480.0f * static_cast<float>(n))));
        clock += 960;
        const std::uint64_t before = src.ring.counter;
        RecTap::drain(src, clock);
        if (n == 0) first_at = src.ring.counter - 480;
        else EXPECT_EQ(src.ring.counter - before, 480u) << "silence went in after block " << n;
    }
    for (std::uint64_t f = 0; f < 3 * 480; ++f)
        ASSERT_EQ(src.ring.storage[5 * ((first_at + f) % 96000)], static_cast<float>(f + 1)) << "frame " << f;
}

TEST(RecTapDrain, GapSilenceWrapsInRingAndMirror) {
    auto a = source(2, 10000);
    a.ring.add_mirror(2, 8000);
    std::fill(a.ring.storage.begin(), a.ring.storage.end(), 0.5f);
    std::fill(a.ring.mirror->storage.begin(), a.ring.mirror->storage.end(), std::int16_t{100});
    a.ring.counter = a.ring.mirror->counter = 9000;
    RecTap::drain(a, 9000 + 6000 + 1440);
    ASSERT_EQ(a.ring.counter, 15000u);
    EXPECT_EQ(a.ring.mirror->counter, 15000u);
    auto ring_frame_silent = [&](std::size_t slot) { return a.ring.storage[2 * slot] == 0.0f && a.ring.storage[2 * slot + 1] == 0.0f; };
    auto mirror_frame_silent = [&](std::size_t slot) {
        return a.ring.mirror->storage[2 * slot] == 0 && a.ring.mirror->storage[2 * slot + 1] == 0;
    };
    for (std::size_t slot = 0; slot < 10000; ++slot)
        ASSERT_EQ(ring_frame_silent(slot), slot < 5000 || slot >= 9000) << "ring slot " << slot;
    for (std::size_t slot = 0; slot < 8000; ++slot)
        ASSERT_EQ(mirror_frame_silent(slot), slot >= 1000 && slot < 7000) << "mirror slot " << slot;
}

// The silence fill leaves alone the slots that already hold silence; whatever mix of
// audio, stalls, drift, resizes and long quiet turns, the ring and its mirror hold what
// a fill that writes every frame gives.
TEST(RecTapDrain, SilenceFillSkipsOnlySlotsThatAreAlreadySilent) {
    auto fast = source(2, 10000);
    fast.ring.add_mirror(2, 7000);
    auto full = source(2, 10000);
    full.ring.add_mirror(2, 7000);
    std::uint64_t clock = 0;
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int step = 0; step < 400; ++step) {
        // The reference never trusts what it wrote before.
        full.ring.silent.frames = 0;
        if (full.ring.mirror) full.ring.mirror->silent.frames = 0;
        const std::uint32_t op = next() % 6;
        if (op == 0) {
            // Audio at the clock.
            std::vector<float> audio(2 * (1 + next() % 3000));
            for (auto& v : audio) v = 0.01f * static_cast<float>(1 + next() % 90);
            const std::uint64_t at = fast.ring.counter + engine::kRecClockLag;
            fast.ring.push(audio, at);
            full.ring.push(audio, at);
        } else if (op == 1 || op == 2) {
            // A stall of up to three turns of the ring, filled with silence.
            clock = std::max(clock, fast.ring.counter) + next() % 30000;
            RecTap::drain(fast, clock);
            RecTap::drain(full, clock);
        } else if (op == 3) {
            // Small steps: the drift repeats or drops single frames.
            clock = fast.ring.counter + (next() % 2 ? 0 : 2 * engine::kRecClockLag);
            for (int i = 0; i < 5; ++i) {
                RecTap::drain(fast, clock);
                RecTap::drain(full, clock);
            }
        } else if (op == 4) {
            const std::uint64_t frames = 3000 + next() % 9000;
            fast.ring.set_history(true, frames);
            full.ring.set_history(true, frames);
        } else {
            // A long quiet time in passes a second apart.
            for (int i = 0; i < 12; ++i) {
                clock = std::max(clock, fast.ring.counter) + 48000;
                RecTap::drain(fast, clock);
                RecTap::drain(full, clock);
            }
        }
        ASSERT_EQ(fast.ring.counter, full.ring.counter) << "step " << step;
        ASSERT_TRUE(fast.ring.storage == full.ring.storage) << "ring differs after step " << step << " (op " << op << ")";
        ASSERT_EQ(fast.ring.mirror->counter, full.ring.mirror->counter);
        ASSERT_TRUE(fast.ring.mirror->storage == full.ring.mirror->storage)
            << "mirror differs after step " << step << " (op " << op << ")";
    }
}

TEST(ReplayRingPush, FramesBeyondTheClockAreDroppedAndTheMirrorFollows) {
    ReplayRing r(2, 10000);
    r.add_mirror(2, 10000);
    std::vector<float> block(2 * 6000, 0.5f);
    block[1] = 2.0f;
    r.push(block, 0);  // at most 4800 frames while the clock is below 1440
    EXPECT_EQ(r.counter, 4800u);
    EXPECT_EQ(r.dropped, 1200u);
    EXPECT_EQ(r.mirror->counter, 4800u);
    EXPECT_EQ(r.mirror->storage[0], 16384);
    EXPECT_EQ(r.mirror->storage[1], 32767);
    r.push(std::vector<float>(2 * 100, 0.0f), 2000);  // limit 5360
    EXPECT_EQ(r.counter, 4900u);
}

TEST(AppSources, AFullQueueRefusesAndReleasesTheSource) {
    auto ch = engine::make_app_source_channel();
    auto ring = rt::make_sample_ring(64);
    for (std::size_t i = 0; i < engine::kAppSourceQueue; ++i)
        ASSERT_TRUE(engine::metering_add_app_source(ch.sender, i % 8, std::nullopt));
    auto r = engine::metering_add_app_source(ch.sender, 1, std::move(ring.consumer));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the audio thread is not taking app sources right now");
    EXPECT_TRUE(ring.producer.sole_owner());

    // The consumer takes a clear (no source) and hands back what it replaced; the next
    // hand-over releases it on the caller's side.
    engine::AppSourceMessage m;
    ASSERT_TRUE(ch.receiver.queue.try_pop(m));
    EXPECT_FALSE(m.source);
    auto other = rt::make_sample_ring(64);
    ASSERT_TRUE(ch.receiver.returned.try_push(std::move(other.consumer)));
    EXPECT_FALSE(other.producer.sole_owner());
    EXPECT_TRUE(engine::metering_add_app_source(ch.sender, 2, std::nullopt));
    EXPECT_TRUE(other.producer.sole_owner());

    engine::AppSourceSender none;
    EXPECT_FALSE(engine::metering_add_app_source(none, 0, std::nullopt));
}

TEST(HistoryRows, KeysInOrderAndNonFiniteAsNull) {
    EXPECT_EQ(engine::serialize_history_rows({})->dump(), "[]");
    engine::HistoryRow row;
    row.t = 1700000000123;
    row.lufsShort = -18.5f;
    row.peakIn = std::nanf("");
    auto v = engine::serialize_history_rows({row, row});
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)[0]["t"], 1700000000123);
    EXPECT_EQ((*v)[0]["lufsShort"], -18.5);
    EXPECT_TRUE((*v)[0]["peakIn"].is_null());
    EXPECT_EQ((*v)[0].size(), 9u);
}

}  // namespace
}  // namespace bnk::test
