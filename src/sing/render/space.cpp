#include "sing/render/space.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/dsp/delay_line.hpp"
#include "engine/dsp/reverb.hpp"
#include "engine/params/params_targets.hpp"
#include "sing/render/report.hpp"

namespace bnk::sing::render {

SpaceResult render_space_step(std::span<const float> samples, const SpaceSettings& s, std::optional<float> tempo) {
    constexpr std::size_t kBlock = 480;
    SpaceResult out;
    const double tail_s = (1.0 + static_cast<double>(s.reverbDecayS)) * 48000.0;
    const std::size_t tail = tail_s > 0.0 && std::isfinite(tail_s) ? static_cast<std::size_t>(tail_s) : 0;
    out.samples.reserve(samples.size() + tail);
    out.samples.assign(samples.begin(), samples.end());
    out.samples.resize(samples.size() + tail, 0.0f);

    // Unknown division texts echo on eighth notes.
    const std::uint8_t division = engine::parse_note_division(s.echoDivision).value_or(1);
    engine::dsp::DelayLine line(s.echoFeedback, 4500.0f, s.echoMix, tempo ? *tempo : 120.0f, division);
    if (!tempo) {
        line.set_params(s.echoFeedback, 4500.0f, s.echoMix, kSlapBack);
        line.clear();
    }
    engine::dsp::Reverb reverb(s.reverbSize, s.reverbDecayS, 0.45f, s.reverbMix);
    const float echo_mix = std::clamp(s.echoMix, 0.0f, 1.0f);
    const bool echo = s.echoMix > 0.0f, room = s.reverbMix > 0.0f;
    std::array<float, kBlock> wet{};
    float* buf = out.samples.data();
    const std::size_t n = out.samples.size();
    for (std::size_t i = 0; i < n && (echo || room); i += kBlock) {
        const std::size_t m = std::min(kBlock, n - i);
        if (echo) {
            line.process_block(buf + i, wet.data(), m);
            for (std::size_t j = 0; j < m; ++j) buf[i + j] += wet[j] * echo_mix;
        }
        if (room) {
            reverb.process_block(buf + i, wet.data(), m);
            for (std::size_t j = 0; j < m; ++j) buf[i + j] += wet[j] * s.reverbMix;
        }
    }
    out.echo = tempo ? std::string(s.echoDivision) + " at " + fixed(*tempo, 0) + " BPM" : "a short slap-back";
    out.reverbMix = s.reverbMix;
    out.reverbDecayS = s.reverbDecayS;
    out.echoMix = s.echoMix;
    return out;
}

}  // namespace bnk::sing::render
