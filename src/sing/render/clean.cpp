/*
 * Takes a recorded vocal to a cleaned one: filter, measure, denoise if needed, find the singing,
 * trim, write, report. run_clean_step drives that order, and each stage works on the samples the
 * one before left. The block levels measured during filtering serve both the noise floor and the
 * singing range, but only while the samples stay unchanged; after denoising the range is sought in
 * the new samples. A take in which no singing is found fails before anything is written.
 */
#include "sing/render/clean.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/dsp/denoise.hpp"
#include "json/reader.hpp"
#include "replay/mod.hpp"
#include "sing/render/work.hpp"

namespace bnk::sing::render {

nlohmann::json CleanInfo::to_value() const {
    return nlohmann::json{{"denoiser", denoiser ? nlohmann::json(*denoiser) : nlohmann::json()},
                          {"endS", json::f32_number(endS)},
                          {"noiseFloorDb", json::f32_number(noiseFloorDb)},
                          {"sound", sound},
                          {"startS", json::f32_number(startS)}};
}

namespace {

// The levels from one filter pass are handed to replay's range search, which would misplace the
// singing if its blocks had another length.
static_assert(kFloorBlock == replay::kSpeechBlock, "the floor and the singing range share their block levels");

// The rumble filter block by block; with `rms`, each block's root mean square as well,
// summed in sample order in double as the floor and the singing range sum it.
void run_rumble(std::span<float> samples, double* rms) {
    // A second-order section with a0 already divided out. The three b values sum to zero, so a
    // constant offset in the input dies away completely.
    constexpr float b0 = 0.9935417f, b1 = -1.9870834f, b2 = 0.9935417f, a1 = -1.9870418f, a2 = 0.9871252f;
    float s1 = 0.0f, s2 = 0.0f;
    float* x = samples.data();
    for (std::size_t start = 0; start < samples.size(); start += kFloorBlock) {
        const std::size_t n = std::min(kFloorBlock, samples.size() - start);
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const float in = x[start + k];
            const float y = b0 * in + s1;
            float n1 = b1 * in - a1 * y + s2;
            float n2 = b2 * in - a2 * y;
            // States come near zero only in silence: a branch, off the recursion's path.
            if (__builtin_expect(std::fabs(n1) < 1e-24f || std::fabs(n2) < 1e-24f, 0)) {
                asm volatile("");  // keeps it a branch
                // Zeroing a tiny state keeps a decaying tail out of subnormal floats, which many
                // processors handle slowly.
                if (std::fabs(n1) < 1e-24f) n1 = 0.0f;
                if (std::fabs(n2) < 1e-24f) n2 = 0.0f;
            }
            s1 = n1;
            s2 = n2;
            x[start + k] = y;
            if (rms) sum += static_cast<double>(y) * y;
        }
        // A short last block is averaged over its own length, so it is not read as quieter than it
        // is.
        if (rms) rms[start / kFloorBlock] = std::sqrt(sum / static_cast<double>(n));
    }
}

}  // namespace

void rumble_filter(std::span<float> samples) { run_rumble(samples, nullptr); }

std::vector<double> rumble_filter_levels(std::span<float> samples) {
    // Rounded up so a partial block gets its entry: 1000 samples give 1479 / 480 = 3 blocks of
    // 480, 480 and 40.
    std::vector<double> rms((samples.size() + kFloorBlock - 1) / kFloorBlock);
    run_rumble(samples, rms.data());
    return rms;
}

float noise_floor_of_levels(std::span<const double> block_rms) {
    if (block_rms.empty()) return -120.0f;
    std::vector<float> levels(block_rms.size());
    // The lower bound turns digital silence into -200 dB instead of minus infinity.
    for (std::size_t i = 0; i < block_rms.size(); ++i)
        levels[i] = static_cast<float>(20.0 * std::log10(std::max(block_rms[i], 1e-10)));
    std::sort(levels.begin(), levels.end());
    // With 25 blocks this is index 2, the third quietest; below ten blocks it is the quietest one.
    // The index stays in range since the empty case has returned.
    return levels[levels.size() / 10];
}

float noise_floor_db(std::span<const float> samples) {
    std::vector<double> rms;
    rms.reserve(samples.size() / kFloorBlock + 1);
    for (std::size_t i = 0; i < samples.size(); i += kFloorBlock) {
        const std::size_t n = std::min(kFloorBlock, samples.size() - i);
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) sum += static_cast<double>(samples[i + k]) * samples[i + k];
        rms.push_back(std::sqrt(sum / static_cast<double>(n)));
    }
    return noise_floor_of_levels(rms);
}

