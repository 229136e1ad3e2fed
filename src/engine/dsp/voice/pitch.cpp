/*
 * Shifts pitch by stretching the sound in time and reading it back at a matching rate, so the
 * duration stays the same. Input goes through a ring into overlapping windowed frames; each
 * frame's spectrum is reshaped, given new phases and overlap-added, and the resampled result waits
 * in an output queue. Phases and ring positions carry over from frame to frame, so they have to be
 * reset together.
 */
#include "engine/dsp/voice/pitch.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bnk::engine::dsp {

namespace {

// Masking replaces a modulo because kRing is a power of two; the stream counters themselves just
// keep growing.
constexpr std::size_t kMask = VoicePitchShifter::kRing - 1;
constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTau = 2.0f * kPi;
constexpr std::size_t kLifter = 80;  // cepstral coefficients kept at each end

// Into (-pi, pi] by the nearest multiple of 2 pi.
inline float wrap_phase(float x) {
    const float turns = x * (1.0f / kTau);
    return x - kTau * static_cast<float>(static_cast<std::int64_t>(turns + (turns < 0.0f ? -0.5f : 0.5f)));
}

// A bin of zero magnitude has no phase, so it gets angle 0 instead of a division by zero.
inline std::complex<float> unit_of(std::complex<float> x, float mag) {
    return mag > 0.0f ? x / mag : std::complex<float>(1.0f, 0.0f);
}

inline std::complex<float> phasor(float angle) {
    float s, c;
    ::sincosf(angle, &s, &c);
    return {c, s};
}

}  // namespace

float voice_shift_ratio(float semitones) {
    if (semitones > 12.0f) return 2.0f;
    return std::exp2(std::max(semitones, -12.0f) / 12.0f);
}

VoicePitchShifter::VoicePitchShifter()
    : fft_(std::make_unique<RealFft>(static_cast<int>(kFrame))),
      window_(kFrame),
      input_(kRing, 0.0f),
      mag_(kBins, 0.0f),
      envelope_(kBins, 1.0f),
      shaped_(kBins, 0.0f),
      unit_(kBins, {1.0f, 0.0f}),
      prev_unit_(kBins, {1.0f, 0.0f}),
      synth_(kBins, {1.0f, 0.0f}),
      peaks_(kBins, 0),
      accum_(kRing, 0.0f),
      power_(kRing, 0.0f),
      queue_(kRing, 0.0f) {
    for (std::size_t n = 0; n < kFrame; ++n)
        window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kFrame));
}

// The queue restarts with kLatency zeros ahead of the reader, which is the silence heard first.
// The ratios are kept, and the magnitudes and current phases need no reset because each frame
// rewrites them before use.
void VoicePitchShifter::clear() {
    std::fill(input_.begin(), input_.end(), 0.0f);
    std::fill(accum_.begin(), accum_.end(), 0.0f);
    std::fill(power_.begin(), power_.end(), 0.0f);
    std::fill(queue_.begin(), queue_.end(), 0.0f);
    std::fill(prev_unit_.begin(), prev_unit_.end(), std::complex<float>(1.0f, 0.0f));
    std::fill(synth_.begin(), synth_.end(), std::complex<float>(1.0f, 0.0f));
    input_count_ = 0;
    frames_ = 0;
    write_pos_ = 0;
    clear_pos_ = 0;
    read_pos_ = 0.0;
    queue_read_ = 0;
    queue_write_ = kLatency;
}

void VoicePitchShifter::process(std::span<float> block) {
    // The whole block is stored before a frame runs. Up to 1023 earlier samples may still be
    // needed, so a block above 8192 - 1023 = 7169 samples could overwrite unread input.
    for (float v : block) input_[(input_count_++) & kMask] = v;
    while (input_count_ >= frames_ * kHop + kFrame) run_frame();
    for (float& v : block) {
        v = queue_read_ < queue_write_ ? queue_[queue_read_ & kMask] : 0.0f;
        ++queue_read_;
    }
}

float VoicePitchShifter::envelope_at(float x) const {
    // At the last bin there is no right neighbour to interpolate with; higher positions hold its
    // value. x must not be negative.
    if (x >= static_cast<float>(kBins - 1)) return envelope_[kBins - 1];
    const std::size_t i = static_cast<std::size_t>(x);
    const float f = x - static_cast<float>(i);
    return envelope_[i] + f * (envelope_[i + 1] - envelope_[i]);
}

