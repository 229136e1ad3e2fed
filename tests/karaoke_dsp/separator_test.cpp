// The separator's framing, masking and overlap-add with fixed-mask models, and the
// centre-cancel model's masks.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/dsp/karaoke/center.hpp"
#include "engine/dsp/karaoke/separator.hpp"

namespace bnk::engine::dsp::karaoke {
namespace {

// Answers the same mask everywhere, or fails every call.
class FixedMask final : public StemModel {
public:
    // The defaults make the simplest model: one frame a call, nothing ahead or behind, 4096 points
    // with a hop of 1024.
    FixedMask(float mask, bool fails = false, std::size_t a = 1, std::size_t b = 0, std::size_t cc = 0,
              StemGeometry geo = {4096, 1024})
        : mask_(mask), fails_(fails), a_(a), b_(b), cc_(cc), geo_(geo) {}
    std::string name() const override { return "fixed"; }
    std::size_t frames_per_call() const override { return a_; }
    std::size_t lookahead() const override { return b_; }
    std::size_t context() const override { return cc_; }
    Status process(const SpectrumWindow&, std::span<float> masks) override {
        // Counted before the failure check, so the error text carries the number of the failing
        // call itself, starting at 1.
        ++calls;
        if (fails_) return fail("model broke at call " + std::to_string(calls));
        std::fill(masks.begin(), masks.end(), mask_);
        return {};
    }
    StemGeometry geometry() const override { return geo_; }
    int calls = 0;

private:
    float mask_;
    bool fails_;
    std::size_t a_, b_, cc_;
    StemGeometry geo_;
};

// Stereo noise-like music: two tones per channel, different on each side.
std::vector<float> music(std::size_t frames, float right_gain = 1.0f) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        v[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1234 * t));
        v[2 * i + 1] = right_gain * static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 660 * t + 1.0) +
                                                       0.1 * std::sin(2 * std::numbers::pi * 3000 * t));
    }
    return v;
}

struct Drained {
    std::vector<float> stereo, mono;
};

// Feeds the input in chunks, the last one short if need be. `chunk` counts frames while the spans
// count values, hence the factor of 2.
Drained run(StftSeparator& s, const std::vector<float>& in, std::size_t chunk = 480) {
    Drained d;
    for (std::size_t i = 0; i < in.size(); i += 2 * chunk) {
        const std::size_t len = std::min(2 * chunk, in.size() - i);
        s.push_samples(std::span<const float>(in).subspan(i, len));
        EXPECT_EQ(s.stereo_out().size(), 2 * s.mono_out().size());
        d.stereo.insert(d.stereo.end(), s.stereo_out().begin(), s.stereo_out().end());
        d.mono.insert(d.mono.end(), s.mono_out().begin(), s.mono_out().end());
        // Released after the copies are taken, so the next round collects new frames and none
        // twice.
        s.consume(s.frames_ready());
    }
    return d;
}

float max_abs(std::span<const float> v) {
    float m = 0.0f;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
}

TEST(StftSeparator, MasksKeepStemAndBleedShapeTheOutput) {
    struct Case {
        const char* what;
        float mask, bleed;
        bool keep;
        float gain;  // stereo output = gain × input delayed by 3072
        bool mono_silent;
    };
    // With the stem removed the gain is 1 - mask × (1 - bleed), the mask first limited to 0..1: a
    // full mask with bleed 0.5 gives 1 - 1 × 0.5 = 0.5. With the stem kept the gain is the limited
    // mask itself. Mono carries the masked stem in both settings, so it is silent just where that
    // mask is 0.
    const Case cases[] = {
        {"zero masks pass the music", 0.0f, 0.0f, false, 1.0f, true},
        {"zero masks with the stem kept are silent", 0.0f, 0.0f, true, 0.0f, true},
        {"full masks remove everything", 1.0f, 0.0f, false, 0.0f, false},
        {"full masks with bleed 0.5 leave half", 1.0f, 0.5f, false, 0.5f, false},
        {"full masks with the stem kept give the music", 1.0f, 0.0f, true, 1.0f, false},
        {"masks above 1 act as 1", 3.0f, 0.0f, false, 0.0f, false},
        {"masks below 0 act as 0", -2.0f, 0.0f, false, 1.0f, true},
    };
    const auto in = music(48000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StftSeparator s(4096, 1024, std::make_unique<FixedMask>(c.mask));
        s.set_bleed(c.bleed);
        s.set_keep_stem(c.keep);
        const Drained d = run(s, in);
        // 48000 frames hold 46 whole hops, 47104 frames; the other 896 stay inside waiting for a
        // full hop.
        ASSERT_EQ(d.mono.size(), 48000u / 1024 * 1024);
        float err = 0.0f;
        for (std::size_t k = 0; k < d.mono.size(); ++k) {
            for (int ch = 0; ch < 2; ++ch) {
                // The first 3072 frames, 4096 less one hop, are the zero prefill. Testing k before
                // subtracting also keeps the unsigned index from wrapping.
                const float want = k >= 3072 ? c.gain * in[2 * (k - 3072) + ch] : 0.0f;
                err = std::max(err, std::fabs(d.stereo[2 * k + ch] - want));
            }
        }
        EXPECT_LT(err, 1e-4f);
        if (c.mono_silent) EXPECT_LT(max_abs(d.mono), 1e-6f);
        else EXPECT_GT(max_abs(d.mono), 0.1f);
    }
}

