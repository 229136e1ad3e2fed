#pragma once
// A known signal for the voice path on a real sound server, and what a recording of it
// says about the path: every sample of the signal tells its own position (modulo a
// period), so a recording shows each stretch of inserted silence, each dropped or
// repeated stretch and each step of the delay, to the sample.
//
// Sample s carries the 15-bit value perm(s mod 32768) (a fixed bijection of 0..32767),
// centred and scaled to at most a quarter of full scale: noise to the ear and to every
// stage that only scales it, and exactly representable in 32-bit floats.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bnk::test::voice {

inline constexpr std::uint32_t kPeriod = 32768;
inline constexpr float kScale = 1.0f / 65536.0f;

struct Tables {
    std::array<std::uint16_t, kPeriod> perm{};
    std::array<std::uint16_t, kPeriod> inverse{};
    Tables() {
        for (std::uint32_t s = 0; s < kPeriod; ++s) {
            std::uint32_t x = s;
            x ^= x >> 7;
            x = (x * 0x6F4Bu) & (kPeriod - 1);
            x ^= x >> 5;
            x = (x * 0x2C35u) & (kPeriod - 1);
            perm[s] = static_cast<std::uint16_t>(x);
        }
        for (std::uint32_t s = 0; s < kPeriod; ++s) inverse[perm[s]] = static_cast<std::uint16_t>(s);
    }
};

inline const Tables& tables() {
    static const Tables t;
    return t;
}

inline float sample(std::uint64_t s) {
    return (static_cast<float>(tables().perm[s % kPeriod]) - 16384.0f) * kScale;
}

// `seconds` of the signal as 48 kHz float stereo (both channels alike), for a player.
// With `wav` a float WAV file's header first (what players that read files take).
inline void write_raw_stereo(const std::string& path, double seconds, bool wav = false) {
    const auto frames = static_cast<std::uint64_t>(seconds * 48000.0);
    std::vector<float> buf(2 * 4800);
    std::ofstream out(path, std::ios::binary);
    if (wav) {
        auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        const auto data = static_cast<std::uint32_t>(frames * 8);
        out.write("RIFF", 4);
        u32(36 + data);
        out.write("WAVEfmt ", 8);
        u32(16);
        u16(3);  // IEEE float
        u16(2);
        u32(48000);
        u32(48000 * 8);
        u16(8);
        u16(32);
        out.write("data", 4);
        u32(data);
    }
    for (std::uint64_t s = 0; s < frames; s += 4800) {
        const std::uint64_t n = std::min<std::uint64_t>(4800, frames - s);
        for (std::uint64_t i = 0; i < n; ++i) buf[2 * i] = buf[2 * i + 1] = sample(s + i);
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n * 2 * sizeof(float)));
    }
}

// Each channel of a 48 kHz float stereo recording.
inline std::pair<std::vector<float>, std::vector<float>> read_raw_channels(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::pair<std::vector<float>, std::vector<float>> out;
    float frame[2];
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) {
        out.first.push_back(frame[0]);
        out.second.push_back(frame[1]);
    }
    return out;
}

// The left channel of a 48 kHz float stereo recording.
inline std::vector<float> read_raw_left(const std::string& path) { return read_raw_channels(path).first; }

// The mean of both channels of a 48 kHz float stereo recording: a stereo microphone as
// the engine hears it.
inline std::vector<float> read_raw_mix(const std::string& path) {
    auto [left, right] = read_raw_channels(path);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = (left[i] + right[i]) * 0.5f;
    return left;
}

// One change of the delay: at recording sample `at`, `frames` more (inserted or
// repeated audio) or fewer (dropped audio) than before.
struct Step {
    std::size_t at = 0;
    std::int64_t frames = 0;
};

// A step of one frame: a slip of the level keeper, or a frame of a wait given back.
inline bool is_slip(std::int64_t frames) { return frames == 1 || frames == -1; }

struct Analysis {
    std::optional<std::size_t> onset;  // first recorded sample of the signal
    double gain = 0.0;                 // recorded level against the signal's
    std::size_t known = 0;             // samples recognised as the signal
    std::size_t foreign = 0;           // samples that are neither the signal nor silence
    // Samples of the signal at half its level: a stereo microphone mixed down while one of
    // its channels was silent (PipeWire leaves one channel of a source silent for a cycle
    // now and then after its graph missed cycles). Neither known nor foreign.
    std::size_t halved = 0;
    std::vector<Step> halves;          // each run of them: where it starts and its length
    // Runs of two or more exact zeros after the onset and before the recording's end: the
    // recorders go on a little after the player has finished, and the silence after the
    // signal is no gap in it.
    std::size_t silence_runs = 0;
    std::size_t silence_frames = 0;
    std::vector<Step> silences;        // each of those runs: where it starts and its length
    std::vector<Step> steps;           // after `settle` frames past the onset
    std::vector<Step> early_steps;     // before that
    // Signal position of the recording's first sample, as the last stretch has it (mod
    // the period): what a second recording's offset is compared with.
    std::int64_t offset = 0;