std::vector<float> denoise_take(std::span<const float> samples, std::string& name) {
    engine::dsp::Denoiser denoiser;
    name = std::string(denoiser.suppressor_name());
    const std::size_t n = samples.size();
    std::vector<float> out;
    reserve_samples(out, n);
    out.resize(n);
    std::array<float, kFloorBlock> block;
    // The output lags one block: what the block from `start` gives belongs one block
    // earlier, so the first is dropped and the run goes one block past the end.
    for (std::size_t start = 0;; start += kFloorBlock) {
        block.fill(0.0f);
        if (start < n) std::copy_n(samples.begin() + start, std::min(kFloorBlock, n - start), block.begin());
        denoiser.process(block, 0.5f, false);
        if (start >= kFloorBlock && start - kFloorBlock < n) {
            const std::size_t at = start - kFloorBlock;
            std::copy_n(block.begin(), std::min(kFloorBlock, n - at), out.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (start >= n) break;
    }
    return out;
}

void trim_take(std::vector<float>& samples, std::size_t s, std::size_t e, bool backing) {
    const std::size_t n = samples.size();
    const float fade = static_cast<float>(kTrimFade);
    // Only the first and the last 960 samples of what stays are faded; the rest is at
    // full level and left as it is.
    if (!backing) {
        // The end is clamped before the start, so a range past the take or a reversed one leaves
        // an empty result and not a bad iterator.
        e = std::min(e, n);
        s = std::min(s, e);
        samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(e), samples.end());
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(s));
        const std::size_t len = samples.size();
        const auto faded = [&](std::size_t k) {
            samples[k] *= std::min({static_cast<float>(k) / fade, 1.0f, static_cast<float>(len - k) / fade});
        };
        const std::size_t head = std::min(kTrimFade, len);
        for (std::size_t k = 0; k < head; ++k) faded(k);
        // Starts after the head, so no sample of a short take is faded twice. With 48000 samples
        // it begins at 47041, where the gain is 959/960; one earlier it is exactly 1.
        for (std::size_t k = std::max(head, len >= kTrimFade ? len - kTrimFade + 1 : 0); k < len; ++k) faded(k);
        return;
    }
    // Sound from s to e (within the take), silence around it.
    const std::size_t from = std::min(s, n), to = e > s ? std::min(e, n) : from;
    // A reversed or empty range makes the two fills meet, so the whole take is silenced. The
    // length stays the same, which keeps the singing at its place in time.
    std::fill(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(from), 0.0f);
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(to), samples.end(), 0.0f);
    const auto faded = [&](std::size_t i) {
        samples[i] *= std::min({static_cast<float>(i - s) / fade, 1.0f, static_cast<float>(e - i) / fade});
    };
    const std::size_t head = std::min(to, from + kTrimFade);
    for (std::size_t i = from; i < head; ++i) faded(i);
    for (std::size_t i = std::max(head, e >= kTrimFade ? e - kTrimFade + 1 : 0); i < to; ++i) faded(i);
}

Result<CleanOutcome> run_clean_step(const std::filesystem::path& vocal, bool backing,
                                    const std::filesystem::path& output) {
    auto read = read_take_mono(vocal);
    if (!read) return fail(read.error());
    std::vector<float> samples = std::move(*read);
    // One pass filters the take and measures its blocks, for the floor and, when the take
    // stays as it is, for the singing range.
    const std::vector<double> levels = rumble_filter_levels(samples);
    CleanInfo info;
    const float floor = noise_floor_of_levels(levels);
    std::optional<std::pair<std::size_t, std::size_t>> range;
    if (floor > kDenoiseAboveDb) {
        std::string name;
        samples = denoise_take(samples, name);
        info.denoiser = std::move(name);
        range = replay::find_speech_range(samples);
    } else {
        range = replay::find_speech_range_in_levels(levels, samples.size());
    }
    if (!range) return fail(std::string(kSilentTake));
    const auto [s, e] = *range;
    trim_take(samples, s, e, backing);
    if (auto w = write_mono_wav(output, samples); !w) return fail(w.error());

    // Rounded to a tenth for the report only; the choice above used the full value. A floor of
    // -61.97 is denoised yet reported as -62.0.
    info.noiseFloorDb = static_cast<float>(std::round(static_cast<double>(floor) * 10.0) / 10.0);
    // Seconds in the take as read: s and e are positions before the cut, not places in the
    // shortened file.
    info.startS = static_cast<float>(s) / static_cast<float>(kRenderRate);
    info.endS = static_cast<float>(e) / static_cast<float>(kRenderRate);
    std::vector<std::string> words{"Took out low rumble."};
    words.emplace_back(info.denoiser ? "Turned down the background noise, gently so your singing stays natural."
                                     : "Your room was quiet, so no noise removal was needed.");
    words.emplace_back("Faded out the silence before you start singing and after you stop.");
    std::vector<std::string> details{
        "Noise floor " + fixed(info.noiseFloorDb, 0) + " dBFS" + (info.denoiser ? ", " + *info.denoiser : ""),
        "Singing from " + fixed(info.startS, 1) + " s to " + fixed(info.endS, 1) + " s"};
    CleanOutcome out{StepReport::make("clean", std::move(words), std::move(details), true), {}, std::move(samples)};
    // Built after the report is in place, since it reads it back from out.
    out.value = nlohmann::json{{"clean", info.to_value()}, {"step", out.report.to_value()}};
    return out;
}

}  // namespace bnk::sing::render
