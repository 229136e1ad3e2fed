// The faster forms of the filter cascades, the limiter, the enhancer, the doubler pair, the
// gate and the speakers chain's cascades against the straightforward sample-by-sample forms they replaced (kept
// here as reference copies): the same output (to within 1e-5 of the signal's peak, or to
// the bit) on speech, noise, sweeps and denormal tails, in blocks of any size, with new
// settings taking effect at the next block and nothing allocated while processing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/alloc_counter.hpp"
#include "dsp/equivalence_reference.hpp"
#include "dsp/speech_fixture.hpp"
#include "engine/dsp/biquad.hpp"
#include "engine/dsp/doubler.hpp"
#include "engine/dsp/enhance.hpp"
#include "engine/dsp/lanes.hpp"
#include "engine/dsp/output/state.hpp"
#include "engine/dsp/limiter.hpp"
#include "engine/dsp/tone.hpp"

namespace bnk::engine::dsp {
namespace {

struct Signal {
    std::string name;
    std::vector<float> x;
};

// Logarithmic sweep 20 Hz - 20 kHz.
std::vector<float> sweep(std::size_t n, float amp) {
    std::vector<float> x(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f = 20.0 * std::pow(1000.0, static_cast<double>(i) / static_cast<double>(n));
        phase += 2.0 * M_PI * f / 48000.0;
        x[i] = static_cast<float>(amp * std::sin(phase));
    }
    return x;
}

// A loud burst, then a long silence whose tail runs down through the denormal range.
std::vector<float> denormal_tail() {
    std::vector<float> x = test::white_noise(4800, 0.3f, 11);
    x.resize(48000 * 3, 0.0f);
    return x;
}

std::vector<Signal> signals() {
    std::vector<Signal> out;
    auto speech = test::synth_speech("Testing one two three, the quick brown fox.", 0.7f);
    EXPECT_FALSE(speech.empty());
    out.push_back({"speech", std::move(speech)});
    out.push_back({"noise", test::white_noise(48000 * 2, 0.25f, 3)});
    out.push_back({"sweep", sweep(48000 * 3, 0.8f)});
    out.push_back({"denormal tail", denormal_tail()});
    return out;
}

// Block lengths the callers use: whole 480-frame blocks, and odd splits.
std::size_t block_len(std::size_t index, bool odd) { return odd ? 1 + (index * 97) % 700 : 480; }

// Runs `a` and `b` over the signal block by block; the largest difference over the
// reference's peak.
double worst_gap(const std::vector<float>& x, bool odd, const std::function<void(std::span<float>)>& a,
                 const std::function<void(std::span<float>)>& b) {
    std::vector<float> ya = x, yb = x;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < x.size(); ++i) {
        const std::size_t n = std::min(block_len(i, odd), x.size() - pos);
        a(std::span<float>(ya.data() + pos, n));
        b(std::span<float>(yb.data() + pos, n));
        pos += n;
    }
    float peak = 0.0f;
    double gap = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        peak = std::max(peak, std::fabs(ya[i]));
        gap = std::max(gap, static_cast<double>(std::fabs(ya[i] - yb[i])));
        if (std::isfinite(ya[i]) != std::isfinite(yb[i])) return INFINITY;
    }
    return peak > 0.0f ? gap / peak : gap;
}

// Sections of every kind at spread frequencies, the lowest near the bottom of the range
// where a float recursion is least forgiving.
std::vector<Biquad> sections(std::size_t count) {
    std::vector<Biquad> s(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float f = 30.0f * std::pow(1.45f, static_cast<float>(i % 18));
        const float g = static_cast<float>(static_cast<int>(i % 7) - 3) * 2.5f;
        s[i].set(design_biquad(static_cast<std::uint8_t>(i % 6), f, g, 0.5f + 0.3f * static_cast<float>(i % 5), 48000.0f));
    }
    return s;
}

