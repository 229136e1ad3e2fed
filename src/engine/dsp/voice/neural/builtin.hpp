#pragma once
// Two small ONNX models written byte by byte in the protobuf encoding: the built-in
// synthesiser (the six synthesiser inputs in, a sine at the frame pitch out) and the
// identity model (copies its input). Also a tiny graph writer for tests and benchmarks.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bnk::engine::voice::neural {

std::vector<std::uint8_t> build_standin_synthesiser();
std::vector<std::uint8_t> build_identity_model();

// A graph description the writer turns into a ModelProto.
struct OnnxTensor {
    std::string name;
    bool int64 = false;  // else FLOAT
    std::vector<std::int64_t> dims;  // empty: a scalar
    std::vector<std::int64_t> ints;
    std::vector<float> floats;
};
struct OnnxAttribute {
    std::string name;
    std::variant<std::int64_t, std::vector<std::int64_t>> value;
};
struct OnnxNode {
    std::string op;
    std::vector<std::string> inputs, outputs;
    std::vector<OnnxAttribute> attributes;
};
// A dimension: a number or a symbolic name.
using OnnxDim = std::variant<std::int64_t, std::string>;
struct OnnxValueInfo {
    std::string name;
    bool int64 = false;
    std::vector<OnnxDim> dims;
};
struct OnnxGraph {
    std::string name;
    std::vector<OnnxNode> nodes;
    std::vector<OnnxTensor> initializers;
    std::vector<OnnxValueInfo> inputs, outputs;
};

std::vector<std::uint8_t> write_onnx_model(const OnnxGraph& graph);

}  // namespace bnk::engine::voice::neural
