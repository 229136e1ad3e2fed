#include "engine/instrument/nam.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/dsp/clones.hpp"
#include "engine/dsp/lanes.hpp"
#include "json/tree.hpp"

namespace bnk::engine::instrument {

// ---- activations and products ----


namespace {

// tanh as a rational function of x² on [-7.9, 7.9] (beyond it tanh is ±1 in floats):
// within 3e-7 of tanh everywhere. For a float or eight lanes of them, the same operations.
template <class T>
inline __attribute__((always_inline)) T tanh_approx(T x) noexcept {
    const T lim = T{} + 7.90531110763549805f;
    x = x < lim ? x : lim;
    x = x > -lim ? x : -lim;
    const T x2 = x * x;
    T p = T{} + -2.76076847742355e-16f;
    p = p * x2 + 2.00018790482477e-13f;
    p = p * x2 + -8.60467152213735e-11f;
    p = p * x2 + 5.12229709037114e-08f;
    p = p * x2 + 1.48572235717979e-05f;
    p = p * x2 + 6.37261928875436e-04f;
    p = p * x2 + 4.89352455891786e-03f;
    T q = T{} + 1.19825839466702e-06f;
    q = q * x2 + 1.18534705686654e-04f;
    q = q * x2 + 2.26843463243900e-03f;
    q = q * x2 + 4.89352518554385e-03f;
    return x * p / q;
}

// σ(x) = (1 + tanh(x/2)) / 2.
template <class T>
inline __attribute__((always_inline)) T sigmoid(T x) noexcept {
    return 0.5f + 0.5f * tanh_approx(0.5f * x);
}

inline float fast_tanh(float x) noexcept {
    const float ax = std::fabs(x);
    const float x2 = x * x;
    return x * (2.4555075f + 2.4555075f * ax + (0.89322984f + 0.8212267f * ax) * x2) /
           (2.4450662f + (2.4450662f + x2) * std::fabs(x + 0.8146427f * x * ax));
}

std::size_t vec_bytes(const std::vector<float>& v) { return v.capacity() * sizeof(float); }

constexpr std::size_t kBlockSamples = 480;

}  // namespace

namespace detail {

using dsp::lanes::F8;

inline __attribute__((always_inline)) F8 load_lanes(const float* p) noexcept {
    F8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// f over v[0 .. n), eight at a time (the compiler leaves the rational functions' loops
// scalar), the rest one by one.
template <class F>
inline __attribute__((always_inline)) void each(float* v, std::size_t n, F f) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const F8 y = f(load_lanes(v + i));
        std::memcpy(v + i, &y, sizeof y);
    }
    for (; i < n; ++i) v[i] = f(v[i]);
}

BNK_CLONES void activate(Activation a, float* v, std::size_t n) noexcept {
    switch (a) {
        case Activation::Tanh:
            each(v, n, [](auto x) __attribute__((always_inline)) { return tanh_approx(x); });
            break;
        case Activation::FastTanh:
            for (std::size_t i = 0; i < n; ++i) v[i] = fast_tanh(v[i]);
            break;
        case Activation::ReLU:
            for (std::size_t i = 0; i < n; ++i) v[i] = v[i] > 0.0f ? v[i] : 0.0f;
            break;
        case Activation::LeakyReLU:
            for (std::size_t i = 0; i < n; ++i) v[i] = v[i] > 0.0f ? v[i] : 0.01f * v[i];
            break;
        case Activation::Sigmoid:
            each(v, n, [](auto x) __attribute__((always_inline)) { return sigmoid(x); });
            break;
        case Activation::HardTanh:
            for (std::size_t i = 0; i < n; ++i) v[i] = v[i] < 1.0f ? (v[i] > -1.0f ? v[i] : -1.0f) : 1.0f;
            break;
    }
}

// z[t] ×= σ(g[t])
BNK_CLONES void gate_rows(float* __restrict z, const float* __restrict g, std::size_t n) noexcept {
    std::size_t t = 0;
    for (; t + 8 <= n; t += 8) {
        const F8 y = load_lanes(z + t) * sigmoid(load_lanes(g + t));
        std::memcpy(z + t, &y, sizeof y);
    }
    for (; t < n; ++t) z[t] *= sigmoid(g[t]);
}

// dst[t] += w × src[t]
BNK_CLONES void axpy(float* __restrict dst, const float* __restrict src, float w, std::size_t n) noexcept {
    for (std::size_t t = 0; t < n; ++t) dst[t] += w * src[t];
}

// dst row r = bias[r] (+ add row r) + Σ_c w[r][c] × src[c], over n samples. Four rows
// and twenty-four samples at a time stay in registers (twelve accumulators: enough to
// keep both FMA pipes busy); a column whose weights in the tile are all exactly 0 is
// skipped, which only matrices holding a zero need to look for.
struct MatJob {
    const float* w;
    std::size_t rows, cols;
    const float* const* src;
    const float* bias;  // or null
    const float* add;   // or null
    std::size_t add_stride;
    float* dst;
    std::size_t dst_stride;
};

using dsp::lanes::F4;

// R rows by S vectors of samples from sample t0.
template <class V, std::size_t R, std::size_t S, bool Sparse>
inline __attribute__((always_inline)) void mat_tile(const MatJob& j, std::size_t r0, std::size_t t0) noexcept {
    constexpr std::size_t W = sizeof(V) / sizeof(float);
    const auto load = [](const float* p) __attribute__((always_inline)) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    V acc[R][S];
    for (std::size_t q = 0; q < R; ++q) {
        const float b = j.bias ? j.bias[r0 + q] : 0.0f;
        for (std::size_t s = 0; s < S; ++s) {
            acc[q][s] = V{} + b;
            if (j.add) acc[q][s] = acc[q][s] + load(j.add + (r0 + q) * j.add_stride + t0 + W * s);
        }
    }
    const float* w = j.w + r0 * j.cols;
    for (std::size_t c = 0; c < j.cols; ++c) {
        if constexpr (Sparse) {
            bool zero = true;
            for (std::size_t q = 0; q < R; ++q) zero = zero && w[q * j.cols + c] == 0.0f;
            if (zero) continue;
        }
        V x[S];
        for (std::size_t s = 0; s < S; ++s) x[s] = load(j.src[c] + t0 + W * s);
        for (std::size_t q = 0; q < R; ++q) {
            // A plain broadcast (0 + w would cost an add and a register).
            const float wv = w[q * j.cols + c];
            V wq;
            if constexpr (W == 8) wq = V{wv, wv, wv, wv, wv, wv, wv, wv};
            else wq = V{wv, wv, wv, wv};
            for (std::size_t s = 0; s < S; ++s) acc[q][s] += wq * x[s];
        }
    }
    for (std::size_t q = 0; q < R; ++q)
        for (std::size_t s = 0; s < S; ++s) std::memcpy(j.dst + (r0 + q) * j.dst_stride + t0 + W * s, &acc[q][s], sizeof(V));
}

template <class V, std::size_t S, bool Sparse>
inline __attribute__((always_inline)) void mat_columns(const MatJob& j, std::size_t t0) noexcept {
    std::size_t r0 = 0;
    for (; r0 + 4 <= j.rows; r0 += 4) mat_tile<V, 4, S, Sparse>(j, r0, t0);
    for (; r0 < j.rows; ++r0) mat_tile<V, 1, S, Sparse>(j, r0, t0);
}

// Tiles of four rows by three vectors: twelve accumulators, enough to keep both FMA pipes
// busy, and with the three inputs and the weight all sixteen vector registers.
template <class V, bool Sparse>
inline __attribute__((always_inline)) void mat_run(const MatJob& j, std::size_t n) noexcept {
    constexpr std::size_t W = sizeof(V) / sizeof(float);
    std::size_t t0 = 0;
    for (; t0 + 3 * W <= n; t0 += 3 * W) mat_columns<V, 3, Sparse>(j, t0);
    for (; t0 + W <= n; t0 += W) mat_columns<V, 1, Sparse>(j, t0);
    // The few samples past the last tile, one by one, in the same order of sums (a
    // skipped weight of 0 adds nothing either way).
    for (std::size_t r = 0; r < j.rows; ++r) {
        const float* w = j.w + r * j.cols;
        for (std::size_t t = t0; t < n; ++t) {
            const float b = j.bias ? j.bias[r] : 0.0f;
            float acc = j.add ? b + j.add[r * j.add_stride + t] : b;
            for (std::size_t c = 0; c < j.cols; ++c)
                if (w[c] != 0.0f) acc += w[c] * j.src[c][t];
            j.dst[r * j.dst_stride + t] = acc;
        }
    }
}

template <class V>
inline __attribute__((always_inline)) void mat_lanes(const MatJob& j, std::size_t n) noexcept {
    const float* end = j.w + j.rows * j.cols;
    if (std::find(j.w, end, 0.0f) == end) mat_run<V, false>(j, n);
    else mat_run<V, true>(j, n);
}

// Eight samples a vector on AVX2 machines; four on plain x86-64, where eight-sample
// vectors come in halves and their tiles no longer fit the registers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v3"))) void mat_apply_wide(const MatJob& j, std::size_t n) noexcept {
    mat_lanes<F8>(j, n);
}
const bool kWide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#else
void mat_apply_wide(const MatJob&, std::size_t) noexcept {}
constexpr bool kWide = false;
#endif