TEST(Cascade, MatchesSectionBySectionForAnyCountAndSplit) {
    const auto sigs = signals();
    for (std::size_t count : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 16u, 17u, 24u, 31u}) {
        for (const Signal& s : sigs) {
            for (bool odd : {false, true}) {
                auto ref = sections(count), fast = ref;
                const double gap = worst_gap(
                    s.x, odd, [&](std::span<float> b) { test::reference_series(ref.data(), ref.size(), b); },
                    [&](std::span<float> b) { process_series(fast.data(), fast.size(), b); });
                EXPECT_LE(gap, 1e-5) << count << " sections, " << s.name << (odd ? ", odd blocks" : "");
                for (std::size_t k = 0; k < count; ++k) {
                    EXPECT_NEAR(fast[k].s1, ref[k].s1, 1e-5f) << count << " " << s.name << " section " << k;
                    EXPECT_NEAR(fast[k].s2, ref[k].s2, 1e-5f) << count << " " << s.name << " section " << k;
                }
            }
        }
    }
    // The tail runs down without a denormal on the way.
    auto tail = denormal_tail();
    auto fast = sections(17);
    for (std::size_t pos = 0; pos < tail.size(); pos += 480) {
        process_series(fast.data(), fast.size(), std::span<float>(tail.data() + pos, 480));
        for (const Biquad& b : fast) ASSERT_FALSE(test::has_denormal(&b.s1, 1) || test::has_denormal(&b.s2, 1)) << pos;
    }
    EXPECT_FALSE(test::has_denormal(tail.data(), tail.size()));
}

TEST(Cascade, SkippedSectionsKeepTheirState) {
    auto ref = sections(6), fast = ref;
    for (auto& b : ref) b.s1 = 0.01f, b.s2 = -0.02f;
    fast = ref;
    const bool on[6] = {true, false, true, true, false, true};
    auto x = test::white_noise(960, 0.2f, 5);
    auto y = x;
    std::vector<Biquad> live;
    for (std::size_t k = 0; k < 6; ++k)
        if (on[k]) live.push_back(ref[k]);
    test::reference_series(live.data(), live.size(), x);
    process_sections(fast.data(), fast.size(), y, on);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], 1e-6f) << i;
    EXPECT_EQ(fast[1].s1, 0.01f);
    EXPECT_EQ(fast[4].s2, -0.02f);
    std::vector<float> empty;
    process_sections(fast.data(), fast.size(), empty, on);
}

TEST(ChainStrip, MatchesTheSampleBySampleShaperAndTakesNewSettingsAtTheNextBlock) {
    ToneSettings s;
    s.tilt_db = 2.0f;
    s.presence_db = 1.5f;
    s.warmth_db = -1.0f;
    s.match_on = true;
    for (std::size_t i = 0; i < kMatchBands; ++i) s.match_gains[i] = (i % 3 == 1) ? 0.0f : 0.5f + 0.3f * float(i) - 2.0f;
    ToneSettings later = s;
    later.tilt_db = -3.0f;
    later.match_gains[1] = 2.0f;  // a section turning on starts from a cleared state
    later.match_gains[4] = 0.0f;  // and one turning off stops
    for (const Signal& sig : signals()) {
        ChainStrip fast(s);
        test::ReferenceStrip ref(s);
        std::vector<float> a = sig.x, b = sig.x;
        const std::size_t blocks = a.size() / 480;
        alloc_count::start_counting();
        for (std::size_t i = 0; i < blocks; ++i) {
            if (i == blocks / 2) {
                fast.apply(later);
                ref.apply(later);
            }
            fast.process(std::span<float>(a.data() + i * 480, 480));
            ref.process(std::span<float>(b.data() + i * 480, 480));
        }
        alloc_count::stop_counting();
        EXPECT_EQ(alloc_count::allocations(), 0u) << sig.name;
        float peak = 0.0f;
        double gap = 0.0;
        for (std::size_t i = 0; i < blocks * 480; ++i) {
            peak = std::max(peak, std::fabs(b[i]));
            gap = std::max(gap, static_cast<double>(std::fabs(a[i] - b[i])));
        }
        EXPECT_LE(gap, 1e-5 * peak) << sig.name;
    }
}

TEST(ChainLimiter, MatchesTheScanningLimiter) {
    struct Setting {
        float ceiling, release;
    };
    const Setting settings[] = {{-1.0f, 50.0f}, {-6.0f, 5.0f}, {-0.1f, 400.0f}, {0.0f, 1.0f}};
    for (const Signal& sig : signals()) {
        for (float drive : {1.0f, 4.0f, 30.0f}) {
            for (const Setting& st : settings) {
                for (bool odd : {false, true}) {
                    std::vector<float> x = sig.x;
                    for (float& v : x) v *= drive;
                    ChainLimiter fast(st.ceiling, st.release);
                    test::ReferenceLimiter ref(st.ceiling, st.release);
                    float worst_red = 0.0f;
                    const double gap = worst_gap(
                        x, odd, [&](std::span<float> b) { worst_red = std::max(worst_red, ref.process(b)); },
                        [&](std::span<float> b) {
                            const float r = fast.process(b);
                            EXPECT_NEAR(r, ref.last_reduction(), 1e-4f + 1e-5f * r);
                            EXPECT_NEAR(fast.block_peak(), ref.block_peak(), 1e-5f * ref.block_peak() + 1e-12f);
                        });
                    EXPECT_LE(gap, 1e-5) << sig.name << " drive " << drive << " ceiling " << st.ceiling << " release "
                                         << st.release << (odd ? " odd blocks" : "");
                }
            }
        }
    }
}

