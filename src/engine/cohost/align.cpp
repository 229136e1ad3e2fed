/*
 * Delays audio blocks through a ring and measures how many samples apart two microphones carry a
 * common sound. Tap records collect in a window; once it is full and one channel is clearly the
 * loudest, the lags found go into the guests' probe lists. Lags taken with the host talking and
 * with a guest talking stay in separate lists, because the two medians together yield a device
 * offset and an acoustic delay. Nothing here locks, so a window, its analyser and its probes need
 * one thread at a time.
 */
#include "engine/cohost/align.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace bnk::engine::cohost {

namespace {

// Copies n samples of the ring from `from` on, wrapping at its end.
void ring_read(const float* ring, std::size_t cap, std::size_t from, float* out, std::size_t n) {
    while (n > 0) {
        // `from` must lie below cap. With cap 10, from 8 and n 5, this copies 2 samples and then 3
        // from index 0.
        const std::size_t run = std::min(n, cap - from);
        out = std::copy_n(ring + from, run, out);
        n -= run;
        from = 0;
    }
}

// Writes n samples into the ring from `at` on, wrapping at its end (later ones win).
void ring_write(float* ring, std::size_t cap, std::size_t at, const float* in, std::size_t n) {
    while (n > 0) {
        const std::size_t run = std::min(n, cap - at);
        std::copy_n(in, run, ring + at);
        in += run;
        n -= run;
        at = 0;
    }
}

}  // namespace

void DelayAligner::process(std::span<const float> src, std::uint64_t delay, std::span<float> dst) noexcept {
    const std::size_t cap = ring_.size();
    const std::size_t n = std::min(src.size(), dst.size());
    if (cap == 0 || n == 0) return;
    // A lag of at most cap - n keeps the whole delayed block inside what the ring still holds
    // after this write. The previous lag is clamped again because n may differ between calls.
    const std::uint64_t limit = cap > n ? cap - n : 0;
    const std::uint64_t d = std::min(delay, limit);
    const std::uint64_t old = started_ ? std::min(last_, limit) : d;
    const std::size_t start = write_;
    // Writing before reading lets a delay of 0 return this very block, and lets dst be the same
    // memory as src.
    ring_write(ring_.data(), cap, start, src.data(), n);
    write_ = (start + n) % cap;
    // Where sample 0 of the block delayed by `lag` sits.
    auto origin = [&](std::uint64_t lag) { return (start + cap - static_cast<std::size_t>(lag) % cap) % cap; };
    // Adding cap before subtracting keeps the unsigned origin from wrapping below 0: cap 10, start
    // 2 and lag 5 give index 7.
    if (old == d) {
        ring_read(ring_.data(), cap, origin(d), dst.data(), n);
    } else {
        std::array<float, kBlock> a, b;
        for (std::size_t done = 0; done < n; done += kBlock) {
            const std::size_t m = std::min(kBlock, n - done);
            ring_read(ring_.data(), cap, (origin(old) + done) % cap, a.data(), m);
            ring_read(ring_.data(), cap, (origin(d) + done) % cap, b.data(), m);
            for (std::size_t i = 0; i < m; ++i) {
                // The weight reaches exactly 1 on the last sample, so the next block, which starts
                // from the new lag, joins without a step.
                const float w = static_cast<float>(done + i + 1) / static_cast<float>(n);
                dst[done + i] = a[i] + w * (b[i] - a[i]);
            }
        }
    }
    last_ = d;
    started_ = true;
}

std::optional<LagResult> measure_alignment(AlignAnalyser& an, std::span<const float> a, std::span<const float> b) {
    constexpr int N = AlignAnalyser::kSize;
    // At most half the transform holds samples and the rest stays zero, so the circular
    // correlation cannot wrap one end onto the other within the searched lags.
    const std::size_t m = std::min({a.size(), b.size(), static_cast<std::size_t>(N / 2)});
    float* ta = an.a.time();
    float* tb = an.b.time();
    std::fill(ta, ta + N, 0.0f);
    std::fill(tb, tb + N, 0.0f);
    if (m == 0) return std::nullopt;
    for (std::size_t i = 0; i < m; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(m));
        ta[i] = static_cast<float>(a[i] * w);
        tb[i] = static_cast<float>(b[i] * w);
    }
    an.a.forward();
    an.b.forward();
    std::complex<float>* fa = an.a.freq();
    std::complex<float>* fb = an.b.freq();
    const int bins = an.a.bins();
    double sum = 0.0;
    for (int k = 0; k < bins; ++k) {
        // Conjugating `a` puts the peak at a positive lag when `b` is late: if b[i] = a[i - 5],
        // the peak is at index 5.
        const std::complex<double> c = std::conj(std::complex<double>(fa[k])) * std::complex<double>(fb[k]);
        const double mag = std::abs(c);
        std::complex<double> v{};
        // Dividing by the magnitude keeps the phase alone, so loud bins do not outweigh quiet
        // ones. Bins with practically no energy stay 0 instead of adding noise.
        if (mag > 1e-20) v = c / mag;
        sum += std::abs(v);
        fa[k] = std::complex<float>(v);
    }
    if (sum < 1e-12) return std::nullopt;
    fa[0].imag(0.0f);
    fa[bins - 1].imag(0.0f);
    an.a.inverse();
    const float* r = an.a.time();
    const int L = std::min(N / 2 - 1, 2400);
    double best = -std::numeric_limits<double>::infinity();
    int best_lag = 0;
    double sq = 0.0;
    for (int k = -L; k <= L; ++k) {
        // Negative lags sit at the end of the circular result: lag -3 is read at 16381.
        const double v = r[k >= 0 ? k : N + k];
        if (v > best) {
            best = v;
            best_lag = k;
        }
        sq += v * v;
    }
    const double mean = sq / static_cast<double>(2 * L + 1);
    if (mean == 0.0) return std::nullopt;
    // Confidence is the peak over the RMS of the searched lags, so the inverse transform's scaling
    // cancels out.
    return LagResult{best_lag, best / std::sqrt(mean)};
}

