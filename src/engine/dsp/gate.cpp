/*
 * Measures block levels, applies gain, and keeps three running estimates for a chain: a gate, an
 * automatic gain and a noise floor. The gate's set turns decibels and milliseconds into the linear
 * thresholds and coefficients its process reads, and envelope, gain, hold and open state carry
 * over from block to block. The automatic gain and the noise floor see no samples, only levels,
 * and move one step per call, so their speed depends on how often they are called.
 */
#include "engine/dsp/gate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace bnk::engine::dsp {

BlockLevels block_levels(std::span<const float> block) {
    float peak = 0.0f;
    double sum = 0.0;
    for (float v : block) {
        peak = std::max(peak, std::fabs(v));
        sum += double(v) * double(v);
    }
    const double n = static_cast<double>(std::max<std::size_t>(block.size(), 1));
    return {level_db(peak), level_db(static_cast<float>(std::sqrt(sum / n)))};
}

// The step is a kBlock-th of the change whatever the block's length, so only a block of kBlock
// samples ends on `to`; half of one, going from 0 to 1, ends at 0.5.
void apply_gain_ramp(std::span<float> block, float from, float to) {
    const float step = (to - from) / static_cast<float>(kBlock);
    // A 32-bit position converts to the same float as the full one and vectorises.
    const std::size_t n = std::min<std::size_t>(block.size(), std::numeric_limits<std::int32_t>::max() - 1);
    for (std::size_t k = 0; k < n; ++k) {
        block[k] *= from + static_cast<float>(static_cast<std::int32_t>(k + 1)) * step;
    }
    for (std::size_t k = n; k < block.size(); ++k) {
        block[k] *= from + static_cast<float>(k + 1) * step;
    }
}

void GateState::set(float threshold_db, float attack_ms, float release_ms, float range_db) {
    open_threshold = db_to_gain(threshold_db);
    // Closing 4 dB lower than opening keeps a level near the threshold from chattering: opened at
    // -40 dB, the gate starts to close only under -44 dB.
    close_threshold = db_to_gain(threshold_db - 4.0f);
    floor = db_to_gain(std::min(range_db, 0.0f));
    gain_attack = time_coeff(attack_ms, sample_rate);
    gain_release = time_coeff(release_ms, sample_rate);
}

GateResult GateState::process(std::span<float> block) {
    float env = envelope;
    float g = gain;
    float min_gain = 1.0f;
    bool open_at[kBlock];
    for (std::size_t done = 0; done < block.size(); done += kBlock) {
        const std::size_t n = std::min(kBlock, block.size() - done);
        float* x = block.data() + done;
        // The envelope and the open or closed state first, sample by sample.
        const bool was_open = open;
        bool same = true;
        for (std::size_t k = 0; k < n; ++k) {
            const float a = std::fabs(x[k]);
            env += (a - env) * (a > env ? env_attack : env_release);
            env = flush_env(env);
            if (env > open_threshold) {
                open = true;
                hold = hold_length;
            } else if (env < close_threshold) {
                // Hold counts down only below the close threshold; between the thresholds both it
                // and the state stay as they are.
                if (hold == 0) {
                    open = false;
                } else {
                    --hold;
                }
            }
            open_at[k] = open;
            same = same && open == was_open;
        }
        // A gain at rest on a target that holds through the stretch stays as it is: one
        // multiply each (the usual case while someone talks, or in a long silence).
        const float held = was_open ? 1.0f : floor;
        // If one smoothing step rounds back to g, every later step towards the same target does
        // too, so skipping them changes nothing.
        if (same && g + (held - g) * (g < held ? gain_attack : gain_release) == g) {
            for (std::size_t k = 0; k < n; ++k) x[k] *= g;
            if (n > 0) min_gain = std::min(min_gain, g);
            continue;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const float target = open_at[k] ? 1.0f : floor;
            g += (target - g) * (g < target ? gain_attack : gain_release);
            x[k] *= g;
            min_gain = std::min(min_gain, g);
        }
    }
    envelope = env;
    gain = g;
    GateResult r;
    r.open = open;
    // 1e-10 is -200 dB; stopping there also keeps zero out of the logarithm.
    if (min_gain <= 1e-10f) {
        r.reduction_db = 200.0f;
    } else {
        const float red = -20.0f * std::log10(min_gain);
        r.reduction_db = red > 0.0f ? red : 0.0f;
    }
    return r;
}

void AutoGain::init(float target, float maximum) {
    target_db = target;
    max_db = maximum;
    current_db = std::min(maximum, 0.0f);
    smoothed_db = 0.0f;
    smoothed_set = false;
    count = 0;
    clip_hold = 0;
}

// Unlike init, keeps the learnt level and count, and only pulls the current gain into the new
// limits.
void AutoGain::set(float target, float maximum) {
    target_db = target;
    max_db = maximum;
    current_db = std::min(max_db, std::max(-12.0f, current_db));
}

float AutoGain::update(float peak_db, float rms_db, bool speech) {
    const bool clips = peak_db > -0.5f;
    if (clip_hold > 0) --clip_hold;
    const bool may_rise = clip_hold == 0;
    // A clip cuts 6 dB at once, speech or not, then blocks rises and further cuts for about 1/rate
    // calls: 10 at a rate of 0.1.
    if (clips && clip_hold == 0) {
        clip_hold = static_cast<std::uint32_t>(std::lround(1.0f / rate));
        current_db = std::min(max_db, std::max(-12.0f, current_db - 6.0f));
        return current_db;
    }
    if (!speech || !std::isfinite(rms_db)) return current_db;
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    if (!smoothed_set) {
        smoothed_db = rms_db;
        smoothed_set = true;
    } else {
        // A plain mean at first, then an exponential one once 1/count falls below rate/3: after 30
        // speech calls at a rate of 0.1.
        const float w = std::max(1.0f / static_cast<float>(count), rate / 3.0f);
        smoothed_db += (rms_db - smoothed_db) * w;
    }
    if (count < min_count) return current_db;
    const float wanted = std::min(max_db, std::max(-12.0f, target_db - smoothed_db)) - current_db;
    float step = std::clamp(wanted, -rate, rate);
    if (!may_rise) step = std::min(step, 0.0f);
    current_db = std::min(max_db, std::max(-12.0f, current_db + step));
    return current_db;
}

void NoiseFloor::update(float rms_linear, float rms_db) {
    // Written negated so that NaN is skipped along with near silence.
    if (!(rms_linear > 1e-7f)) return;
    if (!seeded) {
        db = rms_db;
        seeded = true;
    } else if (db <= rms_db) {
        // Falls at once but climbs 0.02 dB a call, 50 calls per dB, so short loud passages barely
        // lift it.
        db += 0.02f;
    } else {
        db = rms_db;
    }
    db = std::max(db, -100.0f);
}

}  // namespace bnk::engine::dsp
