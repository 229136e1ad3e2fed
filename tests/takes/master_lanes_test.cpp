// The shortcuts of mastering's passes against the plain computations: meters run side
// by side in vector lanes, a first measurement handed in by the caller, and the output's
// true peak taken from the limiter's input peaks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <chrono>
#include <thread>

#include "harness/harness.hpp"
#include "replay/wav.hpp"
#include "takes/audio.hpp"
#include "takes/jobs.hpp"
#include "takes/limiter.hpp"
#include "takes/master.hpp"
#include "takes/output_files.hpp"
#include "takes/true_peak.hpp"
#include "take_file.hpp"

namespace bnk::takes {
namespace {

namespace fs = std::filesystem;

// Filtered noise in phrases, `frames` long, one or two channels.
std::vector<float> phrases(std::size_t frames, float level, std::uint16_t channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> out(frames * channels);
    float lp = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / 48000.0;
        const float env = std::fmod(t, 2.0) < 1.3 ? 1.0f : 0.02f;
        lp = 0.7f * lp + 0.3f * n(rng);
        for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = level * env * (c == 0 ? lp : -0.6f * lp);
    }
    return out;
}

// Up to four meters of one or two channels fed side by side read exactly what each reads
// fed alone: meters further on than others, unequal lengths, pieces of any size.
TEST(MeterLanes, GroupsReadAsEachAlone) {
    struct Feed {
        unsigned channels;
        bool dual_mono;
        std::size_t lead;  // frames fed alone first
        std::vector<float> x;
    };
    const std::size_t kFrames = 48000 * 5 + 123;
    std::vector<Feed> feeds = {
        {2, false, 0, phrases(kFrames, 0.3f, 2, 1)},
        {1, true, 4799, phrases(kFrames, 0.1f, 1, 2)},
        {2, false, 333, phrases(kFrames - 1000, 0.05f, 2, 3)},
        {1, false, 0, phrases(kFrames, 0.2f, 1, 4)},
    };
    for (const R128Meter::Modes base : {R128Meter::Modes{}, R128Meter::Modes{.histogram = true, .range = true}}) {
        for (std::size_t count = 1; count <= 4; ++count) {
            for (const std::size_t piece : {std::size_t{30720}, std::size_t{997}}) {
                std::vector<R128Meter> alone, grouped;
                for (std::size_t m = 0; m < count; ++m) {
                    R128Meter::Modes modes = base;
                    modes.dual_mono = feeds[m].dual_mono;
                    alone.emplace_back(feeds[m].channels, modes);
                    grouped.emplace_back(feeds[m].channels, modes);
                    alone.back().add(feeds[m].x);
                    grouped.back().add(std::span(feeds[m].x).first(feeds[m].lead * feeds[m].channels));
                }
                std::vector<std::size_t> at(count);
                for (std::size_t m = 0; m < count; ++m) at[m] = feeds[m].lead;
                for (bool more = true; more;) {
                    more = false;
                    std::vector<R128Meter*> meters;
                    std::vector<std::span<const float>> inputs;
                    for (std::size_t m = 0; m < count; ++m) {
                        const std::size_t total = feeds[m].x.size() / feeds[m].channels;
                        const std::size_t n = std::min(piece, total - at[m]);
                        meters.push_back(&grouped[m]);
                        inputs.push_back(std::span<const float>(feeds[m].x).subspan(at[m] * feeds[m].channels,
                                                                                   n * feeds[m].channels));
                        at[m] += n;
                        more = more || n > 0;
                    }
                    R128Meter::add_group(meters, inputs);
                }
                for (std::size_t m = 0; m < count; ++m) {
                    const auto where = ::testing::Message() << count << " meters, pieces of " << piece << ", meter " << m;
                    EXPECT_EQ(grouped[m].integrated(), alone[m].integrated()) << where;
                    EXPECT_EQ(grouped[m].range(), alone[m].range()) << where;
                }
            }
        }
    }
}

using test::write_take;

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The written file's true peak as the meter reads it, the way the report states it.
float file_true_peak_db(const fs::path& p) {
    auto r = replay::wav_open_reader(p);
    EXPECT_TRUE(r);
    std::vector<float> all(static_cast<std::size_t>(r->total_frames()) * r->channels);
    EXPECT_EQ(r->read_frames(all), r->total_frames());
    TruePeakMeter meter(r->channels);
    meter.add(all);
    const double peak = std::max<double>(sample_peak(all), meter.peak());
    return peak <= 1e-10 ? -100.0f : static_cast<float>(20.0 * std::log10(peak));
}

// Mastering with the first measurement handed in writes the same file and report as
// measuring it; the output's true peak is the written file's, whether the limiter left
// the take alone (quiet takes) or lowered it (loud ones, a mono fold).
TEST(MasterShortcuts, KnownReadingAndOutputPeaks) {
    bnk::test::TempDir dir;
    struct Case {
        const char* name;
        std::uint16_t channels;
        float level;
        std::optional<bool> mono;
        bool limited;
        double burst = 0.0;  // seconds in, a short click well above the take
    };
    const Case cases[] = {
        {"quiet stereo", 2, 0.02f, {}, false},
        {"loud stereo brought down", 2, 0.9f, {}, false},
        {"loud folded to mono", 2, 0.9f, true, true},
        {"quiet mono raised into the limiter", 1, 0.03f, {}, true},
        {"limited only at a late burst", 2, 0.02f, {}, true, 5.1},
        {"limited only at a burst in the first frames", 2, 0.02f, {}, true, 0.0001},
    };
    JobContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    for (const auto& c : cases) {
        auto take = phrases(48000 * 6, c.level, c.channels, 9);
        if (c.burst > 0.0) {
            const auto at = static_cast<std::size_t>(c.burst * 48000.0);
            for (std::size_t f = at; f < at + 96; ++f)
                for (std::size_t ch = 0; ch < c.channels; ++ch) take[f * c.channels + ch] = (f / 24) % 2 ? 0.15f : -0.15f;
        }
        const fs::path in = write_take(dir.path(), std::string(c.name) + ".wav", c.channels, take);
        auto settings = *check_master_request("spotify", {}, {}, c.mono, {}, {});
        settings.input_true_peak = false;
        auto audio = open_take_audio(in);
        ASSERT_TRUE(audio) << audio.error();
        const fs::path measured_out = dir.path() / (std::string(c.name) + " measured.wav");
        auto measured = master_take(*audio, measured_out, settings, ctx);
        ASSERT_TRUE(measured) << c.name << ": " << measured.error();
        EXPECT_EQ(measured->limiterDb > 0.0f, c.limited) << c.name << ": " << measured->limiterDb;
        EXPECT_EQ(measured->after.truePeakDb, file_true_peak_db(measured_out)) << c.name;

        auto again = open_take_audio(in);
        ASSERT_TRUE(again) << again.error();
        auto first = measure_take(*again, false, std::nullopt, ctx, 0.0f, 1.0f, "", false);
        ASSERT_TRUE(first) << first.error();
        const fs::path known_out = dir.path() / (std::string(c.name) + " known.wav");
        auto known = master_take(*again, known_out, settings, ctx, *first);
        ASSERT_TRUE(known) << c.name << ": " << known.error();
        EXPECT_EQ(read_file(known_out), read_file(measured_out)) << c.name;
        EXPECT_EQ(known->before.lufs, measured->before.lufs) << c.name;
        EXPECT_EQ(known->before.lra, measured->before.lra) << c.name;
        EXPECT_EQ(known->before.samplePeakDb, measured->before.samplePeakDb) << c.name;
        EXPECT_EQ(known->after.lufs, measured->after.lufs) << c.name;
        EXPECT_EQ(known->after.truePeakDb, measured->after.truePeakDb) << c.name;
        EXPECT_EQ(known->gainDb, measured->gainDb) << c.name;
        EXPECT_EQ(known->passes, measured->passes) << c.name;
    }
}

// Two takes mastered together write the files and reports that mastering each alone
// writes: side by side when they are as long (also where one needs more passes than the
// other, or a mono fold), one after the other when not; a cancel leaves neither file.
TEST(MasterShortcuts, TwoTakesTogetherMasterAsEachAlone) {
    bnk::test::TempDir dir;
    struct Take {
        std::size_t frames;
        float level;
        std::uint16_t channels;
        double burst;  // seconds in, a click well above the take (0: none)
    };
    struct Case {
        const char* name;
        Take first, second;
        std::optional<bool> mono;
        bool known;
    };
    const std::size_t six = 48000 * 6;
    const Case cases[] = {
        {"quiet pair", {six, 0.02f, 2, 0.0}, {six, 0.05f, 2, 0.0}, {}, true},
        {"the second limited at a burst", {six, 0.02f, 2, 0.0}, {six, 0.03f, 2, 5.1}, {}, true},
        {"the first limited, measured here", {six, 0.9f, 2, 2.0}, {six, 0.02f, 2, 0.0}, {}, false},
        {"unequal lengths", {six, 0.02f, 2, 0.0}, {six - 4801, 0.05f, 2, 0.0}, {}, true},
        {"stereo and mono folded", {six, 0.05f, 2, 0.0}, {six, 0.05f, 1, 0.0}, true, false},
    };
    JobContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    const auto make = [&](const std::string& name, const Take& t, unsigned seed) {
        auto x = phrases(t.frames, t.level, t.channels, seed);
        if (t.burst > 0.0) {
            const auto at = static_cast<std::size_t>(t.burst * 48000.0);
            for (std::size_t f = at; f < at + 96; ++f)
                for (std::size_t ch = 0; ch < t.channels; ++ch) x[f * t.channels + ch] = (f / 24) % 2 ? 0.9f : -0.9f;
        }
        return write_take(dir.path(), name, t.channels, x);
    };
    const auto without_output = [](const MasterReport& r) {
        auto v = master_report_value(r);
        v.erase("output");
        return v.dump();
    };
    bool passes_differ = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base(c.name);
        const fs::path in_a = make(base + " a.wav", c.first, 3), in_b = make(base + " b.wav", c.second, 4);
        auto settings = *check_master_request("spotify", {}, {}, c.mono, {}, {});
        settings.input_true_peak = false;
        std::optional<LoudnessReading> known_a, known_b;
        if (c.known) {
            auto ma = open_take_audio(in_a), mb = open_take_audio(in_b);
            known_a = *measure_take(*ma, false, std::nullopt, ctx, 0.0f, 1.0f, "", false);
            known_b = *measure_take(*mb, false, std::nullopt, ctx, 0.0f, 1.0f, "", false);
        }
        auto aa = open_take_audio(in_a), ab = open_take_audio(in_b);
        ASSERT_TRUE(aa && ab);
        auto alone_a = master_take(*aa, dir.path() / (base + " a alone.wav"), settings, ctx, known_a);
        auto alone_b = master_take(*ab, dir.path() / (base + " b alone.wav"), settings, ctx, known_b);
        ASSERT_TRUE(alone_a) << alone_a.error();
        ASSERT_TRUE(alone_b) << alone_b.error();
        passes_differ = passes_differ || alone_a->passes != alone_b->passes;

        auto ta = open_take_audio(in_a), tb = open_take_audio(in_b);
        ASSERT_TRUE(ta && tb);
        const fs::path out_a = dir.path() / (base + " a together.wav"), out_b = dir.path() / (base + " b together.wav");
        auto both = master_takes({&*ta, out_a, ctx, known_a}, {&*tb, out_b, ctx, known_b}, settings);
        ASSERT_TRUE(both) << both.error();
        EXPECT_EQ(without_output(both->first), without_output(*alone_a));
        EXPECT_EQ(without_output(both->second), without_output(*alone_b));
        EXPECT_TRUE(read_file(out_a) == read_file(dir.path() / (base + " a alone.wav")));
        EXPECT_TRUE(read_file(out_b) == read_file(dir.path() / (base + " b alone.wav")));
        EXPECT_FALSE(fs::exists(partial_output_path(out_a)));
        EXPECT_FALSE(fs::exists(partial_output_path(out_b)));
    }
    EXPECT_TRUE(passes_differ) << "no case had one take need more passes than the other";

