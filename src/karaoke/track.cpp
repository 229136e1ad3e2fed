// Backing tracks: decoded to 48 kHz stereo, kept as 16-bit samples, with the key and
// tempo the music analyser finds in them.
#include <algorithm>
#include <cmath>

#include "json/tree.hpp"
#include "karaoke/mod.hpp"
#include "musicbus/analyser.hpp"
#include "settings_files/files.hpp"
#include "takes/audio.hpp"

namespace bnk::karaoke {

Result<std::shared_ptr<const kd::BackingTrack>> load_backing_track(const std::filesystem::path& path) {
    auto audio = takes::load_song_audio(path);
    if (!audio) return fail(audio.error());
    const auto& [left, right] = *audio;
    auto t = std::make_shared<kd::BackingTrack>();
    // stem() keeps a leading dot: ".song" stays ".song", "take.final.wav" gives "take.final".
    t->name = path.has_filename() ? bnk::json::to_valid_utf8(path.stem().string()) : std::string("track");
    if (t->name.empty()) t->name = "track";
    t->path = settings::path_text(path);
    const std::size_t frames = std::min(left.size(), right.size());
    t->frames = frames;
    t->samples.resize(frames * 2);
    auto to16 = [](float x) {
        const long v = std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
        return static_cast<std::int16_t>(std::clamp<long>(v, -32768, 32767));
    };
    for (std::size_t i = 0; i < frames; ++i) {
        t->samples[2 * i] = to16(left[i]);
        t->samples[2 * i + 1] = to16(right[i]);
    }

    // Key and tempo: the whole song through a fresh analyser, in 0.1 s chunks.
    musicbus::MusicAnalyser analyser;
    std::vector<float> chunk;
    chunk.reserve(2 * 4800);
    for (std::size_t at = 0; at < frames; at += 4800) {
        const std::size_t n = std::min<std::size_t>(4800, frames - at);
        chunk.clear();
        for (std::size_t i = at; i < at + n; ++i) {
            chunk.push_back(left[i]);
            chunk.push_back(right[i]);
        }
        analyser.push(chunk);
    }
    const auto& key = analyser.key();
    if (key.mode != musicbus::KeyMode::None) {
        t->tonic = static_cast<std::uint8_t>(key.tonic % 12);
        t->scale = key.mode == musicbus::KeyMode::Minor ? "minor" : "major";
    }
    const auto& tempo = analyser.tempo();
    if (tempo.valid) {
        t->bpm_known = true;
        t->bpm = static_cast<float>(std::round(tempo.bpm * 10.0) / 10.0);
    }
    return std::shared_ptr<const kd::BackingTrack>(std::move(t));
}

}  // namespace bnk::karaoke
