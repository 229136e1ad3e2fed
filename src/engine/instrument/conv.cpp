/*
 * A cabinet response is trimmed, levelled and split into 480-sample partitions whose spectra are
 * computed once; each audio block is then convolved by multiplying and adding spectra. The
 * instrument chain wraps this with gains, a gate, an amp model and tone filters, all working in
 * place on one block. Parameter changes go through apply, which recomputes coefficients but leaves
 * filter and gate states running. Models and convolvers are built elsewhere and swapped in between
 * blocks.
 */
#include "engine/instrument/conv.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/fft.hpp"
#include "engine/instrument/nam.hpp"

namespace bnk::engine::instrument {

// ---- the impulse response ----

Result<std::vector<float>> prepare_impulse_response(std::vector<float> x) {
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    // An empty response also ends here with a peak of 0, so the code below has at least one
    // sample.
    if (!(peak > 1e-6f)) return fail(std::string(kSilentIr));
    // Leading near-silence would only delay the cabinet.
    const float floor = 0.001f * peak;
    // The peak sample itself passes this test, so the search succeeds and the erase cannot empty
    // the response.
    const auto first = std::find_if(x.begin(), x.end(), [&](float v) { return std::fabs(v) >= floor; });
    x.erase(x.begin(), first);
    if (x.size() > kMaxIrSamples) {
        x.resize(kMaxIrSamples);
        // A cut response fades over its last 240 samples, since a hard end would add a click of
        // its own: the last is multiplied by 0, the one 239 before it by 239/240. Shorter
        // responses keep their natural tail.
        for (std::size_t j = 0; j < kIrFade; ++j) x[x.size() - 1 - j] *= static_cast<float>(j) / static_cast<float>(kIrFade);
    }
    // Normalise to the loudest frequency of the whole response.
    constexpr int kN = 8192;
    dsp::RealFft fft(kN);
    std::vector<std::complex<double>> sum(static_cast<std::size_t>(fft.bins()));
    // Chunks of 8192 are transformed separately and their complex spectra added. Shifting by a
    // whole transform length leaves the phase at these bins unchanged, so the sum equals the whole
    // response's spectrum there, without one large transform. Magnitudes must be taken after the
    // sum, not per chunk.
    for (std::size_t at = 0; at < x.size(); at += kN) {
        const std::size_t n = std::min<std::size_t>(kN, x.size() - at);
        std::fill(fft.time(), fft.time() + kN, 0.0f);
        std::copy_n(x.data() + at, n, fft.time());
        fft.forward();
        for (std::size_t b = 0; b < sum.size(); ++b) sum[b] += std::complex<double>(fft.freq()[b]);
    }
    double m = 0.0;
    for (const auto& c : sum) m = std::max(m, std::abs(c));
    if (!(m > 1e-9)) return fail(std::string(kSilentIr));
    // The loudest measured bin ends at magnitude 1: if it was 2, the samples are halved.
    for (float& v : x) v = static_cast<float>(v / m);
    return x;
}

// The partition count rounds up, so 1000 samples make 3 partitions with the last padded by zeros.
Convolver::Convolver(std::span<const float> ir)
    : length_(ir.size()),
      parts_(std::max<std::size_t>(1, (ir.size() + kBlock - 1) / kBlock)),
      spectra_(parts_ * kBins),
      delay_(parts_ * kBins),
      acc_(kBins),
      prev_(kBlock, 0.0f),
      fft_(std::make_unique<dsp::RealFft>(static_cast<int>(2 * kBlock))) {
    // The scaling for a forward and inverse transform of 960 points is folded into the stored
    // spectra, which saves a pass in process.
    const float scale = 1.0f / static_cast<float>(2 * kBlock);
    for (std::size_t p = 0; p < parts_; ++p) {
        float* t = fft_->time();
        // The second half stays zero. That confines circular wrap-around to the first half of the
        // result, which process throws away.
        std::fill(t, t + 2 * kBlock, 0.0f);
        for (std::size_t i = 0; i < kBlock && p * kBlock + i < ir.size(); ++i) t[i] = ir[p * kBlock + i] * scale;
        fft_->forward();
        std::copy_n(fft_->freq(), kBins, spectra_.data() + p * kBins);
    }
}

Convolver::~Convolver() = default;

// Overlap-save: the previous and the new block form a 960-sample frame, its spectrum enters a ring
// of the last parts_ frames, and each partition is multiplied with the frame of matching age. The
// sum is transformed back once, however many partitions there are.
void Convolver::process(float* block) noexcept {
    float* t = fft_->time();
    std::memcpy(t, prev_.data(), kBlock * sizeof(float));
    std::memcpy(t + kBlock, block, kBlock * sizeof(float));
    // The input must be saved here because the result overwrites block at the end.
    std::memcpy(prev_.data(), block, kBlock * sizeof(float));
    fft_->forward();
    std::complex<float>* f = fft_->freq();
    std::copy_n(f, kBins, delay_.data() + pos_ * kBins);
    std::fill(acc_.begin(), acc_.end(), std::complex<float>{});
    // Plain float arithmetic: std::complex's product guards against infinities.
    float* acc = reinterpret_cast<float*>(acc_.data());
    for (std::size_t p = 0; p < parts_; ++p) {
        // Partition p needs the frame from p blocks ago. With 3 partitions and pos_ 0, p = 1 reads
        // slot 2; adding parts_ first keeps the unsigned subtraction from wrapping.
        const std::size_t slot = (pos_ + parts_ - p) % parts_;
        const float* x = reinterpret_cast<const float*>(delay_.data() + slot * kBins);
        const float* h = reinterpret_cast<const float*>(spectra_.data() + p * kBins);
        for (std::size_t b = 0; b < kBins; ++b) {
            const float xr = x[2 * b], xi = x[2 * b + 1], hr = h[2 * b], hi = h[2 * b + 1];
            acc[2 * b] += xr * hr - xi * hi;
            acc[2 * b + 1] += xr * hi + xi * hr;
        }
    }
    // The first and last bins of a real signal's spectrum have no imaginary part, so both are
    // cleared before the inverse.
    acc[1] = 0.0f;
    acc[2 * kBlock + 1] = 0.0f;
    std::copy_n(acc_.data(), kBins, f);
    fft_->inverse();
    std::memcpy(block, t + kBlock, kBlock * sizeof(float));
    pos_ = (pos_ + 1) % parts_;
}

Result<std::unique_ptr<Convolver>> build_convolver(std::vector<float> samples) {
    auto ir = prepare_impulse_response(std::move(samples));
    if (!ir) return fail(ir.error());
    return std::make_unique<Convolver>(*ir);
}

// ---- the chain ----

namespace {

constexpr float kEnvRise = 0.040810525f;
constexpr float kEnvFall = 0.0008329749f;
// Counted down once per sample: 2880 samples are 60 ms at 48 kHz.
constexpr std::size_t kHold = 2880;

float db_to_gain(float db) { return static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0)); }

