/*
 * Shapes a carrier with the spectrum of the voice, in place and block by block. process() moves
 * the followed note, has synthesise() fill the carrier buffer with saws and noise, then calls
 * filter(), which measures the voice in each band and scales the same band of the carrier. Because
 * process() overwrites that buffer, application audio has to be placed in carrier() and run
 * through filter() directly. Filter states, envelopes, phases and the noise state carry over
 * between calls.
 */
#include "engine/dsp/voice/vocoder.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/harmony.hpp"

namespace bnk::engine::dsp {

namespace {

constexpr float kAttack = 0.010362625f;   // 2 ms
constexpr float kRelease = 0.001387954f;  // 15 ms
constexpr float kGlide = 0.0020811558f;   // 10 ms per sample
constexpr float kGoldenStep = 0.618034f;
constexpr std::array<float, 4> kDetune{-0.07f, 0.07f, -0.18f, 0.18f};
// The follow glide over one block, worked out once at load (not on the audio thread).
const float kBlockGlide = 1.0f - std::pow(1.0f - kGlide, 480.0f);

// Cycles per sample for a MIDI note. The 0.45 cap keeps the two correction zones around the wrap
// from overlapping and lets one subtraction wrap the phase.
float note_increment(float note) {
    return std::min(440.0f * std::exp2((note - 69.0f) / 12.0f) / kSampleRate, 0.45f);
}

// An index past the table counts as blues here.
std::uint8_t scale_of(std::uint8_t scale) { return std::min<std::uint8_t>(scale, kScaleCount - 1); }

}  // namespace

// Positional, so the order must match the struct's fields; swapping key and scale would still
// compile.
VocoderSettings vocoder_settings(const engine::VoiceParams& p) {
    return {p.vocoderOctave, p.vocoderNoise, p.vocoderMix, p.key, p.scale, p.vocoderCarrier, p.vocoderWave};
}

// ---- application feed ----

void AppCarrierFeed::skip(std::size_t n) {
    while (n > 0) {
        const std::size_t take = std::min(n, discard_.size());
        const std::size_t got = reader_.pop(std::span<float>(discard_.data(), take));
        // An empty ring ends the skip; otherwise n would stop shrinking and the loop would spin.
        if (got == 0) return;
        n -= got;
    }
}

void AppCarrierFeed::read(std::span<float> out) {
    if (!reader_) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    const std::size_t n = out.size();
    std::size_t waiting = reader_.size();
    // For n = 480, 2000 waiting samples exceed 1920, so the oldest 560 are dropped and 1440 stay.
    // A backlog of 1900 is left alone.
    if (waiting > n + 1440) {
        skip(waiting - 1440);
        waiting = 1440;
    }
    if (!primed_) {
        // Nothing is popped here, so the samples keep gathering towards the threshold.
        if (waiting < 960) {
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        }
        primed_ = true;
    }
    const std::size_t got = reader_.pop(out);
    if (got < n) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), 0.0f);
        primed_ = false;
    }
}

void AppCarrierFeed::empty() {
    if (reader_) skip(reader_.size());
    primed_ = false;
}

// ---- vocoder ----

Vocoder::Vocoder(const VocoderSettings& s) : s_(s), carrier_(kCarrier, 0.0f) {
    for (std::size_t j = 0; j < kBands; ++j) {
        // Centres are spaced by equal ratios, from 100 Hz at j = 0 to 8000 Hz at j = 15.
        const float f = std::clamp(100.0f * std::pow(80.0f, static_cast<float>(j) / 15.0f), 1.0f, 23952.0f);
        centres_[j] = f;
        const double w = 2.0 * 3.14159265358979323846 * f / kSampleRate;
        const double alpha = std::sin(w) / 8.6;
        const double a0 = 1.0 + alpha;
        for (BandBank* bank : {&analysis_, &synthesis_}) {
            bank->b0[j] = static_cast<float>(alpha / a0);
            bank->a1[j] = static_cast<float>(-2.0 * std::cos(w) / a0);
            bank->a2[j] = static_cast<float>((1.0 - alpha) / a0);
        }
    }
    mix_.jump(std::clamp(s.mix, 0.0f, 1.0f));
    reset();
}

void Vocoder::set_params(const VocoderSettings& s) {
    s_ = s;
    mix_.set_target(std::clamp(s.mix, 0.0f, 1.0f));
}

float Vocoder::base_note() const {
    // Octave -1 with key 9 gives 48 - 12 + 9 = 45.
    return 48.0f + 12.0f * static_cast<float>(std::clamp(s_.octave, -2, 1)) + static_cast<float>(s_.key);
}

void Vocoder::reset() {
    analysis_.clear();
    synthesis_.clear();
    env_.fill(0.0f);
    for (std::size_t i = 0; i < kSlots; ++i) {
        // Fractions of golden-ratio steps (0, 0.618, 0.236, ...) spread the start phases, so the
        // detuned saws don't wrap together.
        const float x = static_cast<float>(i) * kGoldenStep;
        phase_[i] = x - std::floor(x);
    }
    follow_ = base_note();
}

