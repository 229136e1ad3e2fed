/*
 * Turns blocks of input samples into output samples with one of three networks: a plain
 * convolution with a bias, a stack of LSTM layers, or arrays of dilated convolutions. The kernels
 * in the detail namespace do the arithmetic (activations, gating, matrix products), and the
 * network classes above them hold the weights and the signal history. That history carries over
 * from one process call to the next, so a stream must be fed in order, though it may be cut into
 * calls anywhere. WaveNet's buffers are made by allocate(), not by its constructor, and allocate()
 * has to run before process(). The process paths reuse these buffers and allocate nothing.
 */
#include "engine/instrument/nam.hpp"


#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/dsp/clones.hpp"
#include "engine/dsp/lanes.hpp"

namespace bnk::engine::instrument {

// ---- activations and products ----


namespace {

// tanh as a rational function of x² on [-7.9, 7.9] (beyond it tanh is ±1 in floats):
// within 3e-7 of tanh everywhere. For a float or eight lanes of them, the same operations.
template <class T>
inline __attribute__((always_inline)) T tanh_approx(T x) noexcept {
    // Adding a constant to T{} spreads it over the lanes when T is a vector and is a plain
    // constant when T is float. The clamp comes first because the polynomials only hold inside the
    // limit.
    const T lim = T{} + 7.90531110763549805f;
    x = x < lim ? x : lim;
    x = x > -lim ? x : -lim;
    const T x2 = x * x;
    // Horner steps in x²; the final multiplication by x makes the result odd. The last
    // coefficients of p and q nearly agree (4.893525e-03 each), so the slope at 0 is 1 to about
    // seven digits.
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
    // The clamp inside tanh_approx acts on x/2, so this goes flat beyond |x| of about 15.8. An
    // input of 0 gives 0.5.
    return 0.5f + 0.5f * tanh_approx(0.5f * x);
}

// Not interchangeable with tanh_approx: the slope at 0 is 2.4555075 / 2.4450662, about 1.004, and
// large inputs approach 0.8212267 / 0.8146427, about 1.008, rather than 1. The denominator is at
// least 2.4450662, so the division cannot meet a zero.
inline float fast_tanh(float x) noexcept {
    const float ax = std::fabs(x);
    const float x2 = x * x;
    return x * (2.4555075f + 2.4555075f * ax + (0.89322984f + 0.8212267f * ax) * x2) /
           (2.4450662f + (2.4450662f + x2) * std::fabs(x + 0.8146427f * x * ax));
}

std::size_t vec_bytes(const std::vector<float>& v) { return v.capacity() * sizeof(float); }

}  // namespace

namespace detail {

using dsp::lanes::F8;

// Copying through memcpy lets p have any float alignment; callers pass addresses such as z + t.
inline __attribute__((always_inline)) F8 load_lanes(const float* p) noexcept {
    F8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// f over v[0 .. n), eight at a time (the compiler leaves the rational functions' loops
// scalar), the rest one by one.
template <class F>
inline __attribute__((always_inline)) void each(float* v, std::size_t n, F f) noexcept {
    // With n = 20 the vector loop covers 0 to 15 and the scalar loop 16 to 19, so f must accept
    // both an F8 and a float.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const F8 y = f(load_lanes(v + i));
        std::memcpy(v + i, &y, sizeof y);
    }
    for (; i < n; ++i) v[i] = f(v[i]);
}

// Works in place. There is no default case, so a value not listed would leave v as it was.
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
    // z and g must not overlap, as __restrict promises; run_piece passes different rows of one
    // buffer.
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
    // Row-major: the weight of row r and column c is w[r * cols + c]. The source columns need not
    // be adjacent, since each has its own pointer, which lets one product read several delays of a
    // history. dst must not overlap a source, because later rows read the same source samples
    // after earlier rows are stored.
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
    // The sums start from the bias and the add row, so the residual path costs no separate pass
    // over the samples.
    for (std::size_t q = 0; q < R; ++q) {
        const float b = j.bias ? j.bias[r0 + q] : 0.0f;
        for (std::size_t s = 0; s < S; ++s) {
            acc[q][s] = V{} + b;
            if (j.add) acc[q][s] = acc[q][s] + load(j.add + (r0 + q) * j.add_stride + t0 + W * s);
        }
    }
    const float* w = j.w + r0 * j.cols;
    for (std::size_t c = 0; c < j.cols; ++c) {
        // A column is dropped only when its weight is 0 in all R rows of the tile; a single
        // nonzero weight keeps it for the whole tile.
        if constexpr (Sparse) {
            bool zero = true;
            for (std::size_t q = 0; q < R; ++q) zero = zero && w[q * j.cols + c] == 0.0f;
            if (zero) continue;
        }
        V x[S];
        // Loaded once per column and shared by the R rows.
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
    // Six rows run as one tile of four and then two tiles of one.
    std::size_t r0 = 0;
    for (; r0 + 4 <= j.rows; r0 += 4) mat_tile<V, 4, S, Sparse>(j, r0, t0);
    for (; r0 < j.rows; ++r0) mat_tile<V, 1, S, Sparse>(j, r0, t0);
}

// Tiles of four rows by three vectors: twelve accumulators, enough to keep both FMA pipes
// busy, and with the three inputs and the weight all sixteen vector registers.
template <class V, bool Sparse>
inline __attribute__((always_inline)) void mat_run(const MatJob& j, std::size_t n) noexcept {
    constexpr std::size_t W = sizeof(V) / sizeof(float);
    // With eight lanes and n = 30, one wide step covers 24 samples; another vector would end at
    // 32, so the last 6 fall to the scalar loop below.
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
    // Picks the variant on each call by scanning the weights up to the first zero. Dense matrices
    // thus pay for a full scan but avoid the per-column test in the tiles.
    const float* end = j.w + j.rows * j.cols;
    if (std::find(j.w, end, 0.0f) == end) mat_run<V, false>(j, n);
    else mat_run<V, true>(j, n);
}

// Eight samples a vector on AVX2 machines; four on plain x86-64, where eight-sample
// vectors come in halves and their tiles no longer fit the registers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v3"))) void mat_apply_wide(const MatJob& j, std::size_t n) noexcept {
    // The templates below are forced inline, so their code is generated here, with this function's
    // wider instruction set.
    mat_lanes<F8>(j, n);
}
// The comma operator runs __builtin_cpu_init before the feature queries, which is needed because
// this may run ahead of other start-up code. Until it is initialised kWide reads as false, and
// mat_apply then takes the four-lane path.
const bool kWide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#else
// Lets mat_apply compile on other targets; with kWide false it is not called from there.
void mat_apply_wide(const MatJob&, std::size_t) noexcept {}
constexpr bool kWide = false;
#endif

void mat_apply(const MatJob& j, std::size_t n) noexcept {
    if (kWide) mat_apply_wide(j, n);
    else mat_lanes<F4>(j, n);
}

// The LSTM's gate activations and state update for one layer.
BNK_CLONES void lstm_cell(float* __restrict g, float* __restrict c, float* __restrict h, std::size_t H) noexcept {
    // g holds four runs of H values: input gate, forget gate, candidate, output gate. The new c
    // must be complete before h is formed from it. If g is all zeros, both gates are 0.5 and the
    // candidate is 0, so a cell at 0.8 drops to 0.4.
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
    // Each input is stored twice, r apart, so the r newest samples lie in one unbroken run and the
    // inner loop needs no wrap. With r = 4 and pos_ at 0, pos_ becomes 3, the sample goes to 3 and
    // 7, and the sum reads 3 to 6. The kernel needs at least one tap, or r - 1 would wrap around.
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
        // xh is this layer's input followed by its previous hidden state. The first layer must
        // have in = 1, since input points at a single float here, and a later layer's in must
        // equal the hidden size of the one before.
        std::memcpy(l.xh.data(), input, I * sizeof(float));
        std::memcpy(l.g.data(), l.bias.data(), G * sizeof(float));
        // The weights are stored by column, G values per column, so the product becomes a series
        // of axpy calls over contiguous memory.
        for (std::size_t col = 0; col < I + H; ++col) detail::axpy(l.g.data(), l.w.data() + col * G, l.xh[col], G);
        // h points into xh, so the new hidden state overwrites the old one in place, ready for the
        // next sample. This is valid only after the loop above has used the old values.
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
    // One layer with in = 1 and hidden = 16 counts 16 + 4 × 16 × 17 = 1104. Biases and activations
    // are not counted.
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
        // rmax is the longest look-back of a layer in this array: kernel 3 and dilation 512 give
        // 1024. Starting pos there keeps the oldest read, pos - rmax, at or after the row's start.
        a.rmax = 0;
        for (const Layer& l : a.layers) a.rmax = std::max(a.rmax, (a.kernel - 1) * l.dilation);
        a.pos = a.rmax;
    }
}

