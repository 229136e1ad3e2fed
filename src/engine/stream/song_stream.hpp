#pragma once
// A song's playing, split between two threads. Its own reader thread reads the tracks
// about a second ahead into lock-free rings and sleeps while they are full; the render
// thread only takes from the rings and mixes (gains, the crossfade between the sets,
// the position, the end), so a slow disk pauses the song instead of stalling the device.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "engine/stream/stream_render_runner.hpp"
#include "rt/parker.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::engine {

// Adds `frames` frames of one track into the interleaved stereo `out` from frame `at`
// on, in a block of `len` frames whose gain moves from `from` toward `to`, times the
// track's `gain`. Frame i's left sample is src[i * stride], its right src[i * stride + right].
// The one formula both the direct mix and the render side use, so they agree to the bit.
inline void add_track(std::span<float> out, std::size_t at, std::size_t frames, const float* src, std::size_t stride,
                      std::size_t right, float len, float from, float to, float gain) noexcept {
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t k = at + i;
        const float g = (static_cast<float>(k) / len * (to - from) + from) * gain;
        out[2 * k] += g * src[i * stride];
        out[2 * k + 1] += g * src[i * stride + right];
    }
}

class SongStream {
public:
    // How far the reader reads ahead, and how much it reads at a time.
    static constexpr std::size_t kAheadFrames = 48000;
    static constexpr std::size_t kReadFrames = 4800;

    // Makes the rings (render() never gets more than `max_block` frames) and starts the
    // reader from the control's position, where the tracks already stand. Throws
    // std::system_error when no thread can be made.
    SongStream(const SongSource& song, std::size_t max_block);
    // Stops the reader and waits for it (and for a read it is in).
    ~SongStream();
    SongStream(const SongStream&) = delete;
    SongStream& operator=(const SongStream&) = delete;

    // Called on the render thread (or before it runs): ---------------------------------

    // Plays n stereo frames into `out` (overwritten): a seek request first, then the
    // song's frames as far as they have been read and silence for the rest.
    void render(std::span<float> out, std::uint32_t n) noexcept;
    // Frames read ahead of the position and ready to play.
    std::size_t ready() const noexcept;
    // Not for the real-time loop: waits until `frames` frames (fewer where the song ends
    // sooner) are ready, giving up after `patience` without the reader moving on.
    bool wait_ready(std::size_t frames, std::chrono::milliseconds patience);
    // Frames of silence played since the song ended (a seek back into it resets this).
    std::uint64_t tail() const noexcept { return tail_; }

private:
    struct Lane {
        TrackSet* set;
        std::size_t track;
        float gain;
        bool second;  // of set B, mixed at the complementary weight
    };
    // One read's worth of frames in the ring, of the seek it was read for.
    struct Chunk {
        std::uint32_t seq;
        std::uint32_t frames;
    };

    void read_loop();
    void seek_to(std::uint64_t frame) noexcept;
    // Pops the headers of chunks read before the last seek (and their frames) until one
    // of the current seek is in hand.
    void drop_stale() noexcept;
    std::size_t take(float* out, std::size_t frames) noexcept;
    static std::uint64_t pack(std::uint32_t seq, std::uint64_t frame) noexcept;

    SongSource song_;
    std::vector<Lane> lanes_;
    std::size_t width_;  // floats per frame in the ring: two per lane

    rt::SpscRing<float> samples_;
    rt::SpscRing<Chunk> chunks_;

    // Render side to reader.
    std::atomic<std::uint32_t> seek_seq_{0};
    std::atomic<std::uint64_t> seek_target_{0};
    std::atomic<bool> quit_{false};
    rt::Parker reader_wake_;
    // Reader to render side: the seek and the frame its reading has reached.
    std::atomic<std::uint64_t> reached_;
    rt::Parker ready_wake_;

    // The reader's own.
    std::uint64_t read_pos_;
    std::vector<float> lane_buf_;
    std::vector<float> frame_buf_;

    // The render side's own.
    std::vector<float> take_buf_;
    std::uint32_t seq_ = 0;
    std::uint32_t left_ = 0;  // frames of the chunk in hand still in the ring
    std::uint64_t pos_;
    float gain_a_;
    bool playing_ = true;
    std::uint64_t tail_ = 0;

    std::thread reader_;
};

}  // namespace bnk::engine