std::array<float, 3> Vocoder::carrier_notes() const {
    const float b = base_note();
    switch (s_.carrier) {
        case 1: return {b, 0.0f, 0.0f};
        case 2: {
            const int root = static_cast<int>(b);
            const std::uint8_t sc = scale_of(s_.scale);
            const int third = move_scale_steps(root, 2, s_.key, sc);
            const int fifth = move_scale_steps(root, 4, s_.key, sc);
            return {b, static_cast<float>(third), static_cast<float>(fifth)};
        }
        default: return {follow_, 0.0f, 0.0f};
    }
}

void Vocoder::synthesise(std::size_t n) {
    const bool super = s_.wave != 0;
    const auto notes = carrier_notes();
    const std::size_t note_count = s_.carrier == 2 ? 3 : 1;
    inc_.fill(0.0f);
    for (std::size_t k = 0; k < note_count; ++k) {
        // Note k owns slots 5k to 5k + 4: the centre saw, then its four detuned copies. Slots left
        // at zero are skipped below and keep their phase.
        const std::size_t base = k * 5;
        inc_[base] = note_increment(notes[k]);
        if (super)
            for (std::size_t d = 0; d < kDetune.size(); ++d) inc_[base + 1 + d] = note_increment(notes[k] + kDetune[d]);
    }
    // Saws at unrelated phases add up roughly with the square root of their number, so a supersaw
    // chord of 15 is scaled by about 0.26.
    const float g = 1.0f / std::sqrt(static_cast<float>((super ? 5 : 1) * note_count));
    const float noise_amount = std::clamp(s_.noise, 0.0f, 1.0f);
    // Slot by slot over the block: the same sums, in the same order, as sample by sample.
    std::fill_n(carrier_.begin(), n, 0.0f);
    for (std::size_t k = 0; k < kSlots; ++k) {
        const float d = inc_[k];
        if (d == 0.0f) continue;
        float p = phase_[k];
        for (std::size_t i = 0; i < n; ++i) {
            float c = 0.0f;  // PolyBLEP correction around the wrap
            // At p = 0 the correction is -1 and just before the wrap it nears 1, so both sides of
            // the jump meet at 0, which softens aliasing.
            if (p < d) {
                const float t = p / d;
                c = 2.0f * t - t * t - 1.0f;
            } else if (p > 1.0f - d) {
                const float t = (p - 1.0f) / d;
                c = t * t + 2.0f * t + 1.0f;
            }
            carrier_[i] += (2.0f * p - 1.0f) - c;
            p += d;
            if (p >= 1.0f) p -= 1.0f;
        }
        phase_[k] = p;
    }
    std::uint32_t state = noise_;
    for (std::size_t i = 0; i < n; ++i) {
        // Xorshift would stay at zero forever, so the state must start non-zero; these steps then
        // keep it so.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const float white = static_cast<float>(static_cast<double>(state) / 4294967296.0 * 2.0 - 1.0);
        carrier_[i] = carrier_[i] * g + white * noise_amount;
    }
    noise_ = state;
}

void Vocoder::process(std::span<float> block, float note, bool voiced) {
    if (s_.carrier != 1 && s_.carrier != 2 && voiced && note > 0.0f) {
        const float goal = note + 12.0f * static_cast<float>(std::clamp(s_.octave, -2, 1));
        // Leaps over two octaves are taken at once. Smaller ones cover about 63% per call: from 48
        // towards 60 the note reaches about 55.6. Unvoiced blocks hold the last note.
        if (std::fabs(goal - follow_) > 24.0f) {
            follow_ = goal;
        } else {
            follow_ += (goal - follow_) * kBlockGlide;
        }
    }
    // Samples beyond the 480 of the carrier buffer stay dry.
    const std::size_t n = std::min(block.size(), carrier_.size());
    synthesise(n);
    filter(block.first(n));
}

void Vocoder::filter(std::span<float> block) {
    const std::size_t n = std::min(block.size(), carrier_.size());
    BandBank an = analysis_;
    BandBank sy = synthesis_;
    auto env = env_;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = block[i];
        const float c = carrier_[i];
        const float m = mix_.next();
        float s = 0.0f;
        for (std::size_t j = 0; j < kBands; ++j) {
            // The band-pass has b1 = 0 and b2 = -b0, so z1 needs no input term. The output must be
            // computed before z1 and z2 are updated.
            const float e = an.b0[j] * x + an.z1[j];
            an.z1[j] = flush_state(an.z2[j] - an.a1[j] * e);
            an.z2[j] = flush_state(-an.b0[j] * x - an.a2[j] * e);
            const float y = sy.b0[j] * c + sy.z1[j];
            sy.z1[j] = flush_state(sy.z2[j] - sy.a1[j] * y);
            sy.z2[j] = flush_state(-sy.b0[j] * c - sy.a2[j] * y);
            const float level = std::fabs(e);
            const float k = level > env[j] ? kAttack : kRelease;
            env[j] = flush_env(env[j] + (level - env[j]) * k);
            s += y * env[j];
        }
        // The dry part uses x, saved before the overwrite; a mix of 0 returns the voice unchanged.
        block[i] = 4.0f * s * m + (1.0f - m) * x;
    }
    // The loop ran on local copies; without storing them the next block would resume from stale
    // states and click.
    analysis_ = an;
    synthesis_ = sy;
    env_ = env;
}

}  // namespace bnk::engine::dsp
