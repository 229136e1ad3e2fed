#include "sing/render/mix.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <emmintrin.h>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/dsp/biquad.hpp"
#include "engine/dsp/doubler.hpp"
#include "json/reader.hpp"
#include "replay/wav.hpp"
#include "sing/render/report.hpp"
#include "takes/loudness.hpp"
#include "takes/master.hpp"
#include "takes/true_peak.hpp"

namespace fs = std::filesystem;

namespace bnk::sing::render {

namespace {

constexpr double kMixRate = 48000.0;
constexpr char kMixing[] = "Mixing with the music";

double db_gain(double db) { return std::pow(10.0, db / 20.0); }

// Integrated loudness at 48 kHz of a stereo signal, or of a mono one heard on both sides.
class Meter {
public:
    explicit Meter(unsigned channels = 2)
        : meter_(channels, takes::R128Meter::Modes{.dual_mono = channels == 1}) {}
    void add(const float* interleaved, std::size_t frames) {
        meter_.add(std::span<const float>(interleaved, frames * meter_.channels()));
    }
    takes::R128Meter& raw() { return meter_; }
    // The loudness when it is finite and above -70 LUFS.
    std::optional<double> loudness() const {
        const double v = meter_.integrated();
        if (!std::isfinite(v) || v <= -70.0) return std::nullopt;
        return v;
    }

private:
    takes::R128Meter meter_;
};

// Up to four meters each fed as many frames at once, their filters side by side.
class Together {
public:
    void add(takes::R128Meter& meter, const float* interleaved, std::size_t frames) {
        if (frames == 0) return;
        meters_[count_] = &meter;
        inputs_[count_] = std::span<const float>(interleaved, frames * meter.channels());
        ++count_;
    }
    void add(Meter& meter, const float* interleaved, std::size_t frames) { add(meter.raw(), interleaved, frames); }
    void add(Meter& meter, std::span<const float> interleaved) {
        add(meter.raw(), interleaved.data(), interleaved.size() / meter.raw().channels());
    }
    std::size_t size() const { return count_; }
    void run() {
        takes::R128Meter::add_group(std::span(meters_.data(), count_), std::span(inputs_.data(), count_));
        count_ = 0;
    }

private:
    std::array<takes::R128Meter*, 4> meters_{};
    std::array<std::span<const float>, 4> inputs_{};
    std::size_t count_ = 0;
};

using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));
constexpr v4f kHuge{HUGE_VALF, HUGE_VALF, HUGE_VALF, HUGE_VALF};

v4f abs4(v4f v) { return v < 0.0f ? -v : v; }
v4f min4(v4f a, v4f b) { return b < a ? b : a; }
// One stereo frame into lanes 0 and 1 (the others zero), and back.
v4f load_frame(const float* p) { return reinterpret_cast<v4f>(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)))); }
void store_frame(float* p, v4f v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), reinterpret_cast<__m128>(v)); }
// flush_state in each lane.
v4f flush4(v4f v) {
    const v4i tiny = abs4(v) < 1e-24f;
    return tiny ? v4f{} : v;
}

using Carve = MixCarve;

// Two doublers, one per side; without the doubler both sides carry the vocal alone.
class DoublerPair {
public:
    explicit DoublerPair(bool on) {
        if (!on) return;
        engine::DoublerParams p;
        p.enabled = true;
        p.detune_cents = 8.0f;
        p.width = 0.6f;
        p.mix = 0.3f;
        p.copies = 2;
        p.delay_ms = 17.0f;
        left_ = std::make_unique<engine::dsp::Doubler>(p);
        p.delay_ms = 29.0f;
        right_ = std::make_unique<engine::dsp::Doubler>(p);
        scratch_l_.assign(kMixChunk, 0.0f);
        scratch_r_.assign(kMixChunk, 0.0f);
    }

    // mono (at most one chunk) to interleaved stereo in out.
    void to_stereo(const float* mono, std::size_t n, float* out) {
        if (!left_) {
            for (std::size_t i = 0; i < n; ++i) out[2 * i] = out[2 * i + 1] = mono[i];
            return;
        }
        std::fill_n(scratch_l_.data(), n, 0.0f);
        std::fill_n(scratch_r_.data(), n, 0.0f);
        engine::dsp::Doubler::process_pair(*left_, *right_, mono, scratch_l_.data(), scratch_r_.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            out[2 * i] = mono[i] + scratch_l_[i];
            out[2 * i + 1] = mono[i] + scratch_r_[i];
        }
    }

private:
    std::unique_ptr<engine::dsp::Doubler> left_, right_;
    std::vector<float> scratch_l_, scratch_r_;
};

