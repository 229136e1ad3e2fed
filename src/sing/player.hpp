#pragma once
// Steering the karaoke backing player from Sing mode, and the mixing step of the sing
// player that plays a song's files with an A/B switch between two sets of tracks.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "replay/wav.hpp"
#include "result.hpp"

namespace bnk::karaoke {
class Karaoke;
struct KaraokeStatus;
}  // namespace bnk::karaoke

namespace bnk::sing {

// "play", "pause", "stop" or "seek" (with a position in seconds) on karaoke's backing
// player; karaoke's status after the step.
Result<karaoke::KaraokeStatus> sing_player_control(karaoke::Karaoke& k, std::string_view op,
                                                   std::optional<float> at);

// One track of the sing player: an open reader and its gain.
struct SingTrack {
    replay::WavInput reader;
    float gain = 1.0f;
};

struct SingPlayer {
    // Adds `tracks` into `out` (F interleaved stereo frames), the gain ramping from g0 at
    // the block's start towards g1; `scratch` holds one read. Unreadable tracks add nothing.
    static void mix_chunk(std::span<SingTrack> tracks, std::span<float> out, float g0, float g1,
                          std::vector<float>& scratch);
    // The A/B switch position after a block of F frames moving toward `target`.
    static float switch_step(float position, float target, std::size_t frames);
};

}  // namespace bnk::sing