std::int32_t median_i32(std::span<const std::int32_t> v) {
    if (v.empty()) return 0;
    std::vector<std::int32_t> s(v.begin(), v.end());
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
}

// An offset between the devices raises one list's lags and lowers the other's, so half the
// difference isolates it and half the sum cancels it. Medians of 300 and 100 with reference 60
// give an offset of 40 and an acoustic delay of 200.
std::int32_t Probes::device_offset() const { return (median_i32(a) - median_i32(b)) / 2 - reference; }
std::int32_t Probes::acoustic() const { return (median_i32(a) + median_i32(b)) / 2; }

void append_probe(std::vector<std::int32_t>& list, std::int32_t lag) {
    list.push_back(lag);
    while (list.size() > 9) list.erase(list.begin());
}

AlignWindow::AlignWindow() {
    for (auto& w : win_) w.assign(kLength, 0.0f);
    valid_.fill(true);
}

void AlignWindow::add(const AlignmentTap& tap, AlignAnalyser& an, std::array<Probes*, kGuests> probes) {
    // The record that fills the window is cut to the space left; its remainder is not carried into
    // the next window.
    const std::size_t take = std::min(kLength - fill_, kBlock);
    std::copy_n(tap.host.data(), take, win_[0].data() + fill_);
    for (std::size_t g = 0; g < kGuests; ++g) {
        std::copy_n(tap.guests[g].data(), take, win_[g + 1].data() + fill_);
        // One invalid record rules the guest out for the whole window, while the target kept is
        // the newest record's.
        valid_[g] = valid_[g] && tap.valid[g] != 0;
        targets_[g] = tap.targets[g];
    }
    fill_ += take;
    if (fill_ < kLength) return;
    analyse(an, probes);
    fill_ = 0;
    valid_.fill(true);
}

void AlignWindow::analyse(AlignAnalyser& an, std::array<Probes*, kGuests> probes) {
    std::array<double, kChannels> level{};
    std::array<bool, kChannels> usable{};
    usable[0] = true;
    for (std::size_t g = 0; g < kGuests; ++g) usable[g + 1] = valid_[g] && probes[g] != nullptr;
    int loudest = -1;
    for (std::size_t c = 0; c < kChannels; ++c) {
        if (!usable[c]) continue;
        double ms = 0.0;
        for (float v : win_[c]) ms += double(v) * double(v);
        level[c] = 10.0 * std::log10(ms / static_cast<double>(kLength) + 1e-12);
        if (loudest < 0 || level[c] >= level[static_cast<std::size_t>(loudest)]) loudest = static_cast<int>(c);
    }
    if (loudest < 0) return;
    const auto top = static_cast<std::size_t>(loudest);
    if (level[top] < -50.0) return;
    // A second channel within 6 dB of the loudest makes it unclear who talks, so the window is
    // dropped: with the top at -20 dB, -25 stops it and -27 does not.
    for (std::size_t c = 0; c < kChannels; ++c)
        if (usable[c] && c != top && level[c] > level[top] - 6.0) return;
    if (top > 0) {
        const std::size_t g = top - 1;
        // The talker's own window goes first, so a positive lag is the time the sound takes to
        // show up in the other microphone. A talking guest yields one probe, a talking host one
        // per usable guest.
        if (auto r = measure_alignment(an, win_[top], win_[0]); r && r->confidence >= 6.0) {
            append_probe(probes[g]->b, r->lag);
            probes[g]->reference = targets_[g];
        }
        return;
    }
    for (std::size_t g = 0; g < kGuests; ++g) {
        if (!usable[g + 1]) continue;
        if (auto r = measure_alignment(an, win_[0], win_[g + 1]); r && r->confidence >= 6.0) {
            append_probe(probes[g]->a, r->lag);
            probes[g]->reference = targets_[g];
        }
    }
}

}  // namespace bnk::engine::cohost
