#pragma once
// The audio between a program thread and a stream node of the graph: interleaved float
// frames with their places on the graph's clock. A capture node writes each cycle's frames
// at the cycle's position; a playback node plays, each cycle, the frames placed where the
// cycle is less its delay: frames that came late are thrown away, audio that has not come
// is silence, so the delay never moves by itself. Frames written without a place are
// played in order as they come. Single producer, single consumer; after construction
// nothing allocates, so the graph's real-time thread can be either end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "rt/position_marks.hpp"
#include "rt/quietest_frame.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::platform::pipewire {

// What one cycle of a playback took from the ring.
struct CycleTake {
    std::uint32_t played = 0;  // frames of audio
    std::uint32_t silent = 0;  // frames of silence once audio had begun (a gap, or audio not there in time)
    std::uint32_t late = 0;    // frames thrown away that came after their time
    bool dry = false;          // audio was due and had not come
};

class PlacedRing {
public:
    // A playback's cycle is at most this many frames.
    static constexpr std::size_t kLongestCycle = 8192;

    PlacedRing(std::size_t capacity_frames, std::uint32_t channels)
        : ch_(std::max<std::uint32_t>(channels, 1)),
          samples_(std::max<std::size_t>(capacity_frames, 1) * ch_),
          scratch_((kLongestCycle + 1) * ch_, 0.0f) {}

    std::uint32_t channels() const { return ch_; }
    std::size_t capacity() const { return samples_.capacity() / ch_; }
    std::size_t queued() const { return samples_.size() / ch_; }
    std::size_t room() const { return samples_.free_space() / ch_; }

    // ---- writer ----

    // Whole frames that fit, from the start of `frames`; returns how many. With a
    // position, the first of them sits there on the clock.
    std::size_t write(std::span<const float> frames, std::optional<std::int64_t> position) {
        const std::size_t n = std::min(frames.size() / ch_, room());
        if (n == 0) return 0;
        if (position) marks_.place(written_, *position);
        samples_.push(frames.first(n * ch_));
        written_ += n;
        return n;
    }
    // Silence as written audio (a hole the capture had filled).
    std::size_t write_silence(std::size_t frames, std::optional<std::int64_t> position) {
        std::size_t done = 0;
        while (done < frames) {
            const std::size_t k = std::min(frames - done, zeros_.size() / ch_);
            const std::size_t w =
                write(std::span<const float>(zeros_.data(), k * ch_),
                      position ? std::optional(*position + static_cast<std::int64_t>(done)) : std::nullopt);
            if (w == 0) break;
            done += w;
        }
        return done;
    }

    // ---- reader ----

    // The place of the next frame to read, where it has one.
    std::optional<std::int64_t> head_position() { return marks_.position_of(read_); }

    // Frames to read before the places jump (all that wait where they do not).
    std::size_t until_jump() {
        const std::size_t q = queued();
        if (auto j = marks_.next_jump(read_)) return std::min<std::size_t>(q, *j - read_);
        return q;
    }

    // Up to out.size() / channels frames in order, not past a jump of the places (so the
    // place of the first tells every one's); returns how many.
    std::size_t read(std::span<float> out) {
        std::size_t n = std::min(out.size() / ch_, queued());
        if (auto j = marks_.next_jump(read_)) n = std::min<std::size_t>(n, *j - read_);
        if (n == 0) return 0;
        samples_.pop(out.first(n * ch_));
        read_ += n;
        return n;
    }
    std::size_t drop(std::size_t frames) {
        const std::size_t k = samples_.skip(std::min(frames, queued()) * ch_) / ch_;
        read_ += k;
        return k;
    }

    // One cycle of a playback: out.size() / channels frames, the first at clock position
    // `due`. `slip` +1 plays one frame more (halfway between the quietest and the next: the
    // delay grows by one), -1 leaves the quietest out (it shrinks by one). Frames without a
    // place are played in order.
    CycleTake play(std::int64_t due, std::span<float> out, int slip = 0) {
        const std::size_t n = std::min(out.size() / ch_, kLongestCycle);
        CycleTake take;
        if (n == 0) return take;
        if (n < 2) slip = 0;
        // The frames of positions due .. due + m, m = n - slip, into the scratch.
        const std::size_t m = slip > 0 ? n - 1 : slip < 0 ? n + 1 : n;
        float* dst = slip == 0 ? out.data() : scratch_.data();
        std::size_t filled = 0;
        while (filled < m) {
            const std::size_t avail = queued();
            if (avail == 0) break;
            const auto at = marks_.position_of(read_);
            std::size_t limit = avail;
            if (auto j = marks_.next_jump(read_)) limit = std::min<std::size_t>(limit, *j - read_);
            if (limit == 0) break;
            const std::int64_t want = due + static_cast<std::int64_t>(filled);
            if (at && *at < want) {
                const std::size_t k = drop(std::min<std::size_t>(limit, static_cast<std::size_t>(want - *at)));
                take.late += static_cast<std::uint32_t>(k);
                continue;
            }
            if (at && *at > want) {
                const std::size_t s = std::min<std::size_t>(m - filled, static_cast<std::size_t>(*at - want));
                std::fill_n(dst + filled * ch_, s * ch_, 0.0f);
                if (begun_) take.silent += static_cast<std::uint32_t>(s);
                filled += s;
                continue;
            }
            const std::size_t k = std::min(limit, m - filled);
            samples_.pop(std::span<float>(dst + filled * ch_, k * ch_));
            read_ += k;
            filled += k;
            take.played += static_cast<std::uint32_t>(k);
            begun_ = true;
        }
        if (filled < m) {
            std::fill_n(dst + filled * ch_, (m - filled) * ch_, 0.0f);
            if (begun_) {
                take.silent += static_cast<std::uint32_t>(m - filled);
                take.dry = true;
            }
        }
        if (slip != 0) {
            const std::size_t q = rt::quietest_frame(dst, m, ch_);
            if (slip > 0) {
                // Frames 0 .. q, one halfway between q and the next, then the rest.
                std::memcpy(out.data(), dst, (q + 1) * ch_ * sizeof(float));
                for (std::uint32_t c = 0; c < ch_; ++c)
                    out[(q + 1) * ch_ + c] = 0.5f * (dst[q * ch_ + c] + dst[(q + 1) * ch_ + c]);
                std::memcpy(out.data() + (q + 2) * ch_, dst + (q + 1) * ch_, (m - q - 1) * ch_ * sizeof(float));
            } else {
                std::memcpy(out.data(), dst, q * ch_ * sizeof(float));
                std::memcpy(out.data() + q * ch_, dst + (q + 1) * ch_, (m - q - 1) * ch_ * sizeof(float));
            }
        }
        return take;
    }

    // Whether audio has been played since the start or the last restart().
    bool begun() const { return begun_; }
    // As at the start: what waits is thrown away, and the next audio begins anew.
    void restart() {
        drop(queued());
        begun_ = false;
    }
    // The next audio begins anew; what waits from before is thrown away as it comes due,
    // uncounted.
    void rebegin() { begun_ = false; }

private:
    std::uint32_t ch_;
    rt::SpscRing<float> samples_;
    rt::PositionMarks marks_;
    std::vector<float> scratch_;
    std::vector<float> zeros_ = std::vector<float>(1024, 0.0f);
    std::uint64_t written_ = 0;  // writer's
    std::uint64_t read_ = 0;     // reader's
    bool begun_ = false;         // reader's
};

}  // namespace bnk::platform::pipewire
