/*
 * Runs the modulator slots once per audio block, adding their moving values to a copy of the
 * parameters. run advances a beat clock; with no live slot it hands back plain parameters,
 * otherwise it measures the input level, copies front into work_ and lets the slots change that
 * copy in index order. Phases, followers and smoothers carry over between calls, so run needs
 * exactly one call per block. The returned pointer is either front or work_, and a later call may
 * overwrite work_.
 */
#include "engine/modulators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/params/params_targets.hpp"

namespace bnk::engine {

ModulatorRunner::ModulatorRunner() {
    // -1 differs from the first cycle, 0, so the random shape draws a value at once instead of
    // holding 0.
    last_cycle_.fill(-1);
    midi_seen_ = MIDI_START_COUNT.load(std::memory_order_relaxed);
}

namespace {
bool live(const ModSlotPlan& s) { return s.enabled && s.targetFound && s.depth != 0.0f; }

double frac(double x) {
    double f = x - std::floor(x);
    return f < 0.0 ? f + 1.0 : f;
}
}  // namespace

ModulatorRunner::Outcome ModulatorRunner::run(const DspParams& front, bool fresh, std::span<const float> input) {
    // Beat clock.
    const std::uint32_t starts = MIDI_START_COUNT.load(std::memory_order_relaxed);
    if (starts != midi_seen_) {
        midi_seen_ = starts;
        beat_ = 0.0;
    }
    const double tempo = std::clamp(static_cast<double>(front.tune.tempo), 40.0, 240.0);
    // Each call counts as 480 samples at 48000 Hz, or 10 ms: at tempo 120 the beat moves by 0.02.
    // This also runs while no slot is live, so synced slots come back in step.
    beat_ += (480.0 / 48000.0) * tempo / 60.0;

    const auto& plan = front.modulators;
    bool any = false;
    if (plan.enabled)
        for (const auto& s : plan.slots) any = any || live(s);

    if (!any) {
        for (auto& v : MODULATOR_LIVE_VALUES) v.store(0.0f, std::memory_order_relaxed);
        if (modulated_) {
            // One more update with plain parameters, or the stages would keep the last modulated
            // values.
            modulated_ = false;
            work_ = front;
            return {&work_, true};
        }
        return {&front, fresh};
    }

    double sum = 0.0;
    for (float x : input) sum += static_cast<double>(x) * x;
    const double rms = input.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(input.size()));
    const double db = rms <= 1e-10 ? -140.0 : 20.0 * std::log10(rms);
    // Maps -60 dB to 0 and 0 dB to 1, so an RMS of 0.1 (-20 dB) gives about 0.67.
    const float level = static_cast<float>(std::clamp((db + 60.0) / 60.0, 0.0, 1.0));

    work_ = front;
    for (std::size_t i = 0; i < MODULATOR_SLOTS; ++i) {
        const ModSlotPlan& s = plan.slots[i];
        if (!live(s) || s.targetIndex >= MODULATION_TARGETS.size()) {
            MODULATOR_LIVE_VALUES[i].store(0.0f, std::memory_order_relaxed);
            smoothed_[i] = 0.0f;
            follower_[i] = 0.0f;
            continue;
        }
        float v = 0.0f;
        float tc = 0.0f;  // 0: no smoothing
        // Free-running slots advance their phase in here, so it may be called only once per slot
        // and block.
        auto position = [&]() -> double {
            if (s.beats > 0.0f) return beat_ / static_cast<double>(s.beats);
            phase_[i] += 0.01 * std::clamp(static_cast<double>(s.rateHz), 0.01, 20.0);
            return phase_[i];
        };
        if (s.kind == 1) {
            const float t = std::max(level > follower_[i] ? s.attackMs : s.releaseMs, 0.0f);
            const float k = t == 0.0f ? 1.0f : 1.0f - std::exp(-10.0f / t);
            follower_[i] += k * (level - follower_[i]);
            v = follower_[i];
        } else if (s.kind == 2) {
            const double pos = position();
            const auto n = static_cast<std::int64_t>(std::max<std::uint8_t>(s.stepCount, 1));
            // Position 5.3 with 4 steps plays step 1.
            std::int64_t idx = static_cast<std::int64_t>(std::floor(pos)) % n;
            if (idx < 0) idx += n;
            v = std::clamp(s.steps[static_cast<std::size_t>(idx)], 0.0f, 1.0f);
            tc = s.glide > 1.0f ? 255.0f : std::max(s.glide, 0.0f) * 250.0f + 5.0f;
        } else {
            const double phase = position();
            if (s.shape == 5) {
                const double fl = std::floor(phase);
                // Converting a double outside the int64 range is undefined, hence the limits.
                const std::int64_t cycle = fl >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                           : fl <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                                           : static_cast<std::int64_t>(fl);
                if (cycle != last_cycle_[i]) {
                    last_cycle_[i] = cycle;
                    // One generator serves all slots. Its state must not be 0, where these shifts
                    // would stay stuck.
                    rng_ ^= rng_ << 13;
                    rng_ ^= rng_ >> 17;
                    rng_ ^= rng_ << 5;
                    random_[i] = static_cast<float>(static_cast<double>(rng_) * (1.0 / 4294967296.0) * 2.0 - 1.0);
                }
                v = random_[i];
                tc = 5.0f;
            } else {
                const double f = frac(phase);
                switch (s.shape) {
                    case 0: v = static_cast<float>(std::sin(2.0 * std::numbers::pi * f)); break;
                    case 1: v = static_cast<float>(f < 0.25 ? 4 * f : f < 0.75 ? 2 - 4 * f : 4 * f - 4); break;
                    case 2: v = f < 0.5 ? 1.0f : -1.0f, tc = 5.0f; break;
                    case 3: v = static_cast<float>(2 * f - 1), tc = 5.0f; break;
                    default: v = static_cast<float>(1 - 2 * f), tc = 5.0f; break;
                }
            }
        }
        if (tc > 0.0f) smoothed_[i] += (v - smoothed_[i]) * (1.0f - std::exp(-10.0f / tc));
        else smoothed_[i] = v;
        MODULATOR_LIVE_VALUES[i].store(smoothed_[i], std::memory_order_relaxed);

        const ModulationTarget& t = MODULATION_TARGETS[s.targetIndex];
        // Read from work_, not front, so slots sharing a target add up in slot order. With range 0
        // to 10, base 5, value 0.5 and depth 0.4 the result is 5 + 2 = 7.
        const float base = t.get(work_);
        const float d = std::clamp(s.depth, -1.0f, 1.0f);
        t.set(work_, std::clamp(base + smoothed_[i] * d * (t.max - t.min), t.min, t.max));
    }
    modulated_ = true;
    return {&work_, true};
}

}  // namespace bnk::engine