TEST(StftSeparator, TheTwoStemGeometryDelaysByItsFrameLessAHop) {
    // 4460 points, hop 1115, three frames a call, four ahead, ten behind.
    StftSeparator s(4460, 1115, std::make_unique<FixedMask>(0.0f, false, 3, 4, 10, StemGeometry{4460, 1115}));
    EXPECT_EQ(s.delay(), 3345u);
    const auto in = music(48000);
    const Drained d = run(s, in, 1000);
    // Output comes three hops at a time. The input has 43 whole hops and n calls need 3n + 4 of
    // them, so 13 calls give 13 × 3345 = 43485 frames. The four frames ahead hold output back
    // without adding to the 3345 delay.
    ASSERT_EQ(d.mono.size() % (3 * 1115), 0u);
    ASSERT_GT(d.mono.size(), 40000u);
    float err = 0.0f;
    for (std::size_t k = 0; k < d.mono.size(); ++k)
        for (int ch = 0; ch < 2; ++ch)
            err = std::max(err, std::fabs(d.stereo[2 * k + ch] - (k >= 3345 ? in[2 * (k - 3345) + ch] : 0.0f)));
    EXPECT_LT(err, 1e-4f);
}

TEST(StftSeparator, OutputComesInWholeHopsAfterThePrefill) {
    StftSeparator s(4096, 1024, std::make_unique<FixedMask>(0.0f));
    const auto in = music(1024);
    s.push_samples(std::span<const float>(in).first(0));
    s.push_samples(std::span<const float>(in).first(1));
    EXPECT_EQ(s.frames_ready(), 0u);
    // An odd trailing value is dropped with its push. Were it carried over, the single value above
    // and these 2047 would make 1024 frames, and output would already be ready.
    s.push_samples(std::span<const float>(in).first(2 * 1023 + 1));  // 1023 frames and a stray value
    EXPECT_EQ(s.frames_ready(), 0u);
    s.push_samples(std::span<const float>(in).subspan(2 * 1023, 2));
    ASSERT_EQ(s.frames_ready(), 1024u);
    EXPECT_LT(max_abs(s.stereo_out()), 1e-6f);  // all from the zero prefill
}

TEST(StftSeparator, BatchesWaitForTheLookahead) {
    auto model = std::make_unique<FixedMask>(0.0f, false, 4, 3, 5);
    FixedMask* m = model.get();
    StftSeparator s(4096, 1024, std::move(model));
    // A batch of four with three ahead needs seven hops, 7168 frames; this is one short.
    const auto in = music(7 * 1024 - 1);
    s.push_samples(in);
    EXPECT_EQ(s.frames_ready(), 0u);
    EXPECT_EQ(m->calls, 0);
    const auto more = music(1);
    s.push_samples(more);
    EXPECT_EQ(s.frames_ready(), 4u * 1024);
    EXPECT_EQ(m->calls, 1);
    EXPECT_EQ(s.model_calls(), 1u);
}

TEST(StftSeparator, AFailingModelPassesTheMusicAndKeepsTheLatestError) {
    // Masks of 1 would silence the output if they were used, so music coming through means a
    // failed call acts like zero masks.
    StftSeparator s(4096, 1024, std::make_unique<FixedMask>(1.0f, true));
    const auto in = music(8192);
    const Drained d = run(s, in);
    for (std::size_t k = 3072; k < d.mono.size(); ++k) ASSERT_NEAR(d.stereo[2 * k], in[2 * (k - 3072)], 1e-4f);
    const auto e = s.take_last_error();
    ASSERT_TRUE(e);
    // 8192 frames make eight hops and so eight failing calls. The latest error replaces the
    // earlier ones, and taking it clears it.
    EXPECT_EQ(*e, "model broke at call 8");
    EXPECT_FALSE(s.take_last_error());
}

