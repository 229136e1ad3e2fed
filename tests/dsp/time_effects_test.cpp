// The block forms of the reverb (combs in vector lanes, both widths), of the echo line and
// of the render's in-place passes (the reverb mixed in, the echo into the reverb) against
// their sample-by-sample forms: the same output to the bit, in blocks of any size (the
// render's long stretches included, and in place), across room sizes, dampings, delays
// shorter than a vector or as long as the line, delay changes and the tails where the
// filter states are flushed to zero, with nothing allocated while processing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/dsp/delay_line.hpp"
#include "engine/dsp/reverb.hpp"
#include "support/alloc_counter.hpp"

namespace bnk::engine::dsp {
namespace {

// A sung tone over noise, then silence long enough for the tails to die into the flushes.
std::vector<float> phrase_then_silence(std::size_t sound, std::size_t silence) {
    std::vector<float> x(sound + silence, 0.0f);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    double phase = 0.0;
    for (std::size_t i = 0; i < sound; ++i) {
        phase += 2.0 * M_PI * 220.0 / 48000.0;
        x[i] = noise(rng) + static_cast<float>(0.4 * std::sin(phase) + 0.1 * std::sin(3.0 * phase));
    }
    return x;
}

// Noise so faint that the filter states keep crossing their flush thresholds.
std::vector<float> faint_noise(std::size_t n, float amp) {
    std::vector<float> x(n);
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, amp);
    for (float& v : x) v = noise(rng);
    return x;
}

// Block lengths from 1 sample to stretches longer than any comb or echo.
std::vector<std::size_t> splits(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    const std::size_t sizes[] = {1, 3, 7, 8, 9, 64, 127, 480, 481, 2048, 20000};
    std::vector<std::size_t> out;
    for (std::size_t pos = 0; pos < n;) {
        const std::size_t m = std::min(n - pos, sizes[rng() % std::size(sizes)]);
        out.push_back(m);
        pos += m;
    }
    return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct LaneWidth {
    explicit LaneWidth(bool wide) : ok(select_reverb_lanes(wide)) {}
    ~LaneWidth() { select_reverb_lanes(true) || select_reverb_lanes(false); }
    bool ok;
};

TEST(ReverbLanes, BlocksMatchSampleBySampleToTheBitInBothWidths) {
    const std::vector<float> phrase = phrase_then_silence(30000, 100000), faint = faint_noise(30000, 1e-19f);
    struct Case {
        float size, decay, damping;
        const std::vector<float>* x;
        bool dies;  // into the store flushes and exact zeros within the silence
    };
    const Case cases[] = {{0.0f, 1.2f, 0.45f, &phrase, false},
                          {0.45f, 1.6f, 0.45f, &phrase, false},
                          {1.0f, 3.0f, 0.0f, &phrase, false},
                          {0.7f, 0.05f, 1.0f, &phrase, true},
                          {0.45f, 1.6f, 0.45f, &faint, false}};
    for (const bool wide : {true, false}) {
        LaneWidth width(wide);
        if (!width.ok) continue;  // no AVX2 here
        for (const Case& c : cases) {
            const std::vector<float>& x = *c.x;
            const std::vector<std::size_t> blocks = splits(x.size(), 11), others = splits(x.size(), 12);
            Reverb a(c.size, c.decay, c.damping, 0.3f), b(c.size, c.decay, c.damping, 0.3f);
            std::vector<float> ya(x.size()), yb(x.size());
            for (std::size_t i = 0; i < x.size(); ++i) ya[i] = a.process_sample(x[i]);
            std::size_t pos = 0;
            alloc_count::start_counting();
            for (const std::size_t m : blocks) {
                b.process_block(x.data() + pos, yb.data() + pos, m);
                pos += m;
            }
            alloc_count::stop_counting();
            EXPECT_EQ(alloc_count::allocations(), 0u);
            EXPECT_TRUE(same_bits(ya, yb)) << "wide " << wide << " size " << c.size << " decay " << c.decay;
            if (c.dies) {
                EXPECT_EQ(ya.back(), 0.0f);
            }
            // In place, as the render runs it.
            Reverb d(c.size, c.decay, c.damping, 0.3f);
            std::vector<float> yd = x;
            pos = 0;
            for (const std::size_t m : others) {
                d.process_block(yd.data() + pos, yd.data() + pos, m);
                pos += m;
            }
            EXPECT_TRUE(same_bits(ya, yd)) << "in place, wide " << wide << " size " << c.size;
        }
    }
}

TEST(ReverbLanes, RoomSizeChangesBetweenBlocksMatch) {
    const std::vector<float> x = phrase_then_silence(20000, 4000);
    for (const bool wide : {true, false}) {
        LaneWidth width(wide);
        if (!width.ok) continue;
        Reverb a(0.2f, 1.0f, 0.3f, 0.5f), b(0.2f, 1.0f, 0.3f, 0.5f);
        std::vector<float> ya(x.size()), yb(x.size());
        std::size_t pos = 0;
        int turn = 0;
        for (const std::size_t m : splits(x.size(), 5)) {
            if (++turn % 4 == 0) {
                const float size = (turn % 8 == 0) ? 0.9f : 0.1f;
                a.set_params(size, 1.0f, 0.3f, 0.5f);
                b.set_params(size, 1.0f, 0.3f, 0.5f);
            }
            for (std::size_t i = 0; i < m; ++i) ya[pos + i] = a.process_sample(x[pos + i]);
            b.process_block(x.data() + pos, yb.data() + pos, m);
            pos += m;
        }
        EXPECT_TRUE(same_bits(ya, yb)) << "wide " << wide;
    }
}

TEST(EchoLine, BlocksMatchSampleBySampleToTheBit) {
    struct Case {
        float feedback, tempo;
        std::uint8_t division;
        std::int64_t change;  // a new delay part-way, crossfaded; 0 = none
        bool faint;
    };
    // Without feedback the high-pass states die into their flushes after the last repeat.
    const Case cases[] = {{0.5f, 120.0f, 1, 0, false},
                          {0.9f, 240.0f, 4, 0, false},
                          {0.0f, 200.0f, 3, 0, false},
                          {0.6f, 120.0f, 1, 5280, false},
                          {0.5f, 240.0f, 4, 0, true}};
    const std::vector<float> phrase = phrase_then_silence(30000, 60000), faint = faint_noise(60000, 1e-23f);
    for (const Case& c : cases) {
        const std::vector<float>& x = c.faint ? faint : phrase;
        DelayLine a(c.feedback, 4500.0f, 1.0f, c.tempo, c.division), b(c.feedback, 4500.0f, 1.0f, c.tempo, c.division);
        std::vector<float> ya(x.size()), yb = x;
        std::size_t pos = 0;
        bool changed = c.change == 0;
        for (const std::size_t m : splits(x.size(), 3)) {
            if (!changed && pos >= 20000) {
                changed = true;
                a.set_params(c.feedback, 4500.0f, 1.0f, c.change);
                b.set_params(c.feedback, 4500.0f, 1.0f, c.change);
            }
            for (std::size_t i = 0; i < m; ++i) ya[pos + i] = a.process_sample(x[pos + i]);
            b.process_block(yb.data() + pos, yb.data() + pos, m);  // in place
            pos += m;
        }
        EXPECT_TRUE(same_bits(ya, yb)) << "feedback " << c.feedback << " tempo " << c.tempo;
    }
}

TEST(RenderPasses, EchoIntoReverbAndReverbMixedInMatchSampleBySample) {
    // Past the line's length, so its read and write positions both wrap.
    const std::vector<float> phrase = phrase_then_silence(30000, 120000), faint = faint_noise(30000, 1e-21f);
    struct Case {
        std::int64_t delay;   // the echo's, set after a tempo of 120 and cleared as the render does
        std::int64_t change;  // a crossfade pending when the passes start; 0 = none
        const std::vector<float>* x;
    };
    const Case cases[] = {{12000, 0, &phrase}, {5280, 0, &phrase}, {5, 0, &phrase}, {9, 0, &phrase},
                          {DelayLine::kMaxDelay, 0, &phrase}, {3000, 700, &phrase}, {12000, 0, &faint}};
    const float echo_mix = 0.35f, wet = 0.25f;
    for (const bool wide : {true, false}) {
        LaneWidth width(wide);
        if (!width.ok) continue;
        for (const Case& c : cases) {
            const std::vector<float>& x = *c.x;
            const auto line = [&] {
                DelayLine d(0.6f, 4500.0f, echo_mix, 120.0f, 1);
                d.set_params(0.6f, 4500.0f, echo_mix, c.delay);
                d.clear();
                if (c.change) d.set_params(0.6f, 4500.0f, echo_mix, c.change);
                return d;
            };
            DelayLine ea = line(), eb = line();
            Reverb ra(0.45f, 1.6f, 0.45f, wet), rb(0.45f, 1.6f, 0.45f, wet);
            Reverb ma(0.9f, 0.8f, 0.2f, wet), mb(0.9f, 0.8f, 0.2f, wet);
            std::vector<float> want(x.size()), mixed_want(x.size());
            for (std::size_t i = 0; i < x.size(); ++i) {
                const float e = x[i] + ea.process_sample(x[i]) * echo_mix;
                want[i] = e + ra.process_sample(e) * wet;
                mixed_want[i] = x[i] + ma.process_sample(x[i]) * wet;
            }
            std::vector<float> got = x, mixed = x;
            const std::vector<std::size_t> blocks = splits(x.size(), 21);
            std::size_t pos = 0;
            alloc_count::start_counting();
            for (const std::size_t m : blocks) {
                rb.process_after_echo(eb, echo_mix, wet, got.data() + pos, m);
                mb.process_mixed(wet, mixed.data() + pos, m);
                pos += m;
            }
            alloc_count::stop_counting();
            EXPECT_EQ(alloc_count::allocations(), 0u);
            EXPECT_TRUE(same_bits(want, got)) << "echo into reverb, delay " << c.delay << " wide " << wide;
            EXPECT_TRUE(same_bits(mixed_want, mixed)) << "reverb mixed in, wide " << wide;
        }
    }
}

}  // namespace
}  // namespace bnk::engine::dsp
