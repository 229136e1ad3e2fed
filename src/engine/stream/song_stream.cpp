#include "engine/stream/song_stream.hpp"

#include <algorithm>

#include "log/threads.hpp"

namespace bnk::engine {

namespace {

constexpr std::uint64_t kFrameBits = 40;
constexpr std::uint64_t kFrameMask = (std::uint64_t{1} << kFrameBits) - 1;
// The reader sleeps this long at most; every change it waits for wakes it sooner.
constexpr auto kReaderNap = std::chrono::seconds(1);

}  // namespace

std::uint64_t SongStream::pack(std::uint32_t seq, std::uint64_t frame) noexcept {
    return (static_cast<std::uint64_t>(seq & 0xFFFFFFu) << kFrameBits) | (frame & kFrameMask);
}

SongStream::SongStream(const SongSource& song, std::size_t max_block)
    : song_(song),
      lanes_([&] {
          std::vector<Lane> l;
          for (TrackSet* set : {song.a.get(), song.b.get()}) {
              if (!set) continue;
              for (std::size_t i = 0; i < set->tracks(); ++i) l.push_back({set, i, set->gain(i), set == song.b.get()});
          }
          return l;
      }()),
      // A song without tracks still moves through the ring, as silence.
      width_(2 * std::max<std::size_t>(lanes_.size(), 1)),
      samples_(kAheadFrames * width_),
      chunks_(kAheadFrames / kReadFrames + 16),
      reached_(pack(0, song.state->position.load())),
      read_pos_(song.state->position.load()),
      lane_buf_(2 * kReadFrames),
      frame_buf_(kReadFrames * width_),
      take_buf_(std::max<std::size_t>(max_block, 1) * width_),
      pos_(read_pos_),
      gain_a_(!song.state->after.load() && song.b ? 0.0f : 1.0f) {
    reader_ = crash::start_thread("bnk-song-read", [this] { read_loop(); });
}

SongStream::~SongStream() {
    quit_.store(true, std::memory_order_release);
    reader_wake_.unpark();
    if (reader_.joinable()) reader_.join();
}

void SongStream::read_loop() {
    const std::uint64_t total = song_.total_frames;
    std::uint32_t seq = 0;
    while (!quit_.load(std::memory_order_acquire)) {
        const std::uint32_t s = seek_seq_.load(std::memory_order_acquire);
        if (s != seq) {
            seq = s;
            read_pos_ = seek_target_.load(std::memory_order_relaxed);
            if (song_.a) song_.a->seek(read_pos_);
            if (song_.b) song_.b->seek(read_pos_);
            reached_.store(pack(seq, read_pos_), std::memory_order_release);
        }
        const std::size_t k = read_pos_ < total ? static_cast<std::size_t>(std::min<std::uint64_t>(kReadFrames, total - read_pos_)) : 0;
        // Idle at the song's end or while the rings are full: a seek or room wakes it.
        if (k == 0 || samples_.free_space() < k * width_ || chunks_.full()) {
            reader_wake_.park_timeout(kReaderNap);
            continue;
        }
        for (std::size_t l = 0; l < lanes_.size(); ++l) {
            const Lane& lane = lanes_[l];
            const std::span<float> buf(lane_buf_.data(), 2 * k);
            const std::size_t got = std::min(lane.set->read(lane.track, buf), k);
            std::fill(buf.begin() + static_cast<std::ptrdiff_t>(2 * got), buf.end(), 0.0f);
            for (std::size_t i = 0; i < k; ++i) {
                frame_buf_[i * width_ + 2 * l] = buf[2 * i];
                frame_buf_[i * width_ + 2 * l + 1] = buf[2 * i + 1];
            }
        }
        // A seek that came while reading makes these frames stale: read again from there.
        if (seek_seq_.load(std::memory_order_acquire) != seq) continue;
        // The samples go in before their header, so a header seen is a chunk whole.
        (void)samples_.push(std::span<const float>(frame_buf_.data(), k * width_));
        (void)chunks_.try_push(Chunk{seq, static_cast<std::uint32_t>(k)});
        read_pos_ += k;
        reached_.store(pack(seq, read_pos_), std::memory_order_release);
        ready_wake_.unpark();
    }
}

void SongStream::seek_to(std::uint64_t frame) noexcept {
    ++seq_;
    seek_target_.store(frame, std::memory_order_relaxed);
    seek_seq_.store(seq_, std::memory_order_release);
    if (left_ > 0) (void)samples_.skip(static_cast<std::size_t>(left_) * width_);
    left_ = 0;
    drop_stale();
    pos_ = frame;
    reader_wake_.unpark();
}

void SongStream::drop_stale() noexcept {
    Chunk c;
    while (left_ == 0 && chunks_.try_pop(c)) {
        if (c.seq == seq_) left_ = c.frames;
        else (void)samples_.skip(static_cast<std::size_t>(c.frames) * width_);
    }
}

std::size_t SongStream::take(float* out, std::size_t frames) noexcept {
    std::size_t got = 0;
    while (got < frames) {
        drop_stale();
        if (left_ == 0) break;
        const std::size_t k = std::min<std::size_t>(left_, frames - got);
        (void)samples_.pop(std::span<float>(out + got * width_, k * width_));
        left_ -= static_cast<std::uint32_t>(k);
        got += k;
    }
    // Room for another read: the reader sleeps until told so (a call only when it sleeps).
    if (samples_.free_space() >= kReadFrames * width_) reader_wake_.unpark();
    return got;
}

std::size_t SongStream::ready() const noexcept {
    const std::uint64_t r = reached_.load(std::memory_order_acquire);
    if (r >> kFrameBits != (seq_ & 0xFFFFFFu)) return 0;
    const std::uint64_t reached = r & kFrameMask;
    return reached > pos_ ? static_cast<std::size_t>(reached - pos_) : 0;
}

bool SongStream::wait_ready(std::size_t frames, std::chrono::milliseconds patience) {
    const std::uint64_t total = song_.total_frames;
    const std::size_t want =
        pos_ < total ? static_cast<std::size_t>(std::min<std::uint64_t>(std::min(frames, kAheadFrames), total - pos_)) : 0;
    // Patience is spent only on naps in which nothing more was read.
    constexpr auto kNap = std::chrono::milliseconds(5);
    auto left = patience;
    for (std::size_t seen = ready(); seen < want;) {
        if (left <= std::chrono::milliseconds(0)) return false;
        ready_wake_.park_timeout(kNap);
        const std::size_t now = ready();
        if (now == seen) left -= kNap;
        seen = now;
    }
    return true;
}

void SongStream::render(std::span<float> out, std::uint32_t n) noexcept {
    auto& st = *song_.state;
    const std::uint64_t total = song_.total_frames;
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * static_cast<std::size_t>(n)), 0.0f);
    // A seek is taken in the tail of silence too: it brings the song back.
    const auto req = st.seek_request.exchange(-1);
    if (req >= 0) {
        const auto to = std::min<std::uint64_t>(static_cast<std::uint64_t>(req), total);
        seek_to(to);
        st.position.store(to);
        if (to < total) {
            playing_ = true;
            tail_ = 0;
        }
    }
    if (!playing_) {
        tail_ += n;
        return;
    }
    // More than the block size it was made for would overrun its buffer: that much only.
    n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(take_buf_.size() / width_));
    const std::size_t need = pos_ < total ? static_cast<std::size_t>(std::min<std::uint64_t>(n, total - pos_)) : 0;
    const std::size_t got = take(take_buf_.data(), need);
    // All read in time: the whole block plays (past the song's end as silence). Else the
    // frames read play and the rest is silence; the position holds at what was played,
    // so a stall pauses the song rather than skipping some of it.
    const std::size_t frames = got == need ? n : got;
    if (got < need) st.starved.fetch_add(n - got, std::memory_order_relaxed);
    if (frames == 0) return;

    const float target = (st.after.load() || !song_.b) ? 1.0f : 0.0f;
    const float step = std::min(static_cast<float>(frames) / 1440.0f, 1.0f);
    float next = gain_a_;
    if (gain_a_ < target) next = std::min(gain_a_ + step, 1.0f);
    else if (gain_a_ > target) next = std::max(gain_a_ - step, 0.0f);
    const float len = static_cast<float>(frames);
    for (std::size_t l = 0; l < lanes_.size(); ++l) {
        const Lane& lane = lanes_[l];
        const float from = lane.second ? 1.0f - gain_a_ : gain_a_;
        const float to = lane.second ? 1.0f - next : next;
        add_track(out, 0, got, take_buf_.data() + 2 * l, width_, 1, len, from, to, lane.gain);
    }
    gain_a_ = next;
    pos_ += frames;
    st.position.store(pos_);
    playing_ = pos_ < total;
}

}  // namespace bnk::engine
