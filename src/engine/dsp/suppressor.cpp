#include "engine/dsp/suppressor.hpp"

#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "log/log.hpp"
#include "engine/dsp/suppress/rnnoise_module.h"

namespace bnk::engine::dsp {
namespace {

constexpr std::string_view kTarget = "brannock_lib::engine::dsp";

// Adds `Extra` samples of delay so the backend's own latency plus this makes one frame.
template <int Extra>
class FrameAligner {
public:
    void push(float* frame) {
        if constexpr (Extra > 0) {
            std::array<float, kSuppressorFrame> tmp;
            std::copy(frame, frame + kSuppressorFrame, tmp.begin());
            std::copy(line_.begin(), line_.end(), frame);
            std::copy(tmp.begin(), tmp.begin() + (kSuppressorFrame - Extra), frame + Extra);
            std::copy(tmp.begin() + (kSuppressorFrame - Extra), tmp.end(), line_.begin());
        } else {
            (void)frame;
        }
    }

private:
    std::array<float, (Extra > 0 ? Extra : 1)> line_{};
};

// speexdsp's preprocessor: its overlap-add already delays by exactly one frame.
class SpeexSuppressor final : public Suppressor {
public:
    SpeexSuppressor() : st_(speex_preprocess_state_init(kSuppressorFrame, 48000)) {
        spx_int32_t on = 1, off = 0;
        spx_int32_t suppress = kSuppressDb;
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    }
    ~SpeexSuppressor() override { speex_preprocess_state_destroy(st_); }
    SpeexSuppressor(const SpeexSuppressor&) = delete;
    SpeexSuppressor& operator=(const SpeexSuppressor&) = delete;

    float process(const float* in, float* out) override {
        for (int i = 0; i < kSuppressorFrame; ++i) {
            const float v = std::isfinite(in[i]) ? std::clamp(in[i], -32768.0f, 32767.0f) : 0.0f;
            pcm_[i] = static_cast<spx_int16_t>(std::lrint(v));
        }
        speex_preprocess_run(st_, pcm_.data());
        for (int i = 0; i < kSuppressorFrame; ++i) out[i] = static_cast<float>(pcm_[i]);
        spx_int32_t percent = 0;
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_GET_PROB, &percent);
        return std::clamp(static_cast<float>(percent) / 100.0f, 0.0f, 1.0f);
    }
    std::string_view name() const override { return suppressor_name(SuppressorKind::Speex); }

    static constexpr int kSuppressDb = -30;

private:
    SpeexPreprocessState* st_;
    std::array<spx_int16_t, kSuppressorFrame> pcm_{};
};

// webrtc-audio-processing's noise suppressor on the float interface.
class WebrtcSuppressor final : public Suppressor {
public:
    WebrtcSuppressor() : apm_(webrtc::AudioProcessing::Create()) {
        apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh);
        apm_->noise_suppression()->Enable(true);
    }
    ~WebrtcSuppressor() override { delete apm_; }
    WebrtcSuppressor(const WebrtcSuppressor&) = delete;
    WebrtcSuppressor& operator=(const WebrtcSuppressor&) = delete;

    float process(const float* in, float* out) override {
        for (int i = 0; i < kSuppressorFrame; ++i) {
            buf_[i] = std::isfinite(in[i]) ? std::clamp(in[i] / 32768.0f, -1.0f, 1.0f) : 0.0f;
        }
        const float* src[1] = {buf_.data()};
        float* dst[1] = {buf_.data()};
        apm_->ProcessStream(src, kSuppressorFrame, 48000, webrtc::AudioProcessing::kMono, 48000,
                            webrtc::AudioProcessing::kMono, dst);
        aligner_.push(buf_.data());
        for (int i = 0; i < kSuppressorFrame; ++i) out[i] = buf_[i] * 32768.0f;
        return std::clamp(apm_->noise_suppression()->speech_probability(), 0.0f, 1.0f);
    }
    std::string_view name() const override { return suppressor_name(SuppressorKind::Webrtc); }

    // The library's own latency at 48 kHz, measured; the aligner makes up the rest.
    static constexpr int kOwnLatency = 335;

private:
    webrtc::AudioProcessing* apm_;
    std::array<float, kSuppressorFrame> buf_{};
    FrameAligner<kSuppressorFrame - kOwnLatency> aligner_{};
};

// RNNoise from its WebAssembly build compiled to C: its overlap-add delays by exactly
// one frame. The module instance and its memory are made here, off the audio thread.
class RnnoiseSuppressor final : public Suppressor {
public:
    explicit RnnoiseSuppressor(bnk_rnnoise* module) : module_(module) {}
    ~RnnoiseSuppressor() override { bnk_rnnoise_delete(module_); }
    RnnoiseSuppressor(const RnnoiseSuppressor&) = delete;
    RnnoiseSuppressor& operator=(const RnnoiseSuppressor&) = delete;

    float process(const float* in, float* out) override {
        // This frame goes into one buffer while the other keeps the last: the two swap
        // roles each frame instead of the frame being copied over the last.
        auto& frame = frames_[current_];
        const auto& last = frames_[current_ ^ 1];
        current_ ^= 1;
        for (int i = 0; i < kSuppressorFrame; ++i) {
            frame[i] = std::isfinite(in[i]) ? std::clamp(in[i], -32768.0f, 32767.0f) : 0.0f;
        }
        const float p = bnk_rnnoise_process(module_, frame.data(), out);
        if (p < 0.0f || !std::isfinite(p)) {
            // The module trapped: from now on the frame passes through, still one frame late.
            std::copy(last.begin(), last.end(), out);
            return 0.0f;
        }
        // Its output decays towards zero through denormals after sound stops; far below
        // the 16-bit range's last step, they only cost the stages after it.
        for (int i = 0; i < kSuppressorFrame; ++i) out[i] = std::fabs(out[i]) < 1e-20f ? 0.0f : out[i];
        return std::clamp(p, 0.0f, 1.0f);
    }
    std::string_view name() const override { return suppressor_name(SuppressorKind::Rnnoise); }

private:
    bnk_rnnoise* module_;
    std::array<std::array<float, kSuppressorFrame>, 2> frames_{};
    unsigned current_ = 0;
};

}  // namespace

std::string_view suppressor_name(SuppressorKind kind) {
    switch (kind) {
        case SuppressorKind::Rnnoise: return "rnnoise";
        case SuppressorKind::Webrtc: return "webrtc-audio-processing";
        case SuppressorKind::Speex: break;
    }
    return "speexdsp";
}

void release_suppressor(void* suppressor) { delete static_cast<Suppressor*>(suppressor); }

std::unique_ptr<Suppressor> make_suppressor(SuppressorKind kind) {
    static std::once_flag logged;
    std::call_once(logged, [] {
        bnk::log::info(kTarget, "denoise: noise suppressor {}", suppressor_name(kDefaultSuppressor));
    });
    if (kind == SuppressorKind::Webrtc) return std::make_unique<WebrtcSuppressor>();
    if (kind == SuppressorKind::Rnnoise) {
        if (bnk_rnnoise* module = bnk_rnnoise_new()) return std::make_unique<RnnoiseSuppressor>(module);
        bnk::log::warn(kTarget, "denoise: RNNoise could not be set up; {} stands in",
                       suppressor_name(kLightSuppressor));
        return make_suppressor(kLightSuppressor);
    }
    return std::make_unique<SpeexSuppressor>();
}

}  // namespace bnk::engine::dsp
