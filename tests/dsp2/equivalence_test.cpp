// The pitch tracker and the shifter against reference copies of their earlier forms: the
// vector lanes and the window read in place must give the same numbers to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp2/reference.hpp"
#include "dsp2/signals.hpp"
#include "engine/dsp/pitch_tracker.hpp"
#include "engine/dsp/psola.hpp"

namespace bnk::engine::dsp {
namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Phrases of a gliding voice with vibrato, breaths of room noise between them, a quiet
// stretch near the level check and a loud one, so every branch of both stages is taken.
std::vector<float> phrase_signal(std::size_t n) {
    std::vector<float> x(n);
    std::uint32_t seed = 7;
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f * 0.002f;
        const double t = static_cast<double>(i) / 48000.0;
        const double hz = 140.0 * std::exp2(t * 0.8 + 0.04 * std::sin(2.0 * std::numbers::pi * 5.5 * t));
        phase += 2.0 * std::numbers::pi * hz / 48000.0;
        const double cycle = std::fmod(t, 1.0);
        const double amp = cycle < 0.6 ? 0.3 : cycle < 0.7 ? 0.0 : cycle < 0.85 ? 0.0012 : 0.9;
        x[i] = noise + static_cast<float>(amp * (std::sin(phase) + 0.4 * std::sin(2.0 * phase) + 0.2 * std::sin(3.0 * phase)));
    }
    return x;
}

TEST(TrackerEquivalence, RingAndWindowMatchTheEarlierEstimateToTheBit) {
    struct Case {
        const char* name;
        std::vector<float> signal;
    };
    std::vector<float> noise(20000);
    std::uint32_t s = 99;
    for (float& v : noise) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(s)) / 2147483648.0f * 0.3f;
    }
    const Case cases[] = {
        {"phrases", phrase_signal(3 * 48000)},
        {"low voice", testing::voice_tone(80.0f, 12000)},
        {"high voice", testing::voice_tone(1000.0f, 12000)},
        {"sine", testing::sine(220.0f, 12000)},
        {"noise", noise},
        {"dc", std::vector<float>(6000, 0.4f)},
    };
    reference::ReferenceTrackerBuffers ref;
    for (const Case& c : cases) {
        PitchTracker ring, window;
        std::size_t voiced = 0, hops = 0;
        std::vector<std::vector<float>> windows;
        std::vector<PitchEstimate> wants;
        for (std::size_t end = 240; end <= c.signal.size(); end += 240, ++hops) {
            ring.push(std::span<const float>(c.signal.data() + end - 240, 240));
            std::vector<float> w(PitchTracker::kWindow, 0.0f);
            for (std::size_t i = 0; i < w.size(); ++i) {
                const auto at = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(w.size()) + static_cast<std::int64_t>(i);
                if (at >= 0) w[i] = c.signal[static_cast<std::size_t>(at)];
            }
            const PitchEstimate want = reference::reference_detect(ref, w.data());
            windows.push_back(w);
            wants.push_back(want);
            for (const PitchEstimate& got : {ring.detect(), window.detect(w.data())}) {
                ASSERT_TRUE(same_bits(got.hz, want.hz) && same_bits(got.period, want.period) &&
                            same_bits(got.clarity, want.clarity) && same_bits(got.level_db, want.level_db) &&
                            got.voiced == want.voiced)
                    << c.name << " hop " << hops << ": " << got.period << " vs " << want.period;
            }
            if (want.voiced) {
                ++voiced;
                ASSERT_EQ(std::memcmp(window.nsdf().data(), ref.nsdf, sizeof ref.nsdf), 0) << c.name << " hop " << hops;
            }
        }
        if (std::string_view(c.name) != "noise" && std::string_view(c.name) != "dc") {
            EXPECT_GT(voiced, hops / 3) << c.name;  // the comparison saw voiced estimates
        }
        // Windows handed in batches (short, whole and longer than the lanes) give each
        // window's estimate, and the NSDF of the batch's last window past the level check.
        for (const std::size_t batch : {std::size_t{1}, std::size_t{3}, PitchTracker::kBatch, std::size_t{7}}) {
            PitchTracker batched;
            std::vector<PitchEstimate> got(batch);
            for (std::size_t first = 0; first < windows.size(); first += batch) {
                const std::size_t count = std::min(batch, windows.size() - first);
                std::vector<const float*> ptrs;
                for (std::size_t k = 0; k < count; ++k) ptrs.push_back(windows[first + k].data());
                batched.detect(ptrs.data(), count, got.data());
                std::size_t loud = count;
                for (std::size_t k = 0; k < count; ++k) {
                    const PitchEstimate& want = wants[first + k];
                    ASSERT_TRUE(same_bits(got[k].hz, want.hz) && same_bits(got[k].period, want.period) &&
                                same_bits(got[k].clarity, want.clarity) && same_bits(got[k].level_db, want.level_db) &&
                                got[k].voiced == want.voiced)
                        << c.name << " batch " << batch << " hop " << first + k;
                    if (!(want.level_db < -55.0f)) loud = k;
                }
                ASSERT_TRUE(same_bits(batched.last().period, got[count - 1].period));
                if (loud < count) {
                    reference::reference_detect(ref, windows[first + loud].data());
                    ASSERT_EQ(std::memcmp(batched.nsdf().data(), ref.nsdf, sizeof ref.nsdf), 0)
                        << c.name << " batch " << batch << " hop " << first + loud;
                }
            }
        }
    }
}

