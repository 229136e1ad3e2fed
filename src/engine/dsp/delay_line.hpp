#pragma once
// Tempo-synchronised echo: a long delay buffer whose delay changes crossfade over 25 ms and
// whose feedback path darkens (one-pole low-pass) and thins (120 Hz high-pass) each repeat.
// Also the linear ramp shared by the time-based effects.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bnk::engine::dsp {

// A value that glides to a new target over 480 samples.
struct LinearRamp {
    static constexpr std::uint32_t kSteps = 480;
    float current = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    std::uint32_t remaining = 0;

    void jump(float v) {
        current = target = v;
        step = 0.0f;
        remaining = 0;
    }
    void set_target(float v) {
        if (v == target) return;
        target = v;
        step = (target - current) / static_cast<float>(kSteps);
        remaining = kSteps;
    }
    // Advances one sample and returns the value to use for it.
    float next() {
        if (remaining > 0) {
            --remaining;
            current = remaining == 0 ? target : current + step;
        }
        return current;
    }
};

// Beats of an echo note value index: "1/4", "1/8", "1/8d", "1/8t", "1/16" (other: "1/8").
float echo_division_beats(std::uint8_t division);
// Delay of a note value at a tempo, in samples: clamp(tempo, 40, 240), rounded, 1..131071.
std::int64_t echo_tempo_delay(float tempo_bpm, std::uint8_t division);

class DelayLine {
public:
    static constexpr std::size_t kSize = 131072;  // 2.73 s
    static constexpr std::int64_t kMaxDelay = static_cast<std::int64_t>(kSize) - 1;
    static constexpr std::uint32_t kFadeLength = 1200;  // 25 ms
    static constexpr float kSampleRate = 48000.0f;

    DelayLine(float feedback, float tone_hz, float mix, float tempo_bpm, std::uint8_t division);

    void set_params(float feedback, float tone_hz, float mix, std::int64_t delay_samples);
    float process_sample(float x);
    // The same as process_sample over n samples (identical results); out may be in.
    void process_block(const float* in, float* out, std::size_t n);
    // The mix ramp, advanced once per sample by the owner before use.
    float next_mix() { return mix_.next(); }
    const LinearRamp& mix() const { return mix_; }
    void clear();

    // The line's state in locals for a run of samples without a crossfade: the echo's own
    // blocks and the render's echo into the reverb (Reverb::process_after_echo). Used only
    // from files built without fused multiply-adds, so every build gives the same bits.
    struct Run {
        static constexpr std::size_t kMask = kSize - 1;
        float* buf;
        std::size_t write;
        std::size_t delay;
        float tone, s1, s2;
        float tone_coeff, feedback, b0, b1, b2, a1, a2;

        // The tap of the sample at the write position.
        float tap() const { return buf[(write - delay) & kMask]; }
        // One sample's feedback path: darkened, thinned, back into the line. The states
        // only rarely come near zero, so their flush is a branch off the recursion's path.
        inline __attribute__((always_inline)) void feed(float x, float y) {
            tone += (y - tone) * tone_coeff;
            const float hx = tone;
            const float h = b0 * hx + s1;
            float n1 = b1 * hx - a1 * h + s2;
            float n2 = b2 * hx - a2 * h;
            if (__builtin_expect(std::fabs(n1) < 1e-24f || std::fabs(n2) < 1e-24f, 0)) {
                asm volatile("");  // keeps it a branch: a blend would sit on every sample's path
                if (std::fabs(n1) < 1e-24f) n1 = 0.0f;
                if (std::fabs(n2) < 1e-24f) n2 = 0.0f;
            }
            s1 = n1;
            s2 = n2;
            buf[write] = x + h * feedback;
            write = (write + 1) & kMask;
        }
    };
    // Takes the state into a run; only while no crossfade is pending (fade_remaining() 0).
    Run begin_run();
    void end_run(const Run& run);

    std::int64_t current_delay() const { return current_; }
    std::int64_t target_delay() const { return target_; }
    std::uint32_t fade_remaining() const { return fade_; }
    float feedback() const { return feedback_; }
    float tone_coeff() const { return tone_coeff_; }

private:
    std::vector<float> buffer_;
    std::size_t write_ = 0;
    std::int64_t current_ = 1;
    std::int64_t target_ = 1;
    std::uint32_t fade_ = 0;
    LinearRamp mix_;
    float feedback_ = 0.0f;
    float tone_coeff_ = 1.0f;
    float tone_state_ = 0.0f;
    float hb0_ = 1.0f, hb1_ = 0.0f, hb2_ = 0.0f, ha1_ = 0.0f, ha2_ = 0.0f;
    float hs1_ = 0.0f, hs2_ = 0.0f;
    bool dirty_ = false;  // something was written since the last clear
};

}  // namespace bnk::engine::dsp
