/*
 * Mixes several looped tracks into an output block, records and overdubs them from the input, and
 * keeps undo and redo layers drawn from one fixed pool of sample buffers. Commands change track
 * states and write windows between blocks; process then runs the count-in, recording, overdub and
 * playback sample by sample, advances the shared clock and publishes. Positions are derived from
 * the clock and an origin, so moving an origin moves a loop. The first finished take sets the
 * master length that later takes are rounded to. A new overdub layer is filled gradually from the
 * old one, so until that copy commits, reads must choose between two buffers.
 */
#include "engine/looper/player.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace bnk::engine::looper {

namespace {

constexpr std::uint64_t kMinTake = 24'000;       // 0.5 s
// One sample short of 0.4 s because the comparison in cycle is inclusive: a gap of 19,199 counts
// as a double press, 19,200 does not.
constexpr std::uint64_t kDoublePress = 19'199;   // 0.4 s
constexpr std::uint64_t kHold = 48'000;          // 1 s
// Caps the samples a background copy moves per track and block. A layer of 480,000 samples with
// nothing copied yet needs eight blocks.
constexpr std::uint64_t kCopyPerBlock = 65'536;
// Both the reserved size and the cap of the redo order, so pushing to it does not reallocate.
constexpr std::size_t kRedoOrder = 64;
constexpr std::size_t kFade = 120;

// The % operator truncates towards zero, so a negative value needs one correction: -5 with m = 8
// gives -5, then 3. m must not be zero.
std::uint64_t euclid(std::int64_t a, std::uint64_t m) {
    const auto mm = static_cast<std::int64_t>(m);
    std::int64_t r = a % mm;
    if (r < 0) r += mm;
    return static_cast<std::uint64_t>(r);
}

// Works for times before the origin too: t = 10, origin = 15, length = 8 gives position 3. Callers
// check that length is non-zero first.
std::uint64_t pos_in(std::uint64_t t, std::uint64_t origin, std::uint64_t length) {
    return euclid(static_cast<std::int64_t>(t) - static_cast<std::int64_t>(origin), length);
}

// Magnitudes above full scale saturate at 255, so 0.5 becomes 127 and 1.7 becomes 255.
std::uint8_t peak_byte(float x) { return static_cast<std::uint8_t>(std::min(std::fabs(x), 1.0f) * 255.0f); }

}  // namespace

// Peaks form one flat array with peak_bytes_ entries per buffer. The division rounds up so a
// partly filled last chunk still has its own peak.
LoopPlayerStatus::LoopPlayerStatus(std::size_t buffers, std::uint64_t max_length)
    : buffers_(buffers),
      max_length_(max_length),
      peak_bytes_(static_cast<std::size_t>((max_length + kChunk - 1) / kChunk)),
      peaks_(new std::atomic<std::uint8_t>[buffers * peak_bytes_]),
      generations_(new std::atomic<std::uint32_t>[buffers]) {
    for (std::size_t i = 0; i < buffers * peak_bytes_; ++i) peaks_[i].store(0);
    for (std::size_t i = 0; i < buffers; ++i) generations_[i].store(0);
}

LoopPlayer::LoopPlayer(std::uint32_t max_seconds, std::uint8_t undo_levels) {
    // At most eight levels are honoured, which bounds the pool size below. This limit covers the
    // history of all tracks together.
    const std::uint64_t u = std::min<std::uint8_t>(undo_levels, 8);
    max_length_ = static_cast<std::uint64_t>(std::clamp<std::uint32_t>(max_seconds, 4, 120)) * 48'000;
    undo_levels_ = u;
    // Six buffers beyond the history allowance leave room for current layers and for copies in
    // flight. With 2 undo levels the pool holds 8 buffers.
    const std::size_t n = static_cast<std::size_t>(u) + 6;
    buffers_.resize(n);
    for (auto& b : buffers_) {
        b.assign(max_length_, 0.0f);  // value-initialised: every page is written
    }
    free_.reserve(n);
    // Filled from the highest index down, because buffers are taken from the back: buffer 0 is
    // handed out first.
    for (std::size_t i = n; i-- > 0;) free_.push_back(static_cast<std::uint8_t>(i));
    redo_order_.reserve(kRedoOrder);
    // Every entry owns a buffer, so no history list can outgrow the pool.
    for (auto& t : tracks_) {
        t.undo.reserve(std::max<std::size_t>(10, n));
        t.redo.reserve(std::max<std::size_t>(10, n));
    }
    status_ = std::make_shared<LoopPlayerStatus>(n, max_length_);
}

// ---- helpers ---------------------------------------------------------------------------

double LoopPlayer::beat() const { return 60.0 / std::clamp(static_cast<double>(tempo_), 20.0, 400.0) * kRate; }

std::uint64_t LoopPlayer::bar() const {
    const double b = std::max<std::uint8_t>(settings_.beats_per_bar, 1);
    return static_cast<std::uint64_t>(std::llround(b * beat()));
}

// Length that new takes are rounded to. An existing master wins over the bar setting, and 0 means
// the take may have any length.
std::uint64_t LoopPlayer::unit() const {
    if (master_defined_) return master_length_;
    if (settings_.bars) return bar();
    return 0;
}

