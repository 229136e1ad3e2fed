/*
 * Builds .nam JSON texts from plain parameters, so a test can state a network as numbers and hand
 * the loader a string. One ArraySpec list feeds both wavenet() and wavenet_weight_count(), which
 * gives the length the weight vector has to have; lstm() and lstm_weight_count() pair up the same
 * way. The text builders check nothing, so a wrong count or shape still comes out as well-formed
 * JSON for the error tests.
 */
#pragma once
// Hand-made ".nam" texts for the tests and the benchmark.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace bnk::test::nam {

inline std::string linear(std::vector<float> weights, std::size_t receptive_field, bool bias) {
    nlohmann::json j = {{"version", "0.5.4"},
                        {"architecture", "Linear"},
                        {"config", {{"receptive_field", receptive_field}, {"bias", bias}}},
                        {"weights", weights}};
    return j.dump();
}

// Tests fill this by position, so reordering the fields would change their networks.
struct ArraySpec {
    std::size_t input = 1, condition = 1, head = 1, channels = 1, kernel = 1;
    std::vector<std::size_t> dilations{1};
    std::string activation = "Tanh";
    bool gated = false, head_bias = false;
};

inline nlohmann::json array_json(const ArraySpec& a) {
    return {{"input_size", a.input}, {"condition_size", a.condition}, {"head_size", a.head},
            {"channels", a.channels}, {"kernel_size", a.kernel},      {"dilations", a.dilations},
            {"activation", a.activation}, {"gated", a.gated},         {"head_bias", a.head_bias}};
}

// Weights a WaveNet of these arrays takes.
inline std::size_t wavenet_weight_count(const std::vector<ArraySpec>& arrays) {
    std::size_t n = 0;
    for (const auto& a : arrays) {
        const std::size_t C = a.channels, Cg = a.gated ? 2 * C : C;
        n += C * a.input;
        // Per dilation: conv taps, conv bias, condition mixin, then the 1x1 and its bias. Gating
        // doubles the rows of the first three only. The default spec gives 1 + 5 + 1, and 8 with
        // the final scale.
        n += a.dilations.size() * (Cg * C * a.kernel + Cg + Cg * a.condition + C * C + C);
        n += a.head * C + (a.head_bias ? a.head : 0);
    }
    return n + 1;
}

inline std::string wavenet(const std::vector<ArraySpec>& arrays, const std::vector<float>& weights) {
    // An explicit array, so that an empty list dumps as [] and not null.
    nlohmann::json layers = nlohmann::json::array();
    for (const auto& a : arrays) layers.push_back(array_json(a));
    nlohmann::json j = {{"version", "0.5.4"},
                        {"architecture", "WaveNet"},
                        {"config", {{"layers", layers}, {"head", nullptr}}},
                        {"weights", weights}};
    return j.dump();
}

inline std::vector<float> random_weights(std::size_t n, float scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> w(n);
    for (float& v : w) v = d(rng);
    return w;
}

// The usual full-size capture: two arrays (16 channels, then 8), kernel 3, ten
// dilations 1 to 512 each, Tanh.
inline std::vector<ArraySpec> standard_wavenet() {
    const std::vector<std::size_t> d{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    ArraySpec a{1, 1, 8, 16, 3, d, "Tanh", false, false};
    // Fits behind a: input 16 takes a's channels, channels 8 takes a's head.
    ArraySpec b{16, 1, 1, 8, 3, d, "Tanh", false, true};
    return {a, b};
}

inline std::string lstm(std::size_t layers, std::size_t hidden, const std::vector<float>& weights) {
    nlohmann::json j = {{"version", "0.5.4"},
                        {"architecture", "LSTM"},
                        {"config", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}}},
                        {"weights", weights}};
    return j.dump();
}

inline std::size_t lstm_weight_count(std::size_t layers, std::size_t H) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < layers; ++i) {
        const std::size_t in = i == 0 ? 1 : H;
        // Four gate rows over input and hidden state, their biases, then the starting h and c. For
        // one layer of one unit that is 8 + 4 + 2, and 16 with the head's weight and bias.
        n += 4 * H * (in + H) + 4 * H + 2 * H;
    }
    return n + H + 1;
}

}  // namespace bnk::test::nam
