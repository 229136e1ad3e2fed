#pragma once
// Small synthetic graphs of the shared models, written with our own ONNX writer: a
// content encoder of the real framing (400-sample windows every 320 samples, 768
// features) and a pitch extractor that maps the 128 mel bands to 360 bins.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/dsp/voice/neural/builtin.hpp"

namespace bnk::test {

inline void write_onnx_file(const std::filesystem::path& path, const engine::voice::neural::OnnxGraph& g) {
    const auto bytes = engine::voice::neural::write_onnx_model(g);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes both graphs into a fresh folder and answers it.
inline std::filesystem::path synthetic_shared_models() {
    using namespace engine::voice::neural;
    const auto dir = std::filesystem::temp_directory_path() / ("bnk-shared-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    OnnxGraph enc;
    enc.name = "encoder";
    enc.initializers = {{"w", false, {768, 1, 400}, {}, std::vector<float>(768 * 400, 0.001f)}};
    enc.nodes = {{"Conv", {"source", "w"}, {"c"},
                  {{"kernel_shape", std::vector<std::int64_t>{400}}, {"strides", std::vector<std::int64_t>{320}}}},
                 {"Transpose", {"c"}, {"feats"}, {{"perm", std::vector<std::int64_t>{0, 2, 1}}}}};
    enc.inputs = {{"source", false, {std::int64_t{1}, std::int64_t{1}, std::string("n")}}};
    enc.outputs = {{"feats", false, {std::int64_t{1}, std::string("f"), std::int64_t{768}}}};
    write_onnx_file(dir / "HuBERT_Base.ONNX", enc);
    OnnxGraph f0;
    f0.name = "pitch";
    f0.initializers = {{"m", false, {128, 360}, {}, std::vector<float>(128 * 360, 0.0f)}};
    f0.nodes = {{"Transpose", {"mel"}, {"t"}, {{"perm", std::vector<std::int64_t>{0, 2, 1}}}},
                {"MatMul", {"t", "m"}, {"z"}, {}},
                {"Sigmoid", {"z"}, {"hidden"}, {}}};
    f0.inputs = {{"mel", false, {std::int64_t{1}, std::int64_t{128}, std::string("t")}}};
    f0.outputs = {{"hidden", false, {std::int64_t{1}, std::string("t"), std::int64_t{360}}}};
    write_onnx_file(dir / "rmvpe.onnx", f0);
    return dir;
}

}  // namespace bnk::test