// Runs a signal through a shifter in blocks of `hop` with the block's voicing and period
// from a tracker, as the live tune stage does.
template <class Shifter, class Process>
std::vector<float> shift(const std::vector<float>& in, std::size_t hop, Process process) {
    Shifter p;
    PitchTracker tracker;
    std::vector<float> x = in;
    for (std::size_t pos = 0; pos < x.size(); pos += hop) {
        const std::size_t n = std::min(hop, x.size() - pos);
        tracker.push(std::span<const float>(x.data() + pos, n));
        const PitchEstimate e = tracker.detect();
        process(p, x.data() + pos, n, e.voiced, e.period);
    }
    return x;
}

// A pitch ratio from 0.6 to 1.8 and back every second of input, formant following half way.
struct RatioFnCheck {
    static GrainRatios ratios(const void*, std::int64_t position) {
        const double t = static_cast<double>(position) / 48000.0;
        const auto r = static_cast<float>(1.2 + 0.6 * std::sin(2.0 * std::numbers::pi * t));
        return {r, std::sqrt(r)};
    }
};

std::size_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_bits(a[i], b[i])) return i;
    return a.size();
}

TEST(ShifterEquivalence, FixedAndPerGrainRatiosMatchTheEarlierShifterToTheBit) {
    const std::vector<float> in = phrase_signal(4 * 48000);
    struct Case {
        float ratio, formant;
        std::size_t hop;
    };
    // Raising and lowering (the symmetric grain below 0.9), formant kept or moved (the
    // lanes' gathered reads), hops that do not divide the rings.
    for (const Case c : {Case{1.0f, 1.0f, 240}, Case{1.26f, 1.0f, 240}, Case{0.7f, 1.0f, 240}, Case{0.5f, 0.5f, 100},
                         Case{1.5f, 1.5f, 240}, Case{1.12f, 0.8f, 333}, Case{3.0f, 1.0f, 64}}) {
        const auto fixed = [&](auto& p, float* x, std::size_t n, bool v, float period) {
            p.process(x, n, v, period, c.ratio, c.formant);
        };
        const auto want = shift<reference::ReferencePsola>(in, c.hop, fixed);
        const auto got = shift<Psola>(in, c.hop, fixed);
        EXPECT_EQ(first_difference(got, want), got.size()) << c.ratio << " / " << c.formant << " hop " << c.hop;
    }
    // Per grain: a ratio that sweeps with the mark's position, across the symmetric limit.
    const RatioFnCheck sweep;
    const auto per_grain = [&](auto& p, float* x, std::size_t n, bool v, float period) {
        p.process(x, n, v, period, &RatioFnCheck::ratios, &sweep);
    };
    const auto want = shift<reference::ReferencePsola>(in, 240, per_grain);
    const auto got = shift<Psola>(in, 240, per_grain);
    EXPECT_EQ(first_difference(got, want), got.size());
}

}  // namespace
}  // namespace bnk::engine::dsp
