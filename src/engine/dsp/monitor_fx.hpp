#pragma once
// Monitor effects: the voice through a high-pass and an optional pre-delay into a reverb,
// and in parallel into a tempo echo. Only the wet signal is produced; the caller mixes it
// into whichever feeds the wet destination names. Allocation happens only in the
// constructor.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dsp/delay_line.hpp"
#include "engine/dsp/reverb.hpp"
#include "engine/params/dsp_params.hpp"

namespace bnk::engine::dsp {

// The monitor part of the parameter block: free (delay time in ms instead of a note
// value), division "1/4" 0, "1/8" 1, "1/8d" 2, "1/8t" 3, "1/16" 4; wet_to "monitor" 0,
// "record" 1, "everything" 2.
using engine::MonitorFxParams;

// Field-by-field equality; floats compare by value, so a NaN is always a difference.
bool monitor_fx_params_equal(const MonitorFxParams& a, const MonitorFxParams& b);

// Echo length in samples for the monitor delay settings (free time or tempo note value).
std::int64_t monitor_echo_samples(const MonitorFxParams& p);

class MonitorFxBlock {
public:
    static constexpr std::size_t kBlock = 480;
    static constexpr std::size_t kPreDelayRing = 7201;  // 150 ms and one sample
    static constexpr std::uint32_t kRestBlocks = 3;

    explicit MonitorFxBlock(const MonitorFxParams& params);

    void apply_params(const MonitorFxParams& params);
    // Writes the wet signal of min(n, out_len, 480) samples into out (overwriting) and
    // returns true, or returns false and leaves out untouched when the block is at rest.
    bool process(const float* input, std::size_t n, bool run, float* out, std::size_t out_len);

    // Tails, delay lines and glides cleared: at rest, as after a build.
    void reset() { rest(); }

    bool active() const { return active_; }
    const MonitorFxParams& params() const { return params_; }
    std::size_t pre_delay_length() const { return pre_len_; }
    const DelayLine& delay() const { return delay_; }
    const Reverb& reverb() const { return reverb_; }

private:
    void setup(const MonitorFxParams& p);
    void rest();

    std::vector<float> pre_delay_;
    std::size_t pre_index_ = 0;
    std::size_t pre_len_ = 0;
    Reverb reverb_;
    DelayLine delay_;
    std::vector<float> send_;
    std::vector<float> echo_;
    MonitorFxParams params_;
    float b0_ = 1.0f, b1_ = 0.0f, b2_ = 0.0f, a1_ = 0.0f, a2_ = 0.0f;
    float s1_ = 0.0f, s2_ = 0.0f;
    float send_gain_ = 0.0f;
    float reverb_level_ = 0.0f;
    float delay_level_ = 0.0f;
    std::uint32_t silent_blocks_ = 0;
    bool active_ = false;
};

}  // namespace bnk::engine::dsp
