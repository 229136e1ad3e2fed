#pragma once
// A user-supplied waveform separation model (for example an HTDemucs export): each call
// rebuilds the window's audio from its spectra, resamples it to 44.1 kHz, runs the model
// on one segment and turns the chosen stem's last frames into masks against the mix.
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/dsp/karaoke/stem_model.hpp"

namespace bnk::engine::dsp {
class RealFft;
}
namespace bnk::engine::voice::neural {
class Session;
namespace rvc {
class Resampler;
}
}  // namespace bnk::engine::voice::neural

namespace bnk::engine::dsp::karaoke {

// A dynamic segment axis means 7.8 s at 44.1 kHz; more than 60 s is refused before any
// buffer is sized.
inline constexpr std::int64_t kDefaultSegment = 343980;
inline constexpr std::int64_t kMaxSegment = 60 * 44100;

class WaveformModel final : public StemModel {
public:
    ~WaveformModel() override;
    std::string name() const override { return "waveform"; }
    std::size_t frames_per_call() const override { return a_; }
    std::size_t lookahead() const override { return 8; }
    std::size_t context() const override { return cc_; }
    Status process(const SpectrumWindow& window, std::span<float> masks) override;
    StemGeometry geometry() const override { return {4096, 1024}; }
    std::size_t segment() const { return s_; }
    std::size_t window_frames() const { return w_; }
    // The window's audio at 48 kHz (U), at 44.1 kHz, and the stem's span back at 48 kHz (G).
    std::size_t window_samples() const { return u_; }
    std::size_t resampled_samples() const { return down_len_; }
    std::size_t stem_samples() const { return stem48_[0].size(); }
    bool directml() const { return directml_; }

private:
    friend Result<std::unique_ptr<WaveformModel>> open_waveform_model(const std::filesystem::path& path,
                                                                      bool directml, std::uint32_t stem,
                                                                      std::size_t a);
    WaveformModel();

    std::unique_ptr<voice::neural::Session> session_;
    std::string input_name_, output_name_;
    std::size_t s_ = 0, w_ = 0, a_ = 2, cc_ = 0, stem_ = 3;
    std::size_t u_ = 0, down_len_ = 0;
    bool directml_ = false;
    std::unique_ptr<RealFft> fft_;
    std::vector<float> window_;
    std::vector<float> audio_[2], down_[2], tensor_, stem48_[2];
    std::unique_ptr<voice::neural::rvc::Resampler> to44_, to48_;
};

Result<std::unique_ptr<WaveformModel>> open_waveform_model(const std::filesystem::path& path, bool directml,
                                                           std::uint32_t stem, std::size_t a);

}  // namespace bnk::engine::dsp::karaoke
