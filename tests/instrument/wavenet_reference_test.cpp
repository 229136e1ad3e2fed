// The WaveNet runtime (tiled, vectorised products and activations) against a plain
// sample-by-sample evaluation of the same network straight from the file's weights: the
// same output to within 1e-5 of its peak on speech-like input, noise, sweeps and
// denormal tails, plain and gated, and no allocation while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/instrument/nam.hpp"
#include "instrument/models.hpp"
#include "support/alloc_counter.hpp"

namespace {

using namespace bnk::engine::instrument;
namespace nam = bnk::test::nam;

// A name other than these three passes the value through unchanged. The argument is a float, so
// the sums kept in double below are rounded before the curve is applied.
float activation(const std::string& name, float x) {
    if (name == "Tanh") return std::tanh(x);
    if (name == "ReLU") return x > 0.0f ? x : 0.0f;
    if (name == "Sigmoid") return 1.0f / (1.0f + std::exp(-x));
    return x;
}

// The network computed the obvious way, over the whole input at once.
std::vector<float> reference(const std::vector<nam::ArraySpec>& arrays, const std::vector<float>& weights,
                             const std::vector<float>& x) {
    const std::size_t T = x.size();
    // A single cursor walks the flat weight list, so the order of the take() calls is the file's
    // layout. For each array that is the input weights, then for each dilation the convolution,
    // bias, mixin, 1x1 weights and 1x1 bias, then the head. One final scale closes the list.
    // Reordering two loops that take would misread everything after them.
    std::size_t w = 0;
    auto take = [&] { return weights[w++]; };
    using Rows = std::vector<std::vector<double>>;
    Rows layer_in{std::vector<double>(x.begin(), x.end())};
    Rows head_in;
    for (const nam::ArraySpec& a : arrays) {
        // A gated array computes twice the rows: the first C carry the signal, the second C the
        // gate.
        const std::size_t C = a.channels, Cg = a.gated ? 2 * C : C, K = a.kernel;
        Rows h(C, std::vector<double>(T, 0.0));
        for (std::size_t c = 0; c < C; ++c)
            for (std::size_t i = 0; i < a.input; ++i) {
                // The weight is taken once for each channel and input pair, outside the loop over
                // time.
                const double wt = take();
                for (std::size_t t = 0; t < T; ++t) h[c][t] += wt * layer_in[i][t];
            }
        // The first array sums its layers from zero. A later one goes on from the head output of
        // the array before it, which must therefore have as many rows as this array has channels.
        Rows acc = head_in.empty() ? Rows(C, std::vector<double>(T, 0.0)) : head_in;
        for (std::size_t d : a.dilations) {
            // A dilation of 0 counts as 1; otherwise each tap of the kernel would read the same
            // sample.
            d = d == 0 ? 1 : d;
            std::vector<float> conv(Cg * C * K), bias(Cg), mixin(Cg), w1(C * C), b1(C);
            for (float& v : conv) v = take();
            for (float& v : bias) v = take();
            for (float& v : mixin) v = take();
            for (float& v : w1) v = take();
            for (float& v : b1) v = take();
            Rows z(Cg, std::vector<double>(T, 0.0));
            for (std::size_t r = 0; r < Cg; ++r)
                for (std::size_t t = 0; t < T; ++t) {
                    // The mixin is applied to the raw input x in every layer and every array, not
                    // to the output of the layer before.
                    double s = bias[r] + mixin[r] * double(x[t]);
                    for (std::size_t i = 0; i < C; ++i)
                        for (std::size_t k = 0; k < K; ++k) {
                            // The last tap reads the current sample and earlier taps look back:
                            // with K = 3 and d = 4 the taps read 8, 4 and 0 samples behind.
                            // Samples before the start count as silence, and the test also keeps
                            // the unsigned t - back from wrapping.
                            const std::size_t back = (K - 1 - k) * d;
                            if (t >= back) s += double(conv[(r * C + i) * K + k]) * h[i][t - back];
                        }
                    z[r][t] = activation(a.activation, static_cast<float>(s));
                }
            // The gate rows have already been through the array's activation, and the sigmoid goes
            // on top of that. With Tanh the gate therefore stays between about 0.27 and 0.73 and
            // neither closes nor opens fully.
            if (a.gated)
                for (std::size_t r = 0; r < C; ++r)
                    for (std::size_t t = 0; t < T; ++t) z[r][t] *= activation("Sigmoid", static_cast<float>(z[C + r][t]));
            Rows next(C, std::vector<double>(T, 0.0));
            for (std::size_t r = 0; r < C; ++r)
                for (std::size_t t = 0; t < T; ++t) {
                    // The head collects the gated signal as it is, while the next layer gets its
                    // 1x1 mix added to this layer's own input.
                    acc[r][t] += z[r][t];
                    double s = b1[r] + h[r][t];
                    for (std::size_t j = 0; j < C; ++j) s += double(w1[r * C + j]) * z[j][t];
                    next[r][t] = s;
                }
            h = std::move(next);
        }
        Rows head(a.head, std::vector<double>(T, 0.0));
        std::vector<float> hw(a.head * C);
        for (float& v : hw) v = take();
        for (std::size_t r = 0; r < a.head; ++r) {
            // Bias values follow the complete block of head weights, one per row. Without a head
            // bias nothing is taken, so the cursor stays in step.
            const double hb = a.head_bias ? take() : 0.0;
            for (std::size_t t = 0; t < T; ++t) {
                double s = hb;
                for (std::size_t c = 0; c < C; ++c) s += double(hw[r * C + c]) * acc[c][t];
                head[r][t] = s;
            }
        }
        layer_in = std::move(h);
        head_in = std::move(head);
    }
    const double scale = take();
    // Weights left over would mean that the layout read here and the count used to make them
    // disagree.
    EXPECT_EQ(w, weights.size());
    std::vector<float> out(T);
    for (std::size_t t = 0; t < T; ++t) out[t] = static_cast<float>(scale * head_in[0][t]);
    return out;
}

struct Input {
    std::string name;
    std::vector<float> x;
};

std::vector<Input> inputs(std::size_t n) {
    std::vector<Input> out;
    std::vector<float> voice(n), sweep(n), tail(n, 0.0f);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    double phase = 0.0, sweep_phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        // The pitch swings between 110 and 170 Hz three times a second. Adding up the phase step
        // by step keeps the wave continuous while its frequency moves.
        phase += 2 * M_PI * (140.0 + 30.0 * std::sin(2 * M_PI * 3.0 * t)) / 48000.0;
        double v = 0.0;
        for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
        // The envelope is cut at zero, so bursts of voice alternate with silence at 9 Hz.
        voice[i] = static_cast<float>(0.3 * std::max(0.0, std::sin(2 * M_PI * 9.0 * t)) * v);
        // The frequency rises exponentially from 40 Hz to 400 times that, 16 kHz, over the length
        // of the input.
        sweep_phase += 2 * M_PI * 40.0 * std::pow(400.0, t / (static_cast<double>(n) / 48000.0)) / 48000.0;
        sweep[i] = static_cast<float>(0.7 * std::sin(sweep_phase));
        // A burst, then a decay far into the denormal range.
        tail[i] = i < n / 8 ? noise(rng) : static_cast<float>(0.5 * std::exp(-0.05 * static_cast<double>(i - n / 8)));
    }
    std::vector<float> white(n);
    for (float& v : white) v = noise(rng);
    out.push_back({"voice", std::move(voice)});
    out.push_back({"noise", std::move(white)});
    out.push_back({"sweep", std::move(sweep)});
    out.push_back({"denormal tail", std::move(tail)});
    return out;
}