void VoicePitchShifter::run_frame() {
    float* time = fft_->time();
    std::complex<float>* freq = fft_->freq();
    const std::uint64_t start = frames_ * kHop;
    for (std::size_t n = 0; n < kFrame; ++n) time[n] = input_[(start + n) & kMask] * window_[n];
    fft_->forward();

    // The synthesis hop has to be a whole number of samples, so the ratio is rounded to 1/256
    // steps and q is taken from the rounded hop. A ratio of 1.4983 gives h = 384 and q = 1.5.
    const std::size_t h = static_cast<std::size_t>(std::clamp(std::lround(pitch_ratio_ * 256.0f), 1L, 512L));
    const float q = static_cast<float>(h) / 256.0f;

    for (std::size_t k = 0; k < kBins; ++k) {
        const std::complex<float> x = freq[k];
        mag_[k] = std::sqrt(x.real() * x.real() + x.imag() * x.imag());
        unit_[k] = unit_of(x, mag_[k]);
    }

    // Formants that must move differently from the pitch: divide out the cepstral
    // envelope and put it back read at the formant-to-pitch ratio.
    const float b = q / formant_ratio_;
    // Read-out moves bin k to k * q. With q = 1.5 and a formant ratio of 1, bin 100 sounds at 150
    // and takes the envelope of bin 150, so the formants stay put. Equal ratios need no
    // correction.
    if (std::fabs(b - 1.0f) > 0.0001f) {
        for (std::size_t k = 0; k < kBins; ++k) freq[k] = {std::log(mag_[k] + 0.000001f), 0.0f};
        fft_->inverse();
        constexpr float kNorm = 1.0f / static_cast<float>(kFrame);
        for (std::size_t n = 0; n < kFrame; ++n)
            time[n] = (n < kLifter || n >= kFrame - kLifter + 1) ? time[n] * kNorm : 0.0f;
        fft_->forward();
        for (std::size_t k = 0; k < kBins; ++k) envelope_[k] = std::max(std::exp(freq[k].real()), 0.000001f);
        for (std::size_t k = 0; k < kBins; ++k)
            shaped_[k] = envelope_at(static_cast<float>(k) * b) * mag_[k] / envelope_[k];
    } else {
        std::copy(mag_.begin(), mag_.end(), shaped_.begin());
    }

    // Peaks on the unshaped magnitudes.
    peak_count_ = 0;
    for (std::size_t p = 2; p + 2 < kBins; ++p) {
        const float m = mag_[p];
        // Strict on the left but not on the right, so two equal neighbouring bins give one peak,
        // the first.
        if (m > 0.0000001f && m > mag_[p - 1] && m > mag_[p - 2] && m >= mag_[p + 1] && m >= mag_[p + 2])
            peaks_[peak_count_++] = static_cast<std::uint16_t>(p);
    }
    synth_phases(h);

    for (std::size_t k = 0; k < kBins; ++k) freq[k] = shaped_[k] * synth_[k];
    // Only after synth_phases, which compares both sets; the old buffer is refilled by the next
    // frame.
    std::swap(unit_, prev_unit_);
    freq[0].imag(0.0f);
    freq[kBins - 1].imag(0.0f);
    fft_->inverse();

    constexpr float kScale = 1.0f / static_cast<float>(kFrame);
    for (std::size_t n = 0; n < kFrame; ++n) {
        const std::size_t at = (write_pos_ + n) & kMask;
        accum_[at] += time[n] * kScale * window_[n];
        power_[at] += window_[n] * window_[n];
    }
    // The loop below takes 256 steps of h / 256, so read_pos_ lands exactly on write_pos_ again.
    // Later frames add only from there on, so what is read is already complete.
    write_pos_ += h;

    // Read back at rate q: the stretch by q read q times faster keeps the duration.
    for (std::size_t s = 0; s < kHop; ++s) {
        const double fl = std::floor(read_pos_);
        const std::uint64_t i = static_cast<std::uint64_t>(fl);
        const float f = static_cast<float>(read_pos_ - fl);
        // Dividing by the summed squared window evens out the level for any hop. The floor stops a
        // blow-up where that sum is near zero, as at the start of the stream.
        const float v0 = accum_[i & kMask] / std::max(power_[i & kMask], 0.25f);
        const float v1 = accum_[(i + 1) & kMask] / std::max(power_[(i + 1) & kMask], 0.25f);
        queue_[(queue_write_++) & kMask] = v0 + f * (v1 - v0);
        read_pos_ += static_cast<double>(q);
    }
    const std::uint64_t passed = static_cast<std::uint64_t>(std::floor(read_pos_));
    const std::uint64_t below = passed > 0 ? passed - 1 : 0;
    // Frames add into these slots, so used ones must be zero before the ring comes round to them.
    for (; clear_pos_ < below; ++clear_pos_) {
        accum_[clear_pos_ & kMask] = 0.0f;
        power_[clear_pos_ & kMask] = 0.0f;
    }
    ++frames_;
}

// The phase advance of bin k since the last frame beyond its own frequency, wrapped.
float VoicePitchShifter::deviation(std::size_t k) const {
    const std::complex<float> turn = unit_[k] * std::conj(prev_unit_[k]);
    // A steady tone at the centre of bin k turns by 2 pi * k * 256 / 1024 = k * pi / 2 per hop;
    // the remainder shows how far the tone lies from that centre.
    return wrap_phase(std::atan2(turn.imag(), turn.real()) - static_cast<float>(k) * (kPi / 2.0f));
}

void VoicePitchShifter::synth_phases(std::size_t h) {
    const float hop = static_cast<float>(h);
    constexpr float kBinStep = kTau / static_cast<float>(kFrame);
    // Instantaneous frequency of bin k (radians per sample) times the synthesis hop.
    auto advance = [&](std::size_t k) {
        const float omega = kBinStep * static_cast<float>(k) + deviation(k) / static_cast<float>(kHop);
        return phasor(wrap_phase(omega * hop));
    };
    if (peak_count_ == 0) {
        for (std::size_t k = 0; k < kBins; ++k) synth_[k] *= advance(k);
        return;
    }
    for (std::size_t i = 0; i < peak_count_; ++i) {
        const std::size_t p = peaks_[i];
        // Regions split halfway between peaks: peaks 10 and 21 give bins 0 to 15 and 16 upwards.
        // They don't overlap, so synth_[p] still holds the previous frame's phase when its peak is
        // reached.
        const std::size_t from = i == 0 ? 0 : (peaks_[i - 1] + p) / 2 + 1;
        const std::size_t to = i + 1 == peak_count_ ? kBins : (p + peaks_[i + 1]) / 2 + 1;
        std::complex<float> peak = synth_[p] * advance(p);
        peak /= std::sqrt(std::norm(peak));  // no drift of the phasor's length
        // Every bin of the region keeps its offset to the peak's analysis phase.
        const std::complex<float> rotate = peak * std::conj(unit_[p]);
        for (std::size_t k = from; k < to; ++k) synth_[k] = unit_[k] * rotate;
        synth_[p] = peak;
    }
}

}  // namespace bnk::engine::dsp
