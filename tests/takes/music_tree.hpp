/*
 * Builds a small folder tree on disk inside a temporary directory. The free functions each write
 * one kind of entry, creating the folders it needs, and the MusicTree constructor combines them to
 * fill Recordings and Replays. Modification times are set at the very end, because adding an entry
 * to a folder changes that folder's own time. A test that adds files to the tree later must call
 * set_time again if it relies on the order.
 */
#pragma once
// A Music folder's "Brannock" tree for the take tests: recordings with and without a
// manifest, replays with and without stems, and job results beside them.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "replay/session.hpp"
#include "replay/wav.hpp"

namespace bnk::takes::test {

namespace fs = std::filesystem;

inline void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A 16-bit 48 kHz WAV of `frames` frames.
inline void wav(const fs::path& p, std::uint16_t channels = 1, std::size_t frames = 4800, float value = 0.25f) {
    fs::create_directories(p.parent_path());
    // Samples are interleaved, so the count is frames times channels; the default 4800 frames last
    // 0.1 s.
    std::vector<float> s(frames * channels, value);
    (void)replay::write_wav_file(p, channels, s);
}

// Writes no audio, and names stream-mix.wav even for folders that hold no such file, as with
// `both` and `no_mix`.
inline void manifest(const fs::path& folder, double duration_s, std::vector<std::pair<std::string, std::string>> tracks,
                     bool vod) {
    replay::SessionFile f;
    f.app = "Brannock";
    f.version = "0.9.0";
    f.startedAt = "2024-05-01T10:00:00+00:00";
    f.endedAt = "2024-05-01T10:00:12+00:00";
    f.format = "f32";
    // Not taken from the audio: `first` claims 12.5 s beside WAVs of 0.1 s, so a test can tell
    // which source a duration came from.
    f.durationS = duration_s;
    for (auto& [file, name] : tracks) f.tracks.push_back({.file = file, .name = name});
    f.mixes.stream = "stream-mix.wav";
    if (vod) f.mixes.vod = "vod-mix.wav";
    f.stoppedBecause = "user";
    fs::create_directories(folder);
    (void)replay::write_session_json(folder, f);
}

inline void set_time(const fs::path& p, std::int64_t seconds_since_1970) {
    const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(seconds_since_1970));
    // The file clock may count from another epoch than 1970, so the time is converted rather than
    // its count copied.
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

struct MusicTree {
    // Must stay the first member: members initialise in declaration order, and each path below
    // builds on an earlier one.
    bnk::test::TempDir dir;
    fs::path base = dir.path() / "Brannock";
    fs::path recordings = base / "Recordings";
    fs::path replays = base / "Replays";
    fs::path first = recordings / "2024-05-01 10-00-00";   // finished, with VOD mix and results
    fs::path second = recordings / "2024-05-02 09-00-00";  // no manifest: still being written
    fs::path both = recordings / "Both";                   // manifest, only mic.wav
    fs::path no_mix = recordings / "NoMix";                // manifest, no audio

    MusicTree() {
        manifest(first, 12.5, {{"mic.wav", "Mic"}, {"desktop.wav", "Desktop"}}, true);
        wav(first / "stream-mix.wav", 2);
        wav(first / "vod-mix.wav", 2);
        wav(first / "mic.wav");
        wav(first / "desktop.wav", 2);
        touch(first / "stream-mix (master Spotify -14).wav");
        touch(first / "2024-05-01 10-00-00 transcript.json", "{}");
        touch(first / "2024-05-01 10-00-00 transcript.srt");
        touch(first / ".stream-mix (master Spotify -14).wav");
        touch(first / "stream-mix (master Apple).wav.part");
        touch(first / "stream-mix (vocals).WAV");
        touch(first / "stream-mix (accompaniment).wav");
        touch(first / "2024-05-01 10-00-00.dawproject");
        // std::filesystem reads a name like this as all stem with no extension; the same goes for
        // ".wav" under Replays.
        touch(first / ".dawproject");
        // A folder with a WAV's name, so the extension alone does not prove a file.
        fs::create_directories(first / "sub (master x).wav");

        wav(second / "mic.wav");
        touch(second / "desktop.WAV");
        touch(second / "app.Wav");
        touch(second / "notes.txt");

        manifest(both, 3.0, {{"mic.wav", "Mic"}}, false);
        wav(both / "mic.wav");
        manifest(no_mix, 1.0, {}, false);

        // Shares its stem with the recording folder "Both", so a name alone does not identify one
        // take.
        wav(replays / "Both.wav");
        wav(replays / "Clip.wav", 2, 96000);
        wav(replays / "Clip stems" / "mic.wav");
        wav(replays / "Clip stems" / "desktop.wav", 2);
        touch(replays / "Clip stems" / "Clip (vocals).wav");
        touch(replays / "Clip stems" / "Clip transcript.json", "{}");
        wav(replays / "clip2.WAV");
        touch(replays / ".wav");
        touch(replays / "notes.txt");
        // Create new entries above the time loop. There `first` gets 1000 but its session.json
        // 5000, so the order shows which time was read; `second` and Both.wav tie at 4000.
        fs::create_directories(replays / "x.wav");

        // Modification times decide the order; two takes share one.
        for (const auto& [p, t] : std::vector<std::pair<fs::path, std::int64_t>>{
                 {first, 1000}, {first / "session.json", 5000}, {second, 4000}, {both, 3000},
                 {both / "session.json", 3000}, {no_mix, 100}, {no_mix / "session.json", 100},
                 {replays / "Both.wav", 4000}, {replays / "Clip.wav", 6000}, {replays / "clip2.WAV", 200}})
            set_time(p, t);
    }
};

}  // namespace bnk::takes::test
