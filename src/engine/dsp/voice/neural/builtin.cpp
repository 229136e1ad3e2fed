/*
 * Encodes small neural network graphs as ONNX models in memory, writing the protobuf bytes by
 * hand. The helpers build on one another: varints and keys make fields, fields make messages, and
 * a nested message is finished in its own buffer before its parent takes it in, because its length
 * has to come first. write_onnx_model joins the encoded parts of a graph description, and the two
 * build functions state their graphs as data and pass them to it.
 */
#include "engine/dsp/voice/neural/builtin.hpp"

#include <cctype>
#include <cstring>

namespace bnk::engine::voice::neural {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Seven bits go into each byte, lowest first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02. The cast drops the bits above the low eight, so no mask is needed.
void varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}
// Field number and wire type share one varint: field 1 with wire type 2 gives 0x0A, while field 20
// with wire type 0 is 160 and takes two bytes, 0xA0 0x01.
void key(Bytes& out, unsigned field, unsigned wire) { varint(out, (field << 3) | wire); }
// A negative value is written as its 64-bit two's complement, which takes ten bytes.
void int_field(Bytes& out, unsigned field, std::int64_t v) {
    key(out, field, 0);
    varint(out, static_cast<std::uint64_t>(v));
}
void bytes_field(Bytes& out, unsigned field, const void* data, std::size_t n) {
    key(out, field, 2);
    varint(out, n);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}
void text_field(Bytes& out, unsigned field, const std::string& s) { bytes_field(out, field, s.data(), s.size()); }
void message_field(Bytes& out, unsigned field, const Bytes& m) { bytes_field(out, field, m.data(), m.size()); }

// Element type 7 is INT64 and 1 is FLOAT. The values are shifted out lowest byte first, so the raw
// data is little-endian whatever the byte order of the host.
Bytes tensor(const OnnxTensor& t) {
    Bytes m;
    for (std::int64_t d : t.dims) int_field(m, 1, d);
    int_field(m, 2, t.int64 ? 7 : 1);
    text_field(m, 8, t.name);
    Bytes raw;
    if (t.int64) {
        for (std::int64_t v : t.ints)
            for (int b = 0; b < 8; ++b) raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * b)));
    } else {
        for (float f : t.floats) {
            std::uint32_t u = 0;
            std::memcpy(&u, &f, 4);
            for (int b = 0; b < 4; ++b) raw.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
        }
    }
    message_field(m, 9, raw);
    return m;
}

Bytes value_info(const OnnxValueInfo& v) {
    Bytes shape;
    for (const OnnxDim& d : v.dims) {
        Bytes dim;
        // A fixed size goes in field 1 and a symbolic name in field 2; a dimension carries one or
        // the other.
        if (const auto* n = std::get_if<std::int64_t>(&d)) int_field(dim, 1, *n);
        else text_field(dim, 2, std::get<std::string>(d));
        message_field(shape, 1, dim);
    }
    Bytes tensor_type;
    int_field(tensor_type, 1, v.int64 ? 7 : 1);
    message_field(tensor_type, 2, shape);
    Bytes type;
    message_field(type, 1, tensor_type);
    Bytes m;
    text_field(m, 1, v.name);
    message_field(m, 2, type);
    return m;
}

Bytes node(const OnnxNode& n, std::size_t index) {
    Bytes m;
    for (const auto& i : n.inputs) text_field(m, 1, i);
    for (const auto& o : n.outputs) text_field(m, 2, o);
    // The index keeps node names unique when an operator repeats: the third node, an Unsqueeze,
    // becomes "unsqueeze_2".
    std::string name;
    for (char c : n.op) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text_field(m, 3, name + "_" + std::to_string(index));
    text_field(m, 4, n.op);
    for (const OnnxAttribute& a : n.attributes) {
        Bytes attr;
        text_field(attr, 1, a.name);
        if (const auto* i = std::get_if<std::int64_t>(&a.value)) {
            int_field(attr, 3, *i);
            // Field 20 states which value field to read: 2 for the single integer in field 3, 7
            // for the integer list in field 8.
            int_field(attr, 20, 2);
        } else {
            for (std::int64_t v : std::get<std::vector<std::int64_t>>(a.value)) int_field(attr, 8, v);
            int_field(attr, 20, 7);
        }
        message_field(m, 5, attr);
    }
    return m;
}

OnnxTensor ints(std::string name, std::vector<std::int64_t> dims, std::vector<std::int64_t> values) {
    return OnnxTensor{std::move(name), true, std::move(dims), std::move(values), {}};
}
OnnxTensor scalar(std::string name, float v) { return OnnxTensor{std::move(name), false, {}, {}, {v}}; }

}  // namespace

