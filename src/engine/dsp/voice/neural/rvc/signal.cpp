/*
 * Holds the signal processing around the neural graphs. RvcLayout turns millisecond settings into
 * sample counts that agree with each other, and the scheduler keeps the sliding 48 kHz input and
 * joins converted chunks where they line up best. Between those two steps come the resampler, the
 * log-mel front end for the pitch graph, and the decoding of its output into Hz and coarse steps.
 * Only the scheduler carries audio from one chunk to the next, so it needs a reset when a stream
 * starts afresh.
 */
#include "engine/dsp/voice/neural/rvc/signal.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "log/log.hpp"
#include "engine/dsp/fft.hpp"

namespace bnk::engine::voice::neural::rvc {

// ---- layout and splice -----------------------------------------------------------------

Result<RvcLayout> RvcLayout::from_settings(std::uint32_t chunkMs, std::uint32_t extraMs, std::uint32_t crossfadeMs,
                                           std::optional<std::size_t> fixed) {
    if (chunkMs % 10 || extraMs % 10 || crossfadeMs % 10)
        return fail("chunkMs, extraMs and crossfadeMs must be multiples of 10 ms");
    // The extra 10 ms cover the splice's search range of 480 samples. Rounding up to 20 ms makes
    // the 16 kHz window a multiple of 320: 100 + 210 + 50 + 10 = 370 becomes 380. The sum is
    // 64-bit so that large settings cannot wrap.
    std::uint64_t windowMs = static_cast<std::uint64_t>(chunkMs) + extraMs + crossfadeMs + 10;
    windowMs = (windowMs + 19) / 20 * 20;
    std::uint64_t encoderMs = windowMs;
    if (fixed) {
        if (*fixed % 640) return fail(fmt::format("the content encoder's fixed input of {} samples is not a multiple of 640", *fixed));
        const std::uint64_t fixedMs = *fixed / 16;
        // A graph with a fixed input cannot see further back than its own window, so history is
        // given up rather than the load refused.
        if (windowMs > fixedMs) {
            windowMs = fixedMs;
            log::warn("brannock_lib::engine::dsp::voice::neural::rvc",
                      "rvc: extraMs {} is more history than the content encoder's {} ms window holds; clamped", extraMs,
                      fixedMs);
        }
        encoderMs = fixedMs;
    }
    if (chunkMs == 0) return fail("chunk and crossfade must be whole 10 ms blocks");
    // A crossfade longer than the chunk cannot be spliced.
    if (crossfadeMs > chunkMs) return fail("chunk and crossfade must be whole 10 ms blocks");
    RvcLayout l;
    l.chunk = chunkMs * 48ull;
    l.crossfade = crossfadeMs * 48ull;
    l.search = 480;
    l.windowMs = static_cast<std::uint32_t>(windowMs);
    l.encoderMs = static_cast<std::uint32_t>(encoderMs);
    l.window48 = windowMs * 48;
    l.window16 = windowMs * 16;
    l.encoder48 = encoderMs * 48;
    l.encoder16 = encoderMs * 16;
    l.input48 = std::max(l.encoder48, l.window48);
    l.frames = windowMs / 10;
    // Signed, because a window shortened to the fixed length can be smaller than the parts
    // subtracted from it; the history is then reported as 0.
    const std::int64_t hist = static_cast<std::int64_t>(windowMs) - chunkMs - crossfadeMs - 10;
    l.historyMs = static_cast<std::uint32_t>(std::max<std::int64_t>(hist, 0));
    return l;
}

Result<SolaScheduler> SolaScheduler::create(std::size_t input, std::size_t chunk, std::size_t crossfade,
                                            std::size_t search) {
    // This also ensures that push can shift by a whole chunk within input_.
    if (input < chunk + crossfade + search)
        return fail(fmt::format("window {} shorter than chunk {} + xfade {} + search {}", input, chunk, crossfade, search));
    SolaScheduler s;
    s.input_.assign(input, 0.0f);
    s.tail_.assign(crossfade, 0.0f);
    s.fade_in_.resize(crossfade);
    s.fade_out_.resize(crossfade);
    // The divisor is at least 1, so a crossfade of 0 or 1 samples does not divide by zero. The
    // squared sine runs from 0 to 1 and the two fades sum to 1, which keeps matching signals at
    // their level.
    const float denom = static_cast<float>(std::max<std::size_t>(crossfade, 2) - 1);
    for (std::size_t i = 0; i < crossfade; ++i) {
        const float x = std::sin(static_cast<float>(i) / denom * std::numbers::pi_v<float> / 2.0f);
        s.fade_in_[i] = x * x;
        s.fade_out_[i] = 1.0f - s.fade_in_[i];
    }
    s.chunk_ = chunk;
    s.crossfade_ = crossfade;
    s.search_ = search;
    return s;
}

// Moves the window left by one chunk and puts the new one at the end. The argument must hold at
// least chunk_ samples.
void SolaScheduler::push(std::span<const float> chunk) {
    std::copy(input_.begin() + static_cast<std::ptrdiff_t>(chunk_), input_.end(), input_.begin());
    std::copy_n(chunk.begin(), chunk_, input_.end() - static_cast<std::ptrdiff_t>(chunk_));
}

// Uses only the last chunk + crossfade + search samples of converted, which must be at least that
// long. It tries each shift up to search_, keeps the one whose start best matches the stored tail,
// and emits one chunk from there. The crossfade must not exceed the chunk, or the fade would write
// past it.
void SolaScheduler::splice(std::span<const float> converted, std::span<float> out) {
    const std::size_t z = chunk_ + crossfade_ + search_;
    const float* t = converted.data() + (converted.size() - z);
    std::size_t best = 0;
    if (crossfade_ > 0) {
        double best_score = -std::numeric_limits<double>::infinity();
        for (std::size_t w = 0; w <= search_; ++w) {
            float num = 0.0f, den = 0.0f;
            for (std::size_t i = 0; i < crossfade_; ++i) {
                num += t[w + i] * tail_[i];
                den += t[w + i] * t[w + i];
            }
            // Dividing by the candidate's energy keeps a loud stretch from winning on level alone,
            // and the small constant avoids a division by zero on silence. With a silent tail, as
            // after reset, every score is 0 and the strict comparison keeps shift 0.
            const double score = num / std::sqrt(den + 1e-8f);
            if (score > best_score) {
                best_score = score;
                best = w;
            }
        }
    }
    for (std::size_t i = 0; i < crossfade_; ++i) out[i] = t[best + i] * fade_in_[i] + tail_[i] * fade_out_[i];
    for (std::size_t i = crossfade_; i < chunk_; ++i) out[i] = t[best + i];
    // Stores what follows the emitted chunk, to be faded out next time; this must come after the
    // old tail has been mixed. With shift 100, chunk 4800 and crossfade 2400, samples 100 to 4899
    // go out and 4900 to 7299 are kept.
    for (std::size_t i = 0; i < crossfade_; ++i) tail_[i] = t[best + chunk_ + i];
    offset_ = best;
}

void SolaScheduler::reset() {
    std::fill(input_.begin(), input_.end(), 0.0f);
    std::fill(tail_.begin(), tail_.end(), 0.0f);
    offset_ = 0;
}

// ---- resampler -------------------------------------------------------------------------

namespace {

// Sums the power series of the modified Bessel function, which shapes the Kaiser window, until a
// term no longer matters at double precision.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int i = 1; i < 49; ++i) {
        const double f = (x / 2.0) / i;
        term *= f * f;
        if (term < 1e-14 * sum) break;
        sum += term;
    }
    return sum;
}

}  // namespace