void mat_apply(const MatJob& j, std::size_t n) noexcept {
    if (kWide) mat_apply_wide(j, n);
    else mat_lanes<F4>(j, n);
}

// The LSTM's gate activations and state update for one layer.
BNK_CLONES void lstm_cell(float* __restrict g, float* __restrict c, float* __restrict h, std::size_t H) noexcept {
    for (std::size_t j = 0; j < H; ++j) {
        const float i = sigmoid(g[j]);
        const float f = sigmoid(g[H + j]);
        const float u = tanh_approx(g[2 * H + j]);
        c[j] = f * c[j] + i * u;
    }
    for (std::size_t j = 0; j < H; ++j) h[j] = sigmoid(g[3 * H + j]) * tanh_approx(c[j]);
}

}  // namespace detail

// ---- Linear ----

LinearNet::LinearNet(std::vector<float> kernel, float bias)
    : kernel_(std::move(kernel)), bias_(bias), ring_(2 * kernel_.size(), 0.0f) {}

void LinearNet::process(const float* in, float* out, std::size_t n) noexcept {
    const std::size_t r = kernel_.size();
    const float* k = kernel_.data();
    for (std::size_t s = 0; s < n; ++s) {
        // Newest at pos_; ring_[pos_ + j] is the input j samples back.
        pos_ = pos_ == 0 ? r - 1 : pos_ - 1;
        ring_[pos_] = in[s];
        ring_[pos_ + r] = in[s];
        const float* h = ring_.data() + pos_;
        float acc = 0.0f;
        for (std::size_t j = 0; j < r; ++j) acc += k[j] * h[j];
        out[s] = bias_ + acc;
    }
}