double level_db(double v) { return 20.0 * std::log10(std::max(v, 1e-10)); }

// The RMS and the peak of each mono block of 480 (samples past the end count as absent),
// before any gain.
struct BlockMeasures {
    std::vector<double> rms, peak;

    explicit BlockMeasures(std::span<const float> v, std::size_t blocks) : rms(blocks, 0.0), peak(blocks, 0.0) {
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t a = b * kMixBlock;
            if (a >= v.size()) break;
            const std::size_t e = std::min(v.size(), a + kMixBlock);
            double sq = 0.0, top = 0.0;
            for (std::size_t i = a; i < e; ++i) {
                sq += static_cast<double>(v[i]) * v[i];
                top = std::max(top, static_cast<double>(std::fabs(v[i])));
            }
            rms[b] = std::sqrt(sq / static_cast<double>(e - a));
            peak[b] = top;
        }
    }
    // Levels in dBFS with a gain.
    double rms_db(std::size_t b, double gain) const { return level_db(rms[b] * gain); }
    double peak_db(std::size_t b, double gain) const { return level_db(peak[b] * gain); }
};

// A vocal as the mix hears it at unity gain, doubled or on both sides alone, a chunk at a
// time into its meter.
class VocalFeed {
public:
    VocalFeed(std::span<const float> v, bool doubled)
        : meter(doubled ? 2 : 1), v_(v), doubled_(doubled), pair_(doubled), stereo_(doubled ? 2 * kMixChunk : 0) {}

    // The next chunk (interleaved when doubled); empty at the end.
    std::span<const float> next() {
        const std::size_t n = std::min(kMixChunk, v_.size() - at_);
        if (n == 0) return {};
        const float* p = v_.data() + at_;
        at_ += n;
        if (!doubled_) return {p, n};
        pair_.to_stereo(p, n, stereo_.data());
        return {stereo_.data(), 2 * n};
    }
    Meter meter;

private:
    std::span<const float> v_;
    bool doubled_;
    std::size_t at_ = 0;
    DoublerPair pair_;
    std::vector<float> stereo_;
};

// The rest of each feed into its meter, the meters side by side.
void meter_rest(std::initializer_list<VocalFeed*> feeds) {
    Together group;
    for (;;) {
        for (VocalFeed* f : feeds) group.add(f->meter, f->next());
        if (group.size() == 0) return;
        group.run();
    }
}

struct BackingPass {
    std::optional<double> loudness;
    std::vector<float> peaks;  // dBFS per block
};

// One read of the backing, each block carved first when flags are given. A chunk of the
// vocal `along` goes into its meter beside each chunk of the backing, the meters side by
// side (what is left of the vocal is the caller's).
Result<BackingPass> analyse_backing(const fs::path& path, const std::vector<bool>* active, float depth,
                                    const takes::JobContext& ctx, VocalFeed* along = nullptr) {
    auto reader = replay::wav_open_reader(path);
    if (!reader) return fail(reader.error());
    if (reader->channels != 2) return fail("The backing is not stereo");
    BackingPass out;
    out.peaks.reserve(static_cast<std::size_t>(reader->total_frames() / kMixBlock + 1));
    Meter meter;
    Carve carve(depth);
    std::vector<float> read(2 * kMixChunk), carved(active ? 2 * kMixChunk : 0);
    float* const chunk_data = active ? carved.data() : read.data();
    const std::span<float> chunk(chunk_data, 2 * kMixChunk);
    std::size_t block = 0;
    for (;;) {
        if (ctx.cancelled()) return fail("Cancelled");
        const std::size_t got = reader->read_frames(read);
        if (got == 0) break;
        for (std::size_t f = 0; f < got; f += kMixBlock, ++block) {
            const std::size_t m = std::min(kMixBlock, got - f);
            float* frames = chunk.data() + 2 * f;
            if (active) carve.process(read.data() + 2 * f, frames, m, block < active->size() && (*active)[block]);
            // The largest magnitude as a float is exactly the largest as a double.
            const double peak = takes::sample_peak(std::span<const float>(frames, 2 * m));
            out.peaks.push_back(static_cast<float>(level_db(peak)));
        }
        Together group;
        if (along) group.add(along->meter, along->next());
        group.add(meter, chunk.data(), got);
        group.run();
    }
    out.loudness = meter.loudness();
    return out;
}