TEST(WaveNetRuntime, MatchesThePlainEvaluation) {
    struct Model {
        std::string name;
        std::vector<nam::ArraySpec> arrays;
        float scale;
    };
    const std::vector<std::size_t> short_d{1, 2, 4, 8, 16, 32};
    const std::vector<Model> models{
        {"standard", nam::standard_wavenet(), 0.2f},
        {"gated", {{1, 1, 4, 6, 3, short_d, "Tanh", true, false}, {6, 1, 1, 4, 2, {1, 3, 9}, "Tanh", true, true}}, 0.3f},
        // Channel counts that leave rows and samples outside the tiles, and a weight of 0.
        {"odd sizes", {{1, 1, 1, 5, 4, {1, 7, 2}, "Sigmoid", false, true}}, 0.4f},
    };
    constexpr std::size_t kLen = 4000;
    for (const Model& m : models) {
        std::vector<float> weights = nam::random_weights(nam::wavenet_weight_count(m.arrays), m.scale, 21);
        // The weight is cleared before the model is built, so the runtime and the reference both
        // work with the zero.
        weights[3] = 0.0f;
        auto built = build_nam(nam::wavenet(m.arrays, weights));
        ASSERT_TRUE(built) << m.name << ": " << (built ? "" : built.error());
        AmpModel& net = *built->net;
        for (const Input& in : inputs(kLen)) {
            std::vector<float> got(kLen);
            // A fresh network state per input: run zeros through it first.
            std::vector<float> zeros(net.settle_samples() + 1, 0.0f), sink(zeros.size());
            net.process(zeros.data(), sink.data(), zeros.size());
            // The buffers are allocated before counting starts, so only the calls to process are
            // measured.
            bnk::alloc_count::start_counting();
            for (std::size_t pos = 0; pos < kLen; pos += 480) {
                // 4000 is not a multiple of 480: eight full blocks are followed by one of 160,
                // which covers a short block too.
                const std::size_t n = std::min<std::size_t>(480, kLen - pos);
                net.process(in.x.data() + pos, got.data() + pos, n);
            }
            bnk::alloc_count::stop_counting();
            EXPECT_EQ(bnk::alloc_count::allocations(), 0u) << m.name;
            // The reference starts from the same rest: the settling zeros, then the input.
            std::vector<float> padded(zeros.size(), 0.0f);
            padded.insert(padded.end(), in.x.begin(), in.x.end());
            const std::vector<float> want = reference(m.arrays, weights, padded);
            float peak = 0.0f;
            double gap = 0.0;
            for (std::size_t t = 0; t < kLen; ++t) {
                // The offset skips the output that belongs to the settling zeros.
                peak = std::max(peak, std::fabs(want[zeros.size() + t]));
                gap = std::max(gap, static_cast<double>(std::fabs(got[t] - want[zeros.size() + t])));
            }
            // The gap is divided by the peak below, and a silent reference would prove nothing.
            ASSERT_GT(peak, 0.0f) << m.name << " " << in.name;
            EXPECT_LE(gap / peak, 1e-5) << m.name << " " << in.name;
        }
    }
}

}  // namespace