std::size_t LinearNet::memory_bytes() const noexcept { return vec_bytes(kernel_) + vec_bytes(ring_); }

// ---- LSTM ----

LstmNet::LstmNet(std::vector<Layer> layers, std::vector<float> head_w, float head_bias)
    : layers_(std::move(layers)), head_w_(std::move(head_w)), head_bias_(head_bias) {}

float LstmNet::step(float x) noexcept {
    const float* input = &x;
    for (Layer& l : layers_) {
        const std::size_t I = l.in, H = l.hidden, G = 4 * H;
        std::memcpy(l.xh.data(), input, I * sizeof(float));
        std::memcpy(l.g.data(), l.bias.data(), G * sizeof(float));
        for (std::size_t col = 0; col < I + H; ++col) detail::axpy(l.g.data(), l.w.data() + col * G, l.xh[col], G);
        float* h = l.xh.data() + I;
        detail::lstm_cell(l.g.data(), l.c.data(), h, H);
        input = h;
    }
    float y = head_bias_;
    for (std::size_t j = 0; j < head_w_.size(); ++j) y += head_w_[j] * input[j];
    return y;
}

void LstmNet::process(const float* in, float* out, std::size_t n) noexcept {
    for (std::size_t s = 0; s < n; ++s) out[s] = step(in[s]);
}

std::uint64_t LstmNet::macs_per_sample() const noexcept {
    std::uint64_t m = head_w_.size();
    for (const Layer& l : layers_) m += 4 * l.hidden * (l.hidden + l.in);
    return m;
}

std::size_t LstmNet::memory_bytes() const noexcept {
    std::size_t b = vec_bytes(head_w_);
    for (const Layer& l : layers_) b += vec_bytes(l.w) + vec_bytes(l.bias) + vec_bytes(l.xh) + vec_bytes(l.c) + vec_bytes(l.g);
    return b;
}