// Also brings feedback back into 0 to 1, not only the compensation.
void LoopPlayer::set_compensation(std::uint64_t c) {
    settings_.compensation = std::min(c, kMaxCompensation);
    settings_.feedback = std::clamp(settings_.feedback, 0.0f, 1.0f);
}

// Accepts kNoBuffer so callers can release a slot without testing it. The capacity test keeps
// push_back from reallocating; a buffer must be given back once only, or two layers would share
// it.
void LoopPlayer::free_buffer(std::uint8_t b) {
    if (b == kNoBuffer) return;
    if (free_.size() < free_.capacity()) free_.push_back(b);
}

// The order list may hold a track several times, once per undo. For track 0 in [0, 1, 0],
// last_only leaves [0, 1], while the full removal leaves [1].
void LoopPlayer::remove_from_redo_order(std::size_t i, bool last_only) {
    if (last_only) {
        for (std::size_t k = redo_order_.size(); k-- > 0;)
            if (redo_order_[k] == i) {
                redo_order_.erase(redo_order_.begin() + static_cast<std::ptrdiff_t>(k));
                return;
            }
        return;
    }
    std::erase(redo_order_, static_cast<std::uint8_t>(i));
}

// Drops the redo layers and the track's places in the redo order together, so RedoLatest does not
// pick a track whose redo was discarded here.
void LoopPlayer::clear_redo(std::size_t i) {
    auto& t = tracks_[i];
    while (!t.redo.empty()) {
        free_buffer(t.redo.back().buffer);
        t.redo.pop_back();
    }
    remove_from_redo_order(i, false);
}

// A track undone down to nothing still counts while it has redo entries, which keeps the master
// length alive for the layer that redo would bring back. A count-in does not count.
bool LoopPlayer::occupied(std::size_t i) const {
    const auto& t = tracks_[i];
    return t.current != kNoBuffer || !t.redo.empty() || t.state == TrackState::Recording;
}

// Must run after the track's buffer, redo list and state have been updated, since occupied reads
// all three. Once the master is gone, the next finished take defines a new one.
void LoopPlayer::forget_master_if_unused() {
    for (std::size_t i = 0; i < kTracks; ++i)
        if (occupied(i)) return;
    master_defined_ = false;
    master_length_ = 0;
    master_origin_ = 0;
    status_->master_length.store(0, std::memory_order_relaxed);
    status_->loop_origin.store(-1, std::memory_order_relaxed);
}

// Leaves loop_origin alone; start_recording has already published it when the first take began.
void LoopPlayer::define_master(std::uint64_t length, std::uint64_t origin) {
    master_defined_ = true;
    master_length_ = length;
    master_origin_ = origin;
    status_->master_length.store(static_cast<std::uint32_t>(length), std::memory_order_relaxed);
}

// ---- pool and history ------------------------------------------------------------------

std::uint8_t LoopPlayer::allocate_buffer() {
    while (free_.empty()) {
        if (evict_oldest_layer()) continue;
        bool copied = false;
        for (std::size_t i = 0; i < kTracks; ++i) {
            auto& t = tracks_[i];
            // A track that is still writing is skipped, because its copy advances in step with the
            // write position.
            if (t.copy_source != kNoBuffer && t.write_mode == WriteMode::Idle) {
                copy_layer(i, kOpenEnd);
                copied = true;
                break;
            }
        }
        if (!copied) {
            status_->refused.fetch_add(1);
            return kNoBuffer;
        }
    }
    const std::uint8_t b = free_.back();
    free_.pop_back();
    // Recycled buffers hold old audio. Positions a take never reaches must read as silence.
    std::memset(buffers_[b].data(), 0, buffers_[b].size() * sizeof(float));
    for (std::size_t c = 0; c < status_->peak_bytes(); ++c) status_->set_peak(b, c, 0);
    status_->bump(b);
    return b;
}

// Searches undo and redo of every track for the lowest serial, that is the layer created first.
// Serials come from one counter, so they compare across tracks. Returns false when there is no
// history at all.
bool LoopPlayer::evict_oldest_layer() {
    std::vector<HistoryEntry>* best_list = nullptr;
    std::size_t best_index = 0;
    std::uint64_t best_serial = 0;
    for (auto& t : tracks_) {
        for (auto* list : {&t.undo, &t.redo}) {
            for (std::size_t k = 0; k < list->size(); ++k) {
                if (!best_list || (*list)[k].serial < best_serial) {
                    best_list = list;
                    best_index = k;
                    best_serial = (*list)[k].serial;
                }
            }
        }
    }
    if (!best_list) return false;
    const std::uint8_t b = (*best_list)[best_index].buffer;
    best_list->erase(best_list->begin() + static_cast<std::ptrdiff_t>(best_index));
    free_buffer(b);
    return true;
}

void LoopPlayer::recompute_peaks(std::uint8_t b, std::uint64_t from, std::uint64_t count, std::uint64_t length) {
    // Without this, from + count - 1 would wrap below zero for an empty range starting at 0.
    if (count == 0) return;
    const float* s = buffers_[b].data();
    const std::uint64_t first = from / kChunk;
    const std::uint64_t last = (from + count - 1) / kChunk;
    // Touched chunks are rescanned whole, because a copied range may start or end inside one. A
    // range from chunk 1.5 to 2.5 recomputes chunks 1 and 2 from their first sample, stopping at
    // the layer length.
    for (std::uint64_t c = first; c <= last && c < status_->peak_bytes(); ++c) {
        const std::uint64_t lo = c * kChunk;
        const std::uint64_t hi = std::min<std::uint64_t>(lo + kChunk, length);
        float m = 0.0f;
        for (std::uint64_t k = lo; k < hi; ++k) m = std::max(m, std::fabs(s[k]));
        status_->set_peak(b, static_cast<std::size_t>(c), lo < hi ? peak_byte(m) : 0);
    }
}

