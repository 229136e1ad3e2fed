#pragma once
// Tiny separation graphs the tests write with our ONNX writer, the runtime the setup
// script installs, and a private application-data folder for the model folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/dsp/voice/neural/builtin.hpp"

namespace bnk::test {

namespace nn = engine::voice::neural;

inline bool use_test_runtime() {
    if (!std::filesystem::is_regular_file(BNK_TEST_ORT)) return false;
    ::setenv("ORT_DYLIB_PATH", BNK_TEST_ORT, 1);
    return true;
}

inline void write_graph(const std::filesystem::path& path, const nn::OnnxGraph& g) {
    std::filesystem::create_directories(path.parent_path());
    const auto bytes = nn::write_onnx_model(g);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// y = gain · x over [2, splits, rows, cols], with the input's name and shape as given.
inline nn::OnnxGraph scale_graph(float gain, std::string input = "x", std::vector<nn::OnnxDim> dims = {}) {
    if (dims.empty()) dims = {std::int64_t{2}, std::string("splits"), std::int64_t{512}, std::int64_t{1024}};
    nn::OnnxGraph g;
    g.name = "scale";
    g.initializers = {{"k", false, {}, {}, {gain}}};
    g.nodes = {{"Mul", {input, "k"}, {"y"}, {}}};
    g.inputs = {{input, false, dims}};
    g.outputs = {{"y", false, dims}};
    return g;
}

// A waveform model: input "mix" [1, 2, S], `stems` stems each gain · mix, stacked on axis 1.
inline nn::OnnxGraph stems_graph(nn::OnnxDim samples, int stems, float gain) {
    nn::OnnxGraph g;
    g.name = "stems";
    g.initializers = {{"k", false, {}, {}, {gain}}};
    g.nodes = {{"Mul", {"mix", "k"}, {"one"}, {}}};
    std::vector<std::string> parts(static_cast<std::size_t>(stems), "one");
    g.nodes.push_back({"Concat", parts, {"sources"}, {{"axis", std::int64_t{1}}}});
    g.inputs = {{"mix", false, {std::int64_t{1}, std::int64_t{2}, samples}}};
    g.outputs = {{"sources", false, {std::int64_t{1}, std::int64_t{2 * stems}, samples}}};
    return g;
}

// Points the application-data folder at a fresh folder of this process.
inline std::filesystem::path private_app_data(const std::string& tag) {
    const auto dir = std::filesystem::temp_directory_path() / ("bnk-karaoke-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    return dir / "Brannock";
}

}  // namespace bnk::test

#define NEED_RUNTIME() \
    if (!bnk::test::use_test_runtime()) GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup installs it)"