// ---- WaveNet ----

WaveNet::WaveNet(std::vector<LayerArray> arrays, float head_scale) : arrays_(std::move(arrays)), head_scale_(head_scale) {
    for (LayerArray& a : arrays_) {
        a.rmax = 0;
        for (const Layer& l : a.layers) a.rmax = std::max(a.rmax, (a.kernel - 1) * l.dilation);
        a.pos = a.rmax;
    }
}

std::size_t WaveNet::buffer_bytes() const noexcept {
    std::size_t floats = 0;
    for (const LayerArray& a : arrays_) {
        floats += a.layers.size() * a.channels * (a.rmax + kSpare);
        floats += (a.gate_rows() + 2 * a.channels + a.head_size) * kPiece;
    }
    return floats * sizeof(float);
}

void WaveNet::allocate() {
    for (LayerArray& a : arrays_) {
        for (Layer& l : a.layers) l.history.assign(a.channels * (a.rmax + kSpare), 0.0f);
        a.z.assign(a.gate_rows() * kPiece, 0.0f);
        a.acc.assign(a.channels * kPiece, 0.0f);
        a.out.assign(a.channels * kPiece, 0.0f);
        a.head_out.assign(a.head_size * kPiece, 0.0f);
        a.srcs.assign(std::max(a.kernel * a.channels + a.condition_size, std::max(a.channels, a.input_size)), nullptr);
        a.pos = a.rmax;
    }
}

std::uint64_t WaveNet::macs_per_sample() const noexcept {
    std::uint64_t m = 0;
    for (const LayerArray& a : arrays_) {
        const std::uint64_t C = a.channels, Cg = a.gate_rows();
        m += C * (a.input_size + a.head_size);
        m += a.layers.size() * (C * C + Cg * (C * a.kernel + a.condition_size));
    }
    return m;
}

std::size_t WaveNet::settle_samples() const noexcept {
    std::size_t s = 1;
    for (const LayerArray& a : arrays_)
        for (const Layer& l : a.layers) s += (a.kernel - 1) * l.dilation;
    return s;
}

std::size_t WaveNet::memory_bytes() const noexcept {
    std::size_t b = buffer_bytes();
    for (const LayerArray& a : arrays_) {
        b += vec_bytes(a.rechannel) + vec_bytes(a.head_w) + vec_bytes(a.head_b);
        for (const Layer& l : a.layers)
            b += vec_bytes(l.conv) + vec_bytes(l.conv_bias) + vec_bytes(l.w1x1) + vec_bytes(l.b1x1);
    }
    return b;
}

void WaveNet::process(const float* in, float* out, std::size_t n) noexcept {
    while (n > 0) {
        const std::size_t m = std::min(n, kPiece);
        run_piece(in, out, m);
        in += m;
        out += m;
        n -= m;
    }
}