TEST(ChainLimiter, NewSettingsAtTheNextBlockWithoutAllocating) {
    auto x = sweep(48000, 3.0f);
    auto y = x;
    ChainLimiter fast(-1.0f, 50.0f);
    test::ReferenceLimiter ref(-1.0f, 50.0f);
    alloc_count::start_counting();
    for (std::size_t i = 0; i < x.size() / 480; ++i) {
        if (i == 40) {
            fast.set(-9.0f, 10.0f);
            ref.set(-9.0f, 10.0f);
        }
        fast.process(std::span<float>(x.data() + i * 480, 480));
        ref.process(std::span<float>(y.data() + i * 480, 480));
    }
    alloc_count::stop_counting();
    EXPECT_EQ(alloc_count::allocations(), 0u);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], 3e-5f) << i;
    // The new ceiling holds from the block after the change on.
    const float ceil9 = std::pow(10.0f, -9.0f / 20.0f) * 0.995f;
    float peak = 0.0f;
    for (std::size_t i = 41 * 480; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
    EXPECT_LE(peak, ceil9 * 1.01f);
}


// The lanes' exponential against the library's: within two units in the last place over
// its range, and its edges (0 below the range, +inf above, NaN kept).
TEST(Lanes, ExponentialWithinTwoUnitsInTheLastPlace) {
    double worst = 0.0;
    for (float x = -87.0f; x < 88.3f; x += 0.00731f) {
        const float got = lanes::exp_lanes(lanes::splat<lanes::F4>(x))[0], want = std::exp(x);
        worst = std::max(worst, std::fabs(double(got) - want) / (std::nextafter(want, INFINITY) - want));
    }
    EXPECT_LE(worst, 2.0);
    const struct {
        float x, want;
    } edges[] = {{0.0f, 1.0f}, {-100.0f, 0.0f}, {100.0f, INFINITY}, {-INFINITY, 0.0f}, {INFINITY, INFINITY}};
    for (const auto& e : edges) EXPECT_EQ(lanes::exp_lanes(lanes::splat<lanes::F4>(e.x))[0], e.want) << e.x;
    EXPECT_TRUE(std::isnan(lanes::exp_lanes(lanes::splat<lanes::F4>(NAN))[0]));
}

// The enhancer, its filters and followers now over whole blocks and the exciter's shaper in
// vector lanes, against the interleaved sample-by-sample form: the same output to within
// 1e-5 of the peak (the lanes' exponential is not the library's to the bit), for the
// exciter, the bass path and both, with new settings (and a path turned off and on) at the
// next block and nothing allocated while processing.
TEST(Enhancer, MatchesTheSampleBySampleEnhancer) {
    EnhanceSettings both;
    both.exciter_enabled = both.bass_enabled = true;
    both.exciter_amount = 0.6f;
    both.bass_amount = 0.5f;
    EnhanceSettings exciter = both, bass = both, retuned = both;
    exciter.bass_enabled = false;
    bass.exciter_enabled = false;
    retuned.exciter_freq = 7000.0f;
    retuned.bass_freq = 200.0f;
    retuned.exciter_amount = 1.0f;
    const struct {
        const char* name;
        EnhanceSettings first, then;
    } cases[] = {{"both", both, retuned}, {"exciter, then both", exciter, both}, {"bass, then exciter", bass, exciter}};
    for (const Signal& sig : signals()) {
        for (const auto& c : cases) {
            for (bool odd : {false, true}) {
                Enhancer fast(c.first);
                test::ReferenceEnhancer ref(c.first);
                std::vector<float> a = sig.x, b = sig.x;
                alloc_count::start_counting();
                std::size_t pos = 0;
                for (std::size_t i = 0; pos < a.size(); ++i) {
                    const std::size_t n = std::min(std::min<std::size_t>(block_len(i, odd), 480), a.size() - pos);
                    if (pos < a.size() / 2 && pos + n >= a.size() / 2) {
                        fast.set(c.then);
                        ref.set(c.then);
                    }
                    fast.process(std::span<float>(a.data() + pos, n));
                    ref.process(std::span<float>(b.data() + pos, n));
                    pos += n;
                }
                alloc_count::stop_counting();
                EXPECT_EQ(alloc_count::allocations(), 0u) << sig.name << ", " << c.name;
                float peak = 0.0f;
                double gap = 0.0;
                for (std::size_t i = 0; i < a.size(); ++i) {
                    ASSERT_TRUE(std::isfinite(a[i])) << sig.name << ", " << c.name << ", sample " << i;
                    peak = std::max(peak, std::fabs(b[i]));
                    gap = std::max(gap, static_cast<double>(std::fabs(a[i] - b[i])));
                }
                EXPECT_LE(gap, 1e-5 * peak) << sig.name << ", " << c.name << (odd ? ", odd blocks" : "");
            }
        }
    }
}

