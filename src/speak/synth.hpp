#pragma once
// The speech back end as type-to-speak sees it: the system's voices, one synthesis per
// call on a short-lived speech thread of its own, and the cached voice list shown to the
// user with advice on installing more.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/voices.hpp"
#include "result.hpp"

namespace bnk::speak {

using platform::SpeechRequest;
using platform::VoiceInfo;

class SpeakHost;

inline constexpr std::string_view kVoicesHelp =
    "More voices: install your distribution's espeak-ng voice packages (for example the mbrola voices). "
    "New voices show up here when you look again.";

struct VoicesReply {
    std::vector<VoiceInfo> voices;
    std::string help;
    std::optional<std::string> error;
};
// {"voices":[{"id","name","language","gender","natural","default"}],"help","error"}.
std::string voices_reply_json(const VoicesReply& reply);

// Each call runs on a fresh speech thread and waits for it; a crash in the speech code
// answers "Speech synthesis crashed".
class SpeechSynth {
public:
    explicit SpeechSynth(std::shared_ptr<platform::SpeechVoices> voices) : voices_(std::move(voices)) {}
    Result<std::vector<VoiceInfo>> list();
    Result<std::vector<std::byte>> synthesize(std::string_view text, const SpeechRequest& request);

private:
    std::shared_ptr<platform::SpeechVoices> voices_;
};

// The cached list; `refresh` (or no cache yet) lists again.
VoicesReply list_windows_voices(SpeakHost& host, bool refresh);

}  // namespace bnk::speak