void WaveNet::run_piece(const float* in, float* out, std::size_t n) noexcept {
    const float* cond = in;
    const float* layer_in = in;      // rows of kPiece (one row for the first array)
    const float* head_in = nullptr;  // rows of kPiece
    for (LayerArray& a : arrays_) {
        const std::size_t C = a.channels, Cg = a.gate_rows(), K = a.kernel;
        const std::size_t len = a.rmax + kSpare;
        const std::size_t cols = K * C + a.condition_size;
        const float** srcs = a.srcs.data();
        // 1. Keep room for the piece: move the look-back to the start.
        if (a.pos + n > len) {
            for (Layer& l : a.layers)
                for (std::size_t r = 0; r < C; ++r) {
                    float* row = l.history.data() + r * len;
                    std::memmove(row, row + a.pos - a.rmax, a.rmax * sizeof(float));
                }
            a.pos = a.rmax;
        }
        const std::size_t pos = a.pos;
        // 2. Rechannel into the first layer's history.
        for (std::size_t i = 0; i < a.input_size; ++i) srcs[i] = layer_in + i * kPiece;
        detail::mat_apply({a.rechannel.data(), C, a.input_size, srcs, nullptr, nullptr, 0,
                           a.layers.front().history.data() + pos, len},
                          n);
        // 3. Head accumulator.
        for (std::size_t r = 0; r < C; ++r) {
            float* dst = a.acc.data() + r * kPiece;
            if (head_in) std::memcpy(dst, head_in + r * kPiece, n * sizeof(float));
            else std::fill(dst, dst + n, 0.0f);
        }
        // 4. Layers.
        for (std::size_t li = 0; li < a.layers.size(); ++li) {
            Layer& l = a.layers[li];
            const float* X = l.history.data();
            for (std::size_t k = 0; k < K; ++k) {
                const std::size_t back = (K - 1 - k) * l.dilation;
                for (std::size_t i = 0; i < C; ++i) srcs[k * C + i] = X + i * len + pos - back;
            }
            for (std::size_t j = 0; j < a.condition_size; ++j) srcs[K * C + j] = cond + j * kPiece;
            detail::mat_apply({l.conv.data(), Cg, cols, srcs, l.conv_bias.data(), nullptr, 0, a.z.data(), kPiece}, n);
            for (std::size_t r = 0; r < Cg; ++r) detail::activate(a.activation, a.z.data() + r * kPiece, n);
            if (a.gated)
                for (std::size_t r = 0; r < C; ++r)
                    detail::gate_rows(a.z.data() + r * kPiece, a.z.data() + (C + r) * kPiece, n);
            for (std::size_t r = 0; r < C; ++r) detail::axpy(a.acc.data() + r * kPiece, a.z.data() + r * kPiece, 1.0f, n);
            const bool last = li + 1 == a.layers.size();
            float* dst = last ? a.out.data() : a.layers[li + 1].history.data() + pos;
            for (std::size_t j = 0; j < C; ++j) srcs[j] = a.z.data() + j * kPiece;
            detail::mat_apply(
                {l.w1x1.data(), C, C, srcs, l.b1x1.data(), X + pos, len, dst, last ? kPiece : len}, n);
        }
        // 5. Head.
        for (std::size_t r = 0; r < C; ++r) srcs[r] = a.acc.data() + r * kPiece;
        detail::mat_apply({a.head_w.data(), a.head_size, C, srcs, a.head_b.data(), nullptr, 0, a.head_out.data(), kPiece},
                          n);
        // 6.
        a.pos += n;
        layer_in = a.out.data();
        head_in = a.head_out.data();
    }
    for (std::size_t t = 0; t < n; ++t) out[t] = head_scale_ * head_in[t];
}

// ---- the loader ----

namespace {

using json = nlohmann::json;

// A non-negative JSON integer written without fraction or exponent.
std::optional<std::size_t> unsigned_member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::numeric_limits<std::size_t>::max() / 4) return std::nullopt;
        return static_cast<std::size_t>(v);
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::size_t>(it->get<std::int64_t>());
    return std::nullopt;
}

bool bool_member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return false;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::optional<float> number_member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return static_cast<float>(it->get<double>());
}

std::string no_member(std::string_view key) { return fmt::format("the model's config has no \"{}\"", key); }

