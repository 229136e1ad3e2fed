#include "engine/dsp/dynamics.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/common.hpp"

namespace bnk::engine::dsp {
namespace {

// Per-sample decibel conversions through the natural logarithm and exponential: within a
// few millionths of a dB of the base-10 forms at about half the cost.
constexpr float kDbPerNeper = 8.68588964f;     // 20 / ln 10
constexpr float kNepersPerDb = 0.115129255f;   // ln 10 / 20

inline float sample_level_db(float v) {
    if (!(v > 1e-10f)) return -200.0f;
    return kDbPerNeper * std::log(v);
}

inline float sample_db_to_gain(float db) { return std::exp(db * kNepersPerDb); }

}  // namespace

Compressor::Compressor(const CompressorSettings& s) { set(s); }

void Compressor::set(const CompressorSettings& s) {
    threshold_ = s.threshold;
    ratio_ = std::max(s.ratio, 1.0f);
    knee_ = std::max(s.knee, 0.0f);
    attack_ = s.attack;
    release_ = s.release;
    makeup_gain_ = s.makeup_gain;
    gain_attack_ = time_coeff(attack_, sample_rate_);
    gain_release_ = time_coeff(release_, sample_rate_);
    makeup_ = db_to_gain(makeup_gain_);
    // A hundredth of a dB under the knee's foot dwarfs the logarithm's rounding. Levels
    // at the -200 dB floor must also land under it, hence the lower bound.
    const float foot = threshold_ - knee_ / 2.0f - 0.01f;
    const bool safe = std::fabs(threshold_) < 1000.0f && foot > -190.0f && foot < 1000.0f;
    quiet_ = safe ? db_to_gain(foot) : 0.0f;
}

float Compressor::target_gain_db(float d) const {
    const float s = 1.0f / ratio_ - 1.0f;
    if (knee_ <= 0.0f) return d > 0.0f ? d * s : 0.0f;
    if (2.0f * d < -knee_) return 0.0f;
    if (2.0f * std::fabs(d) <= knee_) {
        const float e = d + knee_ / 2.0f;
        return e * e * s / (2.0f * knee_);
    }
    return d * s;
}

float Compressor::process(std::span<float> block) {
    float env = envelope_;
    float g = gain_;
    float result = 0.0f;
    for (float& x : block) {
        const float a = std::fabs(x);
        env += (a - env) * (a > env ? env_attack_ : env_release_);
        env = flush_env(env);
        const float target = env < quiet_ ? 0.0f : target_gain_db(sample_level_db(env) - threshold_);
        g += (target - g) * (g > target ? gain_attack_ : gain_release_);
        if (std::fabs(g) < 1e-12f) g = 0.0f;  // the release tail towards 0 dB would go denormal
        x = x * sample_db_to_gain(g) * makeup_;
        result = std::max(result, -g);
    }
    envelope_ = env;
    gain_ = g;
    return result;
}

DeEsser::DeEsser(const DeEsserSettings& s) { set(s); }

void DeEsser::set(const DeEsserSettings& s) {
    const float a = std::clamp(std::isnan(s.amount) ? 0.0f : s.amount, 0.0f, 1.0f);
    threshold_ = -8.0f * a - 4.0f;
    scale_ = 2.5f * a + 0.5f;
    quiet_ratio_ = db_to_gain(threshold_ - 0.01f);
    float f = s.frequency;
    if (!(f >= 1.0f)) f = 1.0f;
    f = std::min(f, 0.499f * sample_rate_);
    const float w = kTwoPi * f / sample_rate_;
    const float alpha = std::sin(w) / 2.4f;
    const float k = 1.0f / (1.0f + alpha);
    b0_ = alpha * k;
    b1_ = 0.0f;
    b2_ = -alpha * k;
    a1_ = -2.0f * std::cos(w) * k;
    a2_ = (1.0f - alpha) * k;
}

float DeEsser::process(std::span<float> block) {
    float z1 = z1_, z2 = z2_;
    float be = band_env_, fe = full_env_, red = reduction_;
    float result = 0.0f;
    for (float& x : block) {
        const float in = x;
        const float y = b0_ * in + z1;
        z1 = flush_state(b1_ * in - a1_ * y + z2);
        z2 = flush_state(b2_ * in - a2_ * y);
        const float ay = std::fabs(y);
        be = flush_env(be + (ay - be) * (ay > be ? band_attack_ : band_release_));
        const float ax = std::fabs(in);
        fe = flush_env(fe + (ax - fe) * (ax > fe ? full_attack_ : full_release_));
        float r = 0.0f;
        if (fe > 0.003f) {
            const float q = be / std::max(fe, 1e-9f);
            // Well under the threshold the clamp gives 0 anyway: skip the logarithm.
            if (!(q < quiet_ratio_)) {
                const float D = sample_level_db(q);
                r = std::clamp((D - threshold_) * scale_, 0.0f, 12.0f);
            }
        }
        red = flush_env(red + (r - red) * (r > red ? red_attack_ : red_release_));
        // No reduction cuts nothing: 1 - e^0 is exactly 0.
        const float cut = red == 0.0f ? 0.0f : 1.0f - sample_db_to_gain(-red);
        x = in - y * cut;
        result = std::max(result, red);
    }
    z1_ = z1;
    z2_ = z2;
    band_env_ = be;
    full_env_ = fe;
    reduction_ = red;
    return result;
}

}  // namespace bnk::engine::dsp
