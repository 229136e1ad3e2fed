#include "engine/instrument/nam.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/tree.hpp"

namespace bnk::engine::instrument {

// ---- activations ----

namespace {

inline float sigmoid(float x) noexcept { return 1.0f / (1.0f + std::exp(-x)); }

inline float fast_tanh(float x) noexcept {
    const float ax = std::fabs(x);
    const float x2 = x * x;
    return x * (2.4555075f + 2.4555075f * ax + (0.89322984f + 0.8212267f * ax) * x2) /
           (2.4450662f + (2.4450662f + x2) * std::fabs(x + 0.8146427f * x * ax));
}

void activate(Activation a, float* v, std::size_t n) noexcept {
    switch (a) {
        case Activation::Tanh:
            for (std::size_t i = 0; i < n; ++i) v[i] = std::tanh(v[i]);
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
            for (std::size_t i = 0; i < n; ++i) v[i] = sigmoid(v[i]);
            break;
        case Activation::HardTanh:
            for (std::size_t i = 0; i < n; ++i) v[i] = std::clamp(v[i], -1.0f, 1.0f);
            break;
    }
}

// dst[t] += w × src[t]
inline void axpy(float* __restrict dst, const float* __restrict src, float w, std::size_t n) noexcept {
    for (std::size_t t = 0; t < n; ++t) dst[t] += w * src[t];
}

std::size_t vec_bytes(const std::vector<float>& v) { return v.capacity() * sizeof(float); }

constexpr std::size_t kBlockSamples = 480;

}  // namespace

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
        const std::size_t I = l.in, H = l.hidden, cols = I + H;
        std::memcpy(l.xh.data(), input, I * sizeof(float));
        for (std::size_t row = 0; row < 4 * H; ++row) {
            const float* w = l.w.data() + row * cols;
            float acc = l.bias[row];
            for (std::size_t c = 0; c < cols; ++c) acc += w[c] * l.xh[c];
            l.g[row] = acc;
        }
        float* h = l.xh.data() + I;
        for (std::size_t j = 0; j < H; ++j) {
            const float i = sigmoid(l.g[j]);
            const float f = sigmoid(l.g[H + j]);
            const float u = std::tanh(l.g[2 * H + j]);
            l.c[j] = f * l.c[j] + i * u;
        }
        for (std::size_t j = 0; j < H; ++j) h[j] = sigmoid(l.g[3 * H + j]) * std::tanh(l.c[j]);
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
            b += vec_bytes(l.conv) + vec_bytes(l.conv_bias) + vec_bytes(l.mixin) + vec_bytes(l.w1x1) + vec_bytes(l.b1x1);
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
    const float* layer_in = in;       // rows of kPiece (one row for the first array)
    const float* head_in = nullptr;   // rows of kPiece
    for (LayerArray& a : arrays_) {
        const std::size_t C = a.channels, Cg = a.gate_rows(), K = a.kernel;
        const std::size_t len = a.rmax + kSpare;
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
        {
            float* h0 = a.layers.front().history.data();
            for (std::size_t r = 0; r < C; ++r) {
                float* dst = h0 + r * len + pos;
                std::fill(dst, dst + n, 0.0f);
                for (std::size_t i = 0; i < a.input_size; ++i) {
                    const float w = a.rechannel[r * a.input_size + i];
                    if (w != 0.0f) axpy(dst, layer_in + i * kPiece, w, n);
                }
            }
        }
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
            for (std::size_t r = 0; r < Cg; ++r) {
                float* z = a.z.data() + r * kPiece;
                std::fill(z, z + n, l.conv_bias[r]);
                for (std::size_t k = 0; k < K; ++k) {
                    const std::size_t back = (K - 1 - k) * l.dilation;
                    const float* w = l.conv.data() + (k * Cg + r) * C;
                    for (std::size_t i = 0; i < C; ++i)
                        if (w[i] != 0.0f) axpy(z, X + i * len + pos - back, w[i], n);
                }
                for (std::size_t j = 0; j < a.condition_size; ++j) {
                    const float w = l.mixin[r * a.condition_size + j];
                    if (w != 0.0f) axpy(z, cond + j * kPiece, w, n);
                }
            }
            for (std::size_t r = 0; r < Cg; ++r) activate(a.activation, a.z.data() + r * kPiece, n);
            if (a.gated)
                for (std::size_t r = 0; r < C; ++r) {
                    float* z = a.z.data() + r * kPiece;
                    const float* g = a.z.data() + (C + r) * kPiece;
                    for (std::size_t t = 0; t < n; ++t) z[t] *= sigmoid(g[t]);
                }
            for (std::size_t r = 0; r < C; ++r) axpy(a.acc.data() + r * kPiece, a.z.data() + r * kPiece, 1.0f, n);
            const bool last = li + 1 == a.layers.size();
            for (std::size_t r = 0; r < C; ++r) {
                float* dst = last ? a.out.data() + r * kPiece : a.layers[li + 1].history.data() + r * len + pos;
                const float* x = X + r * len + pos;
                const float b = l.b1x1[r];
                for (std::size_t t = 0; t < n; ++t) dst[t] = x[t] + b;
                for (std::size_t j = 0; j < C; ++j) {
                    const float w = l.w1x1[r * C + j];
                    if (w != 0.0f) axpy(dst, a.z.data() + j * kPiece, w, n);
                }
            }
        }
        // 5. Head.
        for (std::size_t q = 0; q < a.head_size; ++q) {
            float* dst = a.head_out.data() + q * kPiece;
            std::fill(dst, dst + n, a.head_b[q]);
            for (std::size_t r = 0; r < C; ++r) {
                const float w = a.head_w[q * C + r];
                if (w != 0.0f) axpy(dst, a.acc.data() + r * kPiece, w, n);
            }
        }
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
        TAKE(l.w, 4 * H * (l.in + H));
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
            std::vector<float> conv;
            TAKE(conv, Cg * C * K);
            // File order: output row, input column, tap; kept as tap, row, column.
            l.conv.assign(Cg * C * K, 0.0f);
            for (std::size_t r = 0; r < Cg; ++r)
                for (std::size_t c = 0; c < C; ++c)
                    for (std::size_t k = 0; k < K; ++k) l.conv[(k * Cg + r) * C + c] = conv[(r * C + c) * K + k];
            TAKE(l.conv_bias, Cg);
            TAKE(l.mixin, Cg * a.condition_size);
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