// Weights taken from the front, in order.
class Weights {
public:
    explicit Weights(std::vector<float> all) : all_(std::move(all)) {}
    std::size_t total() const { return all_.size(); }
    std::size_t used() const { return pos_; }
    // The next n weights, or the "needs more" text.
    Result<std::vector<float>> take(std::size_t n) {
        if (n > all_.size() - pos_) return fail(fmt::format("the file has {} weights but the model needs more", all_.size()));
        std::vector<float> out(all_.begin() + static_cast<std::ptrdiff_t>(pos_),
                               all_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return out;
    }
    Status done() const {
        if (pos_ != all_.size()) return fail(fmt::format("the file has {} weights; the model uses {}", all_.size(), pos_));
        return {};
    }

private:
    std::vector<float> all_;
    std::size_t pos_ = 0;
};

// Takes into `dst`, or returns the error from the enclosing function.
#define TAKE(dst, n)                                   \
    do {                                               \
        auto taken_ = w.take(n);                       \
        if (!taken_) return fail(taken_.error());      \
        dst = std::move(*taken_);                      \
    } while (0)

Result<std::unique_ptr<AmpModel>> build_linear(const json& config, Weights& w) {
    const auto r = unsigned_member(config, "receptive_field");
    if (!r) return fail(no_member("receptive_field"));
    const bool bias = bool_member(config, "bias");
    if (*r < 1 || w.total() != *r + (bias ? 1 : 0)) return fail("the Linear model's weights do not match its receptive field");
    std::vector<float> kernel;
    TAKE(kernel, *r);
    float b = 0.0f;
    if (bias) {
        std::vector<float> one;
        TAKE(one, 1);
        b = one[0];
    }
    return std::unique_ptr<AmpModel>(std::make_unique<LinearNet>(std::move(kernel), b));
}

Result<std::unique_ptr<AmpModel>> build_lstm(const json& config, Weights& w) {
    const auto layers = unsigned_member(config, "num_layers");
    if (!layers) return fail(no_member("num_layers"));
    const auto input = unsigned_member(config, "input_size");
    if (!input) return fail(no_member("input_size"));
    const auto hidden = unsigned_member(config, "hidden_size");
    if (!hidden) return fail(no_member("hidden_size"));
    if (*layers > 8 || *hidden > 128) return fail("this LSTM is far bigger than an amp capture");
    if (*layers < 1 || *hidden < 1 || *input != 1) return fail("the LSTM must have layers, a hidden size and one input");
    const std::size_t H = *hidden;
    std::vector<LstmNet::Layer> ls;
    for (std::size_t i = 0; i < *layers; ++i) {
        LstmNet::Layer l;
        l.in = i == 0 ? 1 : H;
        l.hidden = H;
        std::vector<float> rows;
        TAKE(rows, 4 * H * (l.in + H));
        // Kept column by column: the product then runs down whole columns.
        const std::size_t cols = l.in + H;
        l.w.assign(rows.size(), 0.0f);
        for (std::size_t r = 0; r < 4 * H; ++r)
            for (std::size_t c = 0; c < cols; ++c) l.w[c * 4 * H + r] = rows[r * cols + c];
        TAKE(l.bias, 4 * H);
        std::vector<float> h0, c0;
        TAKE(h0, H);
        TAKE(c0, H);
        l.xh.assign(l.in + H, 0.0f);
        std::copy(h0.begin(), h0.end(), l.xh.begin() + static_cast<std::ptrdiff_t>(l.in));
        l.c = std::move(c0);
        l.g.assign(4 * H, 0.0f);
        ls.push_back(std::move(l));
    }
    std::vector<float> head, hb;
    TAKE(head, H);
    TAKE(hb, 1);
    if (auto d = w.done(); !d) return fail(d.error());
    return std::unique_ptr<AmpModel>(std::make_unique<LstmNet>(std::move(ls), std::move(head), hb[0]));
}

std::optional<Activation> activation_named(std::string_view n) {
    if (n == "Tanh") return Activation::Tanh;
    if (n == "Fasttanh" || n == "FastTanh") return Activation::FastTanh;
    if (n == "ReLU") return Activation::ReLU;
    if (n == "LeakyReLU") return Activation::LeakyReLU;
    if (n == "Sigmoid") return Activation::Sigmoid;
    if (n == "Hardtanh" || n == "HardTanh") return Activation::HardTanh;
    return std::nullopt;
}

Result<std::unique_ptr<AmpModel>> build_wavenet(const json& config, Weights& w) {
    if (config.is_object() && config.contains("head") && !config["head"].is_null())
        return fail("WaveNet models with a separate head are not supported (the reference does not run them either)");
    if (!config.is_object() || !config.contains("layers") || !config["layers"].is_array())
        return fail("the WaveNet config has no layers");
    std::vector<WaveNet::LayerArray> arrays;
    for (const json& e : config["layers"]) {
        if (!e.is_object() || !e.contains("dilations") || !e["dilations"].is_array())
            return fail("a layer array has no dilations");
        WaveNet::LayerArray a;
        for (const json& d : e["dilations"]) {
            WaveNet::Layer l;
            std::size_t v = 1;
            if (d.is_number_unsigned()) v = static_cast<std::size_t>(std::min<std::uint64_t>(d.get<std::uint64_t>(), 1u << 30));
            else if (d.is_number_integer() && d.get<std::int64_t>() >= 0) v = static_cast<std::size_t>(d.get<std::int64_t>());
            l.dilation = v == 0 ? 1 : v;
            a.layers.push_back(std::move(l));
        }
        struct U {
            std::string_view key;
            std::size_t* dst;
        };
        for (const U u : {U{"input_size", &a.input_size}, U{"condition_size", &a.condition_size},
                          U{"head_size", &a.head_size}, U{"channels", &a.channels}, U{"kernel_size", &a.kernel}}) {
            const auto v = unsigned_member(e, u.key);
            if (!v) return fail(no_member(u.key));
            *u.dst = *v;
        }
        if (const auto it = e.find("activation"); it != e.end() && it->is_string()) {
            const auto act = activation_named(it->get_ref<const std::string&>());
            if (!act) return fail(fmt::format("the activation \"{}\" is not supported", it->get_ref<const std::string&>()));
            a.activation = *act;
        }
        a.gated = bool_member(e, "gated");
        a.head_bias = bool_member(e, "head_bias");
        arrays.push_back(std::move(a));
    }
    for (const auto& a : arrays) {
        bool too_big = a.channels > 64 || a.kernel > 16 || a.layers.size() > 64;
        for (const auto& l : a.layers) too_big = too_big || l.dilation > 8192;
        if (too_big) return fail("this WaveNet is far bigger than an amp capture");
    }
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        auto& a = arrays[i];
        if (i == 0) {
            if (a.input_size != 1 || a.condition_size != 1) return fail("the first layer array must take one input");
        } else {
            const auto& prev = arrays[i - 1];
            if (a.channels != prev.head_size || a.input_size != prev.channels)
                return fail(fmt::format("layer array {} does not fit the one before it", i));
            // The condition is the mono input: another size could not be fed.
            if (a.condition_size != 1)
                return fail(fmt::format("layer array {} must take the input as its one condition", i));
        }
        if (a.channels < 1 || a.kernel < 1 || a.layers.empty() || a.input_size < 1 || a.head_size < 1)
            return fail("a WaveNet layer array is empty");
        const std::size_t C = a.channels, Cg = a.gate_rows(), K = a.kernel;
        TAKE(a.rechannel, C * a.input_size);
        for (auto& l : a.layers) {
            std::vector<float> conv, mixin;
            TAKE(conv, Cg * C * K);
            TAKE(l.conv_bias, Cg);
            TAKE(mixin, Cg * a.condition_size);
            // File order: output row, input column, tap. Kept as one matrix whose row r
            // holds tap k's input i at k·C + i, then the mixin.
            const std::size_t cols = K * C + a.condition_size;
            l.conv.assign(Cg * cols, 0.0f);
            for (std::size_t r = 0; r < Cg; ++r) {
                for (std::size_t c = 0; c < C; ++c)
                    for (std::size_t k = 0; k < K; ++k) l.conv[r * cols + k * C + c] = conv[(r * C + c) * K + k];
                for (std::size_t j = 0; j < a.condition_size; ++j) l.conv[r * cols + K * C + j] = mixin[r * a.condition_size + j];
            }
            TAKE(l.w1x1, C * C);
            TAKE(l.b1x1, C);
        }
        TAKE(a.head_w, a.head_size * C);
        if (a.head_bias) TAKE(a.head_b, a.head_size);
        else a.head_b.assign(a.head_size, 0.0f);
    }
    if (arrays.empty()) return fail("the WaveNet has no layer arrays");
    if (arrays.back().head_size != 1) return fail("the last layer array must have one output");
    std::vector<float> scale;
    TAKE(scale, 1);
    if (auto d = w.done(); !d) return fail(d.error());
    auto net = std::make_unique<WaveNet>(std::move(arrays), scale[0]);
    // Buffers are sized only once the memory cap has been checked (load_nam), but a
    // network built here must still be runnable.
    if (net->buffer_bytes() <= kMaxModelBytes) net->allocate();
    return std::unique_ptr<AmpModel>(std::move(net));
}