// Copies up to max further samples from the old layer into the new one, continuing where the last
// call or the overdub writer stopped; kOpenEnd finishes the copy. Does nothing when no copy is
// pending, so callers may use it unconditionally.
void LoopPlayer::copy_layer(std::size_t i, std::uint64_t max) {
    auto& t = tracks_[i];
    if (t.copy_source == kNoBuffer || t.length == 0) return;
    const std::uint64_t cursor = (t.copy_start + t.copy_progress) % t.length;
    const std::uint64_t j = std::min(max, t.length - t.copy_progress);
    const float* src = buffers_[t.copy_source].data();
    float* dst = buffers_[t.current].data();
    // The copied region is a ring, so a step may need two pieces. With length 100, start 80,
    // progress 10 and max 50, the cursor is 90: 10 samples go to the end and 40 go to the
    // beginning.
    const std::uint64_t first = std::min(j, t.length - cursor);
    std::memcpy(dst + cursor, src + cursor, first * sizeof(float));
    recompute_peaks(t.current, cursor, first, t.length);
    if (j > first) {
        std::memcpy(dst, src, (j - first) * sizeof(float));
        recompute_peaks(t.current, 0, j - first, t.length);
    }
    t.copy_progress += j;
    status_->bump(t.current);
    if (t.copy_progress >= t.length) commit_copied_layer(i);
}

// Ends a copy. The source is no longer needed for reading, so it becomes the newest undo entry,
// under the serial it had before the overdub, or goes back to the pool when undo is off.
void LoopPlayer::commit_copied_layer(std::size_t i) {
    auto& t = tracks_[i];
    const std::uint8_t old = t.copy_source;
    t.copy_source = kNoBuffer;
    t.copy_progress = 0;
    if (old == kNoBuffer) return;
    if (undo_levels_ == 0) {
        free_buffer(old);
        return;
    }
    // Makes room before pushing, counting all tracks. With 3 levels and 3 entries stored, one is
    // evicted and the push brings the total back to 3, so an overdub here can cost another track
    // its oldest layer.
    for (;;) {
        std::size_t entries = 0;
        for (const auto& k : tracks_) entries += k.undo.size() + k.redo.size();
        if (entries < undo_levels_ || !evict_oldest_layer()) break;
    }
    t.undo.push_back(HistoryEntry{t.length, t.origin, t.previous_serial, old});
}

// ---- track operations ------------------------------------------------------------------

void LoopPlayer::arm_recording(std::size_t i) {
    // Recording is refused on a track that plays reversed or at half speed, as overdubbing is in
    // start_overdub.
    if (settings_.reverse[i] || settings_.half[i]) return;
    auto& t = tracks_[i];
    const std::uint8_t k = settings_.count_in_bars;
    // A count-in happens only before the first take; with a master running, a new take starts at
    // once.
    if (!master_defined_ && k > 0 && settings_.bars) {
        const double b = std::max<std::uint8_t>(settings_.beats_per_bar, 1);
        t.state = TrackState::CountIn;
        t.count_in_start = clock_;
        // Two bars of 4 beats at tempo 120 give 8 beats of half a second, so recording begins 4
        // seconds after this clock.
        t.count_in_end = clock_ + static_cast<std::uint64_t>(std::llround(k * b * beat()));
        return;
    }
    start_recording(i, clock_);
}

void LoopPlayer::start_recording(std::size_t i, std::uint64_t s) {
    auto& t = tracks_[i];
    // Comes before the allocation so the discarded redo buffers can be reused without evicting
    // another track's history.
    clear_redo(i);
    const std::uint8_t b = allocate_buffer();
    if (b == kNoBuffer) {
        t.state = TrackState::Empty;
        t.write_mode = WriteMode::Idle;
        return;
    }
    bool other_recording = false;
    for (std::size_t k = 0; k < kTracks; ++k)
        if (k != i && tracks_[k].state == TrackState::Recording) other_recording = true;
    t.serial = ++serial_;
    t.state = TrackState::Recording;
    t.current = t.write_buffer = b;
    // Length 0 marks a take of unknown length; process then limits writing by max_length_ instead.
    t.length = 0;
    t.origin = s;
    t.closing = false;
    t.write_start = s;
    t.write_end = kOpenEnd;
    t.write_mode = WriteMode::Record;
    t.copy_source = kNoBuffer;
    t.undone = false;
    // Only the first take on an otherwise unused looper sets the published origin. Later ones
    // align to what is already there.
    if (!master_defined_ && !other_recording) status_->loop_origin.store(static_cast<std::int64_t>(s));
}

void LoopPlayer::close_now(std::size_t i, std::uint64_t length) {
    auto& t = tracks_[i];
    t.length = length;
    t.closing = false;
    t.state = TrackState::Playing;
    // write_end is on the compensated clock, so writing outlasts the state change. With origin
    // 1000, length 48,000 and compensation 100, the track plays from clock 49,000 while its last
    // samples are stored until 49,100.
    if (t.write_mode != WriteMode::Idle) t.write_end = t.origin + length;
    if (!master_defined_) define_master(length, t.origin);
}