// The speakers chain's filter cascades (EQ bands, headphone correction) against each
// channel's sections run one after another sample by sample, to the bit: any count of
// sections, bands turned off between others, and a band retuned at the next block.
TEST(SpeakersCascade, MatchesEachChannelsSectionsInTurnToTheBit) {
    using output::OutputRtParams;
    const auto sigs = signals();
    for (std::size_t count : {1u, 3u, 4u, 7u, 10u, 16u}) {
        OutputRtParams p;
        p.eqEnabled = p.hpEnabled = true;
        const auto designs = sections(count);
        for (std::size_t k = 0; k < count && k < output::kRtEqBands; ++k) {
            auto& band = p.eqBands[k];
            band.enabled = k % 4 != 2;  // some bands between others stay off
            band.kind = static_cast<std::uint8_t>(k % 6);
            band.frequency = 40.0f * std::pow(1.6f, static_cast<float>(k));
            band.gain = static_cast<float>(static_cast<int>(k % 5) - 2) * 3.0f;
            band.q = 0.7f + 0.2f * static_cast<float>(k % 3);
        }
        p.hpFilterCount = static_cast<std::uint32_t>(count);
        for (std::size_t k = 0; k < count; ++k) p.hpFilters[k] = designs[k].coeffs();
        OutputRtParams later = p;
        later.eqBands[0].gain = 6.0f;
        later.eqBands[0].frequency = 900.0f;
        for (const Signal& sig : sigs) {
            auto fast = std::make_unique<OutputDspState>(new_output_dsp(p));
            auto ref = std::make_unique<OutputDspState>(new_output_dsp(p));
            std::vector<float> l = sig.x, r(sig.x.rbegin(), sig.x.rend());
            std::vector<float> rl = l, rr = r;
            // One channel's listed sections in turn, sample by sample.
            auto reference = [](std::vector<StereoBiquad*> list, std::span<float> bl, std::span<float> br) {
                std::vector<Biquad> a, b;
                for (auto* s : list) a.push_back(s->l), b.push_back(s->r);
                test::reference_series(a.data(), a.size(), bl);
                test::reference_series(b.data(), b.size(), br);
                for (std::size_t k = 0; k < list.size(); ++k) list[k]->l = a[k], list[k]->r = b[k];
            };
            const std::size_t blocks = l.size() / 480;
            alloc_count::start_counting();
            for (std::size_t i = 0; i < blocks; ++i) {
                const OutputRtParams& now = i < blocks / 2 ? p : later;
                if (i == blocks / 2) {
                    apply_output_rt_params(*fast, later, false);
                    apply_output_rt_params(*ref, later, false);
                }
                const std::span<float> fl(l.data() + i * 480, 480), fr(r.data() + i * 480, 480);
                output_eq(*fast, now, fl, fr);
                output_headphone(*fast, now, fl, fr);
                const std::span<float> gl(rl.data() + i * 480, 480), gr(rr.data() + i * 480, 480);
                std::vector<StereoBiquad*> eq, hp;
                for (std::size_t k = 0; k < output::kRtEqBands; ++k)
                    if (now.eqBands[k].enabled) eq.push_back(&ref->eq[k]);
                for (std::size_t k = 0; k < count; ++k) hp.push_back(&ref->hp[k]);
                reference(eq, gl, gr);
                ref->hp_preamp.apply(db_to_gain(now.hpPreampDb), gl, gr);
                reference(hp, gl, gr);
            }
            alloc_count::stop_counting();
            for (std::size_t i = 0; i < blocks * 480; ++i) {
                ASSERT_EQ(l[i], rl[i]) << count << " sections, " << sig.name << ", left sample " << i;
                ASSERT_EQ(r[i], rr[i]) << count << " sections, " << sig.name << ", right sample " << i;
            }
        }
    }
}

