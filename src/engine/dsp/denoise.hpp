#pragma once
// Noise-suppression stage: runs the suppressor on 480-sample frames, aligns the dry
// signal with the suppressor's one-frame delay, mixes part of the removed signal back by
// strength and, while someone speaks, returns the removed high band (voice protection).
#include <array>
#include <memory>
#include <span>

#include "engine/dsp/suppressor.hpp"

namespace bnk::engine::dsp {

class Denoiser {
public:
    using Factory = std::unique_ptr<Suppressor> (*)();
    // The main backend `kind` and the light one that set_light() selects.
    explicit Denoiser(SuppressorKind kind = kDefaultSuppressor, SuppressorKind light = kLightSuppressor);
    // With suppressors of the caller's making (each factory is called again on reset);
    // without a light factory set_light() changes nothing.
    explicit Denoiser(Factory main, Factory light = nullptr);
    // First min(length, 480) samples in place; returns this frame's voice probability.
    // Output is the input one block (480 samples) later with the noise taken out.
    float process(std::span<float> block, float strength, bool voice_protect);
    // Fresh suppressor states, empty delay line, cleared filter and probabilities. Never
    // allocates or frees: the spares made beforehand take over and the used states wait
    // in take_retired() for a control thread to free them. A backend without a spare
    // keeps its used state until offer_spare() brings a fresh one.
    void reset();
    // Runs the light backend instead of the main one (or back). Allocation-free; the
    // backend taken over first catches up on the previous frame, so the output stays
    // exactly one block late with no gap.
    void set_light(bool light) noexcept;
    bool light() const { return active_ == 1; }
    // Hands the stage a fresh state made on a control thread (ownership passes); it goes
    // to the backend of the same name. Returns the state the caller must free off the
    // audio thread: the used one it replaced, the offered one when none is wanted, or null.
    Suppressor* offer_spare(Suppressor* fresh) noexcept;
    // A state a reset retired, for the caller to free off the audio thread; null if none.
    Suppressor* take_retired() noexcept;

    // Gain of the removed part for a strength: 1 at 0, 0 from 0.995 up or when not finite.
    static float residual_gain(float strength);

    float voice_probability() const { return prob_; }
    float smoothed_probability() const { return smoothed_; }
    bool primed() const { return primed_; }
    std::string_view suppressor_name() const { return slots_[active_].state->name(); }

private:
    struct Slot {
        std::unique_ptr<Suppressor> state;
        std::unique_ptr<Suppressor> spare;    // fresh, for the next reset
        std::unique_ptr<Suppressor> retired;  // used, waiting to be freed elsewhere
        bool stale = false;                   // reset without a spare: the state is not fresh
    };
    std::array<Slot, 2> slots_;  // main, light
    int active_ = 0;
    bool catch_up_ = false;  // the backend just taken over has not seen the previous frame
    // The strength the residual gain was last taken for, and that gain.
    float residual_for_ = 0.0f, residual_ = 1.0f;
    std::array<float, 480> scaled_{};
    std::array<float, 480> sup_out_{};
    std::array<float, 480> wet_{};
    std::array<float, 480> prev_dry_{};
    std::array<float, 480> removed_{};
    // 2nd-order Butterworth high-pass at 4 kHz for the voice-protection band.
    float b0_ = 0.6893062f, b1_ = -1.3786124f, b2_ = 0.6893062f, a1_ = -1.27963233f, a2_ = 0.47759223f;
    float z1_ = 0.0f, z2_ = 0.0f;
    float prob_ = 0.0f;
    float smoothed_ = 0.0f;
    bool primed_ = false;
};

}  // namespace bnk::engine::dsp
