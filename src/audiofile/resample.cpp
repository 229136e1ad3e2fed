#include "audiofile/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>

#include "audiofile/decode.hpp"

namespace bnk::audiofile {

namespace {

constexpr int kTaps = 64;
// Rates whose phase count stays under this get a weight table; the rest compute
// weights per output sample (the same formula, two sines and cosines an output).
constexpr std::uint32_t kMaxCachedPhases = 4096;

// The 64-tap sum in four vectors of four running sums (short dependency chains); built
// once more for AVX2 machines, picked at load time.
using Double4 = double __attribute__((vector_size(32)));
__attribute__((target_clones("arch=x86-64-v3", "default"))) double dot64(const double* x, const double* h) {
    Double4 acc[4] = {};
    for (int j = 0; j < kTaps; j += 16)
        for (int v = 0; v < 4; ++v) {
            Double4 xv, hv;
            std::memcpy(&xv, x + j + 4 * v, sizeof xv);
            std::memcpy(&hv, h + j + 4 * v, sizeof hv);
            acc[v] += xv * hv;
        }
    const Double4 s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// cos and sin of j steps of the window's angle (pi / 32) and of the sinc's (pi × f).
struct TapSteps {
    double window_cos[kTaps], window_sin[kTaps], sinc_cos[kTaps], sinc_sin[kTaps];
    explicit TapSteps(double f) {
        for (int j = 0; j < kTaps; ++j) {
            window_cos[j] = std::cos(j * std::numbers::pi * 0.03125);
            window_sin[j] = std::sin(j * std::numbers::pi * 0.03125);
            sinc_cos[j] = std::cos(j * std::numbers::pi * f);
            sinc_sin[j] = std::sin(j * std::numbers::pi * f);
        }
    }
};

// The weights of the 64 taps around a fractional position (tap j at frac + 31 - j
// source samples away); returns their sum. Both angles fall by a fixed step from tap to
// tap, so each tap's cosine or sine is one sum of products with the step's multiples:
// two sines and cosines per output instead of 128, four taps at a time.
__attribute__((target_clones("arch=x86-64-v3", "default"))) double sinc_weights(double frac, double f,
                                                                              const TapSteps& st, double* h) {
    const double x0 = frac + 31.0;
    const double d0 = x0 * std::numbers::pi;
    const double wc = std::cos(d0 * 0.03125), ws = std::sin(d0 * 0.03125);
    const double gc = std::cos(d0 * f), gs = std::sin(d0 * f);
    Double4 sum = {};
    for (int j = 0; j < kTaps; j += 4) {
        const Double4 k = {static_cast<double>(j), static_cast<double>(j + 1), static_cast<double>(j + 2),
                           static_cast<double>(j + 3)};
        Double4 window_cos, window_sin, sinc_cos, sinc_sin;
        std::memcpy(&window_cos, st.window_cos + j, sizeof window_cos);
        std::memcpy(&window_sin, st.window_sin + j, sizeof window_sin);
        std::memcpy(&sinc_cos, st.sinc_cos + j, sizeof sinc_cos);
        std::memcpy(&sinc_sin, st.sinc_sin + j, sizeof sinc_sin);
        const Double4 d = (x0 - k) * std::numbers::pi;
        const Double4 w = (wc * window_cos + ws * window_sin) * 0.5 + 0.5;
        const Double4 g = d * f;
        const Double4 sin_g = gs * sinc_cos - gc * sinc_sin;
        const Double4 magnitude = g < 0.0 ? -g : g;
        // The centre tap (g = 0) takes the limit; the other lane's division is unused.
        const Double4 v = magnitude < 1e-9 ? w * f : w * (sin_g / g) * f;
        std::memcpy(h + j, &v, sizeof v);
        sum += v;
    }
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

}  // namespace

std::uint64_t output_frames(std::uint64_t n, std::uint32_t rate) {
    if (rate == kDecodeRate) return n;
    if (rate == 0 || n == 0) return 0;
    const double m = std::floor(static_cast<double>(n) / (static_cast<double>(rate) / kDecodeRate));
    return m >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(m);
}

// Resamples channels to 48 kHz as samples arrive, one set of weights for all of them.
// Output i sits at t = i × e in source samples and takes the 64 taps c-31 .. c+32
// around c = floor(t); taps outside the signal add nothing to the sum but still count
// in the weight sum, so the result equals the whole-signal formula.
class StreamResampler {
public:
    StreamResampler(std::uint32_t rate, std::size_t channels)
        : rate_(rate), e_(static_cast<double>(rate) / kDecodeRate), f_(e_ > 1.0 ? 1.0 / e_ : 1.0), bufs_(channels) {
        if (rate_ == kDecodeRate || rate_ == 0) return;
        // Output i sits at i × rate / 48000 = c + p / phases, stepped without dividing.
        const std::uint32_t g = std::gcd(rate_, kDecodeRate);
        phases_ = kDecodeRate / g;
        step_c_ = rate_ / kDecodeRate;
        step_p_ = (rate_ % kDecodeRate) / g;
        if (phases_ <= kMaxCachedPhases) {
            weights_.resize(static_cast<std::size_t>(phases_) * kTaps);
            sums_.resize(phases_);
            for (std::uint32_t p = 0; p < phases_; ++p)
                sums_[p] = weights_for(static_cast<double>(p) / phases_, &weights_[static_cast<std::size_t>(p) * kTaps]);
        }
    }

    // One block: the same number of source frames on every channel, in[c] into out[c].
    void push(std::span<const std::span<const float>> in, std::span<std::vector<float>> out) {
        if (rate_ == kDecodeRate) {
            for (std::size_t c = 0; c < bufs_.size(); ++c) out[c].insert(out[c].end(), in[c].begin(), in[c].end());
            return;
        }
        for (std::size_t c = 0; c < bufs_.size(); ++c) bufs_[c].insert(bufs_[c].end(), in[c].begin(), in[c].end());
        have_ += in[0].size();
        // Every tap of the next output must have arrived: c + 32 < have.
        while (c_ + 33 <= have_) {
            emit(out);
            advance();
        }
        trim();
    }

    // The end of the signal: the outputs up to floor(N / e).
    void finish(std::span<std::vector<float>> out) {
        if (rate_ == kDecodeRate || have_ == 0) return;
        const std::uint64_t total = output_frames(have_, rate_);
        for (; next_ < total; advance()) emit(out);
    }

private:
    // Weights of the 64 taps for a fractional position; returns their sum.
    double weights_for(double frac, double* h) const { return sinc_weights(frac, f_, steps_, h); }

    void advance() {
        ++next_;
        c_ += step_c_;
        p_ += step_p_;
        if (p_ >= phases_) {
            p_ -= phases_;
            ++c_;
        }
    }

    // Output next_ of every channel from the first have_ source samples.
    void emit(std::span<std::vector<float>> out) {
        double local[kTaps];
        const double* h;
        double wsum;
        if (!weights_.empty()) {
            h = &weights_[static_cast<std::size_t>(p_) * kTaps];
            wsum = sums_[p_];
        } else {
            wsum = weights_for(static_cast<double>(p_) / phases_, local);
            h = local;
        }
        // Taps k = c - 31 + j; only 0 <= k < have_ hold samples.
        const std::int64_t first = static_cast<std::int64_t>(c_) - 31;
        const std::int64_t n = static_cast<std::int64_t>(have_);
        const std::int64_t base = static_cast<std::int64_t>(base_);
        for (std::size_t ch = 0; ch < bufs_.size(); ++ch) {
            const std::vector<double>& buf = bufs_[ch];
            double acc = 0.0;
            if (first >= base && first + kTaps <= n) {
                // All taps inside.
                acc = dot64(&buf[static_cast<std::size_t>(first - base)], h);
            } else {
                const std::int64_t lo = std::max<std::int64_t>(first, 0);
                const std::int64_t hi = std::min<std::int64_t>(first + kTaps, n);
                for (std::int64_t k = lo; k < hi; ++k) acc += buf[static_cast<std::size_t>(k - base)] * h[k - first];
            }
            out[ch].push_back(std::abs(wsum) > 1e-9 ? static_cast<float>(acc / wsum) : 0.0f);
        }
    }

    // Drops source samples that no later output reaches.
    void trim() {
        const std::uint64_t keep_from = c_ > 31 ? c_ - 31 : 0;
        if (keep_from <= base_) return;
        const std::uint64_t drop = keep_from - base_;
        if (drop < 65536 || drop < bufs_[0].size() / 2) return;
        for (auto& buf : bufs_) buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ = keep_from;
    }

    std::uint32_t rate_;
    double e_, f_;
    TapSteps steps_{f_};
    std::uint32_t phases_ = 1, step_c_ = 0, step_p_ = 0;
    std::vector<double> weights_;  // per phase, 64 taps
    std::vector<double> sums_;
    std::vector<std::vector<double>> bufs_;  // per channel, source samples from index base_, widened
    std::uint64_t base_ = 0;
    std::uint64_t have_ = 0;       // source frames pushed
    std::uint64_t next_ = 0;       // next output index
    std::uint64_t c_ = 0;          // its floor position
    std::uint32_t p_ = 0;          // and phase
};

ChannelSink::ChannelSink(unsigned channels) : out_(channels) {}
ChannelSink::~ChannelSink() = default;

void ChannelSink::set_rate(std::uint32_t rate) {
    if (rate == rate_ && rs_) return;
    finish_stretch();
    rate_ = rate;
    rs_ = std::make_unique<StreamResampler>(rate, out_.size());
}

std::uint64_t ChannelSink::frames_after(std::uint64_t more) const {
    return finished_ + output_frames(stretch_ + more, rate_);
}

void ChannelSink::push(std::span<const std::span<const float>> block) {
    rs_->push(block, out_);
    stretch_ += block[0].size();
}

std::vector<std::vector<float>> ChannelSink::finish() {
    finish_stretch();
    return std::move(out_);
}

void ChannelSink::finish_stretch() {
    if (rs_) rs_->finish(out_);
    rs_.reset();
    finished_ += output_frames(stretch_, rate_);
    stretch_ = 0;
}

std::vector<float> resample_to_48k(std::span<const float> input, std::uint32_t source_rate) {
    if (source_rate == kDecodeRate) return {input.begin(), input.end()};
    std::vector<float> out;
    if (input.empty() || source_rate == 0) return out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(input.size()) * kDecodeRate / source_rate) + 1);
    StreamResampler rs(source_rate, 1);
    const std::span<const float> channel[] = {input};
    rs.push(channel, std::span(&out, 1));
    rs.finish(std::span(&out, 1));
    return out;
}

}  // namespace bnk::audiofile
