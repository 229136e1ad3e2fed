// The ".nam" loader: reads the file's text straight into what the builders use (no value
// tree), checks the declared shape, reckons the memory the network will hold, and only
// then builds it. Amp models are files users download: a hostile one must cost no more
// than about its own size before it is refused.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "engine/instrument/nam.hpp"
#include "json/reader.hpp"
#include "json/reader_record.hpp"
#include "json/tree.hpp"

namespace bnk::engine::instrument {

namespace {

using bnk::json::Number;
using bnk::json::ReadResult;
using bnk::json::ReadStatus;
using bnk::json::TextReader;

constexpr std::size_t kBlockSamples = 480;

// The WaveNet size limits.
constexpr std::size_t kMaxChannels = 64, kMaxKernel = 16, kMaxLayers = 64, kMaxDilation = 8192;

// ---- reading the text ----

// A layer array as the file declares it. Its dilations are kept (in the config's one
// list) only while there are no more than an array may have; past that the count and
// the largest are all the size check needs.
struct ArrayDecl {
    std::size_t input_size = 0, condition_size = 0, head_size = 0, channels = 0, kernel = 0;
    Activation activation = Activation::Tanh;
    bool gated = false, head_bias = false;
    std::size_t layer_count = 0, largest_dilation = 0, first_dilation = 0;

