#pragma once
// The simulated machine's voices: a fixed, scriptable voice list and a synthesiser that
// answers a tone whose length follows the text, so tests can time speech exactly.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/voices.hpp"

namespace bnk::platform::sim {

class SimVoices final : public SpeechVoices {
public:
    SimVoices();
    Result<std::vector<VoiceInfo>> list_voices() override;
    Result<std::vector<std::byte>> synthesize(std::string_view text, const SpeechRequest& request) override;

    // ---- scripting ----
    // Back to the three default voices, the default timing, no failures.
    void reset();
    void set_voices(std::vector<VoiceInfo> voices);
    // Listing fails with this cause ("Could not list the installed voices: {cause}").
    void fail_listing(std::optional<std::string> cause);
    // Synthesis answers this whole error text.
    void fail_synthesis(std::optional<std::string> error);
    // Seconds of speech per text: fixed, or (default) 0.2 s + 0.02 s a character.
    void set_seconds(std::optional<double> seconds);
    // Synthesis answers a file of pure silence.
    void set_silent(bool silent);
    // How often each call ran, and the last request (for the voice, rate, pitch).
    std::size_t list_calls() const;
    std::size_t synth_calls() const;
    std::optional<SpeechRequest> last_request() const;
    std::optional<std::string> last_text() const;

private:
    mutable std::mutex m_;
    std::vector<VoiceInfo> voices_;
    std::optional<std::string> list_error_;
    std::optional<std::string> synth_error_;
    std::optional<double> seconds_;
    bool silent_ = false;
    std::size_t list_calls_ = 0;
    std::size_t synth_calls_ = 0;
    std::optional<SpeechRequest> last_request_;
    std::optional<std::string> last_text_;
};

// The process's simulated voices (every sim platform shares them).
std::shared_ptr<SimVoices> sim_voices();

}  // namespace bnk::platform::sim