// The kept frames away from the fades: the carved music plus the voice, the untouched
// music plus the dry vocal on both sides.
void sum_frames(const float* __restrict music, const float* __restrict voice, const float* __restrict plain,
                const float* __restrict dry, float* __restrict mix, float* __restrict before, std::size_t n) {
    for (std::size_t i = 0; i < 2 * n; ++i) mix[i] = music[i] + voice[i];
    for (std::size_t i = 0; i < n; ++i) {
        before[2 * i] = plain[2 * i] + dry[i];
        before[2 * i + 1] = plain[2 * i + 1] + dry[i];
    }
}

// A vocal moved by the offset: zeros in front, or its start dropped.
std::vector<float> moved(std::span<const float> v, std::int64_t offset) {
    std::vector<float> out;
    if (offset >= 0) {
        out.reserve(v.size() + static_cast<std::size_t>(offset));
        out.assign(static_cast<std::size_t>(offset), 0.0f);
        out.insert(out.end(), v.begin(), v.end());
    } else if (static_cast<std::size_t>(-offset) < v.size()) {
        out.assign(v.begin() + static_cast<std::ptrdiff_t>(-offset), v.end());
    }
    return out;
}

}  // namespace

namespace {
// The bell's centre, 2 kHz, as an angle at the rate.
const double kCarveW0 = 2.0 * std::numbers::pi * std::min(0.499 * kMixRate, 2000.0) / kMixRate;
const double kCarveSinW0 = std::sin(kCarveW0), kCarveCosW0 = std::cos(kCarveW0);
}  // namespace

MixCarve::MixCarve(float depth) : target_(std::max(depth, 0.0f)) {}

void MixCarve::process(float* frames, std::size_t n, bool active) {
    std::array<float, 2 * kMixBlock> input;
    const std::size_t m = std::min(n, kMixBlock);
    std::copy_n(frames, 2 * m, input.data());
    if (m == n) process(input.data(), frames, n, active);
    else process_flushed(frames, frames, n, active);
}

void MixCarve::process(const float* in, float* out, std::size_t n, bool active) {
    if (n > kMixBlock) {
        process_flushed(in, out, n, active);
        return;
    }
    const auto k = next(active);
    if (!k) {
        std::copy_n(in, 2 * n, out);
        return;
    }
    // Both sides in one vector's lanes 0 and 1, each taking a section's steps. The block
    // runs first without lowering tiny states, keeping the smallest state magnitudes
    // aside; when none came below the flush level (zeros included) that is exactly the
    // flushed filter, else the block runs again flushed from the input.
    const v4f s1{s1_[0], s1_[1], 0.0f, 0.0f}, s2{s2_[0], s2_[1], 0.0f, 0.0f};
    v4f z1 = s1, z2 = s2, low1 = kHuge, low2 = kHuge;
    for (std::size_t i = 0; i < n; ++i) {
        const v4f x = load_frame(in + 2 * i);
        const v4f y = k->b0 * x + z1;
        z1 = k->b1 * x - k->a1 * y + z2;
        z2 = k->b2 * x - k->a2 * y;
        low1 = min4(low1, abs4(z1));
        low2 = min4(low2, abs4(z2));
        store_frame(out + 2 * i, y);
    }
    const v4f low = min4(low1, low2);
    if (low[0] < 1e-24f || low[1] < 1e-24f) {
        run_flushed(*k, in, out, n);
        return;
    }
    s1_ = {z1[0], z1[1]};
    s2_ = {z2[0], z2[1]};
}

void MixCarve::process_flushed(const float* in, float* out, std::size_t n, bool active) {
    const auto k = next(active);
    if (!k) std::copy_n(in, 2 * n, out);
    else run_flushed(*k, in, out, n);
}

std::optional<engine::dsp::BiquadCoeffs> MixCarve::next(bool active) {
    const float goal = active ? target_ : 0.0f;
    if (depth_ < goal) depth_ = std::min(goal, depth_ + target_ * 10.0f / 30.0f);
    else if (depth_ > goal) depth_ = std::max(goal, depth_ - target_ * 10.0f / 300.0f);
    if (depth_ <= 0.0f) {
        s1_ = {};
        s2_ = {};
        return std::nullopt;
    }
    const double A = std::pow(10.0, -static_cast<double>(depth_) / 40.0);
    const double alpha = kCarveSinW0 / (2.0 * std::max(0.6666667, 0.05));
    const double a0 = 1.0 + alpha / A;
    return engine::dsp::BiquadCoeffs{static_cast<float>((1.0 + alpha * A) / a0),
                                     static_cast<float>(-2.0 * kCarveCosW0 / a0),
                                     static_cast<float>((1.0 - alpha * A) / a0),
                                     static_cast<float>(-2.0 * kCarveCosW0 / a0),
                                     static_cast<float>((1.0 - alpha / A) / a0)};
}

