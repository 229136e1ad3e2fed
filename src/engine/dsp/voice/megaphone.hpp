#pragma once
// Two character stages of the voice block: the radio (a fourth-order band-pass into a
// tanh saturator) and the megaphone (a horn band with an 8 dB honk, a biased overdrive
// whose bias is taken out again, and three short reflections). Both run in place.
#include <array>
#include <cstddef>
#include <span>

#include "engine/dsp/biquad.hpp"
#include "engine/dsp/delay_line.hpp"

namespace bnk::engine::dsp {

class Radio {
public:
    Radio(float low_hz, float high_hz, float drive_db, float mix);
    void set_params(float low_hz, float high_hz, float drive_db, float mix);
    void process(std::span<float> block);
    void clear();

    float low_corner() const { return low_; }
    float high_corner() const { return high_; }
    const LinearRamp& drive() const { return drive_; }
    const LinearRamp& mix() const { return mix_; }

private:
    std::array<Biquad, 4> sections_{};
    LinearRamp drive_;
    LinearRamp mix_;
    float low_ = 300.0f;
    float high_ = 3400.0f;
};

class Megaphone {
public:
    static constexpr std::size_t kHistory = 1024;

    Megaphone(float drive_db, float room, float mix);
    void set_params(float drive_db, float room, float mix);
    void process(std::span<float> block);
    void clear();

    float room() const { return room_; }
    const LinearRamp& drive() const { return drive_; }
    const LinearRamp& mix() const { return mix_; }

private:
    std::array<Biquad, 5> sections_{};
    std::array<float, kHistory> history_{};
    std::size_t index_ = 0;
    LinearRamp drive_;
    LinearRamp mix_;
    float room_ = 0.35f;
};

}  // namespace bnk::engine::dsp
