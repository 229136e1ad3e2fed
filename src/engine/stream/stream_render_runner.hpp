#pragma once
// Playing to a render endpoint outside the engine's own threads: a buffer played once
// (headphone preview, before/after playback, the chain test's chime) or a song of one
// or two track sets with seeking and a crossfade between the sets (sing-along player).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/audio.hpp"
#include "result.hpp"

namespace bnk::engine {

// Mono 32-bit float samples at 48 kHz, played once.
struct BufferSource {
    std::shared_ptr<const std::vector<float>> samples;
};

// One set of tracks of a song. Once the song plays only its read-ahead thread calls it,
// so it may read files and block; the render thread mixes what that thread has read.
class TrackSet {
public:
    virtual ~TrackSet() = default;
    virtual std::size_t tracks() const = 0;
    // The linear gain track i is mixed with.
    virtual float gain(std::size_t i) const = 0;
    // Positions every track at `frame`.
    virtual void seek(std::uint64_t frame) = 0;
    // Reads the next frames of track i as left/right pairs (a mono track on both sides)
    // into `out`, up to out.size() / 2 frames; fewer, or none, once the track has ended.
    virtual std::size_t read(std::size_t i, std::span<float> out) = 0;
};

// A playback shared between its player thread and whoever steers it; every field is
// atomic, so the player never waits for the steering side.
struct PlaybackControl {
    std::atomic<bool> stop{false};
    // The next frame to play, and the frames of the longest track (48 kHz).
    std::atomic<std::uint64_t> position{0};
    std::atomic<std::uint64_t> length{0};
    // A frame to move to, -1 when none; taken by exchanging it with -1.
    std::atomic<std::int64_t> seek_request{-1};
    // True plays the first set of tracks, false the second.
    std::atomic<bool> after{true};
    std::atomic<bool> ended{false};
    // Frames of silence played because the tracks had not been read in time; the
    // position holds meanwhile and the song goes on where it stopped.
    std::atomic<std::uint64_t> starved{0};
};

struct SongSource {
    std::shared_ptr<TrackSet> a;
    std::shared_ptr<TrackSet> b;  // optional
    std::uint64_t total_frames = 0;
    std::shared_ptr<PlaybackControl> state;
};

// A live mono source rendered block by block (the soundboard's own player). It ends
// the stream by raising the stop flag; render runs on the stream's thread and must not
// allocate or lock.
class LiveRenderSource {
public:
    virtual ~LiveRenderSource() = default;
    virtual void render(std::span<float> block) noexcept = 0;
};
struct LiveSource {
    LiveRenderSource* source = nullptr;
};

using RenderSource = std::variant<BufferSource, SongSource, LiveSource>;

// Runs on the calling thread; ends after a tail of silence (a live source: when it
// raises `stop`) or when `stop` is set.
Status run_render_stream(platform::AudioSystem& audio, std::string_view endpoint, std::atomic<bool>& stop,
                         RenderSource source);

// Raised while a headphone preview or a before/after playback plays: the monitor then
// carries no live voice.
std::atomic<bool>& preview_playing();

// The headphone preview's playback: raises `preview_playing`, plays the samples on the
// device and lowers the flag; `on_end` receives the failure text, built as
// "Could not play on "{device}": {error}", or nothing on success.
void run_headphone_preview(platform::AudioSystem& audio, std::string_view device, std::atomic<bool>& stop,
                           std::shared_ptr<const std::vector<float>> samples,
                           const std::function<void(std::optional<std::string>)>& on_end);

}  // namespace bnk::engine