// Chooses the final length and either closes now or schedules the end. A second call while closing
// is ignored.
void LoopPlayer::close_recording(std::size_t i) {
    auto& t = tracks_[i];
    if (t.state != TrackState::Recording || t.closing) return;
    std::uint64_t e = clock_ - t.origin;
    const std::uint64_t u = unit();
    if (u > 0) {
        const auto units = static_cast<std::uint64_t>(std::llround(static_cast<double>(e) / static_cast<double>(u)));
        // Rounds to the nearest unit, at least one. With a unit of 96,000, a take of 130,000
        // samples becomes 96,000 and closes at once, while 150,000 becomes 192,000 and keeps
        // recording until then.
        e = u * std::max<std::uint64_t>(units, 1);
    }
    const std::uint64_t m = max_length_;
    // A rounded length that does not fit drops to the largest whole multiple that does. With a
    // maximum of 480,000 and a unit of 180,000, 460,000 samples round up to 540,000 and fall back
    // to 360,000.
    std::uint64_t len = m >= e ? e : (u > 0 && m >= u ? m - m % u : m);
    if (len < kMinTake) {
        // A free take under half a second is discarded as an accidental press.
        if (u == 0) {
            clear_track(i);
            return;
        }
        len = u <= kMinTake ? kMinTake : u;
    }
    // The end lies in the future: the track stays in Recording and process closes it on the exact
    // sample.
    if (t.origin + len > clock_) {
        t.closing = true;
        t.close_at = t.origin + len;
        t.close_length = len;
        return;
    }
    close_now(i, len);
}

// Puts a blank buffer in front as the new layer and keeps the old one as copy source, so the start
// costs no full copy. Returns false and leaves the state unchanged when there is nothing to
// overdub, playback is reversed or halved, or no buffer can be had.
bool LoopPlayer::start_overdub(std::size_t i) {
    auto& t = tracks_[i];
    if (t.current == kNoBuffer || t.length == 0 || settings_.reverse[i] || settings_.half[i]) return false;
    // The previous overdub may still be writing its compensated tail. Reopening its window
    // continues the same layer, so both passes are undone as one.
    if (t.write_mode == WriteMode::Overdub) {
        t.write_end = kOpenEnd;
        t.state = TrackState::Overdubbing;
        return true;
    }
    // A track has only one copy_source slot, so an earlier copy must be committed before it is
    // reused.
    copy_layer(i, kOpenEnd);
    const std::uint8_t b = allocate_buffer();
    if (b == kNoBuffer) return false;
    t.copy_source = t.current;
    // Kept so that committing or reverting can give the old layer its own serial back.
    t.previous_serial = t.serial;
    t.current = t.write_buffer = b;
    t.serial = ++serial_;
    t.copy_start = 0;
    t.copy_progress = 0;
    t.write_start = clock_;
    t.write_end = kOpenEnd;
    t.write_mode = WriteMode::Overdub;
    t.state = TrackState::Overdubbing;
    return true;
}

void LoopPlayer::finish_overdub(std::size_t i) {
    auto& t = tracks_[i];
    // Input belonging to the moments before this press still arrives for the length of the
    // compensation, so the writer is given an end and not stopped here.
    if (t.write_mode != WriteMode::Idle) t.write_end = clock_;
    t.state = TrackState::Playing;
    t.undone = false;
    // The new layer starts a different history, so layers undone earlier can no longer be redone.
    clear_redo(i);
}

void LoopPlayer::stop_track(std::size_t i) {
    auto& t = tracks_[i];
    switch (t.state) {
        case TrackState::CountIn: clear_track(i); return;
        case TrackState::Recording: {
            // Taken before close_recording, which may clear the track or leave it waiting for a
            // later end.
            const std::uint64_t recorded = std::min(clock_ - t.origin, max_length_);
            close_recording(i);
            // Stopping does not wait for the scheduled end. The take keeps its rounded length with
            // silence after the recorded part: 150,000 samples closed to 192,000 end in 42,000
            // silent ones.
            if (t.state == TrackState::Recording && t.closing) {
                if (t.close_length > recorded)
                    std::memset(buffers_[t.current].data() + recorded, 0, (t.close_length - recorded) * sizeof(float));
                t.length = t.close_length;
                t.closing = false;
                if (!master_defined_) define_master(t.length, t.origin);
                if (t.write_mode != WriteMode::Idle) t.write_end = clock_;
                t.state = TrackState::Stopped;
            } else if (t.state == TrackState::Playing) {
                t.state = TrackState::Stopped;
            }
            return;
        }
        case TrackState::Playing: t.state = TrackState::Stopped; return;
        case TrackState::Overdubbing:
            finish_overdub(i);
            t.state = TrackState::Stopped;
            return;
        default: return;
    }
}

