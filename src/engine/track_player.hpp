#pragma once
// The engine's track player: WAV tracks played on a playback device outside the mic
// chain's threads, an "after" set mixed against an optional "before" set with a 30 ms
// crossfade between them, seeking, and the end told once to a callback.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audiofile/wav.hpp"
#include "engine/stream/stream_render_runner.hpp"

namespace bnk::platform {
class AudioSystem;
}

namespace bnk::engine {

// One track: an open reader positioned where playing starts, and its linear gain.
struct PlaybackTrack {
    audiofile::WavInput reader;
    float gain = 1.0f;
};

// The frames a track set can mix per call without allocating (longer chunks are mixed
// in steps of this size).
inline constexpr std::size_t kTrackChunkFrames = 4096;

// A set of tracks read chunk by chunk with scratch buffers made up front.
class PlaybackTrackSet final : public TrackSet {
public:
    explicit PlaybackTrackSet(std::vector<PlaybackTrack> tracks);
    std::size_t tracks() const override { return tracks_.size(); }
    float gain(std::size_t i) const override { return tracks_[i].gain; }
    void seek(std::uint64_t frame) override;
    std::size_t read(std::size_t i, std::span<float> out) override;
    // Reads and adds n stereo frames into `out` at once, the gain moving from `from` at
    // the chunk's start toward `to`; a mono track plays on both sides; a track past its
    // end adds nothing. What the player plays, without its reader thread in between.
    void mix_chunk(std::span<float> out, std::uint32_t n, float from, float to);
    std::uint64_t longest_frames() const;

private:
    std::vector<PlaybackTrack> tracks_;
    std::vector<float> scratch_;  // a chunk as the file holds it
    std::vector<float> pairs_;    // a chunk as read() hands it on, in pairs
};

// Texts the end callback receives when the playback ran to its end or was stopped.
inline constexpr std::string_view kPlaybackDone = "done";

// Runs on the calling thread (the tracks are read on a thread of its own, ended before
// it returns): opens a render stream on `device` and plays the after tracks (and the before tracks, with the complementary weight) from the control's
// position, following its seek requests and after flag, until the stop flag is seen or
// the song has ended and twice the device buffer of silence has played. `on_end` is
// called once at the end with kPlaybackDone or the error text.
void run_track_player(platform::AudioSystem& audio, const std::string& device, std::vector<PlaybackTrack> after,
                      std::vector<PlaybackTrack> before, const std::shared_ptr<PlaybackControl>& control,
                      const std::function<void(std::string_view)>& on_end);

}  // namespace bnk::engine