// Reduces the ratio by the greatest common divisor and builds one row of 97 taps per output phase:
// 40000 to 48000 gives up 6 and down 5, so six rows. Equal rates need no taps, as process then
// copies.
Resampler::Resampler(std::uint32_t from, std::uint32_t to) : from_(from), to_(to) {
    std::uint64_t a = from, b = to;
    while (b) {
        const std::uint64_t r = a % b;
        a = b;
        b = r;
    }
    const std::uint64_t g = a ? a : 1;
    up_ = to / g;
    down_ = from / g;
    if (from == to) return;
    const double L = static_cast<double>(up_);
    // The cutoff lies at half the lower of the two rates, so downsampling does not alias and
    // upsampling leaves no images.
    const double wc = 2.0 * std::numbers::pi * (std::min(from, to) / 2.0) / (static_cast<double>(from) * L);
    const double beta = 9.0, i0b = bessel_i0(beta), half = 48.0 * L;
    taps_.assign(up_ * 97, 0.0f);
    for (std::size_t j = 0; j < up_; ++j) {
        double sum = 0.0;
        std::array<double, 97> row{};
        for (int k = 0; k < 97; ++k) {
            const double v = static_cast<double>(j) + (k - 48) * L;
            if (std::abs(v) > half) continue;
            const double x = wc * v;
            const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
            const double r = v / half;
            row[k] = sinc * bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b;
            sum += row[k];
        }
        // Scaling each row to a sum of 1 gives every phase the same gain; otherwise a constant
        // input would ripple.
        for (int k = 0; k < 97; ++k) taps_[j * 97 + k] = static_cast<float>(sum != 0.0 ? row[k] / sum : 0.0);
    }
}