// Returns every buffer the track owns, then resets it. The slots are set to kNoBuffer only after
// they are freed, and the master check comes last because it looks at the emptied track. Harmless
// on a track that is already empty.
void LoopPlayer::clear_track(std::size_t i) {
    auto& t = tracks_[i];
    free_buffer(t.copy_source);
    while (!t.undo.empty()) {
        free_buffer(t.undo.back().buffer);
        t.undo.pop_back();
    }
    while (!t.redo.empty()) {
        free_buffer(t.redo.back().buffer);
        t.redo.pop_back();
    }
    free_buffer(t.current);
    remove_from_redo_order(i, false);
    t.length = 0;
    t.state = TrackState::Empty;
    t.current = t.write_buffer = t.copy_source = kNoBuffer;
    t.write_mode = WriteMode::Idle;
    t.closing = false;
    t.copy_progress = 0;
    forget_master_if_unused();
}

// Cancels a count-in or take, reverts a running overdub, or otherwise steps back one layer. Only
// the last case creates a redo entry.
void LoopPlayer::undo_track(std::size_t i) {
    auto& t = tracks_[i];
    if (t.state == TrackState::CountIn || t.state == TrackState::Recording) {
        clear_track(i);
        return;
    }
    if (t.state == TrackState::Overdubbing || t.write_mode == WriteMode::Overdub) {
        revert_overdub(i);
        return;
    }
    // The previous layer is in the undo list only after its copy commits. Without this the step
    // back would miss it.
    copy_layer(i, kOpenEnd);
    if (t.current == kNoBuffer) return;
    t.redo.push_back(HistoryEntry{t.length, t.origin, t.serial, t.current});
    if (!t.undo.empty()) {
        const HistoryEntry e = t.undo.back();
        t.undo.pop_back();
        t.length = e.length;
        t.origin = e.origin;
        t.serial = e.serial;
        t.current = t.write_buffer = e.buffer;
    } else {
        t.state = TrackState::Empty;
        t.write_mode = WriteMode::Idle;
        t.current = t.write_buffer = kNoBuffer;
        t.length = 0;
    }
    t.undone = true;
    if (redo_order_.size() < kRedoOrder) redo_order_.push_back(static_cast<std::uint8_t>(i));
    forget_master_if_unused();
}

// Reverse of the last branch of undo_track. A stopped track stays stopped; one that was undone to
// empty starts playing again.
void LoopPlayer::redo_track(std::size_t i) {
    auto& t = tracks_[i];
    if (t.state == TrackState::CountIn || t.state == TrackState::Recording || t.state == TrackState::Overdubbing) return;
    if (t.redo.empty()) return;
    const HistoryEntry e = t.redo.back();
    t.redo.pop_back();
    if (t.current != kNoBuffer) t.undo.push_back(HistoryEntry{t.length, t.origin, t.serial, t.current});
    t.current = t.write_buffer = e.buffer;
    t.length = e.length;
    t.origin = e.origin;
    t.serial = e.serial;
    t.undone = false;
    if (t.state == TrackState::Empty) t.state = TrackState::Playing;
    remove_from_redo_order(i, true);
    if (!master_defined_) define_master(e.length, e.origin);
}

// Throws the layer being overdubbed away without a redo entry. Length and origin stay as they are,
// since start_overdub does not change them.
void LoopPlayer::revert_overdub(std::size_t i) {
    auto& t = tracks_[i];
    // The copy has already committed, so the earlier layer must come from the undo list. If that
    // list is empty, writing ends and the current layer stays.
    if (t.write_mode == WriteMode::Overdub && t.copy_source == kNoBuffer) {
        t.write_mode = WriteMode::Idle;
        if (t.state == TrackState::Overdubbing) t.state = TrackState::Playing;
        if (!t.undo.empty()) {
            const HistoryEntry e = t.undo.back();
            t.undo.pop_back();
            const std::uint8_t dropped = t.current;
            t.current = t.write_buffer = e.buffer;
            t.serial = e.serial;
            free_buffer(dropped);
        }
    } else if (t.copy_source != kNoBuffer) {
        free_buffer(t.current);
        t.current = t.write_buffer = t.copy_source;
        t.serial = t.previous_serial;
        t.copy_source = kNoBuffer;
        t.write_mode = WriteMode::Idle;
        t.copy_progress = 0;
        if (t.state == TrackState::Overdubbing) t.state = TrackState::Playing;
    }
}

// One control for record, overdub, play and stop. press_result remembers what the press did for a
// later double press or release: 0 nothing to act on, 1 a take or count-in started, 2 an overdub
// started, 3 anything else.
void LoopPlayer::cycle(std::size_t i) {
    auto& t = tracks_[i];
    // The first press already acted, so a double press takes its effect back before stopping.
    // Pressing a playing track at 1000 and 11,000 starts an overdub, drops it and leaves the track
    // stopped.
    if (press_pending_ && last_pressed_ == i && clock_ - last_press_clock_ <= kDoublePress) {
        if (t.press_result == 1) clear_track(i);
        else if (t.press_result == 2) revert_overdub(i);
        stop_track(i);
        press_pending_ = false;
        t.press_result = 0;
        return;
    }
    std::uint8_t result = 3;
    switch (t.state) {
        case TrackState::CountIn: clear_track(i); break;
        case TrackState::Recording: close_recording(i); break;
        case TrackState::Playing: result = start_overdub(i) ? 2 : 3; break;
        case TrackState::Overdubbing: finish_overdub(i); break;
        case TrackState::Stopped: t.state = TrackState::Playing; break;
        case TrackState::Empty:
            if (settings_.reverse[i] || settings_.half[i]) {
                result = 0;
                break;
            }
            if (master_defined_) start_recording(i, clock_);
            else arm_recording(i);
            // Starting can fail for lack of a buffer, so the resulting state decides and not the
            // attempt.
            result = t.state != TrackState::Empty ? 1 : 0;
            break;
    }
    press_pending_ = true;
    last_pressed_ = static_cast<std::uint8_t>(i);
    last_press_clock_ = clock_;
    t.last_press = clock_;
    t.press_result = result;
}

