#pragma once
// Streaming STFT separator: frames a 48 kHz stereo stream, asks its stem model for masks,
// applies them and overlap-adds two outputs: the music with the stem removed (or the stem
// alone), and the stem as the model sees it, averaged over both channels. One owner
// thread; every buffer is made at construction.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/dsp/karaoke/stem_model.hpp"

namespace bnk::engine::dsp {
class RealFft;
}

namespace bnk::engine::dsp::karaoke {

class StftSeparator {
public:
    // n must be a multiple of hop and at least 2·hop (else the process stops).
    StftSeparator(std::size_t n, std::size_t hop, std::unique_ptr<StemModel> model);
    ~StftSeparator();
    StftSeparator(const StftSeparator&) = delete;
    StftSeparator& operator=(const StftSeparator&) = delete;

    // Interleaved stereo; a trailing odd value is ignored.
    void push_samples(std::span<const float> interleaved);

    // The output queues, drained from the front; both hold the same number of frames.
    std::size_t frames_ready() const { return mono_.size() - mono_head_; }
    std::span<const float> stereo_out() const { return {stereo_.data() + 2 * mono_head_, 2 * frames_ready()}; }
    std::span<const float> mono_out() const { return {mono_.data() + mono_head_, frames_ready()}; }
    void consume(std::size_t frames);

    void set_bleed(float bleed) { bleed_ = bleed; }
    void set_keep_stem(bool keep) { keep_stem_ = keep; }
    std::optional<std::string> take_last_error() { return std::exchange(last_error_, std::nullopt); }
    std::uint64_t model_calls() const { return calls_; }
    std::size_t delay() const { return n_ - h_; }
    std::size_t n() const { return n_; }
    std::size_t hop() const { return h_; }
    StemModel& model() { return *model_; }
    // Hands the model back (the separator is useless afterwards).
    std::unique_ptr<StemModel> release_model() { return std::move(model_); }

private:
    void analyse();
    void model_step();
    void synthesise(std::size_t j, std::uint64_t t);
    void inverse_add(const Bin* spectrum, std::vector<float>& acc);

    std::size_t n_, h_, F_, A_, B_, Cc_, C_;
    std::unique_ptr<StemModel> model_;
    std::unique_ptr<RealFft> fft_;
    std::vector<float> window_;
    float g_ = 0.0f;
    std::vector<float> in_l_, in_r_;
    std::vector<Bin> hist_l_, hist_r_;
    std::uint64_t analysed_ = 0, emitted_ = 0;
    std::vector<float> masks_;
    std::vector<Bin> work_l_, work_r_, work_m_;
    std::vector<float> acc_l_, acc_r_, acc_m_;
    std::vector<float> stereo_, mono_;
    std::size_t mono_head_ = 0;  // frames already taken from both queues
    float bleed_ = 0.0f;
    bool keep_stem_ = false;
    std::optional<std::string> last_error_;
    std::uint64_t calls_ = 0;
};

// The periodic Hann window of n points (cosine in double precision).
std::vector<float> periodic_hann(std::size_t n);

}  // namespace bnk::engine::dsp::karaoke