// A pair of doublers run side by side against each run alone, to the bit: two copies and
// three, wet inputs of their own, blocks of any size, and a pair that falls out of step
// (a new mix on one side) going on as two; nothing allocated while processing.
TEST(Doubler, PairMatchesEachSideAlone) {
    for (const Signal& sig : signals()) {
        for (int copies : {2, 3}) {
            for (bool odd : {false, true}) {
                DoublerParams p;
                p.enabled = true;
                p.detune_cents = 8.0f;
                p.width = 0.6f;
                p.mix = 0.3f;
                p.copies = copies;
                p.delay_ms = 17.0f;
                DoublerParams q = p;
                q.delay_ms = 29.0f;
                Doubler l(p), r(q), pl(p), pr(q);
                const std::size_t size = sig.x.size();
                std::vector<float> wl(size), wr(size);
                for (std::size_t i = 0; i < size; ++i) {
                    wl[i] = 0.25f * sig.x[(i * 7) % size];
                    wr[i] = -0.5f * sig.x[(i * 3) % size];
                }
                std::vector<float> al = wl, ar = wr, bl = wl, br = wr;
                alloc_count::start_counting();
                std::size_t pos = 0;
                for (std::size_t i = 0; pos < size; ++i) {
                    const std::size_t n = std::min(block_len(i, odd), size - pos);
                    if (pos < size * 3 / 4 && pos + n >= size * 3 / 4) {
                        q.mix = 0.8f;
                        r.set_params(q);
                        pr.set_params(q);
                    }
                    l.process(sig.x.data() + pos, al.data() + pos, n);
                    r.process(sig.x.data() + pos, ar.data() + pos, n);
                    Doubler::process_pair(pl, pr, sig.x.data() + pos, bl.data() + pos, br.data() + pos, n);
                    pos += n;
                }
                alloc_count::stop_counting();
                EXPECT_EQ(alloc_count::allocations(), 0u) << sig.name;
                EXPECT_EQ(bl, al) << sig.name << ", " << copies << " copies" << (odd ? ", odd blocks" : "");
                EXPECT_EQ(br, ar) << sig.name << ", " << copies << " copies" << (odd ? ", odd blocks" : "");
            }
        }
    }
}

// The gate takes its envelope and state first and skips the gain's recursion where the
// gain rests on a target that holds: to the bit the gate sample by sample, on speech,
// noise, sweeps and denormal tails and on long steady stretches open and closed, in blocks
// of any size, with its states and reports alike.
TEST(Gate, MatchesTheSampleBySampleGate) {
    std::vector<Signal> sigs = signals();
    // Long enough open and closed for the gain to come to rest at each end.
    std::vector<float> steps(48000 * 6, 0.0f);
    for (std::size_t i = 0; i < 48000 * 3; ++i) steps[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    sigs.push_back({"steady open then closed", std::move(steps)});
    struct Setting {
        float threshold, attack, release, range;
    };
    const Setting settings[] = {{-55.0f, 5.0f, 150.0f, -60.0f}, {-30.0f, 0.5f, 20.0f, -12.0f}, {-40.0f, 1.0f, 500.0f, 0.0f}};
    for (const Signal& sig : sigs) {
        for (const Setting& st : settings) {
            for (bool odd : {false, true}) {
                GateState fast, ref;
                fast.set(st.threshold, st.attack, st.release, st.range);
                ref = fast;
                std::vector<float> a = sig.x, b = sig.x;
                std::size_t pos = 0;
                const std::string what = sig.name + ", threshold " + std::to_string(st.threshold) + (odd ? ", odd blocks" : "");
                for (std::size_t i = 0; pos < a.size(); ++i) {
                    const std::size_t n = std::min(block_len(i, odd), a.size() - pos);
                    const GateResult rf = fast.process(std::span<float>(a.data() + pos, n));
                    const GateResult rr = test::reference_gate(ref, std::span<float>(b.data() + pos, n));
                    ASSERT_EQ(rf.open, rr.open) << what << " at " << pos;
                    ASSERT_EQ(rf.reduction_db, rr.reduction_db) << what << " at " << pos;
                    ASSERT_EQ(fast.gain, ref.gain) << what << " at " << pos;
                    ASSERT_EQ(fast.envelope, ref.envelope) << what << " at " << pos;
                    ASSERT_EQ(fast.hold, ref.hold) << what << " at " << pos;
                    pos += n;
                }
                ASSERT_EQ(a, b) << what;
            }
        }
    }
}

}  // namespace
}  // namespace bnk::engine::dsp
