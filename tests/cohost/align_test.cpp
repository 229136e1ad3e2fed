#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/cohost/align.hpp"
#include "fixtures.hpp"

namespace bnk::engine::cohost {
namespace {

std::vector<float> delayed(const std::vector<float>& x, std::size_t by, float gain = 1.0f) {
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t i = by; i < x.size(); ++i) y[i] = x[i - by] * gain;
    return y;
}

TEST(MeasureAlignment, FindsTheLagOfTheCommonSound) {
    AlignAnalyser an;
    const auto a = cohost_test::noise(8192, -20.0, 1);
    struct Case {
        int lag;
    };
    for (const Case c : {Case{0}, Case{96}, Case{-300}, Case{2000}}) {
        const auto b = c.lag >= 0 ? delayed(a, static_cast<std::size_t>(c.lag), 0.3f) : a;
        const auto ref = c.lag >= 0 ? a : delayed(a, static_cast<std::size_t>(-c.lag));
        auto r = measure_alignment(an, ref, b);
        ASSERT_TRUE(r) << c.lag;
        EXPECT_EQ(r->lag, c.lag);
        EXPECT_GE(r->confidence, 6.0);
    }
    const std::vector<float> silence(8192, 0.0f);
    EXPECT_FALSE(measure_alignment(an, silence, silence));
}

// One talker heard by the host mic and, later and quieter, by a guest's mic: the
// windows put the lag into probe A while the host talks and into probe B while the
// guest talks; only a clear single talker is accepted.
TEST(AlignWindow, HostAndGuestTalkingGiveProbesAndTheOffsets) {
    AlignAnalyser an;
    Probes p1;
    std::array<Probes*, kGuests> probes{&p1, nullptr, nullptr, nullptr};
    AlignWindow w;
    auto feed = [&](const std::vector<float>& host, const std::vector<float>& guest, std::int32_t target) {
        for (std::size_t off = 0; off + kBlock <= host.size(); off += kBlock) {
            AlignmentTap t{};
            std::copy_n(host.data() + off, kBlock, t.host.data());
            std::copy_n(guest.data() + off, kBlock, t.guests[0].data());
            t.valid = {1, 0, 0, 0};
            t.targets = {target, 0, 0, 0};
            w.add(t, an, probes);
        }
    };
    // Guest path 200 samples later than the host's; acoustic delay 96 samples (2 ms).
    const std::size_t n = 8160 * 4;
    const auto host_voice = cohost_test::noise(n, -20.0, 5);
    feed(host_voice, delayed(host_voice, 200 + 96, std::pow(10.0f, -12.0f / 20.0f)), 720);
    EXPECT_GE(p1.a.size(), 3u);
    EXPECT_EQ(median_i32(p1.a), 296);
    const auto guest_voice = cohost_test::noise(n, -20.0, 6);
    // The host hears the guest 96 samples after the guest's mic, and the host path is
    // 200 samples earlier: lag -200 + 96.
    std::vector<float> host_hears(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const std::ptrdiff_t src = static_cast<std::ptrdiff_t>(i) + 200 - 96;
        if (src >= 0 && src < static_cast<std::ptrdiff_t>(n)) host_hears[i] = guest_voice[src] * 0.25f;
    }
    feed(host_hears, guest_voice, 720);
    ASSERT_TRUE(p1.measured());
    EXPECT_EQ(median_i32(p1.b), -104);
    EXPECT_EQ(p1.acoustic(), 96);
    EXPECT_EQ(p1.device_offset(), 200 - 720);
    // Two talkers within 6 dB: nothing accepted.
    const std::size_t before = p1.a.size() + p1.b.size();
    feed(host_voice, delayed(host_voice, 50, std::pow(10.0f, -4.0f / 20.0f)), 720);
    EXPECT_EQ(p1.a.size() + p1.b.size(), before);
}

TEST(Probes, KeepNineNewestAndUseUpperMedian) {
    std::vector<std::int32_t> l;
    for (int i = 0; i < 12; ++i) append_probe(l, i);
    ASSERT_EQ(l.size(), 9u);
    EXPECT_EQ(l.front(), 3);
    const std::vector<std::int32_t> even{4, 1, 3, 2};
    EXPECT_EQ(median_i32(even), 3);
}

TEST(DelayAligner, DelaysHoldsAtTheLimitAndCrossfadesChanges) {
    DelayAligner d;
    std::vector<float> ramp(kBlock), out(kBlock);
    float next = 1.0f;
    auto fill = [&] {
        for (auto& v : ramp) v = next++;
    };
    fill();
    d.process(ramp, 100, out);
    fill();
    d.process(ramp, 100, out);
    EXPECT_EQ(out[0], ramp[0] - 100.0f);
    // Beyond the ring: held at capacity - block.
    for (int i = 0; i < 6; ++i) {
        fill();
        d.process(ramp, 5000, out);
    }
    EXPECT_EQ(out[0], ramp[0] - static_cast<float>(kAlignRing - kBlock));
    // A change crossfades: the first sample is still near the old delay, the last at the new.
    fill();
    d.process(ramp, 0, out);
    EXPECT_NEAR(out.back(), ramp.back(), 1e-3);
    EXPECT_LT(out[0], ramp[0] - 1000.0f);
}


// The delay line as it was first written, sample by sample through the ring's modulo.
struct ReferenceDelay {
    std::vector<float> ring;
    std::size_t write = 0;
    std::uint64_t last = 0;
    bool started = false;
    void process(std::span<const float> src, std::uint64_t delay, std::span<float> dst) {
        const std::size_t cap = ring.size(), n = std::min(src.size(), dst.size());
        const std::uint64_t limit = cap > n ? cap - n : 0;
        const std::uint64_t d = std::min(delay, limit);
        const std::uint64_t old = started ? std::min(last, limit) : d;
        const std::size_t start = write;
        for (std::size_t i = 0; i < n; ++i) ring[(start + i) % cap] = src[i];
        write = (start + n) % cap;
        auto at = [&](std::size_t i, std::uint64_t lag) {
            return ring[(start + i + cap - static_cast<std::size_t>(lag) % cap) % cap];
        };
        for (std::size_t i = 0; i < n; ++i) {
            const float w = static_cast<float>(i + 1) / static_cast<float>(n);
            const float a = at(i, old), b = at(i, d);
            dst[i] = old == d ? b : a + w * (b - a);
        }
        last = d;
        started = true;
    }
};

TEST(DelayAligner, GivesTheSampleBySampleResultForEveryRingBlockAndDelay) {
    const struct {
        std::size_t ring, block;
    } shapes[] = {{kAlignRing, kBlock}, {48481, kBlock}, {1000, 333}, {300, 480}, {7, 5}};
    std::mt19937 rng(7);
    for (const auto& shape : shapes) {
        DelayAligner d(shape.ring);
        ReferenceDelay ref{std::vector<float>(shape.ring, 0.0f)};
        std::uniform_int_distribution<std::uint64_t> delay(0, shape.ring + 50);
        std::normal_distribution<float> x(0.0f, 0.3f);
        std::vector<float> in(shape.block), got(shape.block), want(shape.block);
        std::uint64_t dl = 0;
        for (int b = 0; b < 60; ++b) {
            for (auto& v : in) v = x(rng);
            if (b % 3 == 0) dl = delay(rng);  // a change every third block, held between
            d.process(in, dl, got);
            ref.process(in, dl, want);
            for (std::size_t i = 0; i < shape.block; ++i)
                ASSERT_EQ(got[i], want[i]) << "ring " << shape.ring << " block " << b << " sample " << i;
        }
    }
}

}  // namespace
}  // namespace bnk::engine::cohost
