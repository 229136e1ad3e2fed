#pragma once
// The figures against the delays measured with no loop: recordings of the microphone's
// input and of the outputs, each sample at its place on one clock, and bursts of speech
// into the microphone found on each output at the delay that best matches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace bnk::test {

// A recording by place: the frames from `first` on, NaN where the recorder had none.
struct ByPlace {
    std::uint64_t first = 0;
    std::vector<float> at;
    float operator()(std::uint64_t place) const {
        return place >= first && place - first < at.size() ? at[place - first] : NAN;
    }
};

// The delay (frames, within [0, most)) at which `out` best matches `in` over the `length`
// places from `at` (every other one): places either recorder missed are left out; none
// when too few are left.
inline std::optional<std::uint64_t> delay_of(const ByPlace& in, const ByPlace& out, std::uint64_t at,
                                             std::uint64_t length, std::uint64_t most) {
    double best = 0.0;
    std::optional<std::uint64_t> found;
    for (std::uint64_t d = 0; d < most; ++d) {
        double dot = 0.0, energy = 0.0;
        std::uint64_t n = 0;
        for (std::uint64_t k = 0; k < length; k += 2) {
            const float x = in(at + k), y = out(at + k + d);
            if (std::isnan(x) || std::isnan(y)) continue;
            dot += double{x} * y;
            energy += double{y} * y;
            ++n;
        }
        if (n < length / 4) continue;
        const double score = energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
        if (score > best) best = score, found = d;
    }
    return found;
}

// The places at which each burst starts on the way in (a rise out of silence at least
// `apart` places after the last sound).
inline std::vector<std::uint64_t> onsets(const ByPlace& in, std::uint64_t apart) {
    std::vector<std::uint64_t> out;
    std::uint64_t quiet = apart;
    for (std::size_t i = 0; i < in.at.size(); ++i) {
        if (!std::isnan(in.at[i]) && std::fabs(in.at[i]) > 0.02f) {
            if (quiet >= apart) out.push_back(in.first + i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

// The engine's figures at one poll, with where the way in's recording had got to then.
struct FigurePoll {
    std::chrono::steady_clock::time_point at;
    std::uint64_t place;
    float mic, hear;
    std::uint64_t dropouts;
};

struct BurstsMeasured {
    std::size_t mic = 0, hear = 0;  // bursts measured on each way
    double least_hear = 1e9;        // ms
    // Each burst measured on hear myself's way: where it began on the way in, and its delay (ms).
    std::vector<std::pair<std::uint64_t, double>> hears;
    // Where the last burst measured on each way began on the way in (none: 0).
    std::uint64_t last_mic = 0, last_hear = 0;
};

// Each burst on the way in found on the virtual mic's way and on hear myself's, each
// within 1 ms of the figures reported while it passed (a recorder's hop either side).
// `uncut`: a burst during which a dropout was counted is no measure (a server that plays
// on from its own clock keeps the gap in the way until the keeper has given it back).
// `under_ms`: how much further below the measured delay the figures may read, for a way
// in whose server does not tell all of its own latency.
inline BurstsMeasured measure_bursts(const ByPlace& in, const ByPlace& vmic, const ByPlace& phones,
                                     const std::vector<FigurePoll>& polls, const char* what, std::uint64_t most,
                                     bool uncut, double under_ms = 0.0) {
    constexpr std::uint64_t kLength = 14400, kHop = 24000;
    BurstsMeasured m;
    for (const std::uint64_t at : onsets(in, 48000)) {
        std::pair<double, double> mic{1e9, 0.0}, hear{1e9, 0.0};
        std::optional<std::uint64_t> dropouts;
        bool cut = false;
        for (const FigurePoll& q : polls) {
            if (q.place + kHop < at || q.place > at + kLength + kHop) continue;
            mic = {std::min<double>(mic.first, q.mic), std::max<double>(mic.second, q.mic)};
            hear = {std::min<double>(hear.first, q.hear), std::max<double>(hear.second, q.hear)};
            cut = cut || (dropouts && *dropouts != q.dropouts);
            dropouts = q.dropouts;
        }
        if (!dropouts || (uncut && cut)) continue;
        for (const auto& [out, range, name, n, last] :
             {std::tuple{&vmic, mic, "the mic figure", &m.mic, &m.last_mic},
              std::tuple{&phones, hear, "hear myself's figure", &m.hear, &m.last_hear}}) {
            const auto d = delay_of(in, *out, at, kLength, most);
            if (!d) continue;
            ++*n;
            *last = at;
            const double measured = static_cast<double>(*d) / 48.0;
            const auto [lo, hi] = range;
            std::printf("%s: %s measured %.2f ms with no loop, reported %.2f-%.2f\n", what, name, measured, lo, hi);
            EXPECT_GE(measured, lo - 1.0) << name;
            EXPECT_LE(measured, hi + 1.0 + under_ms) << name;
            if (out == &phones) {
                m.least_hear = std::min(m.least_hear, measured);
                m.hears.emplace_back(at, measured);
            }
        }
    }
    return m;
}

}  // namespace bnk::test