// Keeps no state: samples beyond either end of the input count as zero, so the output fades near
// the edges.
void Resampler::process(std::span<const float> in, std::span<float> out) const {
    if (out.empty()) return;
    if (from_ == to_) {
        const std::size_t n = std::min(in.size(), out.size());
        std::copy_n(in.begin(), n, out.begin());
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
        return;
    }
    const std::int64_t len = static_cast<std::int64_t>(in.size());
    for (std::size_t d = 0; d < out.size(); ++d) {
        // Splits the output position into a whole input sample and a phase. From 40 to 48 kHz,
        // output 7 has p = 35, so centre 5 and phase 5, which is input position 5.83.
        const std::uint64_t p = d * down_;
        const std::int64_t centre = static_cast<std::int64_t>(p / up_);
        const float* row = taps_.data() + (p % up_) * 97;
        float acc = 0.0f;
        const std::int64_t lo = std::max<std::int64_t>(centre - 48, 0), hi = std::min<std::int64_t>(centre + 48, len - 1);
        for (std::int64_t i = lo; i <= hi; ++i) acc += in[static_cast<std::size_t>(i)] * row[48 + centre - i];
        out[d] = acc;
    }
}

// ---- mel front end ---------------------------------------------------------------------

MelFrontEnd::MelFrontEnd(std::size_t max_input)
    : max_(max_input), window_(1024), padded_(max_input + 1024, 0.0f), mags_(513, 0.0f),
      fft_(std::make_unique<dsp::RealFft>(1024)) {
    for (std::size_t n = 0; n < 1024; ++n)
        window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / 1024.0));
    // 130 edges evenly spaced in mel make 128 triangles, as each one spans three neighbouring
    // edges.
    std::array<double, 130> f{};
    for (int i = 0; i < 130; ++i) {
        const double mel = 47.29340817558667 + i * 2792.729638532732 / 129.0;
        f[i] = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
    }
    for (int j = 0; j < 128; ++j) {
        Filter& flt = filters_[j];
        bool started = false;
        for (int l = 0; l <= 512; ++l) {
            const double freq = l * 16000.0 / 1024.0;
            const double rise = (freq - f[j]) / (f[j + 1] - f[j]);
            const double fall = (f[j + 2] - freq) / (f[j + 2] - f[j + 1]);
            const double w = std::max(0.0, std::min(rise, fall)) * 2.0 / (f[j + 2] - f[j]);
            // Only the unbroken run of positive weights is stored, with its first bin, so compute
            // skips the zeros.
            if (w > 0.0) {
                if (!started) flt.first = static_cast<std::size_t>(l);
                started = true;
                flt.weights.push_back(static_cast<float>(w));
            } else if (started) {
                break;
            }
        }
    }
}

MelFrontEnd::~MelFrontEnd() = default;
MelFrontEnd::MelFrontEnd(MelFrontEnd&&) noexcept = default;

