/*
 * Compares the left and right spectra bin by bin and turns their likeness into one mask per
 * channel. The constructor tabulates the band weights; process combines them with the likeness and
 * writes the left mask first, the right one w.bins floats later. No state carries over between
 * calls.
 */
#include "engine/dsp/karaoke/center.hpp"

#include <algorithm>
#include <cmath>

namespace bnk::engine::dsp::karaoke {

float centre_weight(std::size_t bin) {
    if (bin == 0) return 0.0f;
    const float f = static_cast<float>(bin) * 48000.0f / 4096.0f;
    const float lo = std::clamp(std::log2(f / 150.0f) + 1.0f, 0.0f, 1.0f);
    const float hi = std::clamp(1.0f - std::log2(f / 7000.0f), 0.0f, 1.0f);
    return std::min(lo, hi);
}

CentreModel::CentreModel() {
    for (std::size_t i = 0; i < kCentreBins; ++i) weights_[i] = centre_weight(i);
}

Status CentreModel::process(const SpectrumWindow& w, std::span<float> masks) {
    const std::size_t F = std::min(w.bins, kCentreBins);
    if (w.first < 0) {
        std::fill(masks.begin(), masks.end(), 0.0f);
        return {};
    }
    const Bin* L = w.frame(w.left, w.first);
    const Bin* R = w.frame(w.right, w.first);
    float* ml = masks.data();
    float* mr = masks.data() + w.bins;
    constexpr float kSpan = 1.0f - 0.6f;
    for (std::size_t i = 0; i < F; ++i) {
        const float e = weights_[i];
        if (e <= 0.0f) {
            ml[i] = 0.0f;
            mr[i] = 0.0f;
            continue;
        }
        const Bin l = L[i], r = R[i];
        const float pl = std::norm(l), pr = std::norm(r);
        const Bin m = (l + r) * 0.5f;
        const float sum = pl + pr;
        // Equal channels give 1. A right channel at half the left's amplitude gives 2 × 0.5 / 1.25
        // = 0.8, so u is 0.5 and g a quarter of the weight.
        const float s = 2.0f * (l * std::conj(r)).real() / sum;
        const float u = std::clamp((s - 0.6f) / kSpan, 0.0f, 1.0f);
        // For a silent bin this discards the result of the division by zero above.
        const float g = sum < 1e-20f ? 0.0f : e * u * u;
        ml[i] = pl > 1e-20f ? std::clamp((l * std::conj(m)).real() * g / pl, 0.0f, 1.0f) : 0.0f;
        mr[i] = pr > 1e-20f ? std::clamp(g * (m * std::conj(r)).real() / pr, 0.0f, 1.0f) : 0.0f;
    }
    return {};
}

}  // namespace bnk::engine::dsp::karaoke
