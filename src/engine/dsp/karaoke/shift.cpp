/*
 * Stretches each channel by pitch/tempo with a phase vocoder, then reads the stretched signal in
 * steps of pitch, which leaves the length divided by tempo and the frequencies multiplied by
 * pitch. process() queues samples and runs analysis_frame() whenever 4096 are waiting; each frame
 * adds 512 samples to both stretched queues, and resample() drains these into out_ before the call
 * returns. The fractional hop, previous hop, phases and read position carry over from call to
 * call.
 */
#include "engine/dsp/karaoke/shift.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/fft.hpp"
#include "engine/dsp/karaoke/separator.hpp"

namespace bnk::engine::dsp::karaoke {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kBinStep = 0.0015339808f;  // 2π / 4096

// Wraps an angle into -π .. π. fmod keeps the sign of its dividend, hence the correction below
// zero: 4.0 becomes 7.14, then 0.86, then -2.28.
float principal(float x) {
    x = std::fmod(x + kPi, kTwoPi);
    if (x < 0.0f) x += kTwoPi;
    x -= kPi;
    if (x < -kPi) x += kTwoPi;
    return x;
}

}  // namespace

// Clamps to one octave either way: 7 gives 2^(7/12) = 1.498, and -20 gives 0.5.
float pitch_ratio_for(std::int32_t semitones) {
    if (semitones > 12) return 2.0f;
    return std::exp2(static_cast<float>(std::max(semitones, -12)) / 12.0f);
}

float tempo_ratio_for(float tempo) {
    if (tempo > 1.5f) return 1.5f;
    return std::max(tempo, 0.5f);
}

PitchShifter::PitchShifter() : fft_(std::make_unique<RealFft>(static_cast<int>(kFrame))), window_(periodic_hann(kFrame)) {
    double s = 0.0;
    // Sums the squared window over the 8 frames that overlap at one sample; a periodic Hann gives
    // 3, so g_ is 1/12288 and overlap-add returns at unit gain.
    for (std::size_t k = 0; k < kFrame / kHop; ++k) s += static_cast<double>(window_[k * kHop]) * window_[k * kHop];
    g_ = static_cast<float>(1.0 / (s * static_cast<double>(kFrame)));
    for (Channel& c : ch_) {
        c.in.reserve(32768);
        c.in.assign(kDelay, 0.0f);
        c.prev_phase_a.assign(kBins, 0.0f);
        c.prev_phase_s.assign(kBins, 0.0f);
        c.acc.assign(kFrame, 0.0f);
        c.stretched.reserve(98304);
        // The cubic reads one sample before its position, so read_ starts at 1, behind this zero.
        c.stretched.assign(1, 0.0f);
    }
    mag_.assign(kBins, 0.0f);
    phase_a_.assign(kBins, 0.0f);
    phase_s_.assign(kBins, 0.0f);
    peak_of_.assign(kBins, 0);
    peaks_.reserve(kBins);
    out_.reserve(196608);
}

PitchShifter::~PitchShifter() = default;

void PitchShifter::process(std::span<const float> in) {
    const std::size_t frames = in.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        ch_[0].in.push_back(in[2 * i]);
        ch_[1].in.push_back(in[2 * i + 1]);
        // One test is enough: a frame drops at least one sample, and both queues have equal
        // length.
        if (ch_[0].in.size() >= kFrame) analysis_frame();
    }
    resample();
}