std::vector<std::uint8_t> write_onnx_model(const OnnxGraph& g) {
    Bytes graph;
    for (std::size_t i = 0; i < g.nodes.size(); ++i) message_field(graph, 1, node(g.nodes[i], i));
    text_field(graph, 2, g.name);
    for (const auto& t : g.initializers) message_field(graph, 5, tensor(t));
    for (const auto& v : g.inputs) message_field(graph, 11, value_info(v));
    for (const auto& v : g.outputs) message_field(graph, 12, value_info(v));
    Bytes model;
    int_field(model, 1, 8);
    text_field(model, 2, "brannock");
    message_field(model, 7, graph);
    Bytes opset;
    text_field(opset, 1, "");
    // The graph below relies on operator set 17: Unsqueeze takes its axes as an input there, but
    // ReduceMean still takes them as an attribute.
    int_field(opset, 2, 17);
    message_field(model, 8, opset);
    return model;
}

std::vector<std::uint8_t> build_standin_synthesiser() {
    OnnxGraph g;
    g.name = "brannock_rvc_standin";
    g.inputs = {
        {"phone", false, {std::int64_t{1}, std::string("T"), std::int64_t{768}}},
        {"phone_lengths", true, {std::int64_t{1}}},
        {"pitch", true, {std::int64_t{1}, std::string("T")}},
        {"pitchf", false, {std::int64_t{1}, std::string("T")}},
        {"ds", true, {std::int64_t{1}}},
        {"rnd", false, {std::int64_t{1}, std::int64_t{192}, std::string("T")}},
    };
    g.outputs = {{"audio", false, {std::int64_t{1}, std::int64_t{1}, std::string("S")}}};
    // Ranks matter here: the scalar index makes Gather return T without an axis, while the
    // one-element vectors can be joined by Concat into the shape [1, T, 400].
    g.initializers = {
        ints("c_one", {1}, {1}),     ints("c_hop", {1}, {400}),     ints("c_idx1", {}, {1}),
        ints("c_axes0", {1}, {0}),   ints("c_axes2", {1}, {2}),     ints("c_flat", {3}, {1, 1, -1}),
        ints("c_axis2", {}, {2}),    scalar("c_rad", 1.5707963e-4f), scalar("c_zero", 0.0f),
        scalar("c_gain", 0.5f),      scalar("c_cap", 0.5f),
    };
    // Nodes must follow the nodes whose results they use. Pitch and loudness are repeated 400
    // times per frame, so T frames give 400 * T samples. A pitch of 100 Hz adds 0.0157 rad per
    // sample, one period in 400 samples, and the running sum keeps the phase continuous when the
    // pitch changes. Frames with pitch 0 are multiplied by 0, since the sine would otherwise hold
    // its last value. Loudness is half the mean absolute feature, capped at 0.5: a mean of 0.6
    // gives 0.3.
    g.nodes = {
        {"Shape", {"pitchf"}, {"shp"}, {}},
        {"Gather", {"shp", "c_idx1"}, {"t0"}, {{"axis", std::int64_t{0}}}},
        {"Unsqueeze", {"t0", "c_axes0"}, {"t1"}, {}},
        {"Concat", {"c_one", "t1", "c_hop"}, {"eshape"}, {{"axis", std::int64_t{0}}}},
        {"Unsqueeze", {"pitchf", "c_axes2"}, {"pf3"}, {}},
        {"Expand", {"pf3", "eshape"}, {"pfe"}, {}},
        {"Reshape", {"pfe", "c_flat"}, {"pfs"}, {}},
        {"Mul", {"pfs", "c_rad"}, {"inc"}, {}},
        {"CumSum", {"inc", "c_axis2"}, {"phase"}, {}},
        {"Sin", {"phase"}, {"sine"}, {}},
        {"Greater", {"pfs", "c_zero"}, {"voiced_b"}, {}},
        {"Cast", {"voiced_b"}, {"voiced"}, {{"to", std::int64_t{1}}}},
        {"Abs", {"phone"}, {"pabs"}, {}},
        {"ReduceMean", {"pabs"}, {"amp"}, {{"axes", std::vector<std::int64_t>{2}}, {"keepdims", std::int64_t{1}}}},
        {"Expand", {"amp", "eshape"}, {"ampe"}, {}},
        {"Reshape", {"ampe", "c_flat"}, {"amps"}, {}},
        {"Mul", {"amps", "c_gain"}, {"g"}, {}},
        {"Min", {"g", "c_cap"}, {"gc"}, {}},
        {"Mul", {"sine", "voiced"}, {"sv"}, {}},
        {"Mul", {"sv", "gc"}, {"audio"}, {}},
    };
    return write_onnx_model(g);
}

std::vector<std::uint8_t> build_identity_model() {
    OnnxGraph g;
    g.name = "brannock_identity";
    // The node's tensor names must match the graph's input and output names, as nothing else
    // connects them.
    g.nodes = {{"Identity", {"input"}, {"output"}, {}}};
    g.inputs = {{"input", false, {std::int64_t{1}, std::string("frames")}}};
    g.outputs = {{"output", false, {std::int64_t{1}, std::string("frames")}}};
    return write_onnx_model(g);
}

}  // namespace bnk::engine::voice::neural
