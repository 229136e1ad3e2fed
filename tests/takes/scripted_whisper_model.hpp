#pragma once
// A stand-in for a ggml speech model, in the file format whisper.cpp reads (its English-only
// layout: 51864 tokens, 1500 audio positions, 80 mel bands), small enough to write in a
// test. It recognises nothing: every layer is zero, so the audio reaches no output, and the
// decoder's position embeddings alone pick each next token, which spells a fixed script:
// a timestamp at `from_s`, the words, a timestamp at `to_s`, end of text. What it does hold
// to is the real recogniser's path: loading a model, the mel spectrogram, the encoder and
// decoder graphs, the timestamp rules and the beam search, and the JSON result.
// Real models are downloads of 78 MB and more, which tests do not fetch. `bytes`, when
// given, pads the file to that size with one long token no script uses, so it passes for a
// listed model, whose size is what marks it installed.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bnk::takes::test {

inline void write_scripted_whisper_model(const std::filesystem::path& file, const std::vector<std::string>& words,
                                         double from_s, double to_s, std::uint64_t bytes = 0) {
    constexpr std::int32_t kVocab = 51864, kAudioCtx = 1500, kTextCtx = 448, kMels = 80, kFft = 201;
    constexpr std::int32_t kState = 16;  // one head of 16 in one layer on either side
    constexpr std::int32_t kEot = 50256, kTimestamp0 = 50363;
    // Each scripted token gets an axis of its own; the position before it points there.
    std::vector<std::int32_t> script{kTimestamp0 + static_cast<std::int32_t>(from_s / 0.02 + 0.5)};
    for (std::size_t i = 0; i < words.size(); ++i) script.push_back(static_cast<std::int32_t>(i + 1));
    script.push_back(kTimestamp0 + static_cast<std::int32_t>(to_s / 0.02 + 0.5));
    script.push_back(kEot);
    if (script.size() > static_cast<std::size_t>(kState)) throw std::invalid_argument("too many words for the model");

    // The head (up to the vocabulary) and the tensors are made apart, so the padding token
    // between them can be sized.
    std::string head, body;
    std::string* out = &head;
    auto i32 = [&](std::int32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); };
    auto f32s = [&](const std::vector<float>& v) {
        out->append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    };
    i32(0x67676d6c);  // "ggml"
    for (std::int32_t v : {kVocab, kAudioCtx, kState, 1, 1, kTextCtx, kState, 1, 1, kMels, 1 /* half floats */}) i32(v);
    i32(kMels);
    i32(kFft);
    f32s(std::vector<float>(static_cast<std::size_t>(kMels * kFft), 0.0f));
    // Token 0 is the blank the decoder keeps from opening a segment; the words follow. The
    // rest (timestamps, end of text) the loader names itself.
    std::vector<std::string> vocab{" "};
    vocab.insert(vocab.end(), words.begin(), words.end());
    i32(static_cast<std::int32_t>(vocab.size() + (bytes ? 1 : 0)));
    for (const auto& w : vocab) {
        i32(static_cast<std::int32_t>(w.size()));
        out->append(w);
    }
    out = &body;

    // Vectors and embeddings of positions are f32; matrices and convolutions are half floats,
    // as the loader of a half-float model (the only kind whose convolutions run) expects.
    // The model's half floats are zeros and ones only.
    auto tensor = [&](const std::string& name, std::vector<std::int32_t> shape, std::vector<float> data = {}) {
        std::size_t n = 1;
        for (auto d : shape) n *= static_cast<std::size_t>(d);
        if (data.empty()) data.assign(n, 0.0f);
        const bool half = shape.size() > 1 && name.find("positional") == std::string::npos && shape[0] != 1;
        i32(static_cast<std::int32_t>(shape.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(half ? 1 : 0);
        for (auto d : shape) i32(d);
        out->append(name);
        if (!half) return f32s(data);
        std::vector<std::uint16_t> h(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] != 0.0f && data[i] != 1.0f) throw std::invalid_argument("a half float other than 0 or 1");
            h[i] = data[i] == 1.0f ? 0x3C00 : 0;
        }
        out->append(reinterpret_cast<const char*>(h.data()), h.size() * 2);
    };
    const std::vector<float> ones(kState, 1.0f);
    auto attention = [&](const std::string& p) {
        tensor(p + ".query.weight", {kState, kState});
        tensor(p + ".query.bias", {kState});
        tensor(p + ".key.weight", {kState, kState});
        tensor(p + ".value.weight", {kState, kState});
        tensor(p + ".value.bias", {kState});
        tensor(p + ".out.weight", {kState, kState});
        tensor(p + ".out.bias", {kState});
    };
    auto block = [&](const std::string& p, bool cross) {
        tensor(p + ".mlp_ln.weight", {kState}, ones);
        tensor(p + ".mlp_ln.bias", {kState});
        tensor(p + ".mlp.0.weight", {kState, 4 * kState});
        tensor(p + ".mlp.0.bias", {4 * kState});
        tensor(p + ".mlp.2.weight", {4 * kState, kState});
        tensor(p + ".mlp.2.bias", {kState});
        tensor(p + ".attn_ln.weight", {kState}, ones);
        tensor(p + ".attn_ln.bias", {kState});
        attention(p + ".attn");
        if (cross) {
            tensor(p + ".cross_attn_ln.weight", {kState}, ones);
            tensor(p + ".cross_attn_ln.bias", {kState});
            attention(p + ".cross_attn");
        }
    };

    tensor("encoder.positional_embedding", {kState, kAudioCtx});
    tensor("encoder.conv1.weight", {3, kMels, kState});
    tensor("encoder.conv1.bias", {1, kState});
    tensor("encoder.conv2.weight", {3, kState, kState});
    tensor("encoder.conv2.bias", {1, kState});
    tensor("encoder.ln_post.weight", {kState}, ones);
    tensor("encoder.ln_post.bias", {kState});
    block("encoder.blocks.0", false);

    // With every block adding nothing, the decoder's output at position p is the layer norm
    // of (token embedding + position embedding p), scored against each token's embedding.
    // Position p carries script[p]'s axis ten times over, so script[p] wins by far
    // whatever token came in; the final norm's gain makes the win near certain.
    std::vector<float> positions(static_cast<std::size_t>(kState * kTextCtx), 0.0f);
    std::vector<float> embeddings(static_cast<std::size_t>(kState) * kVocab, 0.0f);
    for (std::size_t p = 0; p < script.size(); ++p) {
        positions[p * kState + p] = 10.0f;
        embeddings[static_cast<std::size_t>(script[p]) * kState + p] = 1.0f;
    }
    tensor("decoder.positional_embedding", {kState, kTextCtx}, positions);
    tensor("decoder.token_embedding.weight", {kState, kVocab}, embeddings);
    tensor("decoder.ln.weight", {kState}, std::vector<float>(kState, 20.0f));
    tensor("decoder.ln.bias", {kState});
    block("decoder.blocks.0", true);

    std::ofstream file_out(file, std::ios::binary | std::ios::trunc);
    file_out.write(head.data(), static_cast<std::streamsize>(head.size()));
    if (bytes) {
        const std::uint64_t used = head.size() + 4 + body.size();
        if (bytes < used + 1 || bytes - used > 0x7fffffff) throw std::invalid_argument("no padding gives that size");
        const std::string filler(bytes - used, 'x');
        out = &head;
        head.clear();
        i32(static_cast<std::int32_t>(filler.size()));
        file_out.write(head.data(), 4);
        file_out.write(filler.data(), static_cast<std::streamsize>(filler.size()));
    }
    file_out.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (!file_out.flush()) throw std::runtime_error("could not write " + file.string());
}

}  // namespace bnk::takes::test