void PitchShifter::analysis_frame() {
    const float ratio = pitch_ / tempo_;
    // The output hop stays 512 and the input hop varies. At ratio 1.5 it is 341.33: 341 is taken
    // and 0.33 carried to the next frame, so the rate does not drift.
    const double h = 512.0 / static_cast<double>(ratio) + frac_;
    std::size_t ha = static_cast<std::size_t>(std::max(std::floor(h), 1.0));
    frac_ = h - static_cast<double>(ha);
    // Reading at a step above 1 raises frequencies, so bins that would pass Nyquist are cut first:
    // pitch 2 keeps the bins below 993.
    const std::size_t cut =
        pitch_ > 1.0f ? static_cast<std::size_t>(std::floor(2048.0f / pitch_ * 0.97f)) : kBins;
    const float stretch = 512.0f / static_cast<float>(prev_hop_);
    for (Channel& c : ch_) {
        float* t = fft_->time();
        for (std::size_t i = 0; i < kFrame; ++i) t[i] = c.in[i] * window_[i];
        fft_->forward();
        const Bin* f = fft_->freq();
        for (std::size_t m = 0; m < kBins; ++m) {
            mag_[m] = std::abs(f[m]);
            phase_a_[m] = std::atan2(f[m].imag(), f[m].real());
        }
        if (first_) {
            std::copy(phase_a_.begin(), phase_a_.end(), phase_s_.begin());
        } else {
            peaks_.clear();
            for (std::size_t m = 1; m + 1 < kBins; ++m)
                if (mag_[m] > mag_[m - 1] && mag_[m] >= mag_[m + 1]) peaks_.push_back(static_cast<std::int32_t>(m));
            if (peaks_.empty()) {
                // No peak at all: every bin is its own peak.
                for (std::size_t m = 0; m < kBins; ++m) {
                    peak_of_[m] = static_cast<std::int32_t>(m);
                    peaks_.push_back(static_cast<std::int32_t>(m));
                }
            } else {
                std::size_t p = 0;
                for (std::size_t m = 0; m < kBins; ++m) {
                    const auto mm = static_cast<std::int32_t>(m);
                    while (p + 1 < peaks_.size() && peaks_[p + 1] <= mm) ++p;
                    // peaks_[p] is the last peak at or below m (or the first peak when none is).
                    std::int32_t best = peaks_[p];
                    // Takes the nearer peak, the lower on a tie: between peaks 10 and 20, bin 15
                    // goes to 10 and bin 16 to 20.
                    if (best < mm && p + 1 < peaks_.size() && peaks_[p + 1] - mm < mm - best) best = peaks_[p + 1];
                    peak_of_[m] = best;
                }
            }
            for (std::int32_t pk : peaks_) {
                const auto m = static_cast<std::size_t>(pk);
                // The product is reduced in integers, as 4096 steps are a full turn; this keeps
                // float precision. Bin 100 at hop 512 gives 51200 % 4096 = 2048, or π.
                const float expect = kBinStep * static_cast<float>((m * prev_hop_) % kFrame);
                const float d = principal(phase_a_[m] - c.prev_phase_a[m] - expect);
                phase_s_[m] = kBinStep * static_cast<float>((kHop * m) % kFrame) + c.prev_phase_s[m] + d * stretch;
            }
            // Runs after the peaks, whose new phases it reads; each other bin keeps its phase
            // offset from its peak.
            for (std::size_t m = 0; m < kBins; ++m) {
                const auto p = static_cast<std::size_t>(peak_of_[m]);
                if (p != m) phase_s_[m] = phase_a_[m] - phase_a_[p] + phase_s_[p];
            }
        }
        Bin* out = fft_->freq();
        for (std::size_t m = 0; m < kBins; ++m)
            out[m] = m < cut ? std::polar(mag_[m], phase_s_[m]) : Bin{};
        out[0].imag(0.0f);
        out[kBins - 1].imag(0.0f);
        for (std::size_t m = 0; m < kBins; ++m) c.prev_phase_s[m] = principal(phase_s_[m]);
        std::copy(phase_a_.begin(), phase_a_.end(), c.prev_phase_a.begin());
        fft_->inverse();
        for (std::size_t i = 0; i < kFrame; ++i) c.acc[i] += t[i] * window_[i] * g_;
        // These first 512 samples have had their last overlap; the rest moves up for the next
        // frame.
        c.stretched.insert(c.stretched.end(), c.acc.begin(), c.acc.begin() + kHop);
        std::copy(c.acc.begin() + kHop, c.acc.end(), c.acc.begin());
        std::fill(c.acc.end() - kHop, c.acc.end(), 0.0f);
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(std::min(ha, c.in.size())));
    }
    // Changed after the loop, since the second channel needs the same values as the first.
    first_ = false;
    prev_hop_ = ha;
    ++frames_;
}

void PitchShifter::resample() {
    const std::vector<float>& sl = ch_[0].stretched;
    const std::vector<float>& sr = ch_[1].stretched;
    std::size_t i = 0;
    for (;;) {
        i = static_cast<std::size_t>(std::floor(read_));
        if (i + 2 >= sl.size()) break;
        const float d = static_cast<float>(read_ - static_cast<double>(i));
        for (const std::vector<float>* s : {&sl, &sr}) {
            const std::vector<float>& v = *s;
            float y = v[i];
            if (d != 0.0f) {
                const float a = v[i - 1], b = v[i], c = v[i + 1], e = v[i + 2];
                y = 0.5f * ((3.0f * b - a - 3.0f * c + e) * d * d * d + (2.0f * a - 5.0f * b + 4.0f * c - e) * d * d +
                            (c - a) * d + 2.0f * b);
            }
            out_.push_back(y);
        }
        read_ += static_cast<double>(pitch_);
    }
    // Keeps the sample before the read position: stopping at i = 100 drops 99, and read_ continues
    // from 1.
    const std::size_t drop = std::min(sl.size(), i > 0 ? i - 1 : 0);
    for (Channel& c : ch_) c.stretched.erase(c.stretched.begin(), c.stretched.begin() + static_cast<std::ptrdiff_t>(drop));
    read_ -= static_cast<double>(drop);
}

}  // namespace bnk::engine::dsp::karaoke