    std::size_t gate_rows() const { return gated ? 2 * channels : channels; }
};

struct ConfigDecl {
    bool is_object = false;
    std::optional<std::size_t> receptive_field, num_layers, input_size, hidden_size;
    bool bias = false, head = false, layers_is_array = false;
    // The layer arrays up to the first element that is not one, and that element's fault:
    // the builder stops there, so nothing after it is kept. In blocks, so that a long list
    // is never copied while it grows.
    std::deque<ArrayDecl> arrays;
    std::vector<std::uint32_t> dilations;
    std::optional<std::string> array_fault;
};

struct NamFile {
    bool is_object = false;
    std::string version;  // empty when missing or not a string
    std::optional<std::string> architecture;
    bool has_config = false;
    ConfigDecl config;
    bool weights_is_array = false;
    std::vector<float> weights;
    std::optional<float> sample_rate, loudness;
};

bool number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Calls `member(key)` for each member of the object at the cursor; `member` reads the
// value.
template <class F>
ReadStatus each_member(TextReader& r, F&& member) {
    r.eat();  // '{'
    bool first = true;
    std::string key;
    for (;;) {
        auto more = r.next_key(first, key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto s = r.expect_colon(); !s) return s;
        if (auto s = member(key); !s) return s;
    }
    r.eat();  // '}'
    return {};
}

// Calls `element()` for each element of the array at the cursor; `element` reads it.
template <class F>
ReadStatus each_element(TextReader& r, F&& element) {
    r.eat();  // '['
    bool first = true;
    for (;;) {
        auto more = bnk::json::next_element(r, first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto s = element(); !s) return s;
    }
    r.eat();  // ']'
    return {};
}

// The value at the cursor as an unsigned member: a non-negative integer written without
// fraction or exponent, else nothing (the value is read over either way).
ReadResult<std::optional<std::size_t>> read_unsigned(TextReader& r) {
    if (!number_start(r.peek_ws())) {
        if (auto s = r.ignore_value(); !s) return std::unexpected(s.error());
        return std::nullopt;
    }
    auto n = r.parse_number();
    if (!n) return std::unexpected(n.error());
    if (n->kind != Number::Kind::U64 || n->u > std::numeric_limits<std::size_t>::max() / 4) return std::nullopt;
    return static_cast<std::size_t>(n->u);
}

// The value at the cursor as a float when it is a number, else nothing (the value is
// read over either way).
ReadResult<std::optional<float>> read_float(TextReader& r) {
    if (!number_start(r.peek_ws())) {
        if (auto s = r.ignore_value(); !s) return std::unexpected(s.error());
        return std::nullopt;
    }
    auto n = r.parse_number();
    if (!n) return std::unexpected(n.error());
    return n->as_f32();
}

// True only for `true`.
ReadResult<bool> read_true(TextReader& r) {
    const bool is_true = r.peek_ws() == 't';
    if (auto s = r.ignore_value(); !s) return std::unexpected(s.error());
    return is_true;
}

ReadResult<std::optional<std::string>> read_text(TextReader& r) {
    if (r.peek_ws() != '"') {
        if (auto s = r.ignore_value(); !s) return std::unexpected(s.error());
        return std::nullopt;
    }
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    return std::move(*s);
}

// Reads a member into `dst` by `read`, or returns the read's fault from the caller.
#define READ_INTO(dst, read)                                   \
    do {                                                       \
        auto got_ = read(r);                                   \
        if (!got_) return std::unexpected(got_.error());       \
        dst = std::move(*got_);                                \
    } while (0)

std::string no_member(std::string_view key) { return fmt::format("the model's config has no \"{}\"", key); }

std::optional<Activation> activation_named(std::string_view n) {
    if (n == "Tanh") return Activation::Tanh;
    if (n == "Fasttanh" || n == "FastTanh") return Activation::FastTanh;
    if (n == "ReLU") return Activation::ReLU;
    if (n == "LeakyReLU") return Activation::LeakyReLU;
    if (n == "Sigmoid") return Activation::Sigmoid;
    if (n == "Hardtanh" || n == "HardTanh") return Activation::HardTanh;
    return std::nullopt;
}

// One element of "layers": a layer array, or the fault that ends the builder's walk.
ReadResult<std::optional<std::string>> read_array(TextReader& r, ArrayDecl& a, std::vector<std::uint32_t>& dilations) {
    if (r.peek_ws() != '{') {
        if (auto s = r.ignore_value(); !s) return std::unexpected(s.error());
        return std::optional<std::string>("a layer array has no dilations");
    }
    bool has_dilations = false;
    std::optional<std::size_t> input, condition, head, channels, kernel;
    std::optional<std::string> activation;
    auto read = each_member(r, [&](const std::string& key) -> ReadStatus {
        if (key == "dilations") {
            a.layer_count = a.largest_dilation = 0;
            dilations.resize(a.first_dilation);
            has_dilations = r.peek_ws() == '[';
            if (!has_dilations) return r.ignore_value();
            return each_element(r, [&]() -> ReadStatus {
                // Not a non-negative integer counts as 1, and so does 0.
                std::size_t d = 1;
                if (number_start(r.peek_ws())) {
                    auto n = r.parse_number();
                    if (!n) return std::unexpected(n.error());
                    if (n->kind == Number::Kind::U64 && n->u > 0) d = static_cast<std::size_t>(std::min<std::uint64_t>(n->u, 1u << 30));
                } else if (auto s = r.ignore_value(); !s) {
                    return s;
                }
                ++a.layer_count;
                a.largest_dilation = std::max(a.largest_dilation, d);
                if (a.layer_count <= kMaxLayers) dilations.push_back(static_cast<std::uint32_t>(d));
                return {};
            });
        }
        if (key == "input_size") READ_INTO(input, read_unsigned);
        else if (key == "condition_size") READ_INTO(condition, read_unsigned);
        else if (key == "head_size") READ_INTO(head, read_unsigned);
        else if (key == "channels") READ_INTO(channels, read_unsigned);
        else if (key == "kernel_size") READ_INTO(kernel, read_unsigned);
        else if (key == "activation") READ_INTO(activation, read_text);
        else if (key == "gated") READ_INTO(a.gated, read_true);
        else if (key == "head_bias") READ_INTO(a.head_bias, read_true);
        else return r.ignore_value();
        return {};
    });
    if (!read) return std::unexpected(read.error());
    if (!has_dilations) return std::optional<std::string>("a layer array has no dilations");
    struct U {
        std::string_view key;
        const std::optional<std::size_t>& value;
        std::size_t& dst;
    };
    for (const U& u : {U{"input_size", input, a.input_size}, U{"condition_size", condition, a.condition_size},
                       U{"head_size", head, a.head_size}, U{"channels", channels, a.channels},
                       U{"kernel_size", kernel, a.kernel}}) {
        if (!u.value) return std::optional<std::string>(no_member(u.key));
        u.dst = *u.value;
    }
    if (activation) {
        const auto act = activation_named(*activation);
        if (!act) return std::optional<std::string>(fmt::format("the activation \"{}\" is not supported", *activation));
        a.activation = *act;
    }
    return std::optional<std::string>();
}

ReadStatus read_config(TextReader& r, ConfigDecl& c) {
    c = ConfigDecl{};
    if (r.peek_ws() != '{') return r.ignore_value();
    c.is_object = true;
    return each_member(r, [&](const std::string& key) -> ReadStatus {
        if (key == "receptive_field") READ_INTO(c.receptive_field, read_unsigned);
        else if (key == "num_layers") READ_INTO(c.num_layers, read_unsigned);
        else if (key == "input_size") READ_INTO(c.input_size, read_unsigned);
        else if (key == "hidden_size") READ_INTO(c.hidden_size, read_unsigned);
        else if (key == "bias") READ_INTO(c.bias, read_true);
        else if (key == "head") {
            c.head = r.peek_ws() != 'n';
            return r.ignore_value();
        } else if (key == "layers") {
            c.arrays.clear();
            c.dilations.clear();
            c.array_fault.reset();
            c.layers_is_array = r.peek_ws() == '[';
            if (!c.layers_is_array) return r.ignore_value();
            return each_element(r, [&]() -> ReadStatus {
                if (c.array_fault) return r.ignore_value();
                ArrayDecl a;
                a.first_dilation = c.dilations.size();
                auto fault = read_array(r, a, c.dilations);
                if (!fault) return std::unexpected(fault.error());
                if (*fault) {
                    c.array_fault = std::move(*fault);
                    c.dilations.resize(a.first_dilation);
                } else {
                    c.arrays.push_back(a);
                }
                return {};
            });
        } else {
            return r.ignore_value();
        }
        return {};
    });
}

// The weights as floats, in a vector sized to their count once the array has been read
// over (growing it would hold up to three times its size at once).
ReadStatus read_weights(TextReader& r, std::vector<float>& out) {
    out.clear();
    const std::size_t start = r.index();
    std::size_t count = 0;
    if (auto s = each_element(r, [&]() -> ReadStatus {
            ++count;
            return r.ignore_value();
        });
        !s)
        return s;
    std::vector<float>().swap(out);
    out.reserve(count);
    TextReader again(r.text().substr(start, r.index() - start));
    again.peek_ws();
    // Not a number counts as 0.
    return each_element(again, [&]() -> ReadStatus {
        auto v = read_float(again);
        if (!v) return std::unexpected(v.error());
        out.push_back(v->value_or(0.0f));
        return {};
    });
}

// Reads the document; a repeated key keeps its last value, as a value tree would.
ReadStatus read_document(TextReader& r, NamFile& f) {
    if (r.peek_ws() != '{') {
        if (auto s = r.ignore_value(); !s) return s;
        return r.end_document();
    }
    f.is_object = true;
    auto s = each_member(r, [&](const std::string& key) -> ReadStatus {
        if (key == "version") {
            std::optional<std::string> v;
            READ_INTO(v, read_text);
            f.version = v.value_or("");
        } else if (key == "architecture") {
            READ_INTO(f.architecture, read_text);
        } else if (key == "config") {
            f.has_config = true;
            return read_config(r, f.config);
        } else if (key == "weights") {
            f.weights_is_array = r.peek_ws() == '[';
            if (f.weights_is_array) return read_weights(r, f.weights);
            std::vector<float>().swap(f.weights);
            return r.ignore_value();
        } else if (key == "sample_rate") {
            READ_INTO(f.sample_rate, read_float);
        } else if (key == "metadata") {
            f.loudness.reset();
            if (r.peek_ws() != '{') return r.ignore_value();
            return each_member(r, [&](const std::string& k) -> ReadStatus {
                if (k != "loudness") return r.ignore_value();
                READ_INTO(f.loudness, read_float);
                return {};
            });
        } else {
            return r.ignore_value();
        }
        return {};
    });
    if (!s) return s;
    return r.end_document();
}

#undef READ_INTO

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

// Where nlohmann's parser stops, without building anything.
struct FaultFinder : nlohmann::json_sax<nlohmann::json> {
    std::optional<std::size_t> byte;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        byte = position;
        return false;
    }
};

// The parser's reason without the bytes it read (the file may be anything).
std::string parse_failure(std::string_view text) {
    if (!bnk::json::is_valid_utf8(text)) return "the file is not text";
    if (auto deep = bnk::json::nesting_fault(text)) return *deep;
    FaultFinder finder;
    try {
        nlohmann::json::sax_parse(text, &finder);
    } catch (const std::exception&) {
    }
    if (finder.byte) {
        const auto [line, col] = line_column(text, *finder.byte == 0 ? 0 : *finder.byte - 1);
        return fmt::format("the text is not valid JSON (line {}, column {})", line, col);
    }
    return "the text is not valid JSON";
}

Result<NamFile> read_nam(std::string_view text) {
    if (!bnk::json::is_valid_utf8(text) || bnk::json::nesting_fault(text))
        return fail(fmt::format("not a .nam file: {}", parse_failure(text)));
    NamFile f;
    TextReader r(text);
    if (auto s = read_document(r, f); !s) return fail(fmt::format("not a .nam file: {}", parse_failure(text)));
    return f;
}

// ---- building ----

// Refuses a network that would hold more than the cap, before any of it is made.
Status within_memory_cap(std::size_t floats) {
    const std::size_t bytes = floats * sizeof(float);
    if (bytes <= kMaxModelBytes) return {};
    return fail(fmt::format("this model needs {} MB of memory; an amp model may use at most {} MB",
                            (bytes + (std::size_t{1} << 20) - 1) >> 20, kMaxModelBytes >> 20));
}

// Weights taken from the front, in order.
class Weights {
public:
    explicit Weights(std::vector<float> all) : all_(std::move(all)) {}
    std::size_t total() const { return all_.size(); }
    std::string needs_more() const { return fmt::format("the file has {} weights but the model needs more", all_.size()); }
    Status uses(std::size_t n) const {
        if (n != all_.size()) return fail(fmt::format("the file has {} weights; the model uses {}", all_.size(), n));
        return {};
    }
    // The next n weights, or the "needs more" text.
    Result<std::vector<float>> take(std::size_t n) {
        if (n > all_.size() - pos_) return fail(needs_more());
        std::vector<float> out(all_.begin() + static_cast<std::ptrdiff_t>(pos_),
                               all_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return out;
    }
    Status done() const { return uses(pos_); }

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

Result<std::unique_ptr<AmpModel>> build_linear(const ConfigDecl& config, Weights& w) {
    const auto& r = config.receptive_field;
    if (!r) return fail(no_member("receptive_field"));
    const bool bias = config.bias;
    if (*r < 1 || w.total() != *r + (bias ? 1 : 0)) return fail("the Linear model's weights do not match its receptive field");
    // The kernel and a ring of twice its length.
    if (auto cap = within_memory_cap(3 * *r); !cap) return fail(cap.error());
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

Result<std::unique_ptr<AmpModel>> build_lstm(const ConfigDecl& config, Weights& w) {
    const auto& layers = config.num_layers;
    if (!layers) return fail(no_member("num_layers"));
    const auto& input = config.input_size;
    if (!input) return fail(no_member("input_size"));
    const auto& hidden = config.hidden_size;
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

// Weights one layer array takes from the file. Its channels, kernel and layers are within
// the limits, but the other sizes are as declared: the sum saturates rather than wraps.
std::size_t array_weights(const ArrayDecl& a) {
    using Wide = unsigned __int128;
    const Wide C = a.channels, Cg = a.gate_rows(), K = a.kernel;
    const Wide n = C * a.input_size + Wide{a.layer_count} * (Cg * C * K + Cg + Cg * a.condition_size + C * C + C) +
                   Wide{a.head_size} * C + (a.head_bias ? a.head_size : 0);
    return n > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(n);
}

// Floats the built array holds: its weights (a head bias of zeros when the file has
// none) and its run-time buffers.
std::size_t array_floats(const ArrayDecl& a) {
    return array_weights(a) + (a.head_bias ? 0 : a.head_size) +
           WaveNet::buffer_floats(a.layer_count, a.channels, a.gate_rows(), a.head_size,
                                  (a.kernel - 1) * a.largest_dilation);
}

// Every check of the declared shape and the weight count, in the loader's order, and the
// memory the network would hold; nothing is built.
Status check_wavenet(const ConfigDecl& config, const Weights& w) {
    if (config.is_object && config.head)
        return fail("WaveNet models with a separate head are not supported (the reference does not run them either)");
    if (!config.is_object || !config.layers_is_array) return fail("the WaveNet config has no layers");
    if (config.array_fault) return fail(*config.array_fault);
    const auto& arrays = config.arrays;
    for (const auto& a : arrays)
        if (a.channels > kMaxChannels || a.kernel > kMaxKernel || a.layer_count > kMaxLayers ||
            a.largest_dilation > kMaxDilation)
            return fail("this WaveNet is far bigger than an amp capture");
    std::size_t needed = 0, floats = 0;
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const auto& a = arrays[i];
        if (i == 0) {
            if (a.input_size != 1 || a.condition_size != 1) return fail("the first layer array must take one input");
        } else {
            const auto& prev = arrays[i - 1];
            if (a.channels != prev.head_size || a.input_size != prev.channels)
                return fail(fmt::format("layer array {} does not fit the one before it", i));
            // The condition is the mono input: another size could not be fed.
            if (a.condition_size != 1) return fail(fmt::format("layer array {} must take the input as its one condition", i));
        }
        if (a.channels < 1 || a.kernel < 1 || a.layer_count == 0 || a.input_size < 1 || a.head_size < 1)
            return fail("a WaveNet layer array is empty");
        needed += std::min(array_weights(a), w.total() + 1);
        if (needed > w.total()) return fail(w.needs_more());
        floats += array_floats(a);
    }
    if (arrays.empty()) return fail("the WaveNet has no layer arrays");
    if (arrays.back().head_size != 1) return fail("the last layer array must have one output");
    // The head scale.
    if (++needed > w.total()) return fail(w.needs_more());
    if (auto d = w.uses(needed); !d) return d;
    return within_memory_cap(floats);
}

Result<std::unique_ptr<AmpModel>> build_wavenet(const ConfigDecl& config, Weights& w) {
    if (auto checked = check_wavenet(config, w); !checked) return fail(checked.error());
    std::vector<WaveNet::LayerArray> arrays;
    arrays.reserve(config.arrays.size());
    for (const ArrayDecl& d : config.arrays) {
        WaveNet::LayerArray a;
        a.input_size = d.input_size;
        a.condition_size = d.condition_size;
        a.head_size = d.head_size;
        a.channels = d.channels;
        a.kernel = d.kernel;
        a.gated = d.gated;
        a.head_bias = d.head_bias;
        a.activation = d.activation;
        const std::size_t C = a.channels, Cg = a.gate_rows(), K = a.kernel;
        TAKE(a.rechannel, C * a.input_size);
        for (std::size_t li = 0; li < d.layer_count; ++li) {
            WaveNet::Layer l;
            l.dilation = config.dilations[d.first_dilation + li];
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
            a.layers.push_back(std::move(l));
        }
        TAKE(a.head_w, a.head_size * C);
        if (a.head_bias) TAKE(a.head_b, a.head_size);
        else a.head_b.assign(a.head_size, 0.0f);
        arrays.push_back(std::move(a));
    }
    std::vector<float> scale;
    TAKE(scale, 1);
    auto net = std::make_unique<WaveNet>(std::move(arrays), scale[0]);
    net->allocate();
    return std::unique_ptr<AmpModel>(std::move(net));
}

#undef TAKE

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

}  // namespace

Result<NamModel> build_nam(std::string_view text) {
    auto file = read_nam(text);
    if (!file) return fail(file.error());
    NamFile& f = *file;
    if (!f.is_object || !f.version.starts_with("0.5"))
        return fail(fmt::format(
            "this .nam file is version \"{}\"; Brannock reads version 0.5 files (re-export it from a current NAM trainer)",
            f.version));
    if (!f.architecture) return fail("the .nam file names no architecture");
    if (!f.has_config) return fail("the .nam file has no config");
    if (!f.weights_is_array) return fail("the .nam file has no weights");
    Weights w(std::move(f.weights));

    NamModel m;
    m.architecture = *f.architecture;
    Result<std::unique_ptr<AmpModel>> net = fail("");
    if (m.architecture == "Linear") net = build_linear(f.config, w);
    else if (m.architecture == "WaveNet") net = build_wavenet(f.config, w);
    else if (m.architecture == "LSTM") net = build_lstm(f.config, w);
    else return fail(fmt::format("the \"{}\" architecture is not supported (WaveNet, LSTM and Linear are)", m.architecture));
    if (!net) return fail(net.error());
    m.net = std::move(*net);
    m.sampleRate = f.sample_rate;
    m.loudness = f.loudness;
    return m;
}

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
