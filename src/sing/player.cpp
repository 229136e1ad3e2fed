#include "sing/player.hpp"

#include <algorithm>
#include <cmath>

#include "karaoke/mod.hpp"

namespace bnk::sing {

Result<karaoke::KaraokeStatus> sing_player_control(karaoke::Karaoke& k, std::string_view op, std::optional<float> at) {
    // The karaoke module's own player step is this one; the position widens to double.
    std::optional<double> pos;
    if (at) pos = static_cast<double>(*at);
    return k.player_op(op, pos);
}

void SingPlayer::mix_chunk(std::span<SingTrack> tracks, std::span<float> out, float g0, float g1,
                           std::vector<float>& scratch) {
    const std::size_t F = out.size() / 2;
    const float L = F == 0 ? 1.0f : static_cast<float>(F);
    for (SingTrack& t : tracks) {
        const std::size_t ch = t.reader.channels;
        if (ch == 0) continue;
        if (scratch.size() < F * ch) scratch.resize(F * ch);
        const std::size_t frames = t.reader.read_frames(std::span<float>(scratch.data(), F * ch));
        for (std::size_t i = 0; i < frames && i < F; ++i) {
            const float gi = (static_cast<float>(i) / L * (g1 - g0) + g0) * t.gain;
            const float l = scratch[i * ch];
            const float r = ch == 1 ? l : scratch[i * ch + 1];
            out[2 * i] += gi * l;
            out[2 * i + 1] += gi * r;
        }
    }
}

float SingPlayer::switch_step(float position, float target, std::size_t frames) {
    const float step = std::min(static_cast<float>(frames) / 1440.0f, 1.0f);
    if (position < target) return std::min(position + step, target);
    return std::max(position - step, target);
}

}  // namespace bnk::sing
