#pragma once
// Steering the karaoke backing player from Sing mode, and the Sing player that plays a
// take or the finished song on the headphones with the engine's track player.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/track_player.hpp"
#include "result.hpp"

namespace bnk::karaoke {
class Karaoke;
struct KaraokeStatus;
}  // namespace bnk::karaoke

namespace bnk::sing {

class SingSession;

// "play", "pause", "stop" or "seek" (with a position in seconds) on karaoke's backing
// player; karaoke's status after the step.
Result<karaoke::KaraokeStatus> sing_player_control(karaoke::Karaoke& k, std::string_view op,
                                                   std::optional<float> at);

// A file of a playback and its linear gain.
struct PlaybackFile {
    std::filesystem::path path;
    float gain = 1.0f;
};

// The gain a take's vocal plays at: −6 dB minus its peak, within −24..+30 dB.
float take_play_gain(float peak_db);

// Stops what plays, opens every file (48 kHz only), positions them at `from` seconds and
// starts "bnk-sing-play" on `device`; the playback fills the player slot.
Status start_sing_playback(const std::shared_ptr<SingSession>& session, const std::string& device, std::string label,
                           const std::vector<PlaybackFile>& after, const std::vector<PlaybackFile>& before,
                           bool after_flag, float from);

}  // namespace bnk::sing
