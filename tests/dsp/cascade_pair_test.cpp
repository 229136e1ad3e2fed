// Cascades tapped on the way and two cascades sharing one bank of lanes (the song render's
// vocal chain) against each section run sample by sample, and the enhancer's exciter run in
// its three parts with its filters in the caller's cascades against Enhancer::process: the
// same output and states to the bit, block after block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/dsp/biquad.hpp"
#include "engine/dsp/enhance.hpp"
#include "equivalence_reference.hpp"

namespace bnk::engine::dsp {
namespace {

std::vector<Biquad> spread_sections(std::size_t count, std::size_t seed) {
    std::vector<Biquad> s(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = i + seed;
        const float f = 40.0f * std::pow(1.6f, static_cast<float>(k % 13));
        const float g = static_cast<float>(static_cast<int>(k % 7) - 3) * 3.0f;
        s[i].set(design_biquad(static_cast<std::uint8_t>(k % 6), f, g, 0.5f + 0.25f * static_cast<float>(k % 4), 48000.0f));
    }
    return s;
}

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    // A silent stretch, so the states run down to their flushes.
    for (std::size_t i = n / 2; i < n / 2 + 4000 && i < n; ++i) x[i] = 0.0f;
    return x;
}

bool same(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool same_states(const std::vector<Biquad>& a, const std::vector<Biquad>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i].s1, &b[i].s1, sizeof(float)) || std::memcmp(&a[i].s2, &b[i].s2, sizeof(float))) return false;
    return true;
}

std::vector<Biquad*> pointers(std::vector<Biquad>& s) {
    std::vector<Biquad*> p;
    for (auto& b : s) p.push_back(&b);
    return p;
}

TEST(CascadePair, TappedAndPairedCascadesMatchSectionBySection) {
    // (sections of the first cascade, where it is tapped, sections of the second): one bank
    // of four, eight, sixteen or 24 lanes, and more than a bank holds.
    const struct {
        std::size_t a, tap, b;
    } cases[] = {{1, 1, 1}, {2, 1, 2}, {7, 5, 2}, {9, 7, 2}, {3, 3, 13}, {20, 11, 4}, {22, 21, 4}, {30, 26, 3}};
    const std::size_t lengths[] = {480, 480, 1, 37, 480, 300};
    for (const auto& c : cases) {
        auto ref_a = spread_sections(c.a, 0), ref_b = spread_sections(c.b, 5);
        auto fast_a = ref_a, fast_b = ref_b, alone_a = ref_a;
        auto pa = pointers(fast_a), pb = pointers(fast_b), palone = pointers(alone_a);
        const auto xa = noise(20000, 1), xb = noise(20000, 2);
        std::size_t pos = 0;
        for (std::size_t i = 0; pos + 480 <= xa.size(); ++i) {
            const std::size_t n = lengths[i % std::size(lengths)];
            std::vector<float> a(xa.begin() + pos, xa.begin() + pos + n), b(xb.begin() + pos, xb.begin() + pos + n);
            // The reference: the first cascade up to the tap, then on; the second on its own.
            std::vector<float> tap_ref = a;
            test::reference_series(ref_a.data(), c.tap, tap_ref);
            std::vector<float> a_ref = tap_ref;
            test::reference_series(ref_a.data() + c.tap, c.a - c.tap, a_ref);
            std::vector<float> b_ref = b;
            test::reference_series(ref_b.data(), c.b, b_ref);
            // Tapped alone, and paired.
            std::vector<float> alone = a, alone_tap(n);
            process_section_list_tapped(palone.data(), c.a, alone, c.tap, alone_tap.data());
            std::vector<float> tap(n);
            process_section_lists_paired(pa.data(), c.a, a, c.tap, tap.data(), pb.data(), c.b, b.data());
            ASSERT_TRUE(same(alone, a_ref) && same(alone_tap, tap_ref)) << c.a << "/" << c.tap << ", block " << i;
            ASSERT_TRUE(same(a, a_ref) && same(tap, tap_ref) && same(b, b_ref)) << c.a << "+" << c.b << ", block " << i;
            pos += n;
        }
        EXPECT_TRUE(same_states(fast_a, ref_a) && same_states(alone_a, ref_a) && same_states(fast_b, ref_b)) << c.a;
    }
}

TEST(CascadePair, ExciterInPartsMatchesTheEnhancer) {
    EnhanceSettings s;
    s.exciter_enabled = true;
    s.exciter_amount = 0.7f;
    s.exciter_freq = 5000.0f;
    Enhancer whole(s), parts(s);
    // Two sections of the caller's own before the exciter, as the render puts its tone there.
    auto own = spread_sections(2, 3), own_ref = own;
    auto pown = pointers(own);
    std::vector<Biquad*> cascade = pown;
    cascade.push_back(&parts.exciter_input()[0]);
    cascade.push_back(&parts.exciter_input()[1]);
    std::vector<Biquad*> outputs{&parts.exciter_output()[0], &parts.exciter_output()[1]};
    const auto x = noise(48000 + 123, 9);
    std::vector<float> ref = x, got = x, band(480), wet(480);
    std::size_t waiting = 0;
    for (std::size_t pos = 0; pos < x.size(); pos += 480) {
        const std::size_t n = std::min<std::size_t>(480, x.size() - pos);
        const std::span<float> r(ref.data() + pos, n), g(got.data() + pos, n);
        test::reference_series(own_ref.data(), own_ref.size(), r);
        whole.process(r);
        // The block through the caller's sections and the exciter's input filters, the
        // previous block's harmonics through the output filters beside it.
        std::copy(g.begin(), g.end(), band.begin());
        const std::span<float> b(band.data(), n);
        if (waiting == n) {
            process_section_lists_paired(cascade.data(), cascade.size(), b, 2, g.data(), outputs.data(), 2, wet.data());
            parts.add_exciter_wet(std::span<float>(got.data() + pos - waiting, waiting), wet.data());
        } else {
            if (waiting) {
                process_section_list(outputs.data(), 2, std::span<float>(wet.data(), waiting));
                parts.add_exciter_wet(std::span<float>(got.data() + pos - waiting, waiting), wet.data());
            }
            process_section_list_tapped(cascade.data(), cascade.size(), b, 2, g.data());
        }
        parts.exciter_wet(b, wet.data());
        waiting = n;
    }
    process_section_list(outputs.data(), 2, std::span<float>(wet.data(), waiting));
    parts.add_exciter_wet(std::span<float>(got.data() + x.size() - waiting, waiting), wet.data());
    EXPECT_TRUE(same(ref, got));
}

}  // namespace
}  // namespace bnk::engine::dsp
