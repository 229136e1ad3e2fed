// The compressor and de-esser run over a whole recording at once (for renders) against the
// live stages block by block: with the lanes' logarithms and exponentials (the live stages'
// own) the same output and states to the bit, with the library's within float rounding; any
// length, states carried from one run into the next, and nothing allocated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "support/alloc_counter.hpp"
#include "dsp/speech_fixture.hpp"
#include "engine/dsp/dynamics.hpp"

namespace bnk::engine::dsp {
namespace {

// Phrases of a loud vowel sweeping up with hissed consonants, dust and gaps between them,
// then three seconds of silence in which every follower runs down to its flush.
std::vector<float> vocal(std::size_t n) {
    std::vector<float> x(n, 0.0f);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    double phase = 0.0;
    float hp = 0.0f, prev = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double cycle = std::fmod(t, 0.9);
        phase += 2 * std::numbers::pi * (180.0 + 2000.0 * t / (static_cast<double>(n) / 48000.0)) / 48000.0;
        const float w = noise(rng);
        hp = 0.6f * (hp + w - prev);  // crude high-pass: a hiss
        prev = w;
        float v = 0.0f;
        if (t > static_cast<double>(n) / 48000.0 - 3.0) v = 0.0f;
        else if (cycle < 0.5) v = 0.6f * static_cast<float>(std::sin(phase) + 0.3 * std::sin(5 * phase));
        else if (cycle < 0.6) v = 0.3f * hp;
        else if (cycle < 0.62) v = 1e-30f;  // denormal-range dust
        x[i] = v;
    }
    return x;
}

struct Case {
    const char* name;
    CompressorSettings comp;
    DeEsserSettings de;
};

const Case kCases[] = {
    {"soft knee", {-24.0f, 4.0f, 5.0f, 80.0f, 3.0f, 6.0f}, {6500.0f, 0.6f}},
    {"hard knee", {-18.0f, 8.0f, 0.5f, 200.0f, 0.0f, 0.0f}, {5000.0f, 1.0f}},
    {"ratio one", {-30.0f, 1.0f, 10.0f, 100.0f, -2.0f, 6.0f}, {8000.0f, 0.0078125f}},
    {"never reached", {0.0f, 3.0f, 8.0f, 120.0f, 0.0f, 6.0f}, {3000.0f, 0.3f}},
};

void live(Compressor& c, DeEsser& d, std::span<float> x) {
    for (std::size_t i = 0; i < x.size(); i += 480) {
        const auto block = x.subspan(i, std::min<std::size_t>(480, x.size() - i));
        c.process(block);
        d.process(block);
    }
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(OfflineDynamics, MatchesTheLiveStagesBlockByBlock) {
    const std::vector<float> signal = vocal(48000 * 7 + 123);
    // Whole runs, a run and a bit, less than one run, nothing, and the whole signal.
    const std::size_t splits[][2] = {{480 * 3, 480 * 5}, {481, 7000}, {100, 50}, {0, 960}, {signal.size(), 0}};
    for (const Case& k : kCases) {
        for (const auto& split : splits) {
            for (OfflineMaths maths : {OfflineMaths::Library, OfflineMaths::Lanes}) {
                const bool exact = maths == OfflineMaths::Lanes;
                Compressor lc(k.comp), oc(k.comp);
                DeEsser ld(k.de), od(k.de);
                std::vector<float> a = signal, b = signal;
                // Two runs one after the other, then the rest: the states carry over.
                std::size_t pos = 0;
                for (std::size_t len : {split[0], split[1], signal.size()}) {
                    len = std::min(len, signal.size() - pos);
                    live(lc, ld, std::span<float>(a.data() + pos, len));
                    alloc_count::start_counting();
                    compress_and_deess(oc, od, std::span<float>(b.data() + pos, len), maths);
                    alloc_count::stop_counting();
                    EXPECT_EQ(alloc_count::allocations(), 0u) << k.name;
                    pos += len;
                }
                float gap = 0.0f;
                std::size_t differ = 0;
                for (std::size_t i = 0; i < a.size(); ++i) {
                    gap = std::max(gap, std::fabs(a[i] - b[i]));
                    differ += !same_bits(a[i], b[i]);
                }
                const std::string what = std::string(k.name) + (exact ? ", lanes" : ", library maths") + ", split " +
                                         std::to_string(split[0]);
                if (exact) {
                    EXPECT_EQ(differ, 0u) << what;
                    EXPECT_TRUE(same_bits(lc.gain_db(), oc.gain_db())) << what;
                    EXPECT_TRUE(same_bits(lc.envelope(), oc.envelope())) << what;
                    EXPECT_TRUE(same_bits(ld.reduction_db(), od.reduction_db())) << what;
                } else {
                    EXPECT_LE(gap, 2e-6f) << what;
                    EXPECT_NEAR(lc.gain_db(), oc.gain_db(), 1e-4f) << what;
                    EXPECT_NEAR(ld.reduction_db(), od.reduction_db(), 1e-4f) << what;
                }
                // The dust in the gaps leaves no denormals behind.
                for (float v : b) ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL) << what;
            }
        }
    }
}

// The live stages take their levels and gains in lanes; the offline run with the library's
// maths, block by block, is the stages as they were. On steps, silence, full scale, hiss
// and dust every output sample stays within a hundredth of a dB of the input's peak of the
// library's, and so do the gains and reductions at every block's end.
TEST(OfflineDynamics, LiveLanesStayWithinAHundredthOfADbOfTheLibraryMaths) {
    const auto join = [](std::initializer_list<std::vector<float>> parts) {
        std::vector<float> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<float> hush(24000, 0.0f);
    std::vector<float> square(48000);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 120) % 2 ? 1.0f : -1.0f;
    std::vector<float> hiss = test::white_noise(48000, 0.3f, 9);
    for (std::size_t i = hiss.size() - 1; i > 0; --i) hiss[i] -= 0.95f * hiss[i - 1];  // tilted up: sibilance
    std::vector<float> dust(9600, 1e-30f);
    const struct {
        const char* name;
        std::vector<float> x;
    } signals[] = {
        {"silence", std::vector<float>(48000, 0.0f)},
        {"steps", join({hush, test::sine(48000, 1000.0, 1.0), test::sine(24000, 1000.0, 0.01), hush,
                        test::sine(12000, 6500.0, 0.9), hush})},
        {"full-scale square", join({square, hush})},
        {"hiss bursts", join({hush, hiss, hush, test::sine(24000, 200.0, 0.5), hiss})},
        {"dust", join({test::sine(4800, 300.0, 0.8), dust, hush})},
        {"vocal", vocal(48000 * 5)},
    };
    const float tolerance = std::pow(10.0f, 0.01f / 20.0f) - 1.0f;
    for (const Case& k : kCases) {
        for (const auto& sig : signals) {
            const std::string what = std::string(k.name) + ", " + sig.name;
            Compressor lc(k.comp), rc(k.comp);
            DeEsser ld(k.de), rd(k.de);
            // Then long enough a silence for the slowest release to run down to its flush.
            const std::vector<float> x = join({sig.x, std::vector<float>(48000 * 8, 0.0f)});
            std::vector<float> a = x, b = x;
            for (std::size_t pos = 0; pos < a.size(); pos += 480) {
                const std::size_t n = std::min<std::size_t>(480, a.size() - pos);
                const float comp_red = lc.process(std::span<float>(a.data() + pos, n));
                const float de_red = ld.process(std::span<float>(a.data() + pos, n));
                compress_and_deess(rc, rd, std::span<float>(b.data() + pos, n), OfflineMaths::Library);
                ASSERT_NEAR(lc.gain_db(), rc.gain_db(), 0.01f) << what << " at " << pos;
                ASSERT_NEAR(ld.reduction_db(), rd.reduction_db(), 0.01f) << what << " at " << pos;
                // A block's largest reduction is at least where it ends.
                ASSERT_GE(comp_red, -lc.gain_db()) << what << " at " << pos;
                ASSERT_GE(de_red, ld.reduction_db()) << what << " at " << pos;
                // The de-esser's band rings on a little past its input: the block's and the
                // last one's peak.
                float peak = 0.0f;
                for (std::size_t i = pos >= 480 ? pos - 480 : 0; i < pos + n; ++i) peak = std::max(peak, std::fabs(x[i]));
                for (std::size_t i = pos; i < pos + n; ++i)
                    ASSERT_LE(std::fabs(a[i] - b[i]), tolerance * peak + 1e-30f) << what << " sample " << i;
            }
            // The silence runs every follower down to an exact zero, as the library's does.
            for (float v : {lc.envelope(), lc.gain_db(), ld.reduction_db(), rc.envelope(), rc.gain_db(), rd.reduction_db()})
                EXPECT_TRUE(same_bits(v, 0.0f)) << what;
            EXPECT_FALSE(test::has_denormal(a.data(), a.size())) << what;
        }
    }
}

}  // namespace
}  // namespace bnk::engine::dsp