TEST(StftSeparator, ChannelsStaySeparate) {
    StftSeparator s(4096, 1024, std::make_unique<FixedMask>(0.0f));
    const Drained d = run(s, music(16384, 0.0f));
    float right = 0.0f, left = 0.0f;
    for (std::size_t k = 0; k < d.mono.size(); ++k) {
        left = std::max(left, std::fabs(d.stereo[2 * k]));
        right = std::max(right, std::fabs(d.stereo[2 * k + 1]));
    }
    EXPECT_GT(left, 0.3f);
    // Compared exactly: the right input is all zeros, so even rounding noise leaking from the left
    // would fail.
    EXPECT_EQ(right, 0.0f);
}

// ---- centre cancel ----

TEST(CentreModel, BandWeights) {
    for (std::size_t i = 0; i < kCentreBins; ++i) {
        const float f = static_cast<float>(i) * 48000.0f / 4096.0f;
        SCOPED_TRACE(f);
        // A bin is 11.71875 Hz wide, so bins up to 6 weigh 0, bins 13 to 597 weigh 1, and from bin
        // 1195 on the weight is 0 again.
        if (f <= 75.0f || f >= 14000.0f) EXPECT_EQ(centre_weight(i), 0.0f);
        else if (f >= 150.0f && f <= 7000.0f) EXPECT_EQ(centre_weight(i), 1.0f);
        else EXPECT_GT(centre_weight(i), 0.0f);
    }
    // Linear in octaves: 106 Hz is about half way up.
    EXPECT_NEAR(centre_weight(9), std::log2(9 * 48000.0f / 4096.0f / 150.0f) + 1.0f, 1e-6f);
}

TEST(CentreModel, MasksFollowTheCommonComponent) {
    struct Case {
        const char* what;
        Bin l, r;
        float left, right;
    };
    // The mask follows how far the two bins point the same way. A quarter turn leaves nothing in
    // common, as 1 × 0 + 0 × 1 = 0. Silence on both sides must give 0 and not the result of 0 / 0,
    // since a NaN fails the comparison.
    const Case cases[] = {
        {"identical channels", {0.3f, -0.2f}, {0.3f, -0.2f}, 1.0f, 1.0f},
        {"opposite channels", {0.3f, -0.2f}, {-0.3f, 0.2f}, 0.0f, 0.0f},
        {"one channel silent", {0.3f, -0.2f}, {0.0f, 0.0f}, 0.0f, 0.0f},
        {"both silent", {0.0f, 0.0f}, {0.0f, 0.0f}, 0.0f, 0.0f},
        {"quarter turn apart", {1.0f, 0.0f}, {0.0f, 1.0f}, 0.0f, 0.0f},
    };
    CentreModel m;
    constexpr std::size_t F = 2049;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bin> left(2 * F, c.l), right(2 * F, c.r);
        // Filled with -1, which no case expects, so a bin the model leaves unwritten fails. The
        // left channel's masks come first and the right's start at F.
        std::vector<float> masks(2 * F, -1.0f);
        const SpectrumWindow w{left, right, 1, F, 2, 3};
        ASSERT_TRUE(m.process(w, masks));
        for (std::size_t b = 0; b < F; ++b) {
            const float e = centre_weight(b);
            ASSERT_NEAR(masks[b], e * c.left, 1e-5f) << b;
            ASSERT_NEAR(masks[F + b], e * c.right, 1e-5f) << b;
        }
    }
}

TEST(CentreModel, RemovesACentredToneAndKeepsASidePannedOne) {
    StftSeparator s(4096, 1024, std::make_unique<CentreModel>());
    std::vector<float> in(2 * 48000);
    for (std::size_t i = 0; i < 48000; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const float voice = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 523.25 * t));
        const float side = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1800 * t));
        in[2 * i] = voice + side;
        in[2 * i + 1] = voice;
    }
    const Drained d = run(s, in);
    // Goertzel power of one channel's output at a frequency, over the settled second half.
    auto power = [&](int ch, double hz) {
        double s1 = 0, s2 = 0;
        const double k = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
        std::size_t n = 0;
        for (std::size_t i = d.mono.size() / 2; i < d.mono.size(); ++i, ++n) {
            const double x = d.stereo[2 * i + ch] + k * s1 - s2;
            s2 = s1;
            s1 = x;
        }
        // Scaled by 2 / n this is the tone's amplitude, so the limits compare with the input
        // directly: 0.04 is a tenth of the voice's 0.4, and 0.2 is two thirds of the side tone's
        // 0.3.
        return std::sqrt(s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(n) * 2;
    };
    EXPECT_LT(power(1, 523.25), 0.04);  // the centred tone is gone from the right
    EXPECT_GT(power(0, 1800), 0.2);     // the left-only tone stays
}

}  // namespace
}  // namespace bnk::engine::dsp::karaoke
