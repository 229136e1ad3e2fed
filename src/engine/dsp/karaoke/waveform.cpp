/*
 * Uses a model that works on waveforms as a source of spectral masks. open_waveform_model()
 * derives the window length from the model's segment and sizes the buffers from it; process() then
 * goes from spectra to 48 kHz audio, to 44.1 kHz, through the model, back to 48 kHz and to spectra
 * again. Window, segment and stem are lined up at their ends, which the index arithmetic relies
 * on. One transform object serves both directions, so its buffers hold a result only until the
 * next frame.
 */
#include "engine/dsp/karaoke/waveform.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/dsp/fft.hpp"
#include "engine/dsp/karaoke/separator.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "engine/dsp/voice/neural/rvc/signal.hpp"

namespace bnk::engine::dsp::karaoke {

namespace fs = std::filesystem;
namespace nn = voice::neural;

namespace {
constexpr unsigned kThreads = 4;
constexpr std::size_t kN = 4096, kHop = 1024, kBins = kN / 2 + 1;
// 6144 is 4096 · 1.5: squared periodic Hann windows at a quarter-frame hop sum to 1.5, and 4096
// undoes the unscaled inverse transform.
constexpr float kNorm = 1.0f / 6144.0f;
}  // namespace

// Defined here, where the types the header only declares are complete, as unique_ptr needs.
WaveformModel::WaveformModel() = default;
WaveformModel::~WaveformModel() = default;

Result<std::unique_ptr<WaveformModel>> open_waveform_model(const fs::path& path, bool directml, std::uint32_t stem,
                                                           std::size_t a) {
    // Local regular files only: nothing else (a device, a pipe, an address) reaches the runtime.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(fmt::format("Could not load {}: not a regular file", path.string()));
    auto session = nn::open_session_from_file(path, directml, kThreads);
    if (!session) return fail(session.error());
    const nn::Session& s = **session;
    if (s.inputs().empty()) return fail("The model has no input");
    if (s.outputs().empty()) return fail("The model has no output");
    const nn::PortInfo& in = s.inputs().front();
    if (!in.tensor) return fail(fmt::format("The model input is not a tensor ({})", in.kind));
    if (in.dims.size() != 3 || in.dims[1] != 2)
        return fail(fmt::format("Expected a stereo waveform input [1, 2, samples], found {}", nn::dims_text(in.dims)));
    const std::int64_t seg = in.dims[2] > 0 ? in.dims[2] : kDefaultSegment;
    if (seg > kMaxSegment) return fail(fmt::format("The model's segment ({} samples) is too long for live use", seg));
    // Whole hops of 1024 that fit in the segment: 343980 samples are 374400 at 48 kHz, or 365.6
    // hops, so w = 365.
    const auto w = static_cast<std::size_t>(std::floor(static_cast<double>(seg) * 48000.0 / 44100.0 / 1024.0));
    // Leaves at least 8 context frames and keeps the unsigned w - a - 8 from wrapping.
    if (w < a + 16) return fail(fmt::format("The model's segment ({} samples) is too short for live use", seg));
    std::unique_ptr<WaveformModel> m(new WaveformModel());
    m->input_name_ = in.name;
    m->output_name_ = s.outputs().front().name;
    m->session_ = std::move(*session);
    m->s_ = static_cast<std::size_t>(seg);
    m->w_ = w;
    m->a_ = a;
    m->cc_ = w - a - 8;
    m->stem_ = stem;
    m->directml_ = directml;
    m->fft_ = std::make_unique<RealFft>(static_cast<int>(kN));
    m->window_ = periodic_hann(kN);
    // For w = 365 this is 376832 samples, and 346214 at 44.1 kHz, 147/160 being the ratio of the
    // rates.
    m->u_ = kN + kHop * (w - 1);
    m->down_len_ = m->u_ * 147 / 160;
    // Only audio that both the segment and the window hold comes back from the model.
    const std::size_t h = std::min(m->s_, m->down_len_);
    for (int c = 0; c < 2; ++c) {
        m->audio_[c].assign(m->u_, 0.0f);
        m->down_[c].assign(m->down_len_, 0.0f);
        m->stem48_[c].assign(h * 160 / 147, 0.0f);
    }
    m->tensor_.assign(2 * m->s_, 0.0f);
    m->to44_ = std::make_unique<nn::rvc::Resampler>(48000, 44100);
    m->to48_ = std::make_unique<nn::rvc::Resampler>(44100, 48000);
    return m;
}

Status WaveformModel::process(const SpectrumWindow& win, std::span<float> masks) {
    const std::size_t T = cc_ + a_ + 8;
    const std::int64_t s = win.first;
    const std::size_t F = win.bins;
    // 1. The window's audio, from its spectra.
    for (int c = 0; c < 2; ++c) {
        const std::span<const Bin> hist = c == 0 ? win.left : win.right;
        std::vector<float>& audio = audio_[c];
        std::fill(audio.begin(), audio.end(), 0.0f);
        for (std::size_t j = 0; j < T; ++j) {
            const std::int64_t k = s + static_cast<std::int64_t>(j);
            if (k < 0) continue;
            // Copied, since the inverse works in the transform's own buffer and the history must
            // stay intact.
            std::copy_n(win.frame(hist, k), kBins, fft_->freq());
            fft_->freq()[0].imag(0.0f);
            fft_->freq()[kBins - 1].imag(0.0f);
            fft_->inverse();
            const float* t = fft_->time();
            float* dst = audio.data() + kHop * j;
            // The window's last 3072 samples get fewer than four overlapping frames and fade; the
            // batch ends 8 frames earlier, clear of them.
            for (std::size_t m = 0; m < kN; ++m) dst[m] += t[m] * window_[m] * kNorm;
        }
        // 2. To 44.1 kHz.
        to44_->process(audio, down_[c]);
    }
    // A segment longer than the window leaves zeros in front; a shorter one drops the oldest
    // audio, 2234 samples with the default segment.
    const std::size_t H = std::min(s_, down_len_);
    // 3. The segment, its end on the window's end.
    std::fill(tensor_.begin(), tensor_.end(), 0.0f);
    for (int c = 0; c < 2; ++c)
        std::copy(down_[c].end() - static_cast<std::ptrdiff_t>(H), down_[c].end(),
                  tensor_.begin() + static_cast<std::ptrdiff_t>(c * s_ + s_ - H));
    // 4-5. Run and pick the stem.
    const std::int64_t shape[] = {1, 2, static_cast<std::int64_t>(s_)};
    const nn::TensorIn in{input_name_.c_str(), nn::Element::Float, tensor_.data(), shape};
    const char* out_names[] = {output_name_.c_str()};
    auto r = session_->run(std::span(&in, 1), out_names);
    if (!r) return fail(fmt::format("stem model inference failed: {}", r.error()));
    if (r->empty() || !(*r)[0]) return fail("the stem model gave no output");
    const std::span<const float> y = (*r)[0].floats();
    if (y.empty()) return fail(fmt::format("stem model inference failed: the output \"{}\" is not a float tensor", output_name_));
    // Values are laid out by stem, channel, sample, so stem index 3 needs 4 · 2 · s_ of them.
    if (y.size() < (stem_ + 1) * 2 * s_)
        return fail(fmt::format("the model has {} stems; the vocal stem index {} is out of range", y.size() / (2 * s_),
                                stem_));
    const std::size_t G = H * 160 / 147;
    for (int c = 0; c < 2; ++c) {
        const float* chan = y.data() + stem_ * 2 * s_ + static_cast<std::size_t>(c) * s_;
        // 6. The stem's last H samples back to 48 kHz.
        to48_->process(std::span<const float>(chan + s_ - H, H), std::span<float>(stem48_[c]).first(G));
        // 7. Masks of the batch frames.
        const std::span<const Bin> hist = c == 0 ? win.left : win.right;
        for (std::size_t l = 0; l < a_; ++l) {
            const std::size_t i = cc_ + l;
            float* t = fft_->time();
            // Places frame i in the returned audio. With the default segment G - u_ = 374400 -
            // 376832 = -2432, so frame 355 starts at 361088; positions outside the returned audio
            // read as zero.
            const std::int64_t base =
                static_cast<std::int64_t>(kHop * i) + static_cast<std::int64_t>(G) - static_cast<std::int64_t>(u_);
            for (std::size_t m = 0; m < kN; ++m) {
                const std::int64_t p = base + static_cast<std::int64_t>(m);
                t[m] = p >= 0 && p < static_cast<std::int64_t>(G) ? stem48_[c][static_cast<std::size_t>(p)] * window_[m]
                                                                  : 0.0f;
            }
            fft_->forward();
            const Bin* Y = fft_->freq();
            // The mix's own spectrum of the same frame; its stream index must not be negative.
            const Bin* X = win.frame(hist, s + static_cast<std::int64_t>(i));
            float* mask = masks.data() + (static_cast<std::size_t>(c) * a_ + l) * F;
            for (std::size_t b = 0; b < F && b < kBins; ++b) {
                const float x = std::abs(X[b]);
                // |Y| = 0.3 against |X| = 0.5 gives 0.6. The clamp keeps a mask from boosting, and
                // a near-silent bin gets 0 instead of a huge quotient.
                mask[b] = x > 1e-9f ? std::clamp(std::abs(Y[b]) / x, 0.0f, 1.0f) : 0.0f;
            }
        }
    }
    return {};
}

}  // namespace bnk::engine::dsp::karaoke