// Per-sample step of a one-pole glide: 10 ms is 480 samples and gives about 0.00208. The lower
// limits cap the step at about 0.632, even for zero or negative times.
float gain_coeff(float ms) {
    const double samples = std::max(static_cast<double>(std::max(ms, 0.01f)) * 0.001 * 48000.0, 1.0);
    return static_cast<float>(1.0 - std::exp(-1.0 / samples));
}

dsp::BiquadCoeffs normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
            static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
}

// A is the square root of the shelf's linear gain. At 0 dB it is 1, numerator and denominator
// match, and the filter passes sound unchanged; the other two designs share this property.
dsp::BiquadCoeffs low_shelf(float db) {
    const double A = std::pow(10.0, db / 40.0), cw = 0.9998766, al = 0.011108428, s = 2.0 * std::sqrt(A) * al;
    return normalised(A * ((A + 1) - (A - 1) * cw + s), 2 * A * ((A - 1) - (A + 1) * cw), A * ((A + 1) - (A - 1) * cw - s),
                      (A + 1) + (A - 1) * cw + s, -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - s);
}

dsp::BiquadCoeffs peaking(float db) {
    const double A = std::pow(10.0, db / 40.0), al = 0.07466319, c2 = 1.9890438;
    return normalised(1 + al * A, -c2, 1 - al * A, 1 + al / A, -c2, 1 - al / A);
}

dsp::BiquadCoeffs high_shelf(float db) {
    const double A = std::pow(10.0, db / 40.0), cw = 0.9135454, al = 0.28764966, s = 2.0 * std::sqrt(A) * al;
    return normalised(A * ((A + 1) + (A - 1) * cw + s), -2 * A * ((A - 1) + (A + 1) * cw), A * ((A + 1) + (A - 1) * cw - s),
                      (A + 1) - (A - 1) * cw + s, 2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - s);
}

// Multiplies by a gain that moves from `current` to `target` across the block.
void ramp_gain(float* x, std::size_t n, float& current, float target) noexcept {
    if (target != current) {
        const float from = current;
        for (std::size_t i = 0; i + 1 < n; ++i)
            x[i] *= from + (target - from) * static_cast<float>(i + 1) / static_cast<float>(n);
        // The last sample gets the exact target, so the next block starts without a rounding step.
        // This indexing needs n of at least 1, which process ensures by returning early.
        x[n - 1] *= target;
        current = target;
    } else if (target != 1.0f) {
        for (std::size_t i = 0; i < n; ++i) x[i] *= target;
    }
}

// Clears tiny filter states before they decay into denormal numbers, which can be slow to compute
// with.
inline float flush(float v) { return std::fabs(v) < 1e-24f ? 0.0f : v; }

