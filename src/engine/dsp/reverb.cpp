#include "engine/dsp/reverb.hpp"

#include <algorithm>
#include <cmath>

namespace bnk::engine::dsp {

namespace {
constexpr std::array<double, Reverb::kCombs> kCombTunings{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<double, Reverb::kAllpasses> kAllpassTunings{556, 441, 341, 225};
constexpr std::size_t kChunk = 512;
}  // namespace

Reverb::Reverb(float room_size, float decay_s, float damping, float wet) {
    for (auto& c : combs_) c.buffer.assign(kCombSize, 0.0f);
    for (auto& a : allpasses_) a.buffer.assign(kAllpassSize, 0.0f);
    set_params(room_size, decay_s, damping, wet);
    wet_.jump(wet_.target);
}

void Reverb::set_params(float room_size, float decay_s, float damping, float wet) {
    const double rate = static_cast<double>(kSampleRate);
    const double scale = (std::clamp(static_cast<double>(room_size), 0.0, 1.0) + 0.5) * rate / 44100.0;
    const double decay = std::max(static_cast<double>(decay_s), 0.05);
    const float damp = std::clamp(damping, 0.0f, 1.0f) * 0.4f;
    for (std::size_t k = 0; k < kCombs; ++k) {
        Comb& c = combs_[k];
        const auto len = static_cast<std::size_t>(
            std::clamp<long long>(std::llround(kCombTunings[k] * scale), 1, static_cast<long long>(kCombSize)));
        if (len != c.length && c.index >= len) c.index = 0;
        c.length = len;
        c.feedback = static_cast<float>(std::pow(10.0, -3.0 * static_cast<double>(len) / (decay * rate)));
        c.damping = damp;
    }
    for (std::size_t k = 0; k < kAllpasses; ++k) {
        Allpass& a = allpasses_[k];
        const auto len = static_cast<std::size_t>(std::clamp<long long>(
            std::llround(kAllpassTunings[k] * rate / 44100.0), 1, static_cast<long long>(kAllpassSize)));
        if (len != a.length && a.index >= len) a.index = 0;
        a.length = len;
    }
    wet_.set_target(std::clamp(wet, 0.0f, 1.0f));
}

float Reverb::process_sample(float x) {
    dirty_ = true;
    const float in = x * 0.125f;
    float sum = 0.0f;
    for (Comb& c : combs_) {
        const float o = c.buffer[c.index];
        c.store = c.damping * c.store + (1.0f - c.damping) * o;
        if (std::fabs(c.store) < 1e-20f) c.store = 0.0f;
        c.buffer[c.index] = c.store * c.feedback + in;
        if (++c.index >= c.length) c.index = 0;
        sum += o;
    }
    float a = sum;
    for (Allpass& ap : allpasses_) {
        const float o = ap.buffer[ap.index];
        ap.buffer[ap.index] = o * 0.5f + a;
        if (++ap.index >= ap.length) ap.index = 0;
        a = o - a;
    }
    return a;
}

void Reverb::process_block(const float* in, float* out, std::size_t n) {
    if (n == 0) return;
    dirty_ = true;
    std::fill_n(out, n, 0.0f);
    // Each filter goes in runs that end at its wrap point, so the loops carry no index
    // checks. A run visits each slot once: it reads them all, then writes them all. Only
    // the damping recurrence is sequential; the rest vectorises.
    float damped[kChunk];
    for (Comb& c : combs_) {
        float* buf = c.buffer.data();
        std::size_t idx = c.index;
        float store = c.store;
        const float damp = c.damping;
        const float undamp = 1.0f - damp;
        const float fb = c.feedback;
        std::size_t k = 0;
        while (k < n) {
            const std::size_t run = std::min({n - k, c.length - idx, kChunk});
            float* __restrict b = buf + idx;
            float* __restrict o = out + k;
            const float* __restrict x = in + k;
            for (std::size_t i = 0; i < run; ++i) {
                damped[i] = undamp * b[i];
                o[i] += b[i];
            }
            auto turn = [&](std::size_t i) {
                store = damp * store + damped[i];
                if (std::fabs(store) < 1e-20f) store = 0.0f;
                damped[i] = store;
            };
            std::size_t i = 0;
            for (; i + 4 <= run; i += 4) {
                turn(i);
                turn(i + 1);
                turn(i + 2);
                turn(i + 3);
            }
            for (; i < run; ++i) turn(i);
            for (std::size_t i = 0; i < run; ++i) b[i] = damped[i] * fb + x[i] * 0.125f;
            k += run;
            idx += run;
            if (idx >= c.length) idx = 0;
        }
        c.index = idx;
        c.store = store;
    }
    for (Allpass& ap : allpasses_) {
        float* buf = ap.buffer.data();
        std::size_t idx = ap.index;
        std::size_t k = 0;
        while (k < n) {
            // A run visits each slot at most once, so reads and writes never cross.
            const std::size_t run = std::min(n - k, ap.length - idx);
            float* __restrict b = buf + idx;
            float* __restrict o = out + k;
            for (std::size_t i = 0; i < run; ++i) {
                const float v = b[i];
                b[i] = v * 0.5f + o[i];
                o[i] = v - o[i];
            }
            k += run;
            idx += run;
            if (idx >= ap.length) idx = 0;
        }
        ap.index = idx;
    }
}

void Reverb::clear() {
    if (!dirty_) return;  // nothing written since the last clear: still all zeros
    for (Comb& c : combs_) {
        std::fill(c.buffer.begin(), c.buffer.end(), 0.0f);
        c.store = 0.0f;
        c.index = 0;
    }
    for (Allpass& a : allpasses_) {
        std::fill(a.buffer.begin(), a.buffer.end(), 0.0f);
        a.index = 0;
    }
    dirty_ = false;
}

}  // namespace bnk::engine::dsp
