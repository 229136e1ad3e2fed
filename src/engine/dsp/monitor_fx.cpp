/*
 * Turns a block of voice into a wet-only signal: the send is faded in or out and high-passed, then
 * feeds a pre-delayed reverb and an echo whose outputs are summed. Level changes glide across one
 * block, so switches flipped between blocks do not click. Once the send is off, the block keeps
 * running on its tails until the output is quiet, then clears itself and stays idle until it is
 * switched on again. The reverb and echo steps share one scratch buffer, so their order matters.
 */
#include "engine/dsp/monitor_fx.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace bnk::engine::dsp {

namespace {
constexpr float kRate = 48000.0f;
// Zeroes tiny filter state so that a decaying tail does not drift into denormal floats, which can
// be very slow to compute.
inline float flush(float v) { return std::fabs(v) < 1e-24f ? 0.0f : v; }

// Fields that the set-up reads (the delay time only while free-timed).
bool setup_fields_equal(const MonitorFxParams& a, const MonitorFxParams& b) {
    // The switches and the destination are left out here because process reads them from params_
    // directly.
    if (a.free != b.free) return false;
    if (a.free && !(a.time_ms == b.time_ms)) return false;
    return a.feedback == b.feedback && a.tone_hz == b.tone_hz && a.delay_mix == b.delay_mix &&
           a.tempo == b.tempo && a.division == b.division && a.size == b.size && a.decay == b.decay &&
           a.damping == b.damping && a.reverb_mix == b.reverb_mix && a.pre_delay_ms == b.pre_delay_ms &&
           a.low_cut_hz == b.low_cut_hz;
}
}  // namespace

bool monitor_fx_params_equal(const MonitorFxParams& a, const MonitorFxParams& b) {
    return a.free == b.free && a.time_ms == b.time_ms && a.feedback == b.feedback && a.tone_hz == b.tone_hz &&
           a.delay_mix == b.delay_mix && a.tempo == b.tempo && a.division == b.division && a.size == b.size &&
           a.decay == b.decay && a.damping == b.damping && a.reverb_mix == b.reverb_mix &&
           a.pre_delay_ms == b.pre_delay_ms && a.low_cut_hz == b.low_cut_hz && a.enabled == b.enabled &&
           a.reverb_on == b.reverb_on && a.delay_on == b.delay_on && a.wet_to == b.wet_to;
}

// Free time of 250 ms gives 12000 samples; at 120 BPM a beat is 24000 samples, so a half-beat
// division also gives 12000. The final clamp keeps the length between one sample and what the
// delay line can hold.
std::int64_t monitor_echo_samples(const MonitorFxParams& p) {
    double samples;
    if (p.free) {
        samples = 48000.0 * std::clamp(static_cast<double>(p.time_ms), 20.0, 1000.0) / 1000.0;
    } else {
        const double tempo = std::clamp(static_cast<double>(p.tempo), 40.0, 240.0);
        samples = 48000.0 * (60.0 / tempo) * static_cast<double>(echo_division_beats(p.division));
    }
    return std::clamp<std::int64_t>(std::llround(samples), 1, DelayLine::kMaxDelay);
}

MonitorFxBlock::MonitorFxBlock(const MonitorFxParams& p)
    : pre_delay_(kPreDelayRing, 0.0f),
      reverb_(p.size, p.decay, p.damping, p.reverb_mix),
      delay_(p.feedback, p.tone_hz, p.delay_mix, p.tempo, p.division),
      send_(kBlock, 0.0f),
      echo_(kBlock, 0.0f),
      params_(p) {
    // The delay's constructor gets tempo and division but no free time, so the real echo length is
    // set here.
    delay_.set_params(p.feedback, p.tone_hz, p.delay_mix, monitor_echo_samples(p));
    delay_.clear();
    setup(p);
}

// Recomputes coefficients and lengths but leaves the filter state, the ring contents and the glide
// levels alone, so a running tail carries on through a change.
void MonitorFxBlock::setup(const MonitorFxParams& p) {
    // High-pass, Q 0.7071.
    float f = std::clamp(p.low_cut_hz, 20.0f, 1000.0f);
    f = std::clamp(f, 1.0f, 0.499f * kRate);
    const float w = 2.0f * std::numbers::pi_v<float> * f / kRate;
    const float alpha = std::sin(w) / 1.4142135f;
    const float cw = std::cos(w);
    const float k = 1.0f / (1.0f + alpha);
    // The three b coefficients sum to zero, which removes DC entirely.
    b0_ = b2_ = k * (1.0f + cw) / 2.0f;
    b1_ = -k * (1.0f + cw);
    a1_ = -2.0f * k * cw;
    a2_ = k * (1.0f - alpha);

    const double pre = std::clamp(static_cast<double>(p.pre_delay_ms), 0.0, 150.0);
    // The longest pre-delay, 150 ms, is 7200 samples, one less than the ring; a full ring length
    // would put the read index on the write index.
    pre_len_ = std::min<std::size_t>(kPreDelayRing - 1, static_cast<std::size_t>(48000.0 * pre / 1000.0));

    reverb_.set_params(p.size, p.decay, p.damping, p.reverb_mix);
    delay_.set_params(p.feedback, p.tone_hz, p.delay_mix, monitor_echo_samples(p));
    params_ = p;
}

void MonitorFxBlock::apply_params(const MonitorFxParams& p) {
    if (!setup_fields_equal(p, params_)) {
        setup(p);
    } else {
        params_ = p;  // switches and the destination are read per block
    }
}

