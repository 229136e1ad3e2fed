#pragma once
// The backing-track player's shared state: the loaded track and the transport. The
// karaoke module loads tracks and drives the transport; the worker plays it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace bnk::engine::dsp::karaoke {

// Built once, never changed; shared by reference count.
struct BackingTrack {
    std::string name, path;
    std::vector<std::int16_t> samples;  // interleaved stereo
    std::optional<std::uint8_t> tonic;  // pitch class 0..11
    std::string scale;                  // "major" or "minor" with a tonic
    bool bpm_known = false;
    float bpm = 0.0f;
    std::uint64_t frames = 0;
};

struct Transport {
    std::uint64_t position = 0, loop_start = 0, loop_end = 0;  // frames
    float gain = 1.0f;                                          // linear
    bool playing = false, loop_on = false;
};

// Loops shorter than this play to the end instead.
inline constexpr std::uint64_t kMinLoopFrames = 4800;

class KaraokePlayer {
public:
    std::shared_ptr<const BackingTrack> track() const;
    // A loaded track replaces the current one (an error empties the slot); either way the
    // transport rewinds and stops.
    void set_track(const Result<std::shared_ptr<const BackingTrack>>& track);
    // "Load a backing track first" without a track; playing at the end restarts at 0.
    Status set_playing(bool playing);
    Transport transport() const;
    template <class F>
    void edit_transport(F&& f) {
        std::lock_guard g(transport_m_);
        f(transport_);
    }

    struct Read {
        std::size_t frames = 0;
        bool playing = false;
    };
    // Copies up to chunk.size() / 2 frames from the position into `chunk` (which the
    // caller zeroed), scaled by the gain, following the loop, and advances the position.
    // The end of the track without a loop stops the transport there.
    Read read(std::span<float> chunk);

private:
    mutable std::mutex track_m_;
    std::shared_ptr<const BackingTrack> track_;
    mutable std::mutex transport_m_;
    Transport transport_;
};

}  // namespace bnk::engine::dsp::karaoke