    std::string describe() const {
        std::string out = "onset " + (onset ? std::to_string(*onset) : std::string("none")) +
                          ", gain " + std::to_string(gain) + ", known " + std::to_string(known) + ", foreign " +
                          std::to_string(foreign) + ", silence runs " + std::to_string(silence_runs) + " (" +
                          std::to_string(silence_frames) + " frames)";
        for (std::size_t i = 0; i < silences.size() && i < 12; ++i)
            out += (i ? ", " : ": ") + std::to_string(silences[i].frames) + "@" + std::to_string(silences[i].at);
        if (halved) {
            out += ", halved " + std::to_string(halved);
            for (std::size_t i = 0; i < halves.size() && i < 12; ++i)
                out += (i ? ", " : ": ") + std::to_string(halves[i].frames) + "@" + std::to_string(halves[i].at);
        }
        out += ", steps " + std::to_string(steps.size());
        for (std::size_t i = 0; i < steps.size() && i < 12; ++i)
            out += (i ? ", " : ": ") + std::to_string(steps[i].frames) + "@" + std::to_string(steps[i].at);
        if (!early_steps.empty()) out += "; early steps " + std::to_string(early_steps.size());
        return out;
    }
};

inline std::int64_t wrap(std::int64_t d) {
    d %= static_cast<std::int64_t>(kPeriod);
    if (d >= static_cast<std::int64_t>(kPeriod / 2)) d -= kPeriod;
    if (d < -static_cast<std::int64_t>(kPeriod / 2)) d += kPeriod;
    return d;
}

// Reads a recording of the signal scaled by about `gain` (the processing in between);
// delay steps within the first `settle` frames after the onset are told apart.
inline Analysis analyse(const std::vector<float>& rec, double gain, std::size_t settle = 48000) {
    Analysis a;
    const auto& inv = tables().inverse;
    std::optional<std::int64_t> d;  // recording index minus signal position
    double num = 0.0, den = 0.0;
    std::size_t zero_run = 0;
    // `end`: the first sample after the run.
    auto end_zero_run = [&](std::size_t end) {
        if (zero_run >= 2 && a.onset) {
            ++a.silence_runs;
            a.silence_frames += zero_run;
            a.silences.push_back(Step{end - zero_run, static_cast<std::int64_t>(zero_run)});
        }
        zero_run = 0;
    };
    // The signal position a sample carries at `level`, when it is one of the signal's values.
    auto position_at = [&](std::size_t k, double level) -> std::optional<std::int64_t> {
        const double v = static_cast<double>(rec[k]) / level / kScale + 16384.0;
        const double r = std::round(v);
        if (rec[k] == 0.0f || std::fabs(v - r) > 0.05 || r < 0.0 || r >= kPeriod) return std::nullopt;
        return inv[static_cast<std::size_t>(r)];
    };
    auto position = [&](std::size_t k) { return position_at(k, gain); };
    // Half-level samples come in runs at one offset: three in a row that agree are the
    // signal at half its level (read at half the gain, no two neighbouring samples of the
    // full-level signal give offsets that agree).
    std::vector<bool> half(rec.size(), false);
    {
        std::size_t run = 0;
        std::int64_t run_offset = 0;
        for (std::size_t k = 0; k <= rec.size(); ++k) {
            const auto p = k < rec.size() ? position_at(k, gain * 0.5) : std::nullopt;
            const std::int64_t off = p ? static_cast<std::int64_t>(k) - *p : 0;
            if (p && run > 0 && wrap(off - run_offset) == 0) {
                ++run;
                continue;
            }
            if (run >= 3)
                for (std::size_t j = k - run; j < k; ++j) half[j] = true;
            run = p ? 1 : 0;
            run_offset = off;
        }
    }
    for (std::size_t k = 0; k < rec.size(); ++k) {
        const float y = rec[k];
        if (y == 0.0f) {
            ++zero_run;
            continue;
        }
        end_zero_run(k);
        if (half[k]) {
            if (!a.onset) continue;
            const std::int64_t here = static_cast<std::int64_t>(k) - *position_at(k, gain * 0.5);
            // Where the half level starts with a step of the delay, that step is the signal's.
            if (const std::int64_t step = wrap(here - *d); step != 0) {
                (k - *a.onset < settle ? a.early_steps : a.steps).push_back(Step{k, step});
                d = here;
            }
            if (a.halves.empty() || a.halves.back().at + static_cast<std::size_t>(a.halves.back().frames) != k)
                a.halves.push_back(Step{k, 0});
            ++a.halves.back().frames;
            ++a.halved;
            continue;
        }
        const auto pos = position(k);
        if (!pos) {
            if (a.onset) ++a.foreign;
            continue;
        }
        const std::int64_t here = static_cast<std::int64_t>(k) - *pos;
        if (!a.onset) {
            // The onset is where three samples in a row agree on the offset.
            bool agree = k + 2 < rec.size();
            for (std::size_t j = 1; agree && j < 3; ++j) {
                const auto pj = position(k + j);
                agree = pj && wrap(static_cast<std::int64_t>(k + j) - *pj - here) == 0;
            }
            if (!agree) continue;
            a.onset = k;
            d = here;
        }
        std::int64_t step = wrap(here - *d);
        if (step != 0 && k + 1 < rec.size()) {
            // A sample made up between two others (a repeated frame lies halfway between its
            // neighbours) can pass for a signal value: the next sample tells.
            const auto next = position(k + 1);
            if (next) {
                const std::int64_t after = wrap(static_cast<std::int64_t>(k + 1) - *next - *d);
                if (after != step && (after == 0 || after == 1 || after == -1)) {
                    ++a.foreign;
                    continue;
                }
            }
        }
        if (step != 0) {
            (k - *a.onset < settle ? a.early_steps : a.steps).push_back(Step{k, step});
            d = here;
        }
        ++a.known;
        const double x = (static_cast<double>(tables().perm[static_cast<std::size_t>(*pos)]) - 16384.0) * kScale;
        num += static_cast<double>(y) * x;
        den += x * x;
    }
    if (den > 0.0) a.gain = num / den;
    if (d) a.offset = *d;
    return a;
}

}  // namespace bnk::test::voice