void MonitorFxBlock::rest() {
    send_gain_ = reverb_level_ = delay_level_ = 0.0f;
    silent_blocks_ = 0;
    active_ = false;
    reverb_.clear();
    delay_.clear();
    std::fill(pre_delay_.begin(), pre_delay_.end(), 0.0f);
    pre_index_ = 0;
    s1_ = s2_ = 0.0f;
}

bool MonitorFxBlock::process(const float* input, std::size_t n, bool run, float* out, std::size_t out_len) {
    const MonitorFxParams& p = params_;
    float send_target = 0.0f;
    if (run && p.enabled && (p.reverb_on || p.delay_on)) {
        send_target = 1.0f;
        // Stays set after the send is switched off, which is what lets the tails play out; only
        // rest clears it.
        active_ = true;
    } else if (!active_) {
        return false;
    }

    const std::size_t m = std::min({n, out_len, kBlock});
    const float inv_m = m > 0 ? 1.0f / static_cast<float>(m) : 0.0f;

    // Send with its gain glide, then the high-pass.
    float* send = send_.data();
    {
        const float g0 = send_gain_;
        const float dg = send_target - g0;
        float z1 = s1_, z2 = s2_;
        // The glide first (it vectorises), then the filter's serial recursion.
        for (std::size_t k = 0; k < m; ++k) {
            // Using k + 1 makes the last sample land on the target, where the next block starts.
            // Fading in over 480 samples runs from 1/480 to 1.
            send[k] = input[k] * (g0 + dg * static_cast<float>(static_cast<std::int32_t>(k + 1)) * inv_m);
        }
        for (std::size_t k = 0; k < m; ++k) {
            const float x = send[k];
            const float y = b0_ * x + z1;
            z1 = flush(z2 + b1_ * x - a1_ * y);
            z2 = flush(b2_ * x - a2_ * y);
            send[k] = y;
        }
        s1_ = z1;
        s2_ = z2;
        send_gain_ = send_target;
    }

    // Reverb behind the pre-delay; its level stands for the reverb mix.
    {
        const float target = p.reverb_on ? std::clamp(p.reverb_mix, 0.0f, 1.0f) : 0.0f;
        const float l0 = reverb_level_;
        const float dl = target - l0;
        // The old level counts too, so a reverb just switched off still gets one block to fade to
        // zero.
        const bool sounding = target > 0.0f || l0 > 0.0f;
        // The pre-delayed send goes through echo_ (free until the echo step).
        float* delayed = send;
        // Runs even with the reverb off, so the ring holds recent voice when it is switched on.
        // The undelayed send must survive for the echo, hence the separate buffer.
        if (pre_len_ > 0) {
            delayed = echo_.data();
            std::size_t read = (pre_index_ + kPreDelayRing - pre_len_) % kPreDelayRing;
            if (pre_len_ >= m) {
                // Nothing read was written in this block: all reads, then all writes, in runs.
                float* ring = pre_delay_.data();
                // Reads must come first: at 7200 samples the read index is one slot ahead of the
                // write index, so writing 480 samples first would overwrite 479 that are still to
                // be read.
                for (std::size_t k = 0; k < m;) {
                    const std::size_t run = std::min(m - k, kPreDelayRing - read);
                    std::copy_n(ring + read, run, delayed + k);
                    k += run;
                    read = 0;
                }
                for (std::size_t k = 0; k < m;) {
                    const std::size_t run = std::min(m - k, kPreDelayRing - pre_index_);
                    std::copy_n(send + k, run, ring + pre_index_);
                    k += run;
                    pre_index_ += run;
                    if (pre_index_ == kPreDelayRing) pre_index_ = 0;
                }
            } else {
                for (std::size_t k = 0; k < m; ++k) {
                    // With a pre-delay shorter than the block, later reads need samples written in
                    // this same block, so each write precedes its read. At 100 samples, k = 100
                    // reads what k = 0 stored.
                    pre_delay_[pre_index_] = send[k];
                    delayed[k] = pre_delay_[read];
                    if (++pre_index_ == kPreDelayRing) pre_index_ = 0;
                    if (++read == kPreDelayRing) read = 0;
                }
            }
        }
        if (sounding) {
            reverb_.process_block(delayed, out, m);
            for (std::size_t k = 0; k < m; ++k) out[k] *= l0 + dl * static_cast<float>(static_cast<std::int32_t>(k + 1)) * inv_m;
        } else {
            std::fill_n(out, m, 0.0f);
        }
        reverb_level_ = target;
    }

    // Echo.
    {
        const float target = p.delay_on ? 1.0f : 0.0f;
        if (!p.delay_on && delay_level_ == 0.0f) {
            // Off and fully faded, so the line is emptied and old echoes cannot return when the
            // delay is switched on again.
            delay_.clear();
        } else {
            const float l0 = delay_level_;
            const float dl = target - l0;
            // Overwrites the pre-delayed signal, which the reverb has already consumed.
            delay_.process_block(send, echo_.data(), m);
            for (std::size_t k = 0; k < m; ++k) {
                const float mix = delay_.next_mix();
                echo_[k] = echo_[k] * mix;
                out[k] += echo_[k] * (l0 + dl * static_cast<float>(static_cast<std::int32_t>(k + 1)) * inv_m);
            }
            delay_level_ = target;
        }
    }

    // Fading out: rest after three quiet blocks in a row.
    if (send_target == 0.0f) {
        float peak = 0.0f;
        for (std::size_t k = 0; k < m; ++k) peak = std::max(peak, std::fabs(out[k]));
        if (peak >= 1e-5f) {
            silent_blocks_ = 0;
        } else if (++silent_blocks_ >= kRestBlocks) {
            rest();
        }
    }
    // Also true for the block that has just gone to rest, since out was written before the state
    // was cleared.
    return true;
}

}  // namespace bnk::engine::dsp
