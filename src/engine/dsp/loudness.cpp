#include "engine/dsp/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace bnk::engine::dsp {

namespace {

constexpr double kRate = 48000.0;
// 0.01 LU bins from the absolute gate (-70 LUFS) up to +30 LUFS (the top one takes
// everything louder).
constexpr std::size_t kBins = 10000;
constexpr double kBinsPerLu = 100.0;

// The K-weighting (the BS.1770 shelf and high-pass) as one fourth-order section, its
// coefficients worked out for the rate from the two filters' design values.
struct KWeighting {
    double b[5];
    double a[5];
};

const KWeighting& k_weighting() {
    static const KWeighting k = [] {
        double f0 = 1681.974450955533, gain = 3.999843853973347, q = 0.7071752369554196;
        double kk = std::tan(std::numbers::pi * f0 / kRate);
        const double vh = std::pow(10.0, gain / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + kk / q + kk * kk;
        const double shelf_b[3] = {(vh + vb * kk / q + kk * kk) / a0, 2.0 * (kk * kk - vh) / a0,
                                   (vh - vb * kk / q + kk * kk) / a0};
        const double shelf_a[3] = {1.0, 2.0 * (kk * kk - 1.0) / a0, (1.0 - kk / q + kk * kk) / a0};
        f0 = 38.13547087602444;
        q = 0.5003270373238773;
        kk = std::tan(std::numbers::pi * f0 / kRate);
        const double hp_b[3] = {1.0, -2.0, 1.0};
        const double hp_a[3] = {1.0, 2.0 * (kk * kk - 1.0) / (1.0 + kk / q + kk * kk),
                                (1.0 - kk / q + kk * kk) / (1.0 + kk / q + kk * kk)};
        KWeighting out{};
        for (int n = 0; n < 5; ++n) {
            out.b[n] = 0.0;
            out.a[n] = 0.0;
            bool first = true;
            for (int i = 0; i < 3; ++i) {
                const int j = n - i;
                if (j < 0 || j > 2) continue;
                out.b[n] = first ? shelf_b[i] * hp_b[j] : out.b[n] + shelf_b[i] * hp_b[j];
                out.a[n] = first ? shelf_a[i] * hp_a[j] : out.a[n] + shelf_a[i] * hp_a[j];
                first = false;
            }
        }
        return out;
    }();
    return k;
}

const double kAbsoluteGate = std::pow(10.0, (-70.0 + 0.691) / 10.0);

double to_lufs(double energy);

// The bin of an energy at or above the absolute gate.
std::size_t bin_of(double energy) {
    const double lu = (to_lufs(energy) + 70.0) * kBinsPerLu;
    if (!(lu > 0.0)) return 0;
    return std::min(static_cast<std::size_t>(lu), kBins - 1);
}

// The first bin a gate at `threshold` (an energy) lets through: the bins from the one
// holding the threshold's loudness on (its blocks lie within 0.01 LU of the gate).
std::size_t first_bin_from(double threshold) {
    if (threshold < kAbsoluteGate) return 0;
    return bin_of(threshold);
}

double to_lufs(double energy) { return 10.0 * (std::log(energy) / std::log(10.0)) - 0.691; }

const double kRelativeGate = std::pow(10.0, -10.0 / 10.0);
const double kRangeGate = std::pow(10.0, -20.0 / 10.0);

using v2d = double __attribute__((vector_size(16)));

// Lowers tiny filter states to zero, as denormals would slow the filter to a crawl in the
// silence after a sound; the previous mode comes back on leaving.
class FlushDenormals {
public:
#if defined(__SSE2__)
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8000); }
    ~FlushDenormals() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

// One K-weighting step per lane (a lane a channel); the squared output is added to acc,
// which runs on across calls, so however the frames are split the sums are the same.
// The recursion's newest term is subtracted last, so each step waits on one multiply and
// one subtract only.
template <class V>
inline __attribute__((always_inline)) void k_step(V x, V* v, V& acc, const KWeighting& k) {
    const V older = x - k.a[2] * v[1] - k.a[3] * v[2] - k.a[4] * v[3];
    const V v0 = older - k.a[1] * v[0];
    const V y = k.b[0] * v0 + k.b[1] * v[0] + k.b[2] * v[1] + k.b[3] * v[2] + k.b[4] * v[3];
    v[3] = v[2];
    v[2] = v[1];
    v[1] = v[0];
    v[0] = v0;
    acc += y * y;
}


using v4d = double __attribute__((vector_size(32)));

// A pair of lanes of a group: lane 0 reads x[i * step], lane 1 x[i * step + second].
struct LanePair {
    const float* x;
    std::size_t step;
    std::size_t second;
};

// A pair of lanes' filter state and squared sum.
struct PairState {
    v2d v[4];
    v2d acc;
};

#define BNK_INLINE inline __attribute__((always_inline))

// P pairs of lanes through the K-weighting, a pair a vector; each lane takes exactly the
// steps of k_step for its own channel.
template <int P>
BNK_INLINE void k_pairs(const LanePair* pairs, std::size_t n, PairState* st, const KWeighting& k) {
    v2d s[P][4], a[P];
    const float* x[P];
    for (int u = 0; u < P; ++u) {
        for (int j = 0; j < 4; ++j) s[u][j] = st[u].v[j];
        a[u] = st[u].acc;
        x[u] = pairs[u].x;
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (int u = 0; u < P; ++u) {
            k_step(v2d{static_cast<double>(x[u][0]), static_cast<double>(x[u][pairs[u].second])}, s[u], a[u], k);
            x[u] += pairs[u].step;
        }
    }
    for (int u = 0; u < P; ++u) {
        for (int j = 0; j < 4; ++j) st[u].v[j] = s[u][j];
        st[u].acc = a[u];
    }
}

// The same with two pairs a vector of four lanes (2 V pairs).
template <int V>
BNK_INLINE void k_quads(const LanePair* pairs, std::size_t n, PairState* st, const KWeighting& k) {
    v4d s[V][4], a[V];
    const float* x[2 * V];
    for (int g = 0; g < V; ++g) {
        const PairState &lo = st[2 * g], &hi = st[2 * g + 1];
        for (int j = 0; j < 4; ++j) s[g][j] = v4d{lo.v[j][0], lo.v[j][1], hi.v[j][0], hi.v[j][1]};
        a[g] = v4d{lo.acc[0], lo.acc[1], hi.acc[0], hi.acc[1]};
        x[2 * g] = pairs[2 * g].x;
        x[2 * g + 1] = pairs[2 * g + 1].x;
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (int g = 0; g < V; ++g) {
            const float* p = x[2 * g];
            const float* q = x[2 * g + 1];
            const v4d in{static_cast<double>(p[0]), static_cast<double>(p[pairs[2 * g].second]),
                         static_cast<double>(q[0]), static_cast<double>(q[pairs[2 * g + 1].second])};
            k_step(in, s[g], a[g], k);
            x[2 * g] += pairs[2 * g].step;
            x[2 * g + 1] += pairs[2 * g + 1].step;
        }
    }
    for (int g = 0; g < V; ++g) {
        PairState &lo = st[2 * g], &hi = st[2 * g + 1];
        for (int j = 0; j < 4; ++j) {
            lo.v[j] = v2d{s[g][j][0], s[g][j][1]};
            hi.v[j] = v2d{s[g][j][2], s[g][j][3]};
        }
        lo.acc = v2d{a[g][0], a[g][1]};
        hi.acc = v2d{a[g][2], a[g][3]};
    }
}

void k_lanes_narrow(std::size_t pairs_used, const LanePair* pairs, std::size_t n, PairState* st, const KWeighting& k) {
    switch (pairs_used) {
        case 1: k_pairs<1>(pairs, n, st, k); break;
        case 2: k_pairs<2>(pairs, n, st, k); break;
        case 3: k_pairs<3>(pairs, n, st, k); break;
        default: k_pairs<4>(pairs, n, st, k); break;
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Four lanes a vector on AVX2 machines (the same operations; no fused multiply-adds).
__attribute__((target("arch=x86-64-v3"))) void k_lanes_wide(std::size_t pairs_used, const LanePair* pairs,
                                                             std::size_t n, PairState* st, const KWeighting& k) {
    if (pairs_used <= 2) k_quads<1>(pairs, n, st, k);
    else k_quads<2>(pairs, n, st, k);
}
const bool kWideLanes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#else
void k_lanes_wide(std::size_t pairs_used, const LanePair* pairs, std::size_t n, PairState* st, const KWeighting& k) {
    k_lanes_narrow(pairs_used, pairs, n, st, k);
}
constexpr bool kWideLanes = false;
#endif

const float kNoInput[1] = {0.0f};

// Binary indexed sums: node j (from 1) holds the entries (j - lowbit(j), j].
template <class T>
void tree_add(std::vector<T>& t, std::size_t i, T v) {
    for (std::size_t j = i + 1; j < t.size(); j += j & (~j + 1)) t[j] += v;
}

// The sum of the first n entries.
template <class S, class T>
S tree_prefix(const std::vector<T>& t, std::size_t n) {
    S s{};
    for (std::size_t j = n; j > 0; j -= j & (~j + 1)) s += t[j];
    return s;
}

}  // namespace

void R128Meter::Bins::assign() {
    count.assign(kBins + 1, 0u);
    energy.assign(kBins + 1, 0.0);
    total_count = 0;
    total_energy = 0.0;
}

void R128Meter::Bins::add(std::size_t bin, double e) {
    tree_add(count, bin, std::uint32_t{1});
    tree_add(energy, kBins - 1 - bin, e);
    ++total_count;
    total_energy += e;
}

void R128Meter::Bins::clear() {
    std::fill(count.begin(), count.end(), 0u);
    std::fill(energy.begin(), energy.end(), 0.0);
    total_count = 0;
    total_energy = 0.0;
}

std::size_t R128Meter::Bins::count_below(std::size_t bin) const { return tree_prefix<std::size_t>(count, bin); }

std::size_t R128Meter::Bins::count_from(std::size_t first) const { return total_count - count_below(first); }

double R128Meter::Bins::energy_from(std::size_t first) const { return tree_prefix<double>(energy, kBins - first); }

std::size_t R128Meter::Bins::bin_at(std::size_t first, std::size_t rank) const {
    // The lowest bin whose count from the bottom passes everything below `first` and
    // `rank` more: a walk down the tree's powers of two.
    std::size_t rest = count_below(first) + rank;
    std::size_t pos = 0;
    std::size_t step = 1;
    while (step * 2 <= kBins) step *= 2;
    for (; step > 0; step /= 2) {
        if (pos + step <= kBins && count[pos + step] <= rest) {
            pos += step;
            rest -= count[pos];
        }
    }
    return pos;
}

R128Meter::R128Meter(unsigned channels, Modes modes)
    : channels_(std::max(1u, channels)), modes_(modes), state_(channels_), acc_(channels_, 0.0) {
    if (channels_ != 1) modes_.dual_mono = false;
    if (modes_.histogram) {
        block_bins_.assign();
        if (modes_.range) short_bins_.assign();
    } else {
        blocks_.reserve(4096);  // a song's worth (almost 7 minutes) of blocks
    }
    for (auto& s : state_) s.fill(0.0);
}

void R128Meter::add(std::span<const float> interleaved) {
    const std::size_t ch = channels_;
    const std::size_t frames = interleaved.size() / ch;
    const float* x = interleaved.data();
    const KWeighting& k = k_weighting();
    FlushDenormals flush;
    for (std::size_t f = 0; f < frames;) {
        const std::size_t n = std::min(kSub - in_sub_, frames - f);
        const float* p = x + f * ch;
        if (ch == 2) {
            v2d v[4] = {{state_[0][0], state_[1][0]}, {state_[0][1], state_[1][1]},
                        {state_[0][2], state_[1][2]}, {state_[0][3], state_[1][3]}};
            v2d acc{acc_[0], acc_[1]};
            for (std::size_t i = 0; i < n; ++i) {
                const v2d in{static_cast<double>(p[2 * i]), static_cast<double>(p[2 * i + 1])};
                k_step(in, v, acc, k);
            }
            for (std::size_t j = 0; j < 4; ++j) {
                state_[0][j] = v[j][0];
                state_[1][j] = v[j][1];
            }
            acc_[0] = acc[0];
            acc_[1] = acc[1];
        } else {
            for (std::size_t c = 0; c < ch; ++c) {
                double v[4] = {state_[c][0], state_[c][1], state_[c][2], state_[c][3]};
                double acc = acc_[c];
                for (std::size_t i = 0; i < n; ++i) k_step(static_cast<double>(p[i * ch + c]), v, acc, k);
                std::copy(v, v + 4, state_[c].begin());
                acc_[c] = acc;
            }
        }
        in_sub_ += n;
        f += n;
        if (in_sub_ == kSub) close_sub();
    }
}

void R128Meter::add_pair(R128Meter& a, std::span<const float> xa, R128Meter& b, std::span<const float> xb) {
    R128Meter* meters[] = {&a, &b};
    const std::span<const float> inputs[] = {xa, xb};
    add_group(meters, inputs);
}

void R128Meter::add_group(std::span<R128Meter* const> meters, std::span<const std::span<const float>> inputs) {
    const std::size_t count = meters.size();
    bool together = count >= 1 && count <= 4 && inputs.size() == count;
    const std::size_t frames = together ? inputs[0].size() / meters[0]->channels_ : 0;
    for (std::size_t m = 0; together && m < count; ++m)
        together = meters[m]->channels_ <= 2 && inputs[m].size() / meters[m]->channels_ == frames;
    if (!together) {
        for (std::size_t m = 0; m < std::min(count, inputs.size()); ++m) meters[m]->add(inputs[m]);
        return;
    }
    if (frames == 0) return;
    const KWeighting& k = k_weighting();
    FlushDenormals flush;
    // Meter m takes pair m; a mono meter's second lane runs its channel again and is
    // dropped.
    for (std::size_t f = 0; f < frames;) {
        std::size_t n = frames - f;
        for (std::size_t m = 0; m < count; ++m) n = std::min(n, kSub - meters[m]->in_sub_);
        LanePair pairs[4];
        PairState st[4] = {};
        for (std::size_t m = 0; m < 4; ++m) {
            if (m >= count) {
                pairs[m] = {kNoInput, 0, 0};
                continue;
            }
            const R128Meter& r = *meters[m];
            const std::size_t ch = r.channels_;
            pairs[m] = {inputs[m].data() + f * ch, ch, ch - 1};
            for (std::size_t c = 0; c < 2; ++c) {
                const std::size_t from = std::min(c, ch - 1);
                for (std::size_t j = 0; j < 4; ++j) st[m].v[j][c] = r.state_[from][j];
                st[m].acc[c] = r.acc_[from];
            }
        }
        if (kWideLanes) k_lanes_wide(count, pairs, n, st, k);
        else k_lanes_narrow(count, pairs, n, st, k);
        for (std::size_t m = 0; m < count; ++m) {
            R128Meter& r = *meters[m];
            for (std::size_t c = 0; c < r.channels_; ++c) {
                for (std::size_t j = 0; j < 4; ++j) r.state_[c][j] = st[m].v[j][c];
                r.acc_[c] = st[m].acc[c];
            }
            r.in_sub_ += n;
            if (r.in_sub_ == kSub) r.close_sub();
        }
        f += n;
    }
}

double R128Meter::window(std::size_t subs) const {
    double e = 0.0;
    for (std::size_t i = closed_ - std::min(subs, closed_); i < closed_; ++i) e += subs_[i % kShortSubs];
    return e / static_cast<double>(subs * kSub);
}

void R128Meter::close_sub() {
    double sum = 0.0;
    for (double& a : acc_) {
        sum += a;
        a = 0.0;
    }
    if (modes_.dual_mono) sum *= 2.0;
    subs_[closed_ % kShortSubs] = sum;
    ++closed_;
    in_sub_ = 0;
    if (closed_ >= kGateSubs) {
        const double e = window(kGateSubs);
        if (e >= kAbsoluteGate) {
            if (modes_.histogram) {
                block_bins_.add(bin_of(e), e);
            } else {
                blocks_.push_back(e);
            }
        }
    }
    // A short-term block every 100 ms once the first 3 s are in.
    if (modes_.range && modes_.histogram && closed_ >= kShortSubs) {
        const double e = window(kShortSubs);
        if (e >= kAbsoluteGate) short_bins_.add(bin_of(e), e);
    }
}

double R128Meter::integrated() const {
    double sum = 0.0;
    std::size_t count = 0;
    if (modes_.histogram) {
        sum = block_bins_.total_energy;
        count = block_bins_.total_count;
    } else {
        for (double e : blocks_) sum += e;
        count = blocks_.size();
    }
    if (count == 0) return -HUGE_VAL;
    const double threshold = sum / static_cast<double>(count) * kRelativeGate;
    sum = 0.0;
    count = 0;
    if (modes_.histogram) {
        const std::size_t first = first_bin_from(threshold);
        sum = block_bins_.energy_from(first);
        count = block_bins_.count_from(first);
    } else {
        for (double e : blocks_) {
            if (e < threshold) continue;
            sum += e;
            ++count;
        }
    }
    if (count == 0) return -HUGE_VAL;
    return to_lufs(sum / static_cast<double>(count));
}

double R128Meter::range() const {
    if (!modes_.range || !modes_.histogram) return 0.0;
    std::size_t count = short_bins_.total_count;
    if (count == 0) return 0.0;
    const std::size_t first = first_bin_from(short_bins_.total_energy / static_cast<double>(count) * kRangeGate);
    count = short_bins_.count_from(first);
    if (count == 0) return 0.0;
    // The bins holding the 10th and the 95th percentile of the gated short-term blocks,
    // each read at its centre.
    const auto low = static_cast<std::size_t>(static_cast<double>(count - 1) * 0.1 + 0.5);
    const auto high = static_cast<std::size_t>(static_cast<double>(count - 1) * 0.95 + 0.5);
    const std::size_t low_bin = short_bins_.bin_at(first, low);
    const std::size_t high_bin = short_bins_.bin_at(first, high);
    return static_cast<double>(high_bin - low_bin) / kBinsPerLu;
}

double R128Meter::momentary() const {
    const double e = window(kGateSubs);
    return e > 0.0 ? to_lufs(e) : -HUGE_VAL;
}

double R128Meter::short_term() const {
    const double e = window(kShortSubs);
    return e > 0.0 ? to_lufs(e) : -HUGE_VAL;
}

void R128Meter::reset() {
    for (auto& st : state_) st.fill(0.0);
    std::fill(acc_.begin(), acc_.end(), 0.0);
    in_sub_ = 0;
    subs_.fill(0.0);
    closed_ = 0;
    blocks_.clear();
    block_bins_.clear();
    short_bins_.clear();
}

}  // namespace bnk::engine::dsp
