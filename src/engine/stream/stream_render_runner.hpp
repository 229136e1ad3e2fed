#pragma once
// Playing to a render endpoint outside the engine's own threads: a buffer played once
// (headphone preview, before/after playback, the chain test's chime) or a song of one
// or two track sets with seeking and a crossfade between the sets (sing-along player).
#include <atomic>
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

// One set of tracks of a song, as the sing-along player mixes them.
class TrackSet {
public:
    virtual ~TrackSet() = default;
    // Positions every track at `frame`.
    virtual void seek(std::uint64_t frame) = 0;
    // Adds n stereo frames into `out` (interleaved) with a gain ramp from `from` to `to`.
    virtual void mix_chunk(std::span<float> out, std::uint32_t n, float from, float to) = 0;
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
