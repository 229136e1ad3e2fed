#pragma once
// The chop pad: the last sung phrase cut from the replay buffer into a soundboard sound
// with its root note, played at the degrees of the music's key (pitch-shifted with or
// without its formants) through the soundboard's mixer, from the front-end, the control
// API, automation and MIDI notes. Rendered notes are cached (at most 48).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "result.hpp"

namespace bnk::audiofile {
struct DecodedClip;
}
namespace bnk::soundboard {
struct SoundboardState;
struct Sound;
struct ChopInfo;
using audiofile::DecodedClip;
}  // namespace bnk::soundboard

namespace bnk::looper {

class LooperShared;

inline constexpr std::int32_t kChopLowestDegree = -14;
inline constexpr std::int32_t kChopHighestDegree = 21;
inline constexpr std::size_t kChopCacheCap = 48;

struct ChopRenderKey {
    std::string scale;
    std::uint32_t sound = 0;
    std::int32_t degree = 0;
    std::uint8_t key = 0;
    bool formant = false;
    auto operator<=>(const ChopRenderKey&) const = default;
};

// Rendered notes by scale, sound, degree, key and formant setting; emptied whole when a
// 49th entry is due.
class ChopRenderCache {
public:
    std::shared_ptr<const soundboard::DecodedClip> find(const ChopRenderKey& k) const;
    void insert(const ChopRenderKey& k, std::shared_ptr<const soundboard::DecodedClip> note);
    void remove_sound(std::uint32_t id);
    std::size_t size() const { return map_.size(); }

private:
    std::map<ChopRenderKey, std::shared_ptr<const soundboard::DecodedClip>> map_;
};

// The pitch classes of a scale above its tonic ("major" for any unknown name).
std::span<const std::uint8_t> chop_scale(std::string_view name);
// The note a degree lands on, and the shift in semitones from the sound's root (or from
// 60 + key without one).
struct ChopTarget {
    std::int32_t note = 0;
    double shift = 0.0;
};
ChopTarget chop_target(std::optional<float> root, std::uint8_t key, std::string_view scale, std::int32_t degree);
// The samples moved by `ratio`: unchanged within 0.0001 of 1, else shifted with formants
// kept (same length) or resampled (length / ratio).
std::vector<float> render_chop(std::span<const float> samples, double ratio, bool formant);
// The start and end sample of the last phrase of a take, or none.
std::optional<std::pair<std::size_t, std::size_t>> find_last_phrase(std::span<const float> samples);
// The id field of a chop note's play command.
std::uint32_t chop_voice_tag(std::uint32_t sound, std::int32_t degree);

Result<soundboard::Sound> set_sound_chop(soundboard::SoundboardState& sb, std::uint32_t id,
                                         std::optional<soundboard::ChopInfo> chop);
Result<soundboard::Sound> chop_grab_from_replay(LooperShared& looper);
Result<soundboard::Sound> apply_chop_settings(LooperShared& looper, std::uint32_t id, const nlohmann::json& patch);
Status chop_play_note(LooperShared& looper, std::uint32_t id, std::int32_t degree, float gain);
// A MIDI note-on: plays the first chop pad whose range holds the note; false when none does.
bool chop_play_midi_note(LooperShared& looper, std::uint8_t note, std::uint8_t velocity);

}  // namespace bnk::looper
