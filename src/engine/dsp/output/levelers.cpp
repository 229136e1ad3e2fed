/*
 * Each stage here measures a block, works out a gain or filter depth in dB, moves toward it at a
 * limited speed and applies it in place. The two levelers turn K-weighted energy into loudness and
 * hand a linear gain to their ramp, which spreads the change over the block. They differ in what
 * they average: the voices leveler stores only blocks it takes for speech, the other stores each
 * block. Unmasking measures nothing itself and sweeps the depth of a bell filter. Filter memory,
 * histories and gains carry over between calls, so blocks must arrive in order, be non-empty and
 * have equally long channels.
 */
#include "engine/dsp/output/levelers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/dsp/common.hpp"

namespace bnk::engine::dsp {

namespace {

constexpr float kRate = 48000.0f;

// 10·log10(mean) - 0.691, or -100 for a mean at or below 1e-12.
float lufs_of(double mean) {
    // The negated test also sends a NaN mean to -100. A mean of 0.1 gives -10 - 0.691 = -10.691.
    if (!(mean > 1e-12)) return -100.0f;
    return static_cast<float>(10.0 * std::log10(mean) - 0.691);
}

}  // namespace

void RampedGain::apply(float target, std::span<float> left, std::span<float> right) noexcept {
    const float from = gain;
    gain = target;
    // Only steady unity can be skipped; any other steady gain must still be multiplied in, with a
    // step of 0.
    if (target == from && target == 1.0f) return;
    const std::size_t n = left.size();
    const float step = (target - from) / static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Counting from i + 1 puts the last sample on the target, where the next block's ramp
        // starts. From 1.0 to 0.5 over 480 samples, sample 0 gets about 0.999 and sample 479 gets
        // 0.5.
        const float g = from + static_cast<float>(i + 1) * step;
        left[i] *= g;
        right[i] *= g;
    }
}

KWeighting::KWeighting() {
    pre.set({1.5351249f, -2.6916962f, 1.1983929f, -1.6906593f, 0.7324808f});
    hp.set({1.0f, -2.0f, 1.0f, -1.9900475f, 0.99007225f});
}

// ---- voices leveler ------------------------------------------------------------------------

VoicesLeveler::VoicesLeveler(const output::RtVoices& settings) : settings_(settings) {
    // These two filters feed only the speech decision; the audio itself never passes through them.
    speech_hp_.set(design_biquad(static_cast<std::uint8_t>(BiquadKind::HighPass), 300.0f, 0.0f, 0.707f, kRate));
    speech_lp_.set(design_biquad(static_cast<std::uint8_t>(BiquadKind::LowPass), 3400.0f, 0.0f, 0.707f, kRate));
}

VoicesLeveler new_voices_leveler(const output::RtVoices& settings) { return VoicesLeveler(settings); }