void run_filter(dsp::Biquad& f, float* x, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const float y = f.b0 * x[i] + f.s1;
        // s1 takes the old s2, so it must be updated before s2 is replaced.
        f.s1 = flush(f.s2 + f.b1 * x[i] - f.a1 * y);
        f.s2 = flush(f.b2 * x[i] - f.a2 * y);
        x[i] = y;
    }
}

}  // namespace

// Calls design directly, because apply would see equal parameters and return.
InstrumentChain::InstrumentChain() : work_(kBlock, 0.0f) { design(p_); }

InstrumentChain::~InstrumentChain() = default;

void InstrumentChain::design(const InstrumentParamBlock& p) noexcept {
    open_th_ = db_to_gain(p.gateDb);
    // Closing 4 dB below the opening level stops chatter: a gate at -50 dB opens above -50 and
    // starts to close below -54.
    close_th_ = db_to_gain(p.gateDb - 4.0f);
    // Capped at 0 dB so that a closed gate cannot boost.
    floor_gain_ = db_to_gain(std::min(p.floorDb, 0.0f));
    attack_ = gain_coeff(p.attackMs);
    release_ = gain_coeff(p.releaseMs);
    bass_.set(low_shelf(p.bassDb));
    mid_.set(peaking(p.midDb));
    treble_.set(high_shelf(p.trebleDb));
    // Only the targets move here; process ramps the running gains to them over the next block,
    // which avoids clicks.
    in_target_ = db_to_gain(p.inputDb);
    level_target_ = db_to_gain(p.levelDb);
    p_ = p;
}

void InstrumentChain::apply(const InstrumentParamBlock& p) noexcept {
    if (p == p_) return;
    design(p);
}

void InstrumentChain::process(float* x, std::size_t count) noexcept {
    const std::size_t n = std::min(count, kBlock);
    if (n == 0) return;
    ramp_gain(x, n, in_gain_, in_target_);
    if (p_.gate) {
        for (std::size_t i = 0; i < n; ++i) {
            const float a = std::fabs(x[i]);
            env_ += (a - env_) * (a > env_ ? kEnvRise : kEnvFall);
            if (env_ < 1e-12f) env_ = 0.0f;
            float target;
            if (env_ > open_th_) {
                open_ = true;
                hold_ = kHold;
                target = 1.0f;
            } else if (env_ < close_th_) {
                // The hold runs down only below the closing level and is refilled only above the
                // opening one. Between the two levels the gate keeps its state and the count
                // pauses.
                if (hold_ > 0) {
                    --hold_;
                    target = open_ ? 1.0f : floor_gain_;
                } else {
                    open_ = false;
                    target = floor_gain_;
                }
            } else {
                target = open_ ? 1.0f : floor_gain_;
            }
            // The gate gain glides to its target, with the attack step upwards and the release
            // step downwards.
            gate_gain_ += (target - gate_gain_) * (gate_gain_ < target ? attack_ : release_);
            x[i] *= gate_gain_;
        }
    }
    if (p_.amp && model_) {
        model_->process(x, work_.data(), n);
        for (std::size_t i = 0; i < n; ++i) x[i] = work_[i] * p_.ampGain;
    }
    // The convolver reads and writes exactly 480 samples, so a shorter block goes past the cabinet
    // unprocessed.
    if (p_.cabOn && conv_ && n == Convolver::kBlock) conv_->process(x);
    // A band at 0 dB would change nothing, so its filter is not run.
    if (p_.bassDb != 0.0f) run_filter(bass_, x, n);
    if (p_.midDb != 0.0f) run_filter(mid_, x, n);
    if (p_.trebleDb != 0.0f) run_filter(treble_, x, n);
    ramp_gain(x, n, level_gain_, level_target_);
}

std::unique_ptr<AmpModel> InstrumentChain::replace_model(std::unique_ptr<AmpModel> m) noexcept {
    // After the swap m holds the old model, so nothing is destroyed here. Passing null takes the
    // model out, and process then skips the amp stage.
    model_.swap(m);
    return m;
}

std::unique_ptr<Convolver> InstrumentChain::replace_convolver(std::unique_ptr<Convolver> c) noexcept {
    conv_.swap(c);
    return c;
}

void run_instrument_block(InstrumentChain& chain, float* samples, std::size_t count, InstrumentFigures& figures) noexcept {
    const std::size_t n = std::min(count, kBlock);
    auto peak = [&] {
        float p = 0.0f;
        for (std::size_t i = 0; i < n; ++i) p = std::max(p, std::fabs(samples[i]));
        return p;
    };
    figures.inPeak.store(peak(), std::memory_order_relaxed);
    chain.process(samples, n);
    figures.outPeak.store(peak(), std::memory_order_relaxed);
}

}  // namespace bnk::engine::instrument