void LoopPlayer::release(std::size_t i) {
    auto& t = tracks_[i];
    // A release before one second changes nothing and leaves the pending press in place, so a
    // second press can still count as double.
    if (t.press_result == 0 || clock_ - t.last_press < kHold) return;
    const std::uint8_t r = t.press_result;
    // Falls through on purpose: the overdub begun by the press is dropped, then the hold itself
    // undoes a layer, or redoes it if the last step was an undo. Repeated holds on a playing track
    // with an older layer therefore switch between the two.
    if (r == 2) revert_overdub(i);
    if (r == 1) {
        clear_track(i);
    } else if (t.undone && !t.redo.empty()) {
        redo_track(i);
    } else {
        undo_track(i);
    }
    t.press_result = 0;
    press_pending_ = false;
}

void LoopPlayer::track_op(std::size_t i, LooperOp op) {
    auto& t = tracks_[i];
    const TrackState s = t.state;
    switch (op) {
        case LooperOp::Record:
        case LooperOp::Overdub:
            if (s == TrackState::Empty) arm_recording(i);
            else if (s == TrackState::CountIn) {
                if (op == LooperOp::Record) clear_track(i);
            } else if (s == TrackState::Recording) close_recording(i);
            else if (s == TrackState::Playing || s == TrackState::Stopped) (void)start_overdub(i);
            else if (s == TrackState::Overdubbing) finish_overdub(i);
            return;
        case LooperOp::Play:
            if (s == TrackState::Recording) close_recording(i);
            else if (s == TrackState::Overdubbing) finish_overdub(i);
            else if (s == TrackState::Stopped) t.state = TrackState::Playing;
            return;
        case LooperOp::Stop: stop_track(i); return;
        case LooperOp::Undo: undo_track(i); return;
        case LooperOp::Redo: redo_track(i); return;
        case LooperOp::Clear: clear_track(i); return;
        case LooperOp::Cycle: cycle(i); return;
        case LooperOp::Release: release(i); return;
    }
}

void LoopPlayer::restart_all() {
    if (master_defined_) {
        const std::uint64_t p = pos_in(clock_, master_origin_, master_length_);
        if (p != 0) {
            // Write positions are computed from the origin, so writing ends and pending copies
            // finish before any origin moves.
            for (std::size_t i = 0; i < kTracks; ++i) {
                auto& t = tracks_[i];
                if (t.write_mode == WriteMode::Idle) continue;
                if (t.state == TrackState::Overdubbing) finish_overdub(i);
                t.write_mode = WriteMode::Idle;
                copy_layer(i, kOpenEnd);
            }
            // Shifts all tracks by the same amount, which keeps them aligned with each other. With
            // master length 96,000, origin 0 and clock 150,000, p is 54,000; a track of 192,000
            // samples then sits at 96,000, the start of its second half.
            for (auto& t : tracks_) t.origin += p;
            master_origin_ += p;
        }
        status_->loop_origin.store(static_cast<std::int64_t>(clock_));
    }
    for (auto& t : tracks_)
        if (t.state == TrackState::Stopped) t.state = TrackState::Playing;
}

void LoopPlayer::handle_command(const LoopCommand& cmd) {
    apply_command(cmd);
    publish();  // a parked player gets no blocks: its status follows every command
}

void LoopPlayer::apply_command(const LoopCommand& cmd) {
    switch (cmd.kind) {
        case LoopCommandKind::Settings: {
            settings_ = cmd.settings;
            // Settings arrive unchecked, so the two values used in index and feedback arithmetic
            // are limited again here.
            settings_.compensation = std::min(cmd.settings.compensation, kMaxCompensation);
            settings_.feedback = std::clamp(cmd.settings.feedback, 0.0f, 1.0f);
            return;
        }
        case LoopCommandKind::TrackOp:
            if (cmd.track < kTracks) track_op(cmd.track, cmd.op);
            return;
        case LoopCommandKind::StopAll:
            for (std::size_t i = 0; i < kTracks; ++i) stop_track(i);
            status_->loop_origin.store(-1);
            return;
        case LoopCommandKind::RestartAll: restart_all(); return;
        case LoopCommandKind::UndoLatest: {
            std::size_t best = kTracks;
            std::uint64_t serial = 0;
            for (std::size_t i = 0; i < kTracks; ++i) {
                const auto& t = tracks_[i];
                // Skips tracks without a layer; a track that is only counting in is not a
                // candidate. Among the rest the highest serial is the newest layer.
                if (t.current == kNoBuffer && t.write_mode == WriteMode::Idle) continue;
                if (best == kTracks || t.serial >= serial) {
                    best = i;
                    serial = t.serial;
                }
            }
            if (best < kTracks) undo_track(best);
            return;
        }
        case LoopCommandKind::RedoLatest:
            if (!redo_order_.empty()) redo_track(redo_order_.back());
            return;
        case LoopCommandKind::ClearAll:
            for (std::size_t i = 0; i < kTracks; ++i) clear_track(i);
            master_defined_ = false;
            master_length_ = 0;
            status_->master_length.store(0);
            status_->loop_origin.store(-1);
            return;
    }
}

