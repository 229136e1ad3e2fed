/*
 * Adds echo and reverb to the shaped vocal in one buffer: the take is copied, lengthened with
 * silence so the effects can ring out, and then processed in place. Which of three paths runs
 * depends on whether the echo mix and the reverb mix are above zero; with neither, the result is
 * the plain copy plus the silent tail. The mix levels, the decay and a description of the echo
 * travel back with the samples.
 */
#include "sing/render/space.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/dsp/delay_line.hpp"
#include "engine/dsp/reverb.hpp"
#include "engine/params/params_targets.hpp"
#include "sing/render/report.hpp"
#include "sing/render/work.hpp"

namespace bnk::sing::render {

SpaceResult render_space_step(std::span<const float> samples, const SpaceSettings& s, std::optional<float> tempo) {
    constexpr std::size_t kBlock = 4096;
    SpaceResult out;
    const double tail_s = (1.0 + static_cast<double>(s.reverbDecayS)) * 48000.0;
    // Casting a negative, infinite or NaN double to an integer is undefined, so such a tail
    // becomes zero. A decay of 2 s gives (1 + 2) * 48000 = 144000 extra samples.
    const std::size_t tail = tail_s > 0.0 && std::isfinite(tail_s) ? static_cast<std::size_t>(tail_s) : 0;
    reserve_samples(out.samples, samples.size() + tail);
    out.samples.assign(samples.begin(), samples.end());
    out.samples.resize(samples.size() + tail, 0.0f);

    // Unknown division texts echo on eighth notes.
    const std::uint8_t division = engine::parse_note_division(s.echoDivision).value_or(1);
    engine::dsp::DelayLine line(s.echoFeedback, 4500.0f, s.echoMix, tempo ? *tempo : 120.0f, division);
    // Without a tempo the 120 BPM passed above is only a placeholder: the fixed slap-back length
    // replaces it before any audio goes through the line.
    if (!tempo) {
        line.set_params(s.echoFeedback, 4500.0f, s.echoMix, kSlapBack);
        line.clear();
    }
    engine::dsp::Reverb reverb(s.reverbSize, s.reverbDecayS, 0.45f, s.reverbMix);
    const float echo_mix = std::clamp(s.echoMix, 0.0f, 1.0f);
    const bool echo = s.echoMix > 0.0f, room = s.reverbMix > 0.0f;
    // Both run over the whole take at once: each is causal, so the result is the same as
    // block by block, and with both the echo's feedback path runs beside the combs.
    float* buf = out.samples.data();
    const std::size_t n = out.samples.size();
    if (echo && room) {
        reverb.process_after_echo(line, echo_mix, s.reverbMix, buf, n);
    } else if (room) {
        reverb.process_mixed(s.reverbMix, buf, n);
    } else if (echo) {
        std::array<float, kBlock> wet{};
        for (std::size_t i = 0; i < n; i += kBlock) {
            const std::size_t m = std::min(kBlock, n - i);
            line.process_block(buf + i, wet.data(), m);
            for (std::size_t j = 0; j < m; ++j) buf[i + j] += wet[j] * echo_mix;
        }
    }
    out.echo = tempo ? std::string(s.echoDivision) + " at " + fixed(*tempo, 0) + " BPM" : "a short slap-back";
    out.reverbMix = s.reverbMix;
    out.reverbDecayS = s.reverbDecayS;
    out.echoMix = s.echoMix;
    return out;
}

}  // namespace bnk::sing::render