#undef TAKE

// Line and column (from 1) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t at) {
    at = std::min(at, text.size());
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return {line, col};
}

// The parser's reason without the bytes it read (the file may be anything).
std::string parse_failure(std::string_view text) {
    if (!bnk::json::is_valid_utf8(text)) return "the file is not text";
    if (auto deep = bnk::json::nesting_fault(text)) return *deep;
    try {
        const auto ignored = nlohmann::json::parse(text);
        (void)ignored;
    } catch (const nlohmann::json::parse_error& e) {
        const auto [line, col] = line_column(text, e.byte == 0 ? 0 : e.byte - 1);
        return fmt::format("the text is not valid JSON (line {}, column {})", line, col);
    } catch (const std::exception&) {
    }
    return "the text is not valid JSON";
}

}  // namespace

Result<NamModel> build_nam(std::string_view text) {
    auto parsed = bnk::json::parse_tree(text, bnk::json::kMaxNesting);
    if (!parsed) return fail(fmt::format("not a .nam file: {}", parse_failure(text)));
    const json& doc = *parsed;
    std::string version;
    if (doc.is_object())
        if (const auto it = doc.find("version"); it != doc.end() && it->is_string()) version = it->get<std::string>();
    if (!version.starts_with("0.5"))
        return fail(fmt::format(
            "this .nam file is version \"{}\"; Brannock reads version 0.5 files (re-export it from a current NAM trainer)",
            version));
    const auto arch = doc.find("architecture");
    if (arch == doc.end() || !arch->is_string()) return fail("the .nam file names no architecture");
    const auto config = doc.find("config");
    if (config == doc.end()) return fail("the .nam file has no config");
    const auto weights = doc.find("weights");
    if (weights == doc.end() || !weights->is_array()) return fail("the .nam file has no weights");
    std::vector<float> all;
    all.reserve(weights->size());
    for (const json& v : *weights) all.push_back(v.is_number() ? static_cast<float>(v.get<double>()) : 0.0f);
    Weights w(std::move(all));

    NamModel m;
    m.architecture = arch->get<std::string>();
    Result<std::unique_ptr<AmpModel>> net = fail("");
    if (m.architecture == "Linear") net = build_linear(*config, w);
    else if (m.architecture == "WaveNet") net = build_wavenet(*config, w);
    else if (m.architecture == "LSTM") net = build_lstm(*config, w);
    else return fail(fmt::format("the \"{}\" architecture is not supported (WaveNet, LSTM and Linear are)", m.architecture));
    if (!net) return fail(net.error());
    m.net = std::move(*net);
    m.sampleRate = number_member(doc, "sample_rate");
    if (const auto meta = doc.find("metadata"); meta != doc.end()) m.loudness = number_member(*meta, "loudness");
    return m;
}