// ---- block -----------------------------------------------------------------------------

bool LoopPlayer::idle() const {
    for (const auto& t : tracks_) {
        if (t.gain > 0.0f || t.write_mode != WriteMode::Idle) return false;
        if (t.state == TrackState::CountIn || t.state == TrackState::Recording) return false;
    }
    return true;
}

void LoopPlayer::update_peak(std::uint8_t b, std::uint64_t q, float x) {
    const auto chunk = static_cast<std::size_t>(q / kChunk);
    if (chunk >= status_->peak_bytes()) return;
    const std::uint8_t v = peak_byte(x);
    // The first sample of a chunk replaces the stored peak, so a quieter pass can lower it. Later
    // samples can only raise it.
    if (q % kChunk == 0) {
        status_->set_peak(b, chunk, v);
        status_->bump(b);
    } else if (v > status_->peak(b, chunk)) {
        status_->set_peak(b, chunk, v);
    }
}

// Picks the buffer that holds valid audio at r, which must be below the length. With length 100,
// copy start 80 and progress 30, r = 90 is 10 samples into the copy and comes from the new layer;
// r = 20 is 40 in and comes from the source.
float LoopPlayer::read(const LoopTrack& t, std::uint64_t r) const {
    if (t.copy_source != kNoBuffer) {
        const std::uint64_t done = (t.length + r - (t.copy_start % t.length)) % t.length;
        if (done >= t.copy_progress) return buffers_[t.copy_source][r];
    }
    return buffers_[t.current][r];
}

// Adds to out and click without clearing them, so the caller supplies their starting content. Each
// track runs through the whole block before the next, and clock_ moves only after all of them.
void LoopPlayer::process(const float* in, float* out, float* click, std::size_t n) {
    const std::uint64_t c = clock_;
    const std::uint64_t comp = settings_.compensation;
    const double bt = beat();
    const std::uint64_t bpb = std::max<std::uint8_t>(settings_.beats_per_bar, 1);
    for (std::size_t i = 0; i < kTracks; ++i) {
        auto& t = tracks_[i];
        t.block_peak = 0.0f;
        const float level = settings_.levels[i];
        for (std::size_t f = 0; f < n; ++f) {
            const std::uint64_t now = c + f;
            // 1. Count-in and its click.
            if (t.state == TrackState::CountIn) {
                if (now >= t.count_in_end) {
                    const std::uint64_t saved = clock_;
                    clock_ = now;
                    start_recording(i, t.count_in_end);
                    clock_ = saved;
                } else {
                    const double d = static_cast<double>(now - t.count_in_start);
                    const double k = std::floor(d / bt);
                    // Samples since the latest beat. The click lasts 960 samples and has decayed
                    // to about 0.7 percent by then; the first beat of each bar gets the higher
                    // pitch.
                    const double p = d - k * bt;
                    if (p < 960.0) {
                        const double hz = static_cast<std::uint64_t>(k) % bpb == 0 ? 1500.0 : 1000.0;
                        click[f] += static_cast<float>(std::exp(-p / 192.0) * settings_.click_gain *
                                                       std::sin(2.0 * std::numbers::pi * hz * p / kRate));
                    }
                }
            }
            // 2. Recording closes at the maximum length or at its scheduled end.
            if (t.state == TrackState::Recording) {
                if (!t.closing) {
                    if (now - t.origin >= max_length_) {
                        std::uint64_t lm = max_length_;
                        // Keeps an overlong take a whole number of masters: a maximum of 480,000
                        // with a master of 180,000 closes at 360,000.
                        if (master_defined_ && master_length_ > 0 && master_length_ <= lm) lm -= lm % master_length_;
                        close_now(i, lm);
                    }
                } else if (now >= t.close_at) {
                    close_now(i, t.close_length);
                }
            }
            // 3. Writing, on the compensated clock.
            if (t.write_mode != WriteMode::Idle && now >= comp) {
                const std::uint64_t g = now - comp;
                if (g >= t.write_end) {
                    const WriteMode was = t.write_mode;
                    t.write_mode = WriteMode::Idle;
                    // Fades both ends of a finished take so the loop seam does not click. Weights
                    // run from about 0.004 to 0.996, and the length test keeps the two fades from
                    // overlapping. If the layer was swapped out meanwhile, it is left untouched.
                    if (was == WriteMode::Record && t.write_buffer == t.current && t.length >= 2 * kFade) {
                        float* s = buffers_[t.current].data();
                        for (std::size_t k = 0; k < kFade; ++k) {
                            const float w = (static_cast<float>(k) + 0.5f) / static_cast<float>(kFade);
                            s[k] *= w;
                            s[t.length - 1 - k] *= w;
                        }
                    }
                    if (t.write_buffer != kNoBuffer) status_->bump(t.write_buffer);
                } else if (g >= t.write_start && t.write_mode == WriteMode::Record) {
                    const std::uint64_t q = g - t.origin;
                    // Until the take is closed its length is 0 and the buffer size is the bound;
                    // afterwards the late compensated samples stop at the chosen length.
                    const std::uint64_t limit = t.length ? t.length : max_length_;
                    if (q < limit) {
                        buffers_[t.write_buffer][q] = in[f];
                        update_peak(t.write_buffer, q, in[f]);
                    }
                } else if (g >= t.write_start && t.write_mode == WriteMode::Overdub && t.length != 0 &&
                           t.write_buffer == t.current) {
                    const std::uint64_t q = pos_in(g, t.origin, t.length);
                    float* dst = buffers_[t.current].data();
                    const float fb = settings_.feedback;
                    bool copied = true;
                    if (t.copy_source != kNoBuffer && t.copy_progress < t.length) {
                        // The copy starts wherever the first overdubbed sample lands, so the
                        // writer itself carries it forward from there.
                        if (t.copy_progress == 0) t.copy_start = q;
                        if (q == (t.copy_start + t.copy_progress) % t.length) {
                            // Mixes and copies in one step: with feedback 0.5, an old sample of
                            // 0.8 and input of 0.1 store 0.5. The source remains unchanged for
                            // undo.
                            dst[q] = in[f] + fb * buffers_[t.copy_source][q];
                            ++t.copy_progress;
                            update_peak(t.current, q, dst[q]);
                            if (t.copy_progress >= t.length) commit_copied_layer(i);
                            copied = false;  // written from the source just now
                        } else if ((t.length + q - t.copy_start % t.length) % t.length >= t.copy_progress) {
                            copied = false;  // not copied yet: left alone
                        }
                    }
                    if (copied) {
                        // From the second pass on, the layer feeds back into itself. Feedback 1
                        // keeps what is there, 0 replaces it.
                        dst[q] = in[f] + fb * dst[q];
                        update_peak(t.current, q, dst[q]);
                    }
                }
            }
            // 4. Playback with a smoothed gain.
            const bool audible = (t.state == TrackState::Playing || t.state == TrackState::Overdubbing) && !settings_.muted[i];
            const float target = audible ? level : 0.0f;
            // Moves at most 1/240 per sample, so a full change takes 240 samples and start, stop
            // and mute do not click.
            if (t.gain < target) t.gain = std::min(target, t.gain + 1.0f / 240.0f);
            else if (t.gain > target) t.gain = std::max(target, t.gain - 1.0f / 240.0f);
            if (t.gain > 0.0f && t.current != kNoBuffer && t.length != 0) {
                const std::uint64_t len = t.length;
                float x;
                if (settings_.half[i]) {
                    // At half speed the loop spans twice its length. Even steps read a sample, odd
                    // steps average it with the next; with length 100, step 199 averages samples
                    // 99 and 0.
                    const std::uint64_t u = pos_in(now, t.origin, 2 * len);
                    std::uint64_t r = u / 2;
                    std::uint64_t r2 = (r + 1) % len;
                    if (settings_.reverse[i]) {
                        r = len - 1 - r;
                        r2 = len - 1 - r2;
                    }
                    x = (u & 1) ? 0.5f * (read(t, r) + read(t, r2)) : read(t, r);
                } else {
                    std::uint64_t r = pos_in(now, t.origin, len);
                    if (settings_.reverse[i]) r = len - 1 - r;
                    x = read(t, r);
                }
                const float y = x * t.gain;
                out[f] += y;
                t.block_peak = std::max(t.block_peak, std::fabs(y));
            }
        }
    }
    // 5. Background copies, then the clock.
    for (std::size_t i = 0; i < kTracks; ++i)
        if (tracks_[i].copy_source != kNoBuffer && tracks_[i].write_mode == WriteMode::Idle) copy_layer(i, kCopyPerBlock);
    clock_ += n;
    publish();
}