std::size_t WaveNet::buffer_floats(std::size_t layers, std::size_t channels, std::size_t gate_rows, std::size_t head_size,
                                   std::size_t rmax) noexcept {
    // Must stay in step with the sizes in allocate(): histories, then z, then acc and out (the two
    // channels terms), then head_out. The pointer table srcs is not counted.
    return layers * channels * (rmax + kSpare) + (gate_rows + 2 * channels + head_size) * kPiece;
}

std::size_t WaveNet::buffer_bytes() const noexcept {
    // Worked out from the dimensions, so the answer is the same before and after allocate().
    std::size_t floats = 0;
    for (const LayerArray& a : arrays_)
        floats += buffer_floats(a.layers.size(), a.channels, a.gate_rows(), a.head_size, a.rmax);
    return floats * sizeof(float);
}

void WaveNet::allocate() {
    for (LayerArray& a : arrays_) {
        // assign overwrites old contents too, so calling this again returns the network to a
        // silent history.
        for (Layer& l : a.layers) l.history.assign(a.channels * (a.rmax + kSpare), 0.0f);
        a.z.assign(a.gate_rows() * kPiece, 0.0f);
        a.acc.assign(a.channels * kPiece, 0.0f);
        a.out.assign(a.channels * kPiece, 0.0f);
        a.head_out.assign(a.head_size * kPiece, 0.0f);
        // One table serves the layer convolution (delayed channels plus condition), the rechannel
        // (input_size) and the 1x1 and head products (channels), so it takes the largest of these.
        a.srcs.assign(std::max(a.kernel * a.channels + a.condition_size, std::max(a.channels, a.input_size)), nullptr);
        a.pos = a.rmax;
    }
}

