#include "sing/render/clean.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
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

void rumble_filter(std::span<float> samples) {
    constexpr float b0 = 0.9935417f, b1 = -1.9870834f, b2 = 0.9935417f, a1 = -1.9870418f, a2 = 0.9871252f;
    float s1 = 0.0f, s2 = 0.0f;
    for (float& x : samples) {
        const float in = x;
        const float y = b0 * in + s1;
        s1 = b1 * in - a1 * y + s2;
        s2 = b2 * in - a2 * y;
        if (std::fabs(s1) < 1e-24f) s1 = 0.0f;
        if (std::fabs(s2) < 1e-24f) s2 = 0.0f;
        x = y;
    }
}

float noise_floor_db(std::span<const float> samples) {
    if (samples.empty()) return -120.0f;
    std::vector<float> levels;
    levels.reserve(samples.size() / kFloorBlock + 1);
    for (std::size_t i = 0; i < samples.size(); i += kFloorBlock) {
        const std::size_t n = std::min(kFloorBlock, samples.size() - i);
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) sum += static_cast<double>(samples[i + k]) * samples[i + k];
        const double rms = std::sqrt(sum / static_cast<double>(n));
        levels.push_back(static_cast<float>(20.0 * std::log10(std::max(rms, 1e-10))));
    }
    std::sort(levels.begin(), levels.end());
    return levels[levels.size() / 10];
}

std::vector<float> denoise_take(std::span<const float> samples, std::string& name) {
    engine::dsp::Denoiser denoiser;
    name = std::string(denoiser.suppressor_name());
    const std::size_t n = samples.size();
    std::vector<float> out;
    out.reserve(n + 2 * kFloorBlock);
    std::vector<float> block(kFloorBlock);
    // The output lags one block: run one block past the end, then drop the first.
    for (std::size_t start = 0;; start += kFloorBlock) {
        std::fill(block.begin(), block.end(), 0.0f);
        if (start < n) std::copy_n(samples.begin() + start, std::min(kFloorBlock, n - start), block.begin());
        denoiser.process(block, 0.5f, false);
        out.insert(out.end(), block.begin(), block.end());
        if (start >= n) break;
    }
    out.erase(out.begin(), out.begin() + kFloorBlock);
    out.resize(n);
    return out;
}

void trim_take(std::vector<float>& samples, std::size_t s, std::size_t e, bool backing) {
    const std::size_t n = samples.size();
    const float fade = static_cast<float>(kTrimFade);
    if (!backing) {
        e = std::min(e, n);
        s = std::min(s, e);
        samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(e), samples.end());
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(s));
        const std::size_t len = samples.size();
        for (std::size_t k = 0; k < len; ++k) {
            if (k >= kTrimFade && len - k >= kTrimFade) continue;  // at full level
            samples[k] *= std::min({static_cast<float>(k) / fade, 1.0f, static_cast<float>(len - k) / fade});
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (i < s || i >= e)
            samples[i] = 0.0f;
        else if (i - s < kTrimFade || e - i < kTrimFade)
            samples[i] *= std::min({static_cast<float>(i - s) / fade, 1.0f, static_cast<float>(e - i) / fade});
    }
}

Result<CleanOutcome> run_clean_step(const std::filesystem::path& vocal, bool backing,
                                    const std::filesystem::path& output) {
    auto read = read_mono_wav(vocal);
    if (!read) return fail(read.error());
    std::vector<float> samples = std::move(*read);
    rumble_filter(samples);
    CleanInfo info;
    const float floor = noise_floor_db(samples);
    if (floor > kDenoiseAboveDb) {
        std::string name;
        samples = denoise_take(samples, name);
        info.denoiser = std::move(name);
    }
    const auto range = replay::find_speech_range(samples);
    if (!range) return fail(std::string(kSilentTake));
    const auto [s, e] = *range;
    trim_take(samples, s, e, backing);
    if (auto w = write_mono_wav(output, samples); !w) return fail(w.error());

    info.noiseFloorDb = static_cast<float>(std::round(static_cast<double>(floor) * 10.0) / 10.0);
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
    out.value = nlohmann::json{{"clean", info.to_value()}, {"step", out.report.to_value()}};
    return out;
}

}  // namespace bnk::sing::render
