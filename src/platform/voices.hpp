#pragma once
// The machine's speech voices: listing them and saying one plain text into an in-memory
// WAV file. On Linux espeak-ng stands in for the Windows speech synthesizer; the sim
// machine has a scriptable, deterministic voice set. Blocking and allocating: never on
// an audio thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::platform {

// One installed voice, in the order the system lists them.
struct VoiceInfo {
    std::string id;        // what settings and requests store as the voice
    std::string name;      // display name
    std::string language;  // language tag
    std::string gender;    // "female", otherwise "male"
    bool natural = false;
    bool is_default = false;
    bool operator==(const VoiceInfo&) const = default;
};

struct SpeechRequest {
    std::optional<std::string> voice;  // none: the system's default voice
    float rate = 1.0f;                 // 1: the voice's normal speed
    float pitch = 1.0f;                // 1: the voice's own pitch
};

// `natural` as the listing decides it: "Natural" (case-sensitive) in the display name,
// else in the description.
bool voice_is_natural(std::string_view name, std::string_view description);

// Error texts shared by every backend.
namespace speech_text {
inline constexpr std::string_view kList = "Could not list the installed voices";
inline constexpr std::string_view kUnavailable = "Speech synthesis is not available on this system";
inline constexpr std::string_view kGone = "That voice is no longer installed; choose another one";
inline constexpr std::string_view kChoose = "Could not choose that voice";
inline constexpr std::string_view kSpeak = "The speech synthesiser could not speak that text";
inline constexpr std::string_view kEmpty = "The speech synthesiser produced no audio for that text";
inline constexpr std::string_view kRead = "Could not read the speech";
}  // namespace speech_text
// "{fixed}: {cause}" with the cause's trailing white space removed.
std::string speech_failure(std::string_view fixed, std::string_view cause);

class SpeechVoices {
public:
    virtual ~SpeechVoices() = default;
    // Every installed voice, or why the list cannot be read.
    virtual Result<std::vector<VoiceInfo>> list_voices() = 0;
    // The text, always as plain text (never markup), as the bytes of a WAV file.
    virtual Result<std::vector<std::byte>> synthesize(std::string_view text, const SpeechRequest& request) = 0;
};

// A RIFF/WAVE file of 16-bit mono PCM.
std::vector<std::byte> pcm16_wav(const std::vector<std::int16_t>& samples, std::uint32_t rate);

// The espeak-ng backend (one per process; its library state is global).
std::shared_ptr<SpeechVoices> espeak_voices();

}  // namespace bnk::platform