// The loudness is taken from the input before any gain, so target minus loudness is the whole gain
// wanted, not a correction to the present one.
VoicesMeters VoicesLeveler::process(std::span<float> left, std::span<float> right) noexcept {
    const std::size_t n = left.size();
    double sk = 0.0, sm = 0.0, ss = 0.0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float m = (left[i] + right[i]) * 0.5f;
        const float k = k_.tick(m);
        const float s = speech_lp_.tick(speech_hp_.tick(m));
        sk += static_cast<double>(k) * k;
        sm += static_cast<double>(m) * m;
        ss += static_cast<double>(s) * s;
        peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    }
    // The mono mix stands for both channels, and loudness sums channel energies, hence the factor
    // 2.
    const double block_power = 2.0 * sk / static_cast<double>(n);
    const auto level = static_cast<float>(10.0 * std::log10(std::max(ss / static_cast<double>(n), 1e-12)));

    // The noise floor follows a quieter block at once but rises only 0.03 dB per block, about 3
    // dB/s with 480 frames. The first block sets the floor to its own level, so it can't count as
    // speech.
    if (!floor_set_) {
        floor_db_ = level;
        floor_set_ = true;
    } else if (level < floor_db_) {
        floor_db_ = level;
    } else {
        floor_db_ += 0.03f;
    }

    // Speech must stand 8 dB above the floor and have over a quarter of its energy in the speech
    // band. The test on sm comes before the division so that silence never divides by zero.
    const bool speech = level > -70.0f && level > floor_db_ + 8.0f && sm > 1e-12 && ss / sm > 0.25;
    if (speech) {
        // After the last speech block, 19 more blocks stay active and the 20th ends it. Histories
        // are written only here, so pauses don't pull the loudness down.
        hold_ = 20;
        long_[long_pos_] = block_power;
        long_pos_ = (long_pos_ + 1) % long_.size();
        long_count_ = std::min(long_count_ + 1, long_.size());
        short_[short_pos_] = block_power;
        short_pos_ = (short_pos_ + 1) % short_.size();
        short_count_ = std::min(short_count_ + 1, short_.size());
        active_ = true;
    } else if (hold_ == 0) {
        active_ = false;
    } else {
        --hold_;
        active_ = hold_ != 0;
    }

    auto mean_of = [](const auto& hist, std::size_t count) {
        double sum = 0.0;
        for (std::size_t i = 0; i < count; ++i) sum += hist[i];
        return count ? sum / static_cast<double>(count) : 0.0;
    };
    // The histories fill from slot 0 and then wrap, so their first `count` slots are the entries.
    loudness_ = long_count_ ? lufs_of(mean_of(long_, long_count_)) : -100.0f;

    const float block_s = static_cast<float>(n) / kRate;
    // Outside these conditions the gain holds its last value and is still applied below.
    if (active_ && long_count_ >= 8) {
        // Flooring both limits at 0 keeps the clamp's bounds in order even for negative settings.
        // With target -18, loudness -30 and a boost limit of 9, the wanted 12 dB becomes 9.
        const float desired =
            std::clamp(settings_.targetLufs - loudness_, -std::max(settings_.maxCutDb, 0.0f),
                       std::max(settings_.maxBoostDb, 0.0f));
        if (desired <= gain_db_) {
            const float fast = short_count_ ? lufs_of(mean_of(short_, short_count_)) : -100.0f;
            // Cuts run at 40 dB/s, or 150 when the latest speech blocks plus the present gain
            // exceed the target by 6 dB. For 480 frames that is 0.4 or 1.5 dB, against 0.12 dB for
            // a rise; the min keeps each step from overshooting.
            const float rate = fast + gain_db_ > settings_.targetLufs + 6.0f ? 150.0f : 40.0f;
            gain_db_ -= std::min(rate * block_s, gain_db_ - desired);
        } else {
            gain_db_ += std::min(12.0f * block_s, desired - gain_db_);
        }
    }

    float target = db_to_gain(gain_db_);
    const float ceiling = db_to_gain(settings_.ceilingDb);
    // The cap uses this block's own peak: at peak 0.8 and ceiling 0.9 the gain can't pass 1.125.
    // The ramp's start is lowered too, or early samples could still exceed the ceiling. gain_db_
    // stays as it was, so the cap doesn't outlast the block.
    if (peak > 1e-9f && ceiling < peak * target) {
        target = ceiling / peak;
        ramp_.gain = std::min(ramp_.gain, target);
    }
    ramp_.apply(target, left, right);
    return VoicesMeters{target <= 1e-10f ? -200.0f : 20.0f * std::log10(target), loudness_, active_};
}

// ---- leveler -----------------------------------------------------------------------------

void Leveler::reset() noexcept {
    kl_.clear();
    kr_.clear();
    long_.fill(0.0);
    long_sum_ = 0.0;
    long_pos_ = long_count_ = 0;
    short_.fill(0.0);
    short_sum_ = 0.0;
    short_pos_ = short_count_ = 0;
    gain_db_ = 0.0f;
    ramp_.gain = 1.0f;
    short_term_ = momentary_ = -100.0f;
    frozen_ = true;
}

