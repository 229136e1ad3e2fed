#include "producer/measure.hpp"

#include <cmath>

#include "producer/producer.hpp"

namespace bnk::producer {

std::string_view watch_kind_name(WatchKind k) {
    switch (k) {
        case WatchKind::Level: return "Level";
        case WatchKind::Noise: return "Noise";
        case WatchKind::Sibilance: return "Sibilance";
        case WatchKind::Tone: return "Tone";
        case WatchKind::Plosives: return "Plosives";
        case WatchKind::Headroom: return "Headroom";
        case WatchKind::Music: return "Music";
        case WatchKind::Assistant: return "Assistant";
    }
    return "Level";
}

WatchKind watch_kind_for(std::string_view param) {
    const std::string_view family = param.substr(0, param.find('.'));
    struct Row {
        std::string_view family;
        WatchKind kind;
    };
    static constexpr Row kRows[] = {
        {"gain", WatchKind::Level},         {"compressor", WatchKind::Level}, {"limiter", WatchKind::Level},
        {"gate", WatchKind::Noise},         {"denoise", WatchKind::Noise},    {"deesser", WatchKind::Sibilance},
        {"eq", WatchKind::Tone},            {"tone", WatchKind::Tone},        {"hpf", WatchKind::Plosives},
        {"mic", WatchKind::Headroom},       {"voice", WatchKind::Music},      {"macro", WatchKind::Assistant},
        {"reference", WatchKind::Assistant},
    };
    for (const auto& r : kRows)
        if (r.family == family) return r.kind;
    // A path of no known family has no measure of its own.
    return WatchKind::Headroom;
}

std::optional<float> telemetry_window_metric(WatchKind kind, const std::vector<TelemetrySample>& samples,
                                             float target) {
    float sum = 0.0f;
    std::uint32_t n = 0;
    auto add = [&](float v) {
        if (!std::isfinite(v)) return;
        sum += v;
        ++n;
    };
    for (const auto& s : samples) {
        const bool speech = s.speechFraction >= 0.3f;
        switch (kind) {
            case WatchKind::Level:
                if (speech && s.lufsShort > -60.0f) add(std::fabs(s.lufsShort - target));
                break;
            case WatchKind::Noise: add(s.noiseFloorDb); break;
            case WatchKind::Sibilance:
                if (speech) add(s.sibilance);
                break;
            case WatchKind::Tone:
                if (speech) add(std::fabs(s.spectralTilt + 4.5f));
                break;
            case WatchKind::Plosives: add(s.plosivesPerS); break;
            default: return std::nullopt;
        }
    }
    if (n == 0) return std::nullopt;
    return sum / static_cast<float>(n);
}

namespace {

template <class Get>
std::array<float, kBands> mean_of(std::size_t count, Get get) {
    std::array<float, kBands> sum{};
    std::size_t taken = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const BandFrame& f = get(i);
        if (f.bands.size() != kBands) continue;
        for (std::size_t k = 0; k < kBands; ++k) sum[k] += f.bands[k];
        ++taken;
    }
    if (taken == 0) {
        sum.fill(-100.0f);
        return sum;
    }
    for (auto& v : sum) v /= static_cast<float>(taken);
    return sum;
}

}  // namespace

std::array<float, kBands> mean_band_levels(const std::vector<BandFrame>& frames) {
    return mean_of(frames.size(), [&](std::size_t i) -> const BandFrame& { return frames[i]; });
}

std::array<float, kBands> mean_band_levels(const std::vector<std::reference_wrapper<const BandFrame>>& frames) {
    return mean_of(frames.size(), [&](std::size_t i) -> const BandFrame& { return frames[i].get(); });
}

void push_calibration_change(std::vector<ProposalChange>& changes, std::string param, const nlohmann::json& current,
                             const nlohmann::json& proposed, std::string note) {
    nlohmann::json from = rounded(current), to = rounded(proposed);
    if (from == to) return;
    changes.push_back({std::move(param), std::move(from), std::move(to), std::move(note)});
}

}  // namespace bnk::producer
