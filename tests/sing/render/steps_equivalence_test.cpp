// The clean and space steps' one-pass forms against the straightforward forms they
// replaced (kept here): the rumble filter, then the block levels for the floor, the
// denoiser of a noisy room with its lag cut off afterwards, the singing range over the
// samples and the trim with its per-sample fades; and the echo and the reverb sample by
// sample. clean.wav, the step's figures and the space step's samples are the same to
// the bit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "engine/dsp/delay_line.hpp"
#include "engine/dsp/denoise.hpp"
#include "engine/dsp/reverb.hpp"
#include "engine/params/params_targets.hpp"
#include "harness/harness.hpp"
#include "replay/mod.hpp"
#include "sing/render/clean.hpp"
#include "sing/render/fixtures.hpp"
#include "sing/render/space.hpp"
#include "sing/render/work.hpp"

namespace bnk::sing::render {
namespace {

namespace fs = std::filesystem;

// Runs identical input through a production step and a plain model of it, then compares the raw
// bytes of the two outputs. The model for the clean step is built by chaining the filter, floor,
// denoise and trim helpers in order, each taking the samples left by the one before. The filter
// and the trim are also checked apart from the step, and the space model is written inside its
// test. Noise floor and speech range come from shared production functions, so those tests check
// what is fed to them and what is done with the result.
bool same_bits(std::span<const float> a, std::span<const float> b) {
    // Sizes are compared first so that memcmp stays inside both spans. Comparing bytes is stricter
    // than float equality: 0.0 and -0.0 count as different.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// ---- the straightforward forms ----

void reference_rumble(std::span<float> samples) {
    // The three b terms sum to zero (0.9935417 - 1.9870834 + 0.9935417), so a constant offset is
    // filtered out.
    constexpr float b0 = 0.9935417f, b1 = -1.9870834f, b2 = 0.9935417f, a1 = -1.9870418f, a2 = 0.9871252f;
    float s1 = 0.0f, s2 = 0.0f;
    for (float& x : samples) {
        const float in = x;
        const float y = b0 * in + s1;
        // Must run before s2 is updated, because it needs the s2 left by the previous sample.
        s1 = b1 * in - a1 * y + s2;
        s2 = b2 * in - a2 * y;
        // In silence the states shrink towards zero without reaching it; forcing them to zero at
        // 1e-24 ends the tail well above the subnormal range. The threshold affects the output
        // bits, so it is part of what is compared.
        if (std::fabs(s1) < 1e-24f) s1 = 0.0f;
        if (std::fabs(s2) < 1e-24f) s2 = 0.0f;
        x = y;
    }
}

// Keeps samples s up to but not including e. Without a backing the rest is removed and the take
// gets shorter; with one it is zeroed, so the length and the position against the backing stay the
// same.
void reference_trim(std::vector<float>& samples, std::size_t s, std::size_t e, bool backing) {
    const std::size_t n = samples.size();
    const float fade = static_cast<float>(kTrimFade);
    if (!backing) {
        // Clamping e first and then s to e turns reversed or out-of-range cuts into an empty take.
        // For n = 20000, s = 9000, e = 4000, both become 4000 and nothing is left.
        e = std::min(e, n);
        s = std::min(s, e);
        // The tail goes first, since removing the front would shift the position that e refers to.
        samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(e), samples.end());
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(s));
        const std::size_t len = samples.size();
        for (std::size_t k = 0; k < len; ++k) {
            if (k >= kTrimFade && len - k >= kTrimFade) continue;
            // The first sample gets gain 0 and the last 1/fade. When the take is shorter than two
            // fades the ramps overlap and the smaller gain wins.
            samples[k] *= std::min({static_cast<float>(k) / fade, 1.0f, static_cast<float>(len - k) / fade});
        }
        return;
    }
    // Here e is not clamped: with n = 20000 and e = 30000 the fade-out is measured from 30000, not
    // from the last sample. When s >= e, every index meets the first condition and the whole take
    // becomes zero.
    for (std::size_t i = 0; i < n; ++i) {
        if (i < s || i >= e)
            samples[i] = 0.0f;
        else if (i - s < kTrimFade || e - i < kTrimFade)
            samples[i] *= std::min({static_cast<float>(i - s) / fade, 1.0f, static_cast<float>(e - i) / fade});
    }
}

// The denoiser's output is one block late, so one block more than the take needs is processed and
// the first is dropped. A take of 2.5 blocks gives four blocks, three after the drop, and is then
// cut to n.
std::vector<float> reference_denoise(std::span<const float> samples) {
    engine::dsp::Denoiser denoiser;
    const std::size_t n = samples.size();
    std::vector<float> out;
    std::vector<float> block(kFloorBlock);
    for (std::size_t start = 0;; start += kFloorBlock) {
        // The block still holds the previous output, as process works in place; without this a
        // short last block would be padded with old sound.
        std::fill(block.begin(), block.end(), 0.0f);
        if (start < n) std::copy_n(samples.begin() + start, std::min(kFloorBlock, n - start), block.begin());
        denoiser.process(block, 0.5f, false);
        out.insert(out.end(), block.begin(), block.end());
        // Tested after processing, so the loop ends only once an all-zero block has pushed out the
        // last real samples.
        if (start >= n) break;
    }
    out.erase(out.begin(), out.begin() + kFloorBlock);
    out.resize(n);
    return out;
}

struct ReferenceClean {
    std::vector<float> samples;
    float floor = -120.0f;
    bool denoised = false;
    std::optional<std::pair<std::size_t, std::size_t>> range;
};

// The order matters: the floor is measured on filtered samples, and the range is searched after
// any denoising. If no range is found the take keeps its full length.
ReferenceClean reference_clean(std::vector<float> samples, bool backing) {
    ReferenceClean out;
    reference_rumble(samples);
    out.floor = noise_floor_db(samples);
    if (out.floor > kDenoiseAboveDb) {
        samples = reference_denoise(samples);
        out.denoised = true;
    }
    out.range = replay::find_speech_range(samples);
    if (out.range) reference_trim(samples, out.range->first, out.range->second, backing);
    out.samples = std::move(samples);
    return out;
}

// A take with a stretch of digital silence, where the filter's states die into their
// flushes, and a length that is no multiple of the 480-sample blocks.
std::vector<float> take_with_silence(float noise_db) {
    auto take = test::sung_take(6.0, 1.0, 5.0, 196.0f, -14.0f, noise_db);
    // At 48 kHz this is about 3.13 s to 3.54 s, so the take has to be at least 170000 samples
    // long.
    std::fill(take.begin() + 150000, take.begin() + 170000, 0.0f);
    take.resize(take.size() - 123);
    return take;
}

TEST(CleanStepEquivalence, MatchesTheStraightforwardStepsToTheBit) {
    bnk::test::TempDir dir;
    const struct {
        const char* name;
        std::vector<float> take;
        bool denoised;
    } takes[] = {
        {"quiet room", take_with_silence(-90.0f), false},
        {"noisy room", take_with_silence(-45.0f), true},
        {"one short block", test::sung_take(0.008, 0.0, 0.008, 440.0f, -6.0f, -100.0f), true},
        {"floor under the threshold", test::sung_take(4.0, 0.5, 3.5, 220.0f, -12.0f, -64.0f), false},
        {"floor over the threshold", test::sung_take(4.0, 0.5, 3.5, 220.0f, -12.0f, -58.0f), true},
    };
    for (const auto& t : takes) {
        for (const bool backing : {true, false}) {
            const fs::path in = dir.path() / "take.wav", out = dir.path() / "clean.wav";
            test::write_wav(in, 1, t.take);
            // The model starts from the samples in memory while the step reads them from the file,
            // so a bit match also needs the WAV round trip to be lossless.
            const ReferenceClean want = reference_clean(t.take, backing);
            auto got = run_clean_step(in, backing, out);
            ASSERT_TRUE(got) << t.name << ": " << got.error();
            ASSERT_TRUE(want.range) << t.name;
            // Confirms that the case takes the intended branch; otherwise both sides could agree
            // without the denoiser ever running.
            ASSERT_EQ(want.denoised, t.denoised) << t.name;
            EXPECT_TRUE(same_bits(got->samples, want.samples)) << t.name << " backing " << backing;
            auto written = read_mono_wav(out);
            ASSERT_TRUE(written);
            EXPECT_TRUE(same_bits(*written, want.samples)) << t.name;
            const auto& info = got->value.at("clean");
            EXPECT_EQ(info.at("denoiser").is_string(), want.denoised) << t.name;
            // The reported floor is rounded to one decimal in double and then narrowed, for
            // example -58.04 to -58.0. The comparison is exact, so the conversions must follow the
            // same order.
            EXPECT_EQ(info.at("noiseFloorDb").get<float>(),
                      static_cast<float>(std::round(static_cast<double>(want.floor) * 10.0) / 10.0))
                << t.name;
            // Range positions count from the start of the untrimmed take, even when the front has
            // been cut off; sample 48000 is 1.0 s.
            EXPECT_EQ(info.at("startS").get<float>(), static_cast<float>(want.range->first) / 48000.0f) << t.name;
            EXPECT_EQ(info.at("endS").get<float>(), static_cast<float>(want.range->second) / 48000.0f) << t.name;
        }
    }
}

TEST(CleanStepEquivalence, BlockLevelsAndTrimMatch) {
    // The levels of the filtered take give the same floor and range as the samples do.
    auto take = take_with_silence(-80.0f);
    // Copied before the next call, which filters take in place as well as returning its levels.
    auto plain = take;
    const std::vector<double> levels = rumble_filter_levels(take);
    reference_rumble(plain);
    EXPECT_TRUE(same_bits(take, plain));
    EXPECT_EQ(noise_floor_of_levels(levels), noise_floor_db(plain));
    EXPECT_EQ(replay::find_speech_range_in_levels(levels, take.size()), replay::find_speech_range(plain));
    EXPECT_EQ(noise_floor_of_levels({}), -120.0f);

    // Covers cuts that are ordinary, whole, past the end, empty, reversed, entirely outside the
    // take and short.
    const struct {
        std::size_t n, s, e;
    } cuts[] = {{20000, 3000, 15000}, {20000, 0, 20000}, {20000, 19500, 30000}, {20000, 5000, 5000},
                {20000, 9000, 4000},  {20000, 25000, 26000}, {20000, 100, 1500}, {500, 0, 500}, {20000, 0, 960}};
    for (const auto& c : cuts) {
        for (const bool backing : {true, false}) {
            std::vector<float> got(c.n), want;
            // Values run from 0.5 to about 1.49 and are never zero, so a missed fade or missed
            // zeroing shows up.
            for (std::size_t i = 0; i < c.n; ++i) got[i] = 0.5f + static_cast<float>(i % 97) / 97.0f;
            want = got;
            trim_take(got, c.s, c.e, backing);
            reference_trim(want, c.s, c.e, backing);
            EXPECT_TRUE(same_bits(got, want)) << c.n << " " << c.s << ".." << c.e << " backing " << backing;
        }
    }
}

TEST(SpaceStepEquivalence, MatchesTheEchoAndReverbSampleBySample) {
    const auto take = test::sung_take(3.0, 0.2, 2.5, 247.0f, -10.0f, -70.0f);
    const struct {
        SpaceSettings s;
        std::optional<float> tempo;
    } cases[] = {
        {SpaceSettings{"1/8", 0.2f, 1.6f, 0.45f, 0.25f, 0.4f}, 120.0f},
        {SpaceSettings{"1/16", 0.3f, 0.6f, 0.9f, 0.5f, 0.95f}, 240.0f},
        {SpaceSettings{"1/8", 0.25f, 1.0f, 0.3f, 0.3f, 0.5f}, std::nullopt},
        {SpaceSettings{"1/4", 0.0f, 1.2f, 0.5f, 0.4f, 0.6f}, 90.0f},
        {SpaceSettings{"1/8t", 0.35f, 2.0f, 0.6f, 0.0f, 0.6f}, 100.0f},
    };
    for (const auto& c : cases) {
        const SpaceResult got = render_space_step(take, c.s, c.tempo);
        // The reference: echo then reverb, one sample at a time.
        const std::size_t tail = static_cast<std::size_t>((1.0 + static_cast<double>(c.s.reverbDecayS)) * 48000.0);
        std::vector<float> want(take.begin(), take.end());
        want.resize(take.size() + tail, 0.0f);
        const std::uint8_t division = engine::parse_note_division(c.s.echoDivision).value_or(1);
        engine::dsp::DelayLine line(c.s.echoFeedback, 4500.0f, c.s.echoMix, c.tempo.value_or(120.0f), division);
        // The constructor needs some tempo, so 120 is passed when there is none, and the delay
        // setting is then replaced by kSlapBack.
        if (!c.tempo) {
            line.set_params(c.s.echoFeedback, 4500.0f, c.s.echoMix, kSlapBack);
            line.clear();
        }
        engine::dsp::Reverb reverb(c.s.reverbSize, c.s.reverbDecayS, 0.45f, c.s.reverbMix);
        for (float& x : want) {
            // The echo is added to x before the reverb reads it, so the echoes are reverberated
            // too. A stage with a mix of zero is skipped and leaves x untouched.
            if (c.s.echoMix > 0.0f) x += line.process_sample(x) * std::clamp(c.s.echoMix, 0.0f, 1.0f);
            if (c.s.reverbMix > 0.0f) x += reverb.process_sample(x) * c.s.reverbMix;
        }
        EXPECT_TRUE(same_bits(got.samples, want)) << c.s.echoDivision << " mix " << c.s.echoMix << "/" << c.s.reverbMix;
    }
}

}  // namespace
}  // namespace bnk::sing::render