LevelerMeters Leveler::process(std::span<float> left, std::span<float> right) noexcept {
    const std::size_t n = left.size();
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float kl = kl_.tick(left[i]);
        const float kr = kr_.tick(right[i]);
        s += static_cast<double>(kl) * kl + static_cast<double>(kr) * kr;
    }
    const double q = s / static_cast<double>(n);

    // The running sum swaps the outgoing entry for the new one; slots not yet filled hold 0, so
    // this also works before the ring wraps.
    long_sum_ += q - long_[long_pos_];
    long_[long_pos_] = q;
    long_pos_ = (long_pos_ + 1) % long_.size();
    long_count_ = std::min(long_count_ + 1, long_.size());
    // Rounding in the running sum could leave it slightly below zero, so it is floored first. The
    // count is at least 1 here.
    short_term_ = lufs_of(std::max(long_sum_, 0.0) / static_cast<double>(long_count_));

    short_sum_ += q - short_[short_pos_];
    short_[short_pos_] = q;
    short_pos_ = (short_pos_ + 1) % short_.size();
    short_count_ = std::min(short_count_ + 1, short_.size());
    momentary_ = lufs_of(std::max(short_sum_, 0.0) / static_cast<double>(short_count_));

    const float step = std::max(settings_.speedDbPerS, 0.0f) * static_cast<float>(n) / kRate;
    // Freezing stops only the gain's movement; the histories keep filling and the held gain is
    // still applied. The 30 blocks keep a short first measurement from steering it.
    frozen_ = momentary_ < settings_.freezeBelowLufs || long_count_ < 30;
    if (!frozen_) {
        const float desired = std::clamp(settings_.targetLufs - short_term_, -std::max(settings_.maxCutDb, 0.0f),
                                         std::max(settings_.maxGainDb, 0.0f));
        if (desired <= gain_db_) {
            // When the momentary loudness is over 8 dB above target, the cut runs four times
            // faster than the set speed.
            const float down = momentary_ > settings_.targetLufs + 8.0f ? 4.0f * step : step;
            gain_db_ -= std::min(down, gain_db_ - desired);
        } else {
            gain_db_ += std::min(step, desired - gain_db_);
        }
    }
    ramp_.apply(db_to_gain(gain_db_), left, right);
    return LevelerMeters{gain_db_, short_term_, frozen_};
}

// ---- unmask ------------------------------------------------------------------------------

float Unmask::process(std::span<float> left, std::span<float> right, bool speaking, float voice_db,
                      float request_db) noexcept {
    const output::RtUnmask& u = settings_;
    float target = 0.0f;
    // The voice asks for depthDb only when enabled, while the request counts regardless. The
    // larger wins, within 0 to 18 dB: depth 6 and request 9 give 9.
    if (enabled_ && speaking && voice_db > u.thresholdDb) target = u.depthDb;
    target = std::max(target, std::min(request_db, 18.0f));
    target = std::clamp(target, 0.0f, 18.0f);
    if (!(target > 0.0f) && !(depth_ > 0.0f)) {
        depth_ = 0.0f;
        return depth_;
    }
    // The filters were idle at depth 0, so their memory belongs to older audio and is dropped
    // before they start again.
    if (!(depth_ > 0.0f)) {
        l_.clear();
        r_.clear();
    }
    const float reference = std::max({u.depthDb, target, 1.0f});
    constexpr float kUnbounded = std::numeric_limits<float>::infinity();
    // Steps are in dB per 48-sample piece, which is 1 ms: a 6 dB reference with a 20 ms attack
    // moves 0.3 dB per piece. A time of 0 gives an infinite step, which the min or max below cuts
    // to the target.
    const float attack = u.attackMs > 0.0f ? reference / u.attackMs : kUnbounded;
    const float release = u.releaseMs > 0.0f ? reference / u.releaseMs : kUnbounded;

    const float lo = std::max(u.lowHz, 20.0f);
    // Keeping the upper edge 6% above the lower one keeps ratio - 1 above zero. For 1000 to 4000
    // Hz the centre is 2000 and q is 2 / 3.
    const float hi = std::max(u.highHz, 1.06f * lo);
    const float ratio = hi / lo;
    const float centre = std::clamp(std::sqrt(lo * hi), 1.0f, 0.499f * kRate);
    const float q = std::clamp(std::sqrt(ratio) / (ratio - 1.0f), 0.2f, 8.0f);

    constexpr std::size_t kPiece = 48;
    const std::size_t n = left.size();
    // Redesigning the bell for each piece turns the depth change into small steps instead of one
    // jump per block.
    for (std::size_t at = 0; at < n; at += kPiece) {
        if (target > depth_) depth_ = std::min(depth_ + attack, target);
        if (depth_ > target) depth_ = std::max(depth_ - release, target);
        const BiquadCoeffs c = design_biquad(static_cast<std::uint8_t>(BiquadKind::Bell), centre, -depth_, q, kRate);
        l_.set(c);
        r_.set(c);
        const std::size_t len = std::min(kPiece, n - at);
        l_.process(left.subspan(at, len));
        r_.process(right.subspan(at, len));
    }
    return depth_;
}

}  // namespace bnk::engine::dsp
