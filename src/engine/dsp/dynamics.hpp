#pragma once
// Compressor (peak envelope, soft-knee gain computer in dB, smoothed gain) and split-band
// de-esser. Both run in place and return the block's largest gain reduction in dB.
#include <span>

namespace bnk::engine::dsp {

class Compressor;
class DeEsser;

// How an offline run takes its levels' logarithms and its gains' exponentials: in vector
// lanes, as the live stages do (the same output to the bit), or the library's (within a
// few units in the last place of the lanes').
enum class OfflineMaths { Library, Lanes };

// A compressor and then a de-esser over a whole recording, for renders: the same as running
// both block by block, their recursions interleaved a block apart so they overlap, and the
// levels and gains between them taken a block at a time. Allocates nothing.
void compress_and_deess(Compressor& compressor, DeEsser& deesser, std::span<float> samples,
                        OfflineMaths maths = OfflineMaths::Lanes);

struct CompressorSettings {
    float threshold = -20.0f;  // dBFS
    float ratio = 3.0f;
    float attack = 8.0f;       // ms
    float release = 120.0f;    // ms
    float makeup_gain = 0.0f;  // dB
    float knee = 6.0f;         // dB
};

class Compressor {
public:
    explicit Compressor(const CompressorSettings& s = {});
    // New settings; envelope and gain state stay.
    void set(const CompressorSettings& s);
    float process(std::span<float> block);

    // Static gain computer: target gain in dB for a level overshoot d (dB above threshold).
    float target_gain_db(float overshoot_db) const;
    float gain_db() const { return gain_; }
    float envelope() const { return envelope_; }

private:
    friend void compress_and_deess(Compressor&, DeEsser&, std::span<float>, OfflineMaths);
    float threshold_ = -20.0f;
    float ratio_ = 1.0f;
    float attack_ = 0.0f;
    float release_ = 0.0f;
    float makeup_gain_ = 0.0f;
    float knee_ = 0.0f;
    float sample_rate_ = 48000.0f;
    float envelope_ = 0.0f;
    float env_attack_ = 0.0989248753f;    // 0.2 ms
    float env_release_ = 0.000520706177f;  // 40 ms
    float gain_attack_ = 0.0f;
    float gain_release_ = 0.0f;
    float gain_ = 0.0f;
    float makeup_ = 1.0f;
    // Envelopes below this are far enough under the knee that the target is 0 dB without
    // taking their level (0 when the settings leave no safe margin).
    float quiet_ = 0.0f;
};

struct DeEsserSettings {
    float frequency = 6500.0f;  // Hz, centre of the band
    float amount = 0.5f;        // 0..1
};

class DeEsser {
public:
    explicit DeEsser(const DeEsserSettings& s = {});
    // New band and amount; filter state, envelopes and reduction stay.
    void set(const DeEsserSettings& s);
    float process(std::span<float> block);

    float threshold_db() const { return threshold_; }
    float scale() const { return scale_; }
    float reduction_db() const { return reduction_; }

private:
    friend void compress_and_deess(Compressor&, DeEsser&, std::span<float>, OfflineMaths);
    float sample_rate_ = 48000.0f;
    float b0_ = 0, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    float z1_ = 0, z2_ = 0;
    float band_env_ = 0.0f;
    float band_attack_ = 0.0670880079f;     // 0.3 ms
    float band_release_ = 0.000694215298f;  // 30 ms
    float full_env_ = 0.0f;
    float full_attack_ = 0.0670880079f;
    float full_release_ = 0.000694215298f;
    float threshold_ = -4.0f;
    // Band ratios below this are far enough under the threshold to reduce nothing.
    float quiet_ratio_ = 0.0f;
    float scale_ = 0.5f;
    float reduction_ = 0.0f;
    float red_attack_ = 0.0408105254f;     // 0.5 ms
    float red_release_ = 0.000520706177f;  // 40 ms
};

}  // namespace bnk::engine::dsp