// Relaxed stores make each field valid on its own, but a reader may see values from two different
// calls side by side.
void LoopPlayer::publish() {
    auto& s = *status_;
    const double bt = beat();
    std::uint64_t count_in = 0;
    for (std::size_t i = 0; i < kTracks; ++i) {
        const auto& t = tracks_[i];
        auto& ts = s.tracks[i];
        std::uint64_t pos = 0;
        if (t.state == TrackState::Recording) pos = clock_ - t.origin;
        else if (t.length > 0 && t.current != kNoBuffer) pos = pos_in(clock_, t.origin, t.length);
        ts.state.store(static_cast<std::uint8_t>(t.state), std::memory_order_relaxed);
        ts.buffer.store(t.current, std::memory_order_relaxed);
        ts.length.store(static_cast<std::uint32_t>(t.length), std::memory_order_relaxed);
        ts.position.store(static_cast<std::uint32_t>(pos), std::memory_order_relaxed);
        ts.peak.store(t.block_peak, std::memory_order_relaxed);
        ts.undo.store(static_cast<std::uint8_t>(t.undo.size()), std::memory_order_relaxed);
        ts.redo.store(static_cast<std::uint8_t>(t.redo.size()), std::memory_order_relaxed);
        ts.closing.store(t.closing ? 1 : 0, std::memory_order_relaxed);
        if (t.state == TrackState::CountIn && t.count_in_end > clock_)
            count_in = std::max<std::uint64_t>(count_in, static_cast<std::uint64_t>(
                                                             std::ceil(static_cast<double>(t.count_in_end - clock_) / bt)));
    }
    s.count_in.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(count_in, 0xFFFFFFFFu)), std::memory_order_relaxed);
    s.clock.store(clock_, std::memory_order_relaxed);
    s.tempo.store(tempo_, std::memory_order_relaxed);
}

}  // namespace bnk::engine::looper
