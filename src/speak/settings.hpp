#pragma once
// What the user sets about type-to-speak (speak.json): voice, rate, pitch, volume, raw,
// auto-mute, the headphone level and the quick phrases; the rules every typed text and
// phrase goes through; and the partial update the settings command applies.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::json {
class Writer;
class TreeWriter;
}  // namespace bnk::json

namespace bnk::speak {

inline constexpr std::size_t kMaxSpeechChars = 500;
inline constexpr std::size_t kMaxPhrases = 24;
inline constexpr std::size_t kMaxLabelChars = 40;

struct Phrase {
    std::string label;
    std::string text;
    bool operator==(const Phrase&) const = default;
};

struct SpeakSettings {
    std::optional<std::string> voice;
    float rate = 1.0f;
    float pitch = 1.0f;
    float volume = 1.0f;
    bool raw = false;
    bool autoMute = true;
    float monitor = 0.8f;
    std::vector<Phrase> phrases = default_phrases();

    static std::vector<Phrase> default_phrases();
    bool operator==(const SpeakSettings&) const = default;
};

// speak.json's name and top-level members, for the start-up check of the files.
settings::RecordFile speak_record_file();

// Every key optional. `voice`: absent leaves it, null (or a blank text) sets the
// default voice.
struct SpeakPatch {
    std::optional<std::optional<std::string>> voice;
    std::optional<float> rate, pitch, volume;
    std::optional<bool> raw, autoMute;
    std::optional<float> monitor;
    std::optional<std::vector<Phrase>> phrases;
};

// Runs of white space and control characters become one space, none at the ends.
// Errors: "Type something to say first", "That is {} characters; typed speech says up
// to {} at a time".
Result<std::string> clean_speech_text(std::string_view text);
// Errors: "Up to {} quick phrases", "Phrase {}: {}".
Result<std::vector<Phrase>> normalize_phrases(const std::vector<Phrase>& phrases);
// Levels forced into range and the phrase list tidied (empty when it does not tidy).
void sanitize_loaded(SpeakSettings& s);

// The checks and changes of a patch on a copy; the first sentence refuses it whole.
Result<SpeakSettings> patched_settings(SpeakSettings s, const SpeakPatch& patch);

void write_json(json::Writer& w, const SpeakSettings& s);
void write_json(json::TreeWriter& w, const SpeakSettings& s);
std::string settings_compact(const SpeakSettings& s);
// The file's text: pretty, two-space indent.
std::string settings_file_text(const SpeakSettings& s);
Result<SpeakSettings> read_speak_settings(const nlohmann::json& value);
// speak.json at `path`, leniently and sanitised; defaults when it is missing.
SpeakSettings load_speak_settings(const std::optional<std::filesystem::path>& path);

// The command argument readers (object, or the values in field order as an array).
std::optional<std::string> read_arg(const nlohmann::json& v, Phrase& out);
std::optional<std::string> read_arg(const nlohmann::json& v, SpeakPatch& out);

}  // namespace bnk::speak