namespace {

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

}  // namespace

double prewarm(AmpModel& net, double give_up_us) {
    std::size_t left = net.settle_samples();
    // Linear and WaveNet remember only a window of input: more zeros leave them as they
    // were, and give a whole block to time.
    if (dynamic_cast<LstmNet*>(&net) == nullptr) left = std::max<std::size_t>(left, 2 * kBlockSamples);
    std::vector<float> zeros(kBlockSamples, 0.0f), out(kBlockSamples);
    double best = std::numeric_limits<double>::infinity();
    while (left > 0) {
        const std::size_t n = std::min(left, kBlockSamples);
        const double t0 = thread_cpu_us();
        net.process(zeros.data(), out.data(), n);
        const double us = thread_cpu_us() - t0;
        if (n == kBlockSamples) best = std::min(best, us);
        left -= n;
        if (us > give_up_us) return std::max(best, us * static_cast<double>(kBlockSamples) / static_cast<double>(n));
    }
    return std::isfinite(best) ? best : 0.0;
}

Result<NamModel> load_nam(std::string_view text) {
    auto m = build_nam(text);
    if (!m) return m;
    AmpModel& net = *m->net;
    if (net.memory_bytes() > kMaxModelBytes)
        return fail(fmt::format("this model needs {} MB of memory; an amp model may use at most {} MB",
                                (net.memory_bytes() + (std::size_t{1} << 20) - 1) >> 20, kMaxModelBytes >> 20));
    if (net.macs_per_sample() > kMaxMacsPerSample)
        return fail(fmt::format("this model needs {} multiply-adds per sample, far more than an audio block allows",
                                net.macs_per_sample()));
    const double budget_us = kMaxBlockShare * 10000.0;
    const double cost_us = prewarm(net, 4.0 * budget_us);
    if (cost_us > budget_us)
        return fail(fmt::format("this model needs {:.1f} ms of every 10 ms audio block; an amp model may use at most {:.0f} ms",
                                cost_us / 1000.0, budget_us / 1000.0));
    return m;
}

}  // namespace bnk::engine::instrument
