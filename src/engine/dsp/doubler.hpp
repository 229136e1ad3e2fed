#pragma once
// Doubler: two or three late, slightly detuned copies of the voice. Each copy reads a
// 4096-sample delay line at a delay that swings with a slow sine; the swing's depth is
// chosen so that its Doppler pitch offset peaks at the requested detune.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/params/dsp_params.hpp"

namespace bnk::engine::dsp {

// delay_ms used clamped to 10..40, detune_cents to 0..25, width to 0..1 (× 0.35), mix to
// 0..1 (× 0.70710677); copies 3 adds the third copy.
using engine::DoublerParams;

class Doubler {
public:
    static constexpr std::size_t kRing = 4096;
    static constexpr std::size_t kCopies = 3;
    static constexpr float kMaxDepth = 719.0f;
    static constexpr float kMixScale = 0.70710677f;

    explicit Doubler(const DoublerParams& params);

    void set_params(const DoublerParams& params) { params_ = params; }
    const DoublerParams& params() const { return params_; }

    // lead: the corrected lead (read only); wet: read (lead's harmony voices) and added to.
    void process(const float* lead, float* wet, std::size_t n);
    // Two doublers of one lead, each adding to its own wet, exactly as their process()
    // would. Two-copy doublers that swing in step (built alike but for delay and width, and
    // fed alike since) share one swing and run side by side.
    static void process_pair(Doubler& left, Doubler& right, const float* lead, float* wet_left, float* wet_right,
                             std::size_t n);
    void reset();

    // Per-copy depth and centre (samples) for the present settings; 3 entries, the third
    // only meaningful with three copies.
    struct Geometry {
        std::array<float, kCopies> depth{};
        std::array<float, kCopies> centre{};
    };
    Geometry geometry() const;
    float gain() const { return gain_; }

private:
    void reset_phasors();
    void normalise_phasors();
    bool in_step_with(const Doubler& other) const;

    std::vector<float> ring_;
    std::size_t index_ = 0;
    std::array<float, kCopies> cos_{};
    std::array<float, kCopies> sin_{};
    std::array<float, kCopies> rot_cos_{};
    std::array<float, kCopies> rot_sin_{};
    DoublerParams params_;
    float gain_ = 0.0f;
};

}  // namespace bnk::engine::dsp
