#pragma once
// Signals and a guest device simulation shared by the co-host tests.
#include <cstdint>
#include <random>
#include <vector>

#include "engine/cohost/automix.hpp"
#include "engine/cohost/params.hpp"

namespace bnk::cohost_test {

// White noise at an RMS level in dBFS.
std::vector<float> noise(std::size_t n, double rms_db, unsigned seed);
// A speech-like signal: noise shaped by syllables of ~200 ms at `rms_db` while on.
std::vector<float> talker(std::size_t n, double rms_db, unsigned seed);

// A guest device: produces samples at (1 + ppm·1e-6) × 48 kHz in packets of
// `packet` frames (with optional jitter of whole packets held back) into a FIFO.
class GuestDevice {
public:
    GuestDevice(double ppm, std::uint32_t packet, std::uint32_t jitter_packets, unsigned seed);
    // Advances one engine block (10 ms) and pushes the packets that came due.
    void tick(engine::cohost::CaptureFifo::Producer& fifo, const std::vector<float>& signal);
    std::uint64_t produced() const { return produced_; }

private:
    double rate_;
    std::uint32_t packet_;
    std::uint32_t jitter_;
    double due_ = 0.0;
    std::uint64_t produced_ = 0;
    std::uint32_t held_ = 0;
    std::mt19937 rng_;
    std::vector<float> scratch_;
};

// A strip with every stage off, so levels pass through unchanged.
engine::CohostMic plain_mic();

}  // namespace bnk::cohost_test
