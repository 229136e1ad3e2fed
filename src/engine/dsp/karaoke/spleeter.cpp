/*
 * Opens one ONNX session for each of two stems from a folder and turns their magnitude estimates
 * into a soft mask for the voice. process() writes the window's magnitudes into input_ once, run()
 * feeds it to each session and copies the answers to v_ and q_, and the rows of the current batch
 * are then combined bin by bin. The buffers are sized when the model is opened and reused, so
 * process() is not for concurrent calls on one object.
 */
#include "engine/dsp/karaoke/spleeter.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/dsp/voice/neural/onnx.hpp"

namespace bnk::engine::dsp::karaoke {

namespace fs = std::filesystem;
namespace nn = voice::neural;

namespace {
constexpr unsigned kThreads = 4;
// A longer frame sums more samples, so magnitudes from 4460 are scaled to the level of a 4096
// frame.
constexpr float kBinScale = 0.9183856f;  // 4096 / 4460
}  // namespace

SpleeterModel::~SpleeterModel() = default;

Status check_spleeter_input(const nn::Session& session, std::string_view label) {
    const auto& in = session.inputs();
    if (in.empty()) return fail(fmt::format("{}: the model has no input", label));
    const nn::PortInfo& x = in.front();
    if (x.name != "x")
        return fail(fmt::format("{}: expected an input called \"x\" (sherpa-onnx's Spleeter export), found \"{}\"",
                                label, x.name));
    // Without a tensor description there is no shape to compare, so the port passes.
    if (!x.tensor) return {};
    const auto& d = x.dims;
    // A negative size is a dynamic axis and fits; [2, -1, 512, 1024] passes, [1, -1, 512, 1024]
    // does not.
    const auto fits = [](std::int64_t have, std::int64_t want) { return have < 0 || have == want; };
    if (d.size() != 4 || !fits(d[0], 2) || !fits(d[2], 512) || !fits(d[3], 1024))
        return fail(fmt::format("{}: input shape {}, expected [2, splits, 512, 1024]", label, nn::dims_text(d)));
    return {};
}

Result<std::unique_ptr<SpleeterModel>> open_spleeter_model(const fs::path& folder, bool directml, std::size_t a) {
    const std::string missing = fmt::format("No vocals*.onnx and accompaniment*.onnx in {}", folder.string());
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(missing);
    std::optional<fs::path> vocals, accompaniment;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& e = *it;
        std::string name = e.path().filename().string();
        // Names are matched as text; one that is not valid UTF-8 ends the search.
        bool valid = true;
        for (std::size_t i = 0; i < name.size() && valid;) {
            const auto c = static_cast<unsigned char>(name[i]);
            // The lead byte gives the sequence length, 0 for one that cannot start a character:
            // 0xC3 >> 5 is 6, so two bytes.
            const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            if (len == 0 || i + len > name.size()) valid = false;
            for (std::size_t k = 1; valid && k < len; ++k)
                if ((static_cast<unsigned char>(name[i + k]) >> 6) != 2) valid = false;
            i += len ? len : 1;
        }
        // Files matched so far still count.
        if (!valid) break;
        if (!e.is_regular_file(ec)) continue;
        // Only the copy used for matching is lowered; the path opened keeps its spelling.
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!name.ends_with(".onnx") || name.size() <= 5) continue;
        if (name.starts_with("vocals")) vocals = e.path();
        else if (name.starts_with("accompaniment")) accompaniment = e.path();
    }
    if (!vocals || !accompaniment) return fail(missing);
    // The constructor is private, so make_unique cannot reach it; this friend function can.
    std::unique_ptr<SpleeterModel> m(new SpleeterModel());
    auto v = nn::open_session_from_file(*vocals, directml, kThreads);
    if (!v) return fail(v.error());
    m->vocals_ = std::move(*v);
    auto q = nn::open_session_from_file(*accompaniment, directml, kThreads);
    if (!q) return fail(q.error());
    m->accompaniment_ = std::move(*q);
    // Shapes are checked before the three buffers of 4 MiB each are allocated.
    if (auto r = check_spleeter_input(*m->vocals_, "vocals"); !r) return fail(r.error());
    if (auto r = check_spleeter_input(*m->accompaniment_, "accompaniment"); !r) return fail(r.error());
    m->a_ = a;
    m->directml_ = directml;
    m->input_.assign(SpleeterModel::kValues, 0.0f);
    m->v_.assign(SpleeterModel::kValues, 0.0f);
    m->q_.assign(SpleeterModel::kValues, 0.0f);
    return m;
}

Result<std::vector<float>*> SpleeterModel::run(nn::Session& s, std::vector<float>& out) {
    static constexpr std::int64_t kShape[] = {2, 1, 512, 1024};
    const nn::TensorIn in{"x", nn::Element::Float, input_.data(), kShape};
    static constexpr const char* kOut[] = {"y"};
    auto r = s.run(std::span(&in, 1), kOut);
    if (!r) return fail(fmt::format("Spleeter inference failed: {}", r.error()));
    if (r->empty() || !(*r)[0]) return fail("Spleeter gave no output \"y\"");
    const auto y = (*r)[0].floats();
    // Protects the copy below, as out holds exactly kValues.
    if (y.size() != kValues) return fail(fmt::format("Spleeter output has {} values, expected {}", y.size(), kValues));
    std::copy(y.begin(), y.end(), out.begin());
    return &out;
}

Status SpleeterModel::process(const SpectrumWindow& w, std::span<float> masks) {
    const std::int64_t s = w.first;
    for (std::size_t c = 0; c < 2; ++c) {
        const std::span<const Bin> hist = c == 0 ? w.left : w.right;
        for (std::size_t j = 0; j < kRows; ++j) {
            float* row = input_.data() + (c * kRows + j) * kCols;
            const std::int64_t k = s + static_cast<std::int64_t>(j);
            // frame() accepts only k >= 0; frames before the stream's start become zeros.
            if (k < 0) {
                std::fill(row, row + kCols, 0.0f);
                continue;
            }
            const Bin* x = w.frame(hist, k);
            for (std::size_t b = 0; b < kCols; ++b) row[b] = std::abs(x[b]) * kBinScale;
        }
    }
    // Both sessions run before a mask is written, so a failure leaves masks untouched.
    if (auto r = run(*vocals_, v_); !r) return fail(r.error());
    if (auto r = run(*accompaniment_, q_); !r) return fail(r.error());
    const std::size_t F = w.bins;
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t l = 0; l < a_; ++l) {
            // The last 4 rows are lookahead and the batch comes just before them: with a_ = 2,
            // rows 506 and 507.
            const std::size_t r = 508 - a_ + l;
            float* m = masks.data() + (c * a_ + l) * F;
            const float* v = v_.data() + (c * kRows + r) * kCols;
            const float* q = q_.data() + (c * kRows + r) * kCols;
            for (std::size_t b = 0; b < F; ++b) {
                // The model sees 1024 bins, up to about 11 kHz here; above that nothing is counted
                // as voice.
                if (b >= kCols) {
                    m[b] = 0.0f;
                    continue;
                }
                // Vocal share of the power: 3 against 1 gives 9 / 10 = 0.9. The small terms avoid
                // 0 / 0 and give 0.5 when both are silent.
                const float v2 = v[b] * v[b], q2 = q[b] * q[b];
                m[b] = (v2 + 5e-11f) / (v2 + q2 + 1e-10f);
            }
        }
    }
    return {};
}

}  // namespace bnk::engine::dsp::karaoke
