/*
 * Plays a backing track through a position, a gain and an optional loop. The track and the
 * transport have separate mutexes, and no method holds both at once. read() copies the track
 * pointer first, then keeps the transport locked while it fills the chunk, so edits take effect
 * between chunks.
 */
#include "engine/dsp/karaoke/player.hpp"

#include <algorithm>

namespace bnk::engine::dsp::karaoke {

std::shared_ptr<const BackingTrack> KaraokePlayer::track() const {
    std::lock_guard g(track_m_);
    return track_;
}

void KaraokePlayer::set_track(const Result<std::shared_ptr<const BackingTrack>>& track) {
    {
        std::lock_guard g(track_m_);
        track_ = track ? *track : nullptr;
    }
    std::lock_guard g(transport_m_);
    transport_.position = 0;
    transport_.playing = false;
}

Status KaraokePlayer::set_playing(bool playing) {
    std::uint64_t frames = 0;
    {
        std::lock_guard g(track_m_);
        if (!track_) return fail("Load a backing track first");
        frames = track_->frames;
    }
    std::lock_guard g(transport_m_);
    if (playing && transport_.position >= frames) transport_.position = 0;
    transport_.playing = playing;
    return {};
}

Transport KaraokePlayer::transport() const {
    std::lock_guard g(transport_m_);
    return transport_;
}

KaraokePlayer::Read KaraokePlayer::read(std::span<float> chunk) {
    // The copied pointer keeps the samples alive even if set_track() swaps the track meanwhile.
    const std::shared_ptr<const BackingTrack> track = this->track();
    std::lock_guard g(transport_m_);
    Transport& t = transport_;
    if (!track || !t.playing) return {0, t.playing};
    const std::uint64_t frames = std::min<std::uint64_t>(track->frames, track->samples.size() / 2);
    // loop_start below frames puts end past it, so each jump back leaves something to copy. With a
    // loop of 1000 to 6000 and position 5800, 512 frames are 200 from 5800 and 312 from 1000.
    const bool looping = t.loop_on && t.loop_end >= t.loop_start + kMinLoopFrames && t.loop_start < frames;
    const std::uint64_t end = looping ? std::min(t.loop_end, frames) : frames;
    const std::size_t want = chunk.size() / 2;
    std::size_t got = 0;
    std::uint64_t pos = t.position;
    while (got < want) {
        if (pos >= end) {
            if (looping) {
                pos = t.loop_start;
            } else {
                // A chunk that ends exactly at the track's end still reports playing; the next
                // read stops here with 0 frames.
                t.playing = false;
                pos = frames;
                break;
            }
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want - got, end - pos));
        const std::int16_t* s = track->samples.data() + 2 * pos;
        for (std::size_t i = 0; i < 2 * n; ++i) chunk[2 * got + i] = static_cast<float>(s[i]) / 32767.0f * t.gain;
        got += n;
        pos += n;
    }
    t.position = pos;
    return {got, t.playing};
}

}  // namespace bnk::engine::dsp::karaoke