std::uint64_t WaveNet::macs_per_sample() const noexcept {
    std::uint64_t m = 0;
    for (const LayerArray& a : arrays_) {
        // Weights of 0 count as well, even though mat_apply may skip them.
        const std::uint64_t C = a.channels, Cg = a.gate_rows();
        m += C * (a.input_size + a.head_size);
        m += a.layers.size() * (C * C + Cg * (C * a.kernel + a.condition_size));
    }
    return m;
}

std::size_t WaveNet::settle_samples() const noexcept {
    // Layers feed one another, so their look-backs add up here, whereas rmax takes the largest.
    // Kernel 3 with dilations 1, 2 and 4 gives 1 + 2 + 4 + 8 = 15.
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
        // The scratch rows are kPiece long, so a longer run would spill into the next row. in and
        // out may be the same buffer: a piece is written only after its input has been fully used.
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
                    // Rows of one array share pos and len, so they move together. With rmax = 4
                    // and pos = 10, samples 6 to 9 go to 0 to 3 and pos becomes 4. The ranges can
                    // overlap, hence memmove. kSpare must be at least kPiece for the piece to fit
                    // afterwards.
                    float* row = l.history.data() + r * len;
                    std::memmove(row, row + a.pos - a.rmax, a.rmax * sizeof(float));
                }
            a.pos = a.rmax;
        }
        const std::size_t pos = a.pos;
        // 2. Rechannel into the first layer's history.
        for (std::size_t i = 0; i < a.input_size; ++i) srcs[i] = layer_in + i * kPiece;
        // No bias and no add row. Writing at pos, with stride len, puts the result straight where
        // the first layer reads its current samples.
        detail::mat_apply({a.rechannel.data(), C, a.input_size, srcs, nullptr, nullptr, 0,
                           a.layers.front().history.data() + pos, len},
                          n);
        // 3. Head accumulator.
        for (std::size_t r = 0; r < C; ++r) {
            // A later array continues from the previous array's head output, so that array's
            // head_size must match this one's channels.
            float* dst = a.acc.data() + r * kPiece;
            if (head_in) std::memcpy(dst, head_in + r * kPiece, n * sizeof(float));
            else std::fill(dst, dst + n, 0.0f);
        }
        // 4. Layers.
        for (std::size_t li = 0; li < a.layers.size(); ++li) {
            Layer& l = a.layers[li];
            const float* X = l.history.data();
            for (std::size_t k = 0; k < K; ++k) {
                // Oldest tap first: K = 3 with dilation 4 gives 8, 4 and 0 samples back. The
                // columns of conv are laid out in this order, with the condition rows last.
                const std::size_t back = (K - 1 - k) * l.dilation;
                for (std::size_t i = 0; i < C; ++i) srcs[k * C + i] = X + i * len + pos - back;
            }
            for (std::size_t j = 0; j < a.condition_size; ++j) srcs[K * C + j] = cond + j * kPiece;
            detail::mat_apply({l.conv.data(), Cg, cols, srcs, l.conv_bias.data(), nullptr, 0, a.z.data(), kPiece}, n);
            // This covers all Cg rows, so in a gated array gate_rows takes the sigmoid of gate
            // values that have already been activated.
            for (std::size_t r = 0; r < Cg; ++r) detail::activate(a.activation, a.z.data() + r * kPiece, n);
            if (a.gated)
                for (std::size_t r = 0; r < C; ++r)
                    detail::gate_rows(a.z.data() + r * kPiece, a.z.data() + (C + r) * kPiece, n);
            for (std::size_t r = 0; r < C; ++r) detail::axpy(a.acc.data() + r * kPiece, a.z.data() + r * kPiece, 1.0f, n);
            const bool last = li + 1 == a.layers.size();
            // Each layer but the last writes its output directly into the next layer's history, so
            // nothing is copied between them. The last one writes to out, whose rows are kPiece
            // apart rather than len.
            float* dst = last ? a.out.data() : a.layers[li + 1].history.data() + pos;
            // Overwrites the convolution's entries in srcs, which is why they are rebuilt for each
            // layer.
            for (std::size_t j = 0; j < C; ++j) srcs[j] = a.z.data() + j * kPiece;
            // Adding X + pos, the layer's own current input, makes this the residual connection.
            detail::mat_apply(
                {l.w1x1.data(), C, C, srcs, l.b1x1.data(), X + pos, len, dst, last ? kPiece : len}, n);
        }
        // 5. Head.
        for (std::size_t r = 0; r < C; ++r) srcs[r] = a.acc.data() + r * kPiece;
        detail::mat_apply({a.head_w.data(), a.head_size, C, srcs, a.head_b.data(), nullptr, 0, a.head_out.data(), kPiece},
                          n);
        // 6.
        a.pos += n;
        // The next array's input_size must equal this array's channels, since it reads these rows.
        layer_in = a.out.data();
        head_in = a.head_out.data();
    }
    // Only the first row of the last array's head output is heard.
    for (std::size_t t = 0; t < n; ++t) out[t] = head_scale_ * head_in[t];
}

}  // namespace bnk::engine::instrument
