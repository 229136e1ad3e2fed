#include "platform/sim/sim_voices.hpp"

#include <algorithm>
#include <cmath>

namespace bnk::platform::sim {
namespace {

constexpr std::uint32_t kRate = 24000;

std::vector<VoiceInfo> default_voices() {
    return {{"sim-voice-en-us-aria", "Sim Aria (Natural)", "en-US", "female", true, true},
            {"sim-voice-en-gb-george", "Sim George", "en-GB", "male", false, false},
            {"sim-voice-de-de-katja", "Sim Katja", "de-DE", "female", false, false}};
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

SimVoices::SimVoices() : voices_(default_voices()) {}

void SimVoices::reset() {
    std::lock_guard g(m_);
    voices_ = default_voices();
    list_error_.reset();
    synth_error_.reset();
    seconds_.reset();
    silent_ = false;
    list_calls_ = synth_calls_ = 0;
    last_request_.reset();
    last_text_.reset();
}

void SimVoices::set_voices(std::vector<VoiceInfo> voices) {
    std::lock_guard g(m_);
    voices_ = std::move(voices);
}
void SimVoices::fail_listing(std::optional<std::string> cause) {
    std::lock_guard g(m_);
    list_error_ = std::move(cause);
}
void SimVoices::fail_synthesis(std::optional<std::string> error) {
    std::lock_guard g(m_);
    synth_error_ = std::move(error);
}
void SimVoices::set_seconds(std::optional<double> seconds) {
    std::lock_guard g(m_);
    seconds_ = seconds;
}
void SimVoices::set_silent(bool silent) {
    std::lock_guard g(m_);
    silent_ = silent;
}
std::size_t SimVoices::list_calls() const {
    std::lock_guard g(m_);
    return list_calls_;
}
std::size_t SimVoices::synth_calls() const {
    std::lock_guard g(m_);
    return synth_calls_;
}
std::optional<SpeechRequest> SimVoices::last_request() const {
    std::lock_guard g(m_);
    return last_request_;
}
std::optional<std::string> SimVoices::last_text() const {
    std::lock_guard g(m_);
    return last_text_;
}

Result<std::vector<VoiceInfo>> SimVoices::list_voices() {
    std::lock_guard g(m_);
    ++list_calls_;
    if (list_error_) return fail(speech_failure(speech_text::kList, *list_error_));
    return voices_;
}

Result<std::vector<std::byte>> SimVoices::synthesize(std::string_view text, const SpeechRequest& request) {
    double seconds;
    bool silent;
    {
        std::lock_guard g(m_);
        ++synth_calls_;
        last_request_ = request;
        last_text_ = std::string(text);
        if (synth_error_) return fail(*synth_error_);
        if (request.voice) {
            bool found = false;
            for (const auto& v : voices_) found = found || v.id == *request.voice;
            if (!found) return fail(std::string(speech_text::kGone));
        }
        seconds = seconds_ ? *seconds_ : 0.2 + 0.02 * static_cast<double>(code_points(text));
        silent = silent_;
    }
    const auto n = static_cast<std::size_t>(std::llround(std::max(seconds, 0.0) * kRate));
    if (n == 0) return fail(std::string(speech_text::kEmpty));
    // A 220 Hz tone at half scale, its pitch following the request.
    std::vector<std::int16_t> pcm(n, 0);
    if (!silent) {
        const double hz = 220.0 * std::clamp(static_cast<double>(request.pitch), 0.25, 2.0);
        for (std::size_t i = 0; i < n; ++i)
            pcm[i] = static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2.0 * M_PI * hz * double(i) / kRate)));
    }
    return pcm16_wav(pcm, kRate);
}

std::shared_ptr<SimVoices> sim_voices() {
    static const auto voices = std::make_shared<SimVoices>();
    return voices;
}

}  // namespace bnk::platform::sim
