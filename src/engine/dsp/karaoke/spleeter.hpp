#pragma once
// The downloaded two-stem model (vocals and accompaniment, an fp16 export of Spleeter):
// two ONNX sessions over 512 frames of 1024 magnitude bins per channel; the masks are the
// vocal share of both estimates' power. Geometry 4460/1115 at 48 kHz gives the bin
// spacing of a 4096-point transform at 44.1 kHz.
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/dsp/karaoke/stem_model.hpp"

namespace bnk::engine::voice::neural {
class Session;
}

namespace bnk::engine::dsp::karaoke {

class SpleeterModel final : public StemModel {
public:
    static constexpr std::size_t kRows = 512, kCols = 1024;
    static constexpr std::size_t kValues = 2 * kRows * kCols;  // 1,048,576
    ~SpleeterModel() override;
    std::string name() const override { return "spleeter"; }
    std::size_t frames_per_call() const override { return a_; }
    std::size_t lookahead() const override { return 4; }
    std::size_t context() const override { return 508 - a_; }
    Status process(const SpectrumWindow& window, std::span<float> masks) override;
    StemGeometry geometry() const override { return {4460, 1115}; }
    bool directml() const { return directml_; }

private:
    friend Result<std::unique_ptr<SpleeterModel>> open_spleeter_model(const std::filesystem::path& folder,
                                                                      bool directml, std::size_t a);
    SpleeterModel() = default;
    Result<std::vector<float>*> run(voice::neural::Session& s, std::vector<float>& out);

    std::unique_ptr<voice::neural::Session> vocals_, accompaniment_;
    std::vector<float> input_, v_, q_;
    std::size_t a_ = 2;
    bool directml_ = false;
};

// The first input must be "x", a tensor of shape [2, any, 512, 1024].
Status check_spleeter_input(const voice::neural::Session& session, std::string_view label);
Result<std::unique_ptr<SpleeterModel>> open_spleeter_model(const std::filesystem::path& folder, bool directml,
                                                           std::size_t a);

}  // namespace bnk::engine::dsp::karaoke
