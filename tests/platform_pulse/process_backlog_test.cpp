// The desktop capture's rule for one recording's backlog, run against a server that sends
// pieces on a clock of its own, each up to 3 ms late: once started the recording never
// runs short (a slow clock with 20 ms pieces, PipeWire's, ran it dry every few minutes),
// follows a drift by as many frames as the clocks part, leaves a still clock alone, and
// waits no longer in rounds of 40 ms than in rounds of 20; whatever the lateness each run
// draws (the seeds: where the server's pieces fall against the ticks, and which of them
// come late with the next).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "platform/linux/pulse_process_backlog.hpp"

namespace bnk::test {
namespace {

using platform::pulse::ProcessBacklog;

constexpr std::size_t kPeriod = 480;

struct Outcome {
    std::size_t gaps = 0;       // blocks after the start that got less than they asked
    std::int64_t squeezed = 0;  // blocks that took a frame more
    std::int64_t stretched = 0;
    std::size_t most_left = 0;  // the most a tick left over, once settled
    bool started = false;
};

// `drift`: how much faster the server's clock runs than ours.
Outcome run(std::uint64_t tick, std::size_t piece, double drift, double seconds, unsigned seed) {
    ProcessBacklog backlog(kPeriod, 2 * kPeriod);
    std::minstd_rand rng(seed);
    std::uniform_real_distribution<double> server_late(0.0, 0.003), round_late(0.0, 0.001);
    const double rate = 48000.0 * (1.0 + drift);
    std::uint64_t sent = 0;
    double arrives = static_cast<double>(piece) / rate + server_late(rng);
    std::size_t avail = 0;
    std::uint64_t emitted = 0;
    Outcome o;
    for (std::uint64_t k = 1;; ++k) {
        const double now = static_cast<double>(k * tick) / 48000.0 + round_late(rng);
        if (now > seconds) break;
        while (arrives <= now) {
            avail += piece;
            ++sent;
            arrives = std::max(arrives, static_cast<double>((sent + 1) * piece) / rate + server_late(rng));
        }
        const auto target = static_cast<std::uint64_t>(now * 48000.0);
        while (target >= emitted + kPeriod) {
            const auto t = backlog.next(avail, (target - emitted) / kPeriod);
            emitted += kPeriod;
            if (t.frames == 0) {
                o.gaps += o.started;
                continue;
            }
            o.started = true;
            avail -= t.skip;
            const std::size_t got = std::min(avail, t.frames);
            avail -= got;
            backlog.took(got, t.frames);
            o.gaps += got < t.frames;
            o.squeezed += t.frames == kPeriod + 1;
            o.stretched += t.frames == kPeriod - 1;
        }
        if (now > 10.0) o.most_left = std::max(o.most_left, avail);
    }
    return o;
}

TEST(ProcessBacklog, FollowsTheServersClockWithoutGapsWhateverTheRoundsLength) {
    struct Case {
        std::uint64_t tick;
        std::size_t piece;  // PulseAudio's pieces of a sink's mix, PipeWire's of 20 ms
        double drift;
        unsigned seed;
    };
    std::vector<Case> cases;
    for (const std::uint64_t tick : {2 * kPeriod, 4 * kPeriod})
        for (const std::size_t piece : {std::size_t{120}, 2 * kPeriod})
            for (const double drift : {-0.001, -0.0001, 0.0, 0.001})
                for (unsigned seed = 1; seed <= 12; ++seed) cases.push_back({tick, piece, drift, seed});
    constexpr double kSeconds = 600.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "tick " << c.tick << ", piece " << c.piece << ", drift " << c.drift
                                        << ", seed " << c.seed);
        const Outcome o = run(c.tick, c.piece, c.drift, kSeconds, c.seed);
        ASSERT_TRUE(o.started);
        EXPECT_EQ(o.gaps, 0u);
        // What the clocks parted by is taken up frame by frame, and nothing beyond it.
        const double parted = c.drift * kSeconds * 48000.0;
        EXPECT_NEAR(static_cast<double>(o.squeezed - o.stretched), parted, 5.0 * kPeriod);
        if (c.drift == 0.0) {
            EXPECT_EQ(o.squeezed + o.stretched, 0);
        }
        // However long the rounds, a tick leaves at most some 70 ms.
        EXPECT_LE(o.most_left, 7 * kPeriod);
    }
}

}  // namespace
}  // namespace bnk::test
