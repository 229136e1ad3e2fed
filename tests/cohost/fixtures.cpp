/*
 * Makes repeatable input for the co-host tests: seeded noise and speech-like signals, a guest
 * device that feeds such a signal into a capture FIFO packet by packet, and a neutral strip. The
 * seed drives both the signals and the device's jitter.
 */
#include "fixtures.hpp"

#include <cmath>

namespace bnk::cohost_test {

std::vector<float> noise(std::size_t n, double rms_db, unsigned seed) {
    std::mt19937 rng(seed);
    // Zero-mean noise has a standard deviation equal to its RMS, so -20 dB becomes 0.1.
    std::normal_distribution<float> d(0.0f, static_cast<float>(std::pow(10.0, rms_db / 20.0)));
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

std::vector<float> talker(std::size_t n, double rms_db, unsigned seed) {
    // The 3 dB make up for the half-sine envelope, whose mean square while on is one half.
    std::vector<float> x = noise(n, rms_db + 3.0, seed);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double env = std::max(0.0, std::sin(2.0 * M_PI * 2.3 * t + seed));
        x[i] = static_cast<float>(x[i] * env);
    }
    return x;
}

GuestDevice::GuestDevice(double ppm, std::uint32_t packet, std::uint32_t jitter_packets, unsigned seed)
    : rate_(480.0 * (1.0 + ppm * 1e-6)), packet_(packet), jitter_(jitter_packets), rng_(seed), scratch_(packet) {}

void GuestDevice::tick(engine::cohost::CaptureFifo::Producer& fifo, const std::vector<float>& signal) {
    due_ += rate_;
    std::uint32_t ready = 0;
    // The fraction stays in due_: 480.48 per tick leaves 0.48, so about once in 1000 ticks two
    // packets of 480 come due. A packet size of 0 would loop forever.
    while (due_ >= packet_) {
        due_ -= packet_;
        ++ready;
    }
    ready += held_;
    held_ = 0;
    if (jitter_ > 0 && ready > 0) {
        // Packets held back earlier are part of this draw, so they can be delayed again but are
        // not lost.
        const std::uint32_t hold = std::uniform_int_distribution<std::uint32_t>(0, std::min(jitter_, ready))(rng_);
        held_ = hold;
        ready -= hold;
    }
    for (std::uint32_t p = 0; p < ready; ++p) {
        for (std::uint32_t i = 0; i < packet_; ++i)
            scratch_[i] = signal.empty() ? 0.0f : signal[(produced_ + i) % signal.size()];
        // A refused packet leaves produced_ as it was, so the next one carries the same stretch of
        // the signal.
        if (fifo.push_whole(scratch_)) produced_ += packet_;
    }
}

engine::CohostMic plain_mic() {
    engine::CohostMic m;
    m.hpf.enabled = false;
    m.denoise.enabled = false;
    m.gate.enabled = false;
    // Gain is neutralised by a fixed 0 dB in manual mode, not by an enabled flag like the other
    // stages.
    m.gain.mode = "manual";
    m.gain.db = 0.0f;
    for (auto& b : m.eq) b.enabled = false;
    m.compressor.enabled = false;
    m.deesser.enabled = false;
    return m;
}

}  // namespace bnk::cohost_test
