#pragma once
// Songs plucked by sox's own `pluck` synth, as a user makes a test track: each chord a
// file of 2 s, the chords one after another, the whole played `rounds` times. Notes are
// MIDI numbers, given as semitones from A 440. Empty when sox is not installed.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform_pulse/processes.hpp"

namespace bnk::test {

inline bool has_sox() { return !find_program("sox").empty(); }

// Writes the song as a 48 kHz 16-bit stereo WAV at `out`; false when sox is missing or
// failed.
inline bool sox_song(const std::vector<std::vector<int>>& chords, int rounds, const std::filesystem::path& out) {
    const std::string sox = find_program("sox");
    if (sox.empty()) return false;
    const auto ok = [](const std::vector<std::string>& argv) {
        int status = -1;
        run_argv(argv, &status);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    std::vector<std::string> join{sox};
    for (std::size_t c = 0; c < chords.size(); ++c) {
        const std::string n = std::to_string(chords[c].size());
        const std::string part = out.string() + ".chord" + std::to_string(c) + ".wav";
        std::vector<std::string> argv{sox, "-r", "48000", "-c", n, "-n", "-b", "16", part, "synth", "2"};
        for (int note : chords[c]) {
            argv.push_back("pluck");
            argv.push_back("%" + std::to_string(note - 69));
        }
        // One mix of the strings on both channels; remix scales it down so it never clips.
        argv.push_back("remix");
        argv.push_back("1-" + n);
        argv.push_back("1-" + n);
        if (!ok(argv)) return false;
        join.push_back(part);
    }
    join.push_back(out.string());
    join.push_back("repeat");
    join.push_back(std::to_string(rounds - 1));
    const bool made = ok(join);
    for (std::size_t c = 0; c < chords.size(); ++c)
        std::filesystem::remove(out.string() + ".chord" + std::to_string(c) + ".wav");
    return made;
}

// The song as 48 kHz interleaved stereo samples; empty when sox is missing or failed.
inline std::vector<float> sox_song_samples(const std::vector<std::vector<int>>& chords, int rounds,
                                           const std::filesystem::path& scratch) {
    const std::filesystem::path wav = scratch.string() + ".wav", raw = scratch.string() + ".f32";
    std::vector<float> out;
    int status = -1;
    if (sox_song(chords, rounds, wav)) run_argv({find_program("sox"), wav.string(), "-t", "f32", raw.string()}, &status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        out.resize(std::filesystem::file_size(raw) / sizeof(float));
        if (FILE* f = std::fopen(raw.c_str(), "rb")) {
            if (std::fread(out.data(), sizeof(float), out.size(), f) != out.size()) out.clear();
            std::fclose(f);
        } else {
            out.clear();
        }
    }
    std::filesystem::remove(wav);
    std::filesystem::remove(raw);
    return out;
}

}  // namespace bnk::test