void MixCarve::run_flushed(const engine::dsp::BiquadCoeffs& k, const float* in, float* out, std::size_t n) {
    v4f z1{s1_[0], s1_[1], 0.0f, 0.0f}, z2{s2_[0], s2_[1], 0.0f, 0.0f};
    for (std::size_t i = 0; i < n; ++i) {
        const v4f x = load_frame(in + 2 * i);
        const v4f y = k.b0 * x + z1;
        z1 = flush4(k.b1 * x - k.a1 * y + z2);
        z2 = flush4(k.b2 * x - k.a2 * y);
        store_frame(out + 2 * i, y);
    }
    s1_ = {z1[0], z1[1]};
    s2_ = {z2[0], z2[1]};
}

nlohmann::json MixReport::to_value() const {
    return nlohmann::json{
        {"achievedLu", achievedLu ? json::f32_number(*achievedLu) : nlohmann::json()},
        {"carveDb", json::f32_number(carveDb)},
        {"doubler", doubler},
        {"seconds", json::f32_number(seconds)},
        {"targetLu", json::f32_number(targetLu)},
        {"vocalGainDb", json::f32_number(vocalGainDb)},
        {"withBacking", withBacking},
    };
}

Result<MixReport> render_mix_step(std::span<const float> vocal_in, std::span<const float> before_in,
                                  const std::optional<fs::path>& backing, const MixOptions& options,
                                  const fs::path& mix_path, const fs::path& before_path,
                                  const takes::JobContext& ctx, std::optional<MixReadings>* readings) {
    std::vector<float> vocal_moved, before_moved;
    std::span<const float> vocal = vocal_in, before = before_in;
    if (options.offset != 0) {
        vocal_moved = moved(vocal_in, options.offset);
        before_moved = moved(before_in, options.offset);
        vocal = vocal_moved;
        before = before_moved;
    }
    const double target = options.target;
    // The vocal is measured during the plain backing's analysis when there is one, the
    // before vocal during the carved one's (it matters only with a backing).
    VocalFeed vocal_feed(vocal, options.doubler);
    std::optional<Result<BackingPass>> plain_first;
    if (backing) {
        plain_first = analyse_backing(*backing, nullptr, options.carveDepth, ctx, &vocal_feed);
        if (!*plain_first && plain_first->error() == "Cancelled") return fail(plain_first->error());
    }
    meter_rest({&vocal_feed});
    const std::optional<double> lv = vocal_feed.meter.loudness();
    if (!lv) return fail("The vocal is silent: nothing to mix");

    std::size_t total = std::max(vocal.size(), before.size());
    if (backing) {
        auto reader = replay::wav_open_reader(*backing);
        if (!reader) return fail(reader.error());
        if (reader->channels != 2) return fail("The backing is not stereo");
        total = std::max<std::size_t>(total, static_cast<std::size_t>(reader->total_frames()));
    }
    const std::size_t blocks = (total + kMixBlock - 1) / kMixBlock;
    ctx.report(0.1f, kMixing);

    double vocal_gain_db = 0.0, before_gain_db = 0.0;
    std::vector<float> backing_peaks;
    const BlockMeasures measures(vocal, blocks);
    std::vector<bool> provisional;
    std::optional<double> carved_loudness;
    const double limit = 30.0;
    if (backing) {
        auto plain = std::move(*plain_first);
        if (!plain) return fail(plain.error());
        if (!plain->loudness) return fail("The backing is silent");
        const double lm = *plain->loudness;
        backing_peaks = std::move(plain->peaks);
        const double g0 = db_gain(target - (*lv - lm));
        provisional.resize(blocks);
        for (std::size_t b = 0; b < blocks; ++b) provisional[b] = measures.rms_db(b, g0) > -45.0;
        VocalFeed before_feed(before, false);
        auto carved = analyse_backing(*backing, &provisional, options.carveDepth, ctx, &before_feed);
        if (!carved) return fail(carved.error());
        meter_rest({&before_feed});
        const auto lb = before_feed.meter.loudness();
        carved_loudness = carved->loudness;
        const double lc = carved->loudness.value_or(lm);
        vocal_gain_db = std::clamp(target - (*lv - lc), -limit, limit);
        before_gain_db = lb ? std::clamp(target - (*lb - lm), -limit, limit) : 0.0;
    }
    const double vocal_gain = db_gain(vocal_gain_db), before_gain = db_gain(before_gain_db);

    // Final activity, and the kept range from the first to the last block heard.
    std::vector<bool> active(blocks);
    std::optional<std::size_t> first, last;
    for (std::size_t b = 0; b < blocks; ++b) {
        active[b] = measures.rms_db(b, vocal_gain) > -45.0;
        const bool heard =
            measures.peak_db(b, vocal_gain) > -55.0 || (b < backing_peaks.size() && backing_peaks[b] > -55.0f);
        if (heard) {
            if (!first) first = b;
            last = b;
        }
    }
    std::size_t start = 0, end = blocks * kMixBlock;
    if (first) {
        start = *first * kMixBlock >= 14400 ? *first * kMixBlock - 14400 : 0;
        end = std::min(blocks * kMixBlock, (*last + 1) * kMixBlock + 72000);
    }

    ctx.report(0.4f, kMixing);
    // The driver's partial files may hold the previous mixes, written over in place.
    auto mix_file = replay::wav_create(mix_path, 2, replay::WavExisting::overwrite);
    if (!mix_file) return fail(mix_file.error());
    auto before_file = replay::wav_create(before_path, 2, replay::WavExisting::overwrite);
    if (!before_file) return fail(before_file.error());
    // Each file holds the kept range.
    const std::size_t kept = std::min(end, total) > start ? std::min(end, total) - start : 0;
    replay::wav_reserve(*mix_file, kept);
    replay::wav_reserve(*before_file, kept);
    std::optional<replay::WavInput> reader;
    if (backing) {
        auto r = replay::wav_open_reader(*backing);
        if (!r) return fail(r.error());
        reader = std::move(*r);
    }
    Carve carve(options.carveDepth);
    DoublerPair pair(options.doubler);
    // The meters only matter with a backing. When the final flags are the provisional
    // ones and the mix is as long as the backing, the carved backing streams exactly as
    // the second analysis read it: its loudness is known already.
    const bool measure = backing.has_value();
    const bool backing_known = measure && active == provisional && reader && total == reader->total_frames();
    Meter vocal_meter(options.doubler ? 2 : 1), backing_meter;
    // The files as written, measured as mastering measures a take first.
    takes::R128Meter mix_meter(2, takes::kMasterMeterModes), before_meter(2, takes::kMasterMeterModes);
    float mix_peak = 0.0f, before_peak = 0.0f;
    const unsigned vocal_channels = options.doubler ? 2 : 1;
    std::vector<float> music(2 * kMixChunk), plain(2 * kMixChunk), voice(2 * kMixChunk), mono(kMixChunk),
        dry(kMixChunk), mix_out(2 * kMixChunk), before_out(2 * kMixChunk);
    std::size_t written = 0;
    for (std::size_t c0 = 0; c0 < total; c0 += kMixChunk) {
        if (ctx.cancelled()) return fail("Cancelled");
        const std::size_t n = std::min(kMixChunk, total - c0);
        std::size_t got = 0;
        if (reader) {
            got = reader->read_frames(std::span<float>(plain.data(), 2 * n));
        }
        std::fill(plain.begin() + static_cast<std::ptrdiff_t>(2 * got), plain.begin() + static_cast<std::ptrdiff_t>(2 * n), 0.0f);
        // The untouched backing stays in `plain`, the carved one goes to `music`.
        const std::size_t b0 = c0 / kMixBlock;
        for (std::size_t f = 0, b = b0; f < n; f += kMixBlock, ++b)
            carve.process(plain.data() + 2 * f, music.data() + 2 * f, std::min(kMixBlock, n - f),
                          b < active.size() && active[b]);
        // Samples beyond a vocal's end are zeros.
        const auto gained = [&](std::span<const float> v, double gain, float* out) {
            const std::size_t have = c0 < v.size() ? std::min(n, v.size() - c0) : 0;
            for (std::size_t i = 0; i < have; ++i) out[i] = static_cast<float>(v[c0 + i] * gain);
            std::fill(out + have, out + n, 0.0f);
        };
        gained(vocal, vocal_gain, mono.data());
        gained(before, before_gain, dry.data());
        pair.to_stereo(mono.data(), n, voice.data());
        const std::size_t a = std::max(start, c0), e = std::min(end, c0 + n);
        const std::size_t k = e > a ? e - a : 0;
        // Frames p of [from, to) into the outputs, faded at the edges (within 2400 frames
        // of the kept range's ends).
        const auto put = [&](std::size_t from, std::size_t to, bool edge) {
            if (to <= from) return;
            const std::size_t i0 = from - c0, o0 = from - a;
            if (!edge) {
                sum_frames(music.data() + 2 * i0, voice.data() + 2 * i0, plain.data() + 2 * i0, dry.data() + i0,
                           mix_out.data() + 2 * o0, before_out.data() + 2 * o0, to - from);
                return;
            }
            for (std::size_t p = from; p < to; ++p) {
                const std::size_t i = p - c0, o = p - a;
                const float fade =
                    std::min({1.0f, static_cast<float>(p - start) / 2400.0f, static_cast<float>(end - p) / 2400.0f});
                mix_out[2 * o] = (music[2 * i] + voice[2 * i]) * fade;
                mix_out[2 * o + 1] = (music[2 * i + 1] + voice[2 * i + 1]) * fade;
                before_out[2 * o] = (plain[2 * i] + dry[i]) * fade;
                before_out[2 * o + 1] = (plain[2 * i + 1] + dry[i]) * fade;
            }
        };
        if (k > 0) {
            const std::size_t inner_from = std::clamp(start + 2400, a, e);
            const std::size_t inner_to = std::clamp(end >= 2399 ? end - 2399 : 0, inner_from, e);
            put(a, inner_from, true);
            put(inner_from, inner_to, false);
            put(inner_to, e, true);
        }
        // Whole chunks go to the vocal and backing meters, the kept frames to the files':
        // the meters of each stretch side by side. Without the doubler both sides carry
        // the vocal alone.
        const float* heard = options.doubler ? voice.data() : mono.data();
        const auto stretch = [&](std::size_t from, std::size_t to, bool kept) {
            Together group;
            if (measure) {
                group.add(vocal_meter, heard + (from - c0) * vocal_channels, to - from);
                if (!backing_known) group.add(backing_meter, music.data() + 2 * (from - c0), to - from);
            }
            if (kept && readings) {
                group.add(mix_meter, mix_out.data() + 2 * (from - a), to - from);
                group.add(before_meter, before_out.data() + 2 * (from - a), to - from);
            }
            group.run();
        };
        if (k > 0) {
            stretch(c0, a, false);
            stretch(a, e, true);
            stretch(e, c0 + n, false);
            if (readings) {
                mix_peak = std::max(mix_peak, takes::sample_peak(std::span<const float>(mix_out.data(), 2 * k)));
                before_peak = std::max(before_peak, takes::sample_peak(std::span<const float>(before_out.data(), 2 * k)));
            }
        } else {
            stretch(c0, c0 + n, false);
        }
        if (k > 0) {
            if (auto w = replay::wav_write_samples(*mix_file, std::span<const float>(mix_out.data(), 2 * k)); !w)
                return fail(w.error());
            if (auto w = replay::wav_write_samples(*before_file, std::span<const float>(before_out.data(), 2 * k)); !w)
                return fail(w.error());
            written += k;
        }
        ctx.report(0.4f + 0.6f * static_cast<float>(c0 + n) / static_cast<float>(total), kMixing);
    }
    if (auto f = replay::wav_finish(std::move(*mix_file)); !f) return fail(f.error());
    if (auto f = replay::wav_finish(std::move(*before_file)); !f) return fail(f.error());

    if (readings)
        *readings = MixReadings{takes::read_loudness(mix_meter, 0.0, mix_peak),
                                takes::read_loudness(before_meter, 0.0, before_peak)};

    MixReport report;
    report.targetLu = options.target;
    if (backing) {
        const auto v = vocal_meter.loudness(), m = backing_known ? carved_loudness : backing_meter.loudness();
        if (v && m) report.achievedLu = static_cast<float>(round_away(*v - *m, 2));
    }
    report.vocalGainDb = static_cast<float>(round_away(vocal_gain_db, 1));
    report.carveDb = backing ? options.carveDepth : 0.0f;
    report.seconds = static_cast<float>(static_cast<double>(written) / kMixRate);
    report.doubler = options.doubler;
    report.withBacking = backing.has_value();
    return report;
}

}  // namespace bnk::sing::render