    // Cancelled while both run: no file, finished or partial, of either.
    const Take long_take{48000 * 60, 0.05f, 2, 0.0};
    const fs::path la = make("long a.wav", long_take, 5), lb = make("long b.wav", long_take, 6);
    auto audio_a = open_take_audio(la), audio_b = open_take_audio(lb);
    ASSERT_TRUE(audio_a && audio_b);
    auto settings = *check_master_request("spotify", {}, {}, {}, {}, {});
    const fs::path out_a = dir.path() / "long a (master).wav", out_b = dir.path() / "long b (master).wav";
    auto queue = JobQueue::create();
    const auto id = queue->submit("master", "long", "Master long", [&](JobContext job) -> Result<nlohmann::json> {
        auto r = master_takes({&*audio_a, out_a, job, {}}, {&*audio_b, out_b, job, {}}, settings);
        if (!r) return fail(r.error());
        return nlohmann::json::object();
    });
    EXPECT_EQ(test::cancel_while_limiting(*queue, id), JobState::cancelled);
    queue->stop();
    for (const auto& p : {out_a, out_b}) {
        EXPECT_FALSE(fs::exists(p));
        EXPECT_FALSE(fs::exists(partial_output_path(p)));
    }
}

// The limiter's input peaks cover every sample and in-between value of its guarded input
// with the silence around it: while it lowers nothing they are the true-peak meter's
// reading of what it puts out.
TEST(MasterShortcuts, LimiterInputPeakIsTheMetersPeak) {
    for (const std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
        auto x = phrases(48000 * 2 + 77, 0.2f, channels, 5);
        x.back() = 0.7f;  // a peak in the last frame rings past the end
        x[channels] = -0.6f;  // and one near the start before it
        MasterLimiter limiter(channels, 0.99f);
        std::vector<float> out;
        for (std::size_t at = 0; at < x.size(); at += 4096 * channels) {
            const std::size_t n = std::min<std::size_t>(4096 * channels, x.size() - at);
            limiter.add_input(std::span(x).subspan(at, n));
            limiter.process(limiter.received() > MasterLimiter::kLatency ? limiter.received() - MasterLimiter::kLatency : 0,
                            out);
        }
        limiter.finish();
        limiter.process(limiter.received(), out);
        ASSERT_TRUE(limiter.untouched());
        ASSERT_EQ(out.size(), x.size());
        TruePeakMeter meter(channels);
        meter.add(out);
        EXPECT_EQ(static_cast<double>(limiter.input_peak()), meter.peak()) << channels;
        EXPECT_GE(meter.peak(), 0.6);  // the last frame's peak, guarded
    }
}

}  // namespace
}  // namespace bnk::takes
