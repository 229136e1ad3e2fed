#pragma once
// The delay of a path that comes back into the microphone it started from, measured in
// one recording of that microphone: a burst of speech played into the microphone's sink is
// heard as played, then once per trip round the path, each return the recording itself a
// trip earlier as the path passed it on. The burst as played is lined up to the frame by
// its first few milliseconds, which are heard before any return can come; the first return
// is the lag at which the recording, less that burst, is best told as itself that much
// earlier. Matching the burst alone against what is left finds the speech's likeness to
// itself a few pitch periods on, and a path that returns at its full level (a bypassed
// chain) looks more like the burst after several trips than after one: later windows hold
// more of the burst's copies.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform_pulse/processes.hpp"

namespace bnk::test::loop {

// espeak-ng's speech (22.05 kHz, 16-bit WAV) at 48 kHz, the first 0.6 s at a voice's level;
// empty where espeak-ng is missing or made nothing.
inline std::vector<float> speech(const std::string& dir) {
    const std::string program = find_program("espeak-ng");
    if (program.empty()) return {};
    const std::string wav = dir + "/speech.wav";
    run_argv({program, "-w", wav, "One two three, testing the microphone."});
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 48) return {};
    std::vector<float> at22;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
        at22.push_back(static_cast<float>(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                                    (static_cast<unsigned char>(bytes[i + 1]) << 8))) /
                       32768.0f);
    std::vector<float> out(static_cast<std::size_t>(static_cast<double>(at22.size()) * 48000.0 / 22050.0));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double x = static_cast<double>(i) * 22050.0 / 48000.0;
        const auto k = static_cast<std::size_t>(x);
        const double f = x - static_cast<double>(k);
        out[i] = static_cast<float>((1.0 - f) * at22[k] + f * (k + 1 < at22.size() ? at22[k + 1] : 0.0f));
    }
    out.resize(std::min<std::size_t>(out.size(), 28800));
    float peak = 0.0f;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    for (auto& v : out) v *= peak > 0.0f ? 0.4f / peak : 0.0f;
    return out;
}

// How much `rec` from `at + lag` looks like `tpl`, for each lag in [lo, hi): the
// correlation over the recording's level there.
inline std::vector<double> scores(const std::vector<float>& rec, std::size_t at, const std::vector<float>& tpl,
                                  std::size_t lo, std::size_t hi) {
    std::vector<double> out;
    for (std::size_t l = lo; l < hi; ++l) {
        if (at + l + tpl.size() > rec.size()) break;
        double dot = 0.0, energy = 0.0;
        for (std::size_t k = 0; k < tpl.size(); k += 2) {
            const double y = rec[at + l + k];
            dot += y * tpl[k];
            energy += y * y;
        }
        out.push_back(energy > 0.0 ? dot / std::sqrt(energy) : 0.0);
    }
    return out;
}

// The lag (frames) within [lo, hi) of the best match.
struct Lag {
    std::size_t lag = 0;
    double score = 0.0;
    std::size_t second_lag = 0;  // the best more than `apart` frames from it
    double second = 0.0;
};
inline Lag best_lag(const std::vector<float>& rec, std::size_t at, const std::vector<float>& tpl, std::size_t lo,
                    std::size_t hi, std::size_t apart = 96) {
    const auto s = scores(rec, at, tpl, lo, hi);
    Lag out;
    out.lag = lo;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] > out.score) {
            out.score = s[i];
            out.lag = lo + i;
        }
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::size_t l = lo + i;
        if ((l > out.lag ? l - out.lag : out.lag - l) > apart && s[i] > out.second) {
            out.second = s[i];
            out.second_lag = l;
        }
    }
    return out;
}

// The earliest lag within [lo, hi) whose match is nearly the best (a path that returns at
// its full level, as a bypassed chain does, comes back after two trips as well as after
// one).
inline std::size_t earliest_lag(const std::vector<float>& rec, std::size_t at, const std::vector<float>& tpl,
                                std::size_t lo, std::size_t hi) {
    const auto s = scores(rec, at, tpl, lo, hi);
    double best = 0.0;
    for (double v : s) best = std::max(best, v);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] < 0.8 * best) continue;
        // The top of this peak.
        while (i + 1 < s.size() && s[i + 1] >= s[i]) ++i;
        return lo + i;
    }
    return lo;
}

// The frames at the start of a burst heard alone: no path returns sooner.
inline constexpr std::size_t kHeardAlone = 240;

// Where `tpl` was heard as played in `rec` (at or after `from`, within `within` frames),
// and the gain it was heard at: where its first kHeardAlone frames leave the least share
// of what was heard unexplained.
struct Played {
    std::size_t at = 0;
    double gain = 0.0;
};
inline Played played_at(const std::vector<float>& rec, std::size_t from, std::size_t within,
                        const std::vector<float>& tpl) {
    const std::size_t n = std::min(kHeardAlone, tpl.size());
    double pp = 0.0;
    for (std::size_t k = 0; k < n; ++k) pp += static_cast<double>(tpl[k]) * tpl[k];
    Played best;
    double least = INFINITY;
    for (std::size_t at = from; at < from + within && at + n <= rec.size(); ++at) {
        double hp = 0.0, hh = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            hp += static_cast<double>(rec[at + k]) * tpl[k];
            hh += static_cast<double>(rec[at + k]) * rec[at + k];
        }
        if (hh <= 0.0 || pp <= 0.0) continue;
        const double g = hp / pp;
        if ((hh - g * hp) / hh < least) {
            least = (hh - g * hp) / hh;
            best = {at, g};
        }
    }
    return best;
}

// The first return's delay (frames) after the burst heard as played at `p`, 5 to 200 ms:
// over the burst, the recording less the burst at its gain against the recording `lag`
// earlier at the gain the path returns it with (least squares), the lag that leaves the
// least. A later trip leaves the returns between unexplained, a pitch period's likeness
// the difference of the voice from itself.
inline std::size_t first_return(const std::vector<float>& rec, const Played& p, const std::vector<float>& tpl) {
    std::size_t best = kHeardAlone;
    double least = INFINITY;
    for (std::size_t lag = kHeardAlone; lag < 9600 && lag <= p.at; ++lag) {
        double yy = 0.0, yx = 0.0, xx = 0.0;
        for (std::size_t k = 0; k < tpl.size() && p.at + k < rec.size(); k += 2) {
            const double y = rec[p.at + k] - p.gain * tpl[k];
            const double x = rec[p.at + k - lag];
            yy += y * y;
            yx += y * x;
            xx += x * x;
        }
        if (xx <= 0.0) continue;
        const double left = yy - yx * yx / xx;
        if (left < least) {
            least = left;
            best = lag;
        }
    }
    return best;
}

// The first return where the path can have one: none when the best lag lies below
// `least` (frames), what the path cannot go round in (its block and what its output keeps
// ahead of each block): such a recording is no measure (seen under load: a trip found at
// 8 ms round a path keeping 115 ms), and the caller measures again.
inline std::optional<std::size_t> possible_return(const std::vector<float>& rec, const Played& p,
                                                  const std::vector<float>& tpl, std::size_t least) {
    const std::size_t lag = first_return(rec, p, tpl);
    if (lag < least) return std::nullopt;
    return lag;
}

}  // namespace bnk::test::loop
