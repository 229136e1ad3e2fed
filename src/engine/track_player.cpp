/*
 * Turns sets of open WAV readers into the track sets of a song and plays them through the shared
 * render runner. A set reads its files in bounded chunks through buffers made in the constructor
 * and hands every track on as left/right pairs. Reading moves the readers' own positions and the
 * scratch is shared by all tracks of a set, so calls on one set must not overlap.
 */
#include "engine/track_player.hpp"

#include <algorithm>

#include "engine/stream/song_stream.hpp"

namespace bnk::engine {

PlaybackTrackSet::PlaybackTrackSet(std::vector<PlaybackTrack> tracks) : tracks_(std::move(tracks)) {
    // The scratch fits the widest track, so switching between tracks needs no new memory: with a
    // stereo track as the widest it holds 4096 * 2 = 8192 floats.
    std::size_t channels = 1;
    for (const auto& t : tracks_) channels = std::max<std::size_t>(channels, t.reader.channels);
    scratch_.resize(kTrackChunkFrames * channels);
    pairs_.resize(2 * kTrackChunkFrames);
}

void PlaybackTrackSet::seek(std::uint64_t frame) {
    // A reader that fails to seek is passed over, and the other tracks still move.
    for (auto& t : tracks_) (void)t.reader.seek(frame);
}

std::uint64_t PlaybackTrackSet::longest_frames() const {
    std::uint64_t n = 0;
    for (const auto& t : tracks_) n = std::max(n, t.reader.total_frames());
    return n;
}

// For 5000 wanted frames this reads 4096 and then 904. A short chunk is taken as the track's end,
// and the return value tells how many pairs of `out` were written; the rest is left untouched.
std::size_t PlaybackTrackSet::read(std::size_t i, std::span<float> out) {
    auto& reader = tracks_[i].reader;
    const std::size_t ch = reader.channels;
    if (ch == 0) return 0;
    const std::size_t frames = out.size() / 2;
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t want = std::min(kTrackChunkFrames, frames - done);
        const std::size_t got = reader.read_frames(std::span<float>(scratch_.data(), want * ch));
        for (std::size_t f = 0; f < got; ++f) {
            out[2 * (done + f)] = scratch_[f * ch];
            // A mono sample goes to both sides; of a track with more than two channels only the
            // first two are kept.
            out[2 * (done + f) + 1] = scratch_[f * ch + (ch == 1 ? 0 : 1)];
        }
        done += got;
        if (got < want) break;
    }
    return done;
}

// `len` covers the whole call and `done` is the offset in it, so a call split into several chunks
// keeps one gain move instead of restarting it in each. Chunks stay within kTrackChunkFrames
// because pairs_ holds no more.
void PlaybackTrackSet::mix_chunk(std::span<float> out, std::uint32_t n, float from, float to) {
    const std::size_t total = std::min<std::size_t>(n, out.size() / 2);
    const float len = total == 0 ? 1.0f : static_cast<float>(total);
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        for (std::size_t done = 0; done < total;) {
            const std::size_t want = std::min(kTrackChunkFrames, total - done);
            const std::size_t got = read(i, std::span<float>(pairs_.data(), 2 * want));
            add_track(out, done, got, pairs_.data(), 2, 1, len, from, to, tracks_[i].gain);
            if (got < want) break;
            done += got;
        }
    }
}

void run_track_player(platform::AudioSystem& audio, const std::string& device, std::vector<PlaybackTrack> after,
                      std::vector<PlaybackTrack> before, const std::shared_ptr<PlaybackControl>& control,
                      const std::function<void(std::string_view)>& on_end) {
    SongSource song;
    auto a = std::make_shared<PlaybackTrackSet>(std::move(after));
    std::shared_ptr<PlaybackTrackSet> b;
    if (!before.empty()) b = std::make_shared<PlaybackTrackSet>(std::move(before));
    song.total_frames = std::max(a->longest_frames(), b ? b->longest_frames() : 0);
    // A length the caller has already set is kept; only 0 is filled in, with the longest track of
    // either set.
    if (control->length.load() == 0) control->length.store(song.total_frames);
    song.a = a;
    song.b = b;
    song.state = control;
    const Status r = run_render_stream(audio, device, control->stop, std::move(song));
    // Raised before the callback, which can therefore rely on it. The error text passed below
    // lives only until this function returns, so a callback that keeps it must copy it.
    control->ended.store(true);
    if (on_end) {
        if (r) on_end(kPlaybackDone);
        else on_end(r.error());
    }
}

}  // namespace bnk::engine