// Writes 128 rows of tcap columns, one row per mel band. Columns past the last frame stay 0, which
// pads the input to the length the pitch graph is given.
Status MelFrontEnd::compute(std::span<const float> x, std::span<float> out) {
    const std::size_t S = x.size();
    if (S > max_) return fail("MelFrontEnd built for a shorter input");
    const std::size_t tcap = out.size() / 128;
    std::fill(out.begin(), out.end(), 0.0f);
    if (S == 0 || tcap == 0) return {};
    // Mirrors the signal at both ends without repeating the edge sample, so frame t is centred on
    // sample 160 * t. Inputs too short to mirror repeat an end sample instead.
    for (std::size_t k = 0; k < 512; ++k) {
        const std::int64_t a = static_cast<std::int64_t>(S) - 1, b = 512 - static_cast<std::int64_t>(k);
        padded_[k] = x[static_cast<std::size_t>(std::min(a, b))];
    }
    std::copy(x.begin(), x.end(), padded_.begin() + 512);
    for (std::size_t k = 0; k < 512; ++k) {
        const std::int64_t i = std::max<std::int64_t>(static_cast<std::int64_t>(S) - 2 - static_cast<std::int64_t>(k), 0);
        padded_[512 + S + k] = x[static_cast<std::size_t>(i)];
    }
    const std::size_t frames = std::min(S / 160 + 1, tcap);
    for (std::size_t t = 0; t < frames; ++t) {
        float* time = fft_->time();
        for (std::size_t n = 0; n < 1024; ++n) time[n] = padded_[160 * t + n] * window_[n];
        fft_->forward();
        const auto* bins = fft_->freq();
        for (std::size_t k = 0; k < 513; ++k) mags_[k] = std::abs(bins[k]);
        for (std::size_t b = 0; b < 128; ++b) {
            const Filter& flt = filters_[b];
            float s = 0.0f;
            for (std::size_t i = 0; i < flt.weights.size(); ++i) s += flt.weights[i] * mags_[flt.first + i];
            // The floor keeps the logarithm finite on silence.
            out[b * tcap + t] = std::log(std::max(s, 1e-5f));
        }
    }
    return {};
}

// ---- pitch -----------------------------------------------------------------------------

float decode_f0(std::span<const float> s) {
    std::size_t p = 0;
    for (std::size_t k = 1; k < s.size(); ++k)
        if (s[k] > s[p]) p = k;
    // A weak peak means an unvoiced frame, reported as 0.
    if (s.empty() || s[p] <= 0.03f) return 0.0f;
    const std::size_t lo = p >= 4 ? p - 4 : 0, hi = std::min<std::size_t>(p + 4, 359);
    double num = 0.0, den = 0.0;
    for (std::size_t k = lo; k <= hi; ++k) {
        // Bins lie 20 cents apart, and averaging up to four on each side of the peak, weighted by
        // salience, gives a pitch between bins. A symmetric peak at bin 200 gives 5997.38 cents,
        // or about 319.5 Hz.
        const double c = 20.0 * static_cast<double>(k) + 1997.3794;
        num += c * s[k];
        den += s[k];
    }
    if (den <= 0.0) return 0.0f;
    const float f0 = static_cast<float>(10.0 * std::pow(2.0, (num / den) / 1200.0));
    return std::abs(f0 - 10.0f) < 1e-6f ? 0.0f : f0;
}

std::int64_t coarse_pitch(float f0) {
    if (f0 <= 0.0f) return 1;
    double m = 1127.0 * std::log(1.0 + f0 / 700.0);
    // Maps the mel scale linearly onto 1 to 255: 220 Hz is about 308.0 mel, which gives 60.27 and
    // so step 60. Pitches outside the range land on the nearest end.
    if (m > 0.0) m = (m - 77.75493) * 254.0 / 986.65326 + 1.0;
    m = std::clamp(m, 1.0, 255.0);
    return static_cast<std::int64_t>(std::nearbyint(m));  // halves to the even neighbour
}

}  // namespace bnk::engine::voice::neural::rvc
