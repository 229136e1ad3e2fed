#pragma once
// Reverberator: eight parallel damped combs and four series allpasses, lengths scaled from
// their 44.1 kHz tunings by the room size. Buffers are allocated once at their longest;
// room-size changes only move the active lengths.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dsp/delay_line.hpp"

namespace bnk::engine::dsp {

// Chooses the combs' lanes: eight a vector (AVX2 machines, the default there) or four;
// false when the machine cannot run eight. For the tests of both builds of the loop.
bool select_reverb_lanes(bool wide);

class Reverb {
public:
    static constexpr std::size_t kCombs = 8;
    static constexpr std::size_t kAllpasses = 4;
    static constexpr std::size_t kCombSize = 4096;
    static constexpr std::size_t kAllpassSize = 1024;
    static constexpr float kSampleRate = 48000.0f;
    static constexpr std::size_t kStretch = 512;  // the in-place passes' scratch

    Reverb(float room_size, float decay_s, float damping, float wet);

    void set_params(float room_size, float decay_s, float damping, float wet);
    float process_sample(float x);
    // The same as process_sample over n samples (identical results), the eight combs in
    // vector lanes; out may be in. Any length: the render runs whole stretches of a take.
    void process_block(const float* in, float* out, std::size_t n);
    // In place: each sample gets this reverb's output × wet added (x + reverb(x) × wet).
    void process_mixed(float wet, float* samples, std::size_t n);
    // In place: the echo's repeat first (x + tap × echo_mix, as echo.process_block gives
    // the tap), then this reverb's output × wet of that. The same to the bit as the two
    // passes one after the other, the echo's serial feedback running beside the combs.
    void process_after_echo(DelayLine& echo, float echo_mix, float wet, float* samples, std::size_t n);
    // The wet ramp, advanced once per sample by the owner before use.
    float next_wet() { return wet_.next(); }
    const LinearRamp& wet() const { return wet_; }
    void clear();

    std::size_t comb_length(std::size_t k) const { return combs_[k].length; }
    float comb_feedback(std::size_t k) const { return combs_[k].feedback; }
    float comb_damping(std::size_t k) const { return combs_[k].damping; }
    std::size_t allpass_length(std::size_t k) const { return allpasses_[k].length; }

private:
    struct Lanes;
    void begin_pass(Lanes& lanes);
    void end_pass(const Lanes& lanes);

    struct Comb {
        std::vector<float> buffer;
        std::size_t length = 1;
        std::size_t index = 0;
        float feedback = 0.0f;
        float damping = 0.0f;
        float store = 0.0f;
    };
    struct Allpass {
        std::vector<float> buffer;
        std::size_t length = 1;
        std::size_t index = 0;
    };
    std::array<Comb, kCombs> combs_;
    std::array<Allpass, kAllpasses> allpasses_;
    LinearRamp wet_;
    bool dirty_ = false;  // something was written since the last clear
};

}  // namespace bnk::engine::dsp
