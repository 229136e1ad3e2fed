#include "engine/rectap.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/clones.hpp"
#include "engine/metering/metering.hpp"

// The vectors stay inside one build of a loop, never across an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace bnk::engine {

namespace {

constexpr std::size_t B = 480;

// Clamped, × 32767, rounded half away from zero (exact: a float × 32767 fits a double).
std::int16_t to_i16(float v) {
    if (v != v) return 0;
    const double c = std::clamp(static_cast<double>(v), -1.0, 1.0) * 32767.0;
    return static_cast<std::int16_t>(c >= 0.0 ? static_cast<int>(c + 0.5) : -static_cast<int>(0.5 - c));
}

// to_i16 over a run, W samples a vector in float, exact (checked equal for every float):
// with a = |v| clamped to 1 (NaN 0), A = a × 32768, I its integer part and f the rest
// (each exact), a × 32767 + 0.5 = I + (f - a + 0.5), whose last term's floor is 1 where
// f - 0.5 >= a, -1 where f + 0.5 < a, else 0, each compared exactly. The sign is put
// back; a value that rounds to 0 keeps none.
template <int W>
struct I16Lanes;
template <>
struct I16Lanes<4> {
    typedef float F __attribute__((vector_size(16)));
    typedef std::int32_t I __attribute__((vector_size(16)));
    typedef std::int16_t S __attribute__((vector_size(8)));
};
template <>
struct I16Lanes<8> {
    typedef float F __attribute__((vector_size(32)));
    typedef std::int32_t I __attribute__((vector_size(32)));
    typedef std::int16_t S __attribute__((vector_size(16)));
};

template <int W>
inline __attribute__((always_inline)) void to_i16_lanes(const float* src, std::int16_t* dst, std::size_t n) {
    using F = typename I16Lanes<W>::F;
    using I = typename I16Lanes<W>::I;
    using S = typename I16Lanes<W>::S;
    const F one = F{} + 1.0f, half = F{} + 0.5f;
    const I magnitude = I{} + 0x7fffffff;
    std::size_t k = 0;
    for (; k + W <= n; k += W) {
        I bits;
        std::memcpy(&bits, src + k, sizeof bits);
        F x;
        std::memcpy(&x, &bits, sizeof x);
        const I number = x == x;
        const I sign = (bits & number) >> 31;  // -1 where negative
        const I abs_bits = bits & magnitude & number;
        F a;
        std::memcpy(&a, &abs_bits, sizeof a);
        a = a > one ? one : a;
        const F big = a * 32768.0f;
        const I whole = __builtin_convertvector(big, I);
        const F f = big - __builtin_convertvector(whole, F);
        I v = whole - (f - half >= a) + (f + half < a);
        v = (v ^ sign) - sign;
        const S out = __builtin_convertvector(v, S);
        std::memcpy(dst + k, &out, sizeof out);
    }
    for (; k < n; ++k) dst[k] = to_i16(src[k]);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v3"))) void to_i16_wide(const float* src, std::int16_t* dst, std::size_t n) {
    to_i16_lanes<8>(src, dst, n);
}
const bool kWideI16 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#else
void to_i16_wide(const float* src, std::int16_t* dst, std::size_t n) { to_i16_lanes<4>(src, dst, n); }
constexpr bool kWideI16 = false;
#endif

void to_i16_run(const float* src, std::int16_t* dst, std::size_t n) {
    if (kWideI16) to_i16_wide(src, dst, n);
    else to_i16_lanes<4>(src, dst, n);
}

// Zeroes `frames` frames of a ring's storage from absolute frame `from`, in runs that
// do not wrap (a long stall is repaired in a few fills, not one per frame). The slots
// about to be written that still hold the newest silent frames are left as they are:
// a ring that has heard nothing for a whole turn is not written at all.
template <class T>
void zero_frames(std::vector<T>& storage, std::uint32_t channels, std::uint64_t capacity, std::uint64_t from,
                 std::uint64_t frames, ReplayRing::SilentRun& silent) {
    const std::uint64_t known = silent.end == from ? std::min(silent.frames, capacity) : 0;
    // Slot of frame from + k last held frame from + k - capacity: silent for k >= capacity - known.
    const std::uint64_t due = std::min(frames, capacity - known);
    silent = {from + frames, std::min(known + frames, capacity)};
    if (due >= capacity) {
        std::fill(storage.begin(), storage.end(), T{});
        return;
    }
    for (std::uint64_t done = 0; done < due;) {
        const std::uint64_t slot = (from + done) % capacity;
        const std::uint64_t run = std::min(due - done, capacity - slot);
        std::fill_n(storage.begin() + static_cast<std::ptrdiff_t>(slot * channels),
                    static_cast<std::ptrdiff_t>(run * channels), T{});
        done += run;
    }
}

// Writes `frames` silent frames at each counter.
void write_silence(ReplayRing& r, std::uint64_t frames) {
    zero_frames(r.storage, r.channels, r.capacity, r.counter, frames, r.silent);
    r.counter += frames;
    if (r.mirror) {
        auto& m = *r.mirror;
        zero_frames(m.storage, m.channels, m.capacity, m.counter, frames, m.silent);
        m.counter += frames;
    }
}

// The newest frame again (the first frame zeroed when nothing was written yet).
template <class T>
void repeat_newest(std::vector<T>& storage, std::uint32_t channels, std::uint64_t capacity, std::uint64_t& counter,
                   ReplayRing::SilentRun& silent) {
    const std::uint64_t to = counter % capacity;
    auto dst = storage.begin() + static_cast<std::ptrdiff_t>(to * channels);
    if (counter == 0) {
        std::fill_n(dst, channels, T{});
    } else {
        const std::uint64_t from = (counter - 1) % capacity;
        std::copy_n(storage.begin() + static_cast<std::ptrdiff_t>(from * channels), channels, dst);
    }
    ++counter;
    silent = {counter, 0};
}

// One frame taken back: the slot it held is written next, so it no longer counts as silent.
void drop_newest(std::uint64_t& counter, ReplayRing::SilentRun& silent) {
    if (counter == 0) return;
    const bool trusted = silent.end == counter;
    --counter;
    if (trusted) silent = {counter, silent.frames > 0 ? silent.frames - 1 : 0};
}

// Moves the newest `n` frames, written from `from`, by `d` frames: later with the frames
// between zeroed, or earlier over frames the caller knows are silent. The counter moves
// with them.
template <class T>
void move_newest(std::vector<T>& storage, std::uint32_t channels, std::uint64_t capacity, std::uint64_t& counter,
                 ReplayRing::SilentRun& silent, std::uint64_t n, std::int64_t d) {
    const std::uint64_t from = counter - n;
    auto frame = [&](std::uint64_t pos) { return storage.begin() + static_cast<std::ptrdiff_t>((pos % capacity) * channels); };
    if (d > 0) {
        const auto by = static_cast<std::uint64_t>(d);
        for (std::uint64_t k = n; k-- > 0;) std::copy_n(frame(from + k), channels, frame(from + by + k));
        for (std::uint64_t k = 0; k < by; ++k) std::fill_n(frame(from + k), channels, T{});
        counter = from + by + n;
    } else {
        const auto by = static_cast<std::uint64_t>(-d);
        for (std::uint64_t k = 0; k < n; ++k) std::copy_n(frame(from + k), channels, frame(from - by + k));
        counter = from - by + n;
    }
    silent = {counter, 0};
}

// A track's first audio after silence (its start, or a pause or stall made silence) goes
// straight to its place, `lead` frames from where it was written: moved later over
// silence, or earlier over the silence written since `floor`, never beyond what either
// ring holds. Followed a frame at a time instead, a track stayed apart from the others by
// up to the gap repair's limit for seconds. Returns the frames moved (later positive).
std::int64_t place_first_audio(ReplayRing& r, std::uint64_t written, std::uint64_t floor, double lead) {
    std::int64_t d = -static_cast<std::int64_t>(std::llround(lead));
    if (d == 0 || written == 0) return 0;
    const std::uint64_t room = std::min(r.capacity, r.mirror ? r.mirror->capacity : r.capacity);
    if (written >= room) return 0;
    if (d > 0) {
        d = std::min<std::int64_t>(d, static_cast<std::int64_t>(room - written));
    } else {
        const std::uint64_t c0 = r.counter - written;
        const std::uint64_t quiet = std::min(c0 > floor ? c0 - floor : 0, room - written);
        d = -std::min<std::int64_t>(-d, static_cast<std::int64_t>(quiet));
    }
    if (d == 0) return 0;
    move_newest(r.storage, r.channels, r.capacity, r.counter, r.silent, written, d);
    if (r.mirror) move_newest(r.mirror->storage, r.mirror->channels, r.mirror->capacity, r.mirror->counter, r.mirror->silent, written, d);
    (d > 0 ? r.inserted : r.dropped) += static_cast<std::uint64_t>(d > 0 ? d : -d);
    return d;
}

// The silence a pause or stall becomes starts here, unless the track is silent already.
void mark_silence(ReplaySource& src) {
    src.settling = false;
    if (src.after_silence) return;
    src.after_silence = true;
    src.silence_from = src.ring.counter;
}

// The estimate starts over from one lead.
void start_estimate(ReplaySource& src, double lead, std::uint64_t clock) {
    src.drift = src.peak = lead;
    src.moved = 0.0;
    src.peak_at = clock;
    src.window_end = clock + kRecDriftWindow;
    src.peaks_count = src.peaks_next = 0;
    src.slope = src.halves_slope = src.spread = src.span = src.base = 0.0;
    src.drift_started = true;
    src.following = false;
    src.budget = 1.0;
    src.budget_at = clock;
}

// Frames moved on the ring move every lead measured before by as much.
void shift_estimate(ReplaySource& src, double by) {
    src.drift += by;
    src.moved += by;
}

const ReplaySource::WindowPeak& kept_peak(const ReplaySource& src, std::size_t i) {
    const std::size_t first = (src.peaks_next + kRecDriftWindows - src.peaks_count) % kRecDriftWindows;
    return src.peaks[(first + i) % kRecDriftWindows];
}

// The line above every kept window peak that lies lowest at their mean time: the edge of
// their upper hull over that time. A load that holds every wake back for a while lowers
// the windows it lasts, which lie under the line and do not move it while they are fewer
// than the rest; the rate is how many frames the tap delivered over the whole span.
void fit_line(ReplaySource& src) {
    const std::size_t n = src.peaks_count;
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += kept_peak(src, i).at;
    mean /= static_cast<double>(n);
    std::array<std::size_t, kRecDriftWindows> hull{};
    std::size_t h = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = kept_peak(src, i);
        // The newest hull point goes while it lies on or under the line from the one
        // before it to this one.
        while (h >= 2) {
            const auto& a = kept_peak(src, hull[h - 2]);
            const auto& b = kept_peak(src, hull[h - 1]);
            if ((b.lead - a.lead) * (c.at - a.at) > (c.lead - a.lead) * (b.at - a.at)) break;
            --h;
        }
        hull[h++] = i;
    }
    std::size_t k = 0;
    while (k + 2 < h && kept_peak(src, hull[k + 1]).at <= mean) ++k;
    const auto& a = kept_peak(src, hull[k]);
    const auto& b = kept_peak(src, hull[k + 1]);
    src.slope = (b.lead - a.lead) / (b.at - a.at);
    src.level = a.lead + src.slope * (mean - a.at);
    src.level_at = mean;
    // How far the peaks lie under the line on average: the waits the line sees through.
    double under = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& p = kept_peak(src, i);
        under += src.level + src.slope * (p.at - mean) - p.lead;
    }
    src.spread = under / static_cast<double>(n);
    src.span = kept_peak(src, n - 1).at - kept_peak(src, 0).at;
    // The same rate from the highest peak of each half of the windows, over the time
    // between the halves: a load through most of the newer windows tilts the line, but
    // not this while one of them was spared.
    double top[2] = {-1e300, -1e300}, at[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t half = 2 * i < n ? 0 : 1;
        top[half] = std::max(top[half], kept_peak(src, i).lead);
        at[half] += kept_peak(src, i).at;
    }
    at[0] /= static_cast<double>(n - n / 2);
    at[1] /= static_cast<double>(n / 2);
    src.halves_slope = (top[1] - top[0]) / (at[1] - at[0]);
}

// The window under way is closed (its peak kept) once the clock has passed its end.
void take_lead(ReplaySource& src, double lead, std::uint64_t clock) {
    const double own = lead - src.moved;
    if (clock < src.window_end) {
        if (own > src.peak) {
            src.peak = own;
            src.peak_at = clock;
        }
        return;
    }
    src.peaks[src.peaks_next] = {static_cast<double>(src.peak_at), src.peak};
    src.peaks_next = (src.peaks_next + 1) % kRecDriftWindows;
    src.peaks_count = std::min(src.peaks_count + 1, kRecDriftWindows);
    if (src.peaks_count >= 2) fit_line(src);
    src.peak = own;
    src.peak_at = clock;
    src.window_end = clock + kRecDriftWindow;
}

// Where the track sits now: until enough windows are in, the highest lead of this window
// and the last, carried to now at the rate the line tells once it spans a few windows;
// then the line. A line fitted anew may lie a little off the old one: the place moves at
// the clocks' rate and goes over to it at most kRecPlaceSlew, so that the frames moved
// stay evenly spread; a line further off than the band is news, taken at once.
double place_now(ReplaySource& src, std::uint64_t clock) {
    const auto now = static_cast<double>(clock);
    const double rate = src.peaks_count >= 3 ? src.slope : 0.0;
    double own = src.peak + rate * (now - static_cast<double>(src.peak_at));
    if (src.peaks_count > 0) {
        const auto& last = kept_peak(src, src.peaks_count - 1);
        own = std::max(own, last.lead + rate * (now - last.at));
    }
    if (src.peaks_count >= kRecLineWindows) {
        const double line = src.level + src.slope * (now - src.level_at);
        const double dt = now - src.place_at;
        const double ahead = src.place_own + src.slope * dt;
        const double most = kRecPlaceSlew * dt;
        own = std::fabs(line - ahead) > kRecAlignBand ? line : ahead + std::clamp(line - ahead, -most, most);
    }
    src.place_own = own;
    src.place_at = now;
    return own + src.moved - src.base;
}

void repeat_frame(ReplayRing& r) {
    ++r.inserted;
    repeat_newest(r.storage, r.channels, r.capacity, r.counter, r.silent);
    if (r.mirror) repeat_newest(r.mirror->storage, r.mirror->channels, r.mirror->capacity, r.mirror->counter, r.mirror->silent);
}

void drop_frame(ReplayRing& r) {
    ++r.dropped;
    drop_newest(r.counter, r.silent);
    if (r.mirror) drop_newest(r.mirror->counter, r.mirror->silent);
}

template <class Block, class Interleave>
bool drain_blocks(rt::SpscConsumer<Block>& ring, ReplaySource& src, std::size_t samples, std::uint64_t clock,
                  std::int64_t& captured_ns, std::optional<std::uint64_t>& gap_at, Interleave&& interleave) {
    if (src.scratch.size() != samples) src.scratch.assign(samples, 0.0f);
    Block block;
    bool any = false;
    while (ring.try_pop(block)) {
        if (block.gap_before) gap_at = src.ring.counter;
        interleave(block, src.scratch);
        src.ring.push(src.scratch, clock);
        captured_ns = block.captured_ns;
        any = true;
    }
    if (any && captured_ns != 0) src.newest_ns = captured_ns;
    return any;
}

}  // namespace

ReplayRing::ReplayRing(std::uint32_t ch, std::uint64_t capacity_frames, std::uint64_t start)
    : storage(static_cast<std::size_t>(std::max<std::uint32_t>(ch, 1) * std::max<std::uint64_t>(capacity_frames, 1)), 0.0f),
      channels(std::max<std::uint32_t>(ch, 1)),
      capacity(std::max<std::uint64_t>(capacity_frames, 1)),
      counter(start),
      silent{start, capacity} {}

void ReplayRing::add_mirror(std::uint32_t ch, std::uint64_t capacity_frames) {
    Mirror m;
    m.channels = std::max<std::uint32_t>(ch, 1);
    m.capacity = std::max<std::uint64_t>(capacity_frames, 1);
    m.storage.assign(static_cast<std::size_t>(m.channels * m.capacity), 0);
    m.counter = counter;
    m.silent = {counter, m.capacity};
    mirror = std::move(m);
}

void ReplayRing::push(std::span<const float> samples, std::uint64_t clock) {
    std::uint64_t frames = samples.size() / channels;
    const std::uint64_t limit = clock < kRecClockLag ? kRecGapLimit : clock + 3360;
    const std::uint64_t room = limit > counter ? limit - counter : 0;
    if (frames > room) {
        dropped += frames - room;
        frames = room;
    }
    // In runs that do not wrap: this is the replay thread's hottest loop.
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t slot = (counter + done) % capacity;
        const std::uint64_t run = std::min(frames - done, capacity - slot);
        std::copy_n(samples.data() + done * channels, run * channels, storage.data() + slot * channels);
        done += run;
    }
    if (mirror) {
        auto& m = *mirror;
        for (std::uint64_t done = 0; done < frames;) {
            const std::uint64_t slot = (m.counter + done) % m.capacity;
            const std::uint64_t run = std::min(frames - done, m.capacity - slot);
            const float* src = samples.data() + done * channels;
            std::int16_t* dst = m.storage.data() + slot * m.channels;
            if (m.channels == channels) {
                to_i16_run(src, dst, static_cast<std::size_t>(run * channels));
            } else {
                for (std::uint64_t f = 0; f < run; ++f)
                    for (std::uint32_t c = 0; c < m.channels; ++c)
                        dst[f * m.channels + c] = c < channels ? to_i16(src[f * channels + c]) : std::int16_t{0};
            }
            done += run;
        }
    }
    if (frames == 0) return;
    counter += frames;
    silent = {counter, 0};
    if (mirror) {
        mirror->counter += frames;
        mirror->silent = {mirror->counter, 0};
    }
}

bool ReplayRing::set_history(bool wanted, std::uint64_t frames) {
    frames = std::max<std::uint64_t>(frames, 1);
    if (!mirror) {
        if (!wanted) return false;
        add_mirror(channels, frames);
        return true;
    }
    if (!wanted) {
        mirror.reset();
        return false;
    }
    if (mirror->capacity == frames) return false;
    Mirror& old = *mirror;
    Mirror next;
    next.channels = old.channels;
    next.capacity = frames;
    next.counter = old.counter;
    next.storage.assign(static_cast<std::size_t>(next.channels * frames), 0);
    const std::uint64_t keep = std::min(old.capacity, frames);
    // What was kept is silent where it was; with all of it silent the new storage is too.
    const std::uint64_t was_silent = old.silent.end == old.counter ? old.silent.frames : 0;
    next.silent = {next.counter, was_silent >= keep ? frames : was_silent};
    const std::uint64_t start = old.counter > keep ? old.counter - keep : 0;
    // Stored values are copied as they are: decoding and encoding again gives the same.
    for (std::uint64_t n = start; n < old.counter; ++n)
        std::copy_n(old.storage.begin() + static_cast<std::ptrdiff_t>((n % old.capacity) * old.channels), old.channels,
                    next.storage.begin() + static_cast<std::ptrdiff_t>((n % frames) * next.channels));
    mirror = std::move(next);
    return false;
}

namespace {

// Calls fn(first absolute frame, slot, frames in the run) for the frames of [from, to)
// that the mirror holds, in runs that do not wrap.
template <class Fn>
void held_runs(const ReplayRing::Mirror& m, std::uint64_t from, std::uint64_t to, Fn&& fn) {
    const std::uint64_t oldest = m.counter > m.capacity ? m.counter - m.capacity : 0;
    std::uint64_t pos = std::max(from, oldest);
    const std::uint64_t end = std::min(to, m.counter);
    while (pos < end) {
        const std::uint64_t slot = pos % m.capacity;
        const std::uint64_t run = std::min(end - pos, m.capacity - slot);
        fn(pos, slot, run);
        pos += run;
    }
}

}  // namespace

namespace {

// Zeroes the frames of [from, to) outside what the mirror holds.
void zero_outside(const ReplayRing::Mirror& m, std::uint64_t from, std::uint64_t to, std::uint32_t channels,
                  float* out) {
    const std::uint64_t oldest = m.counter > m.capacity ? m.counter - m.capacity : 0;
    const std::uint64_t lo = std::clamp(oldest, from, to);
    const std::uint64_t hi = std::clamp(m.counter, lo, to);
    std::fill(out, out + (lo - from) * channels, 0.0f);
    std::fill(out + (hi - from) * channels, out + (to - from) * channels, 0.0f);
}

}  // namespace

void ReplayRing::read_mirror_channel(const Mirror& m, std::uint32_t channel, std::uint64_t from, std::uint64_t to,
                                     std::span<float> out) {
    if (to <= from) return;
    if (channel >= m.channels) {
        std::fill_n(out.begin(), to - from, 0.0f);
        return;
    }
    zero_outside(m, from, to, 1, out.data());
    held_runs(m, from, to, [&](std::uint64_t pos, std::uint64_t slot, std::uint64_t run) {
        const std::int16_t* src = m.storage.data() + slot * m.channels + channel;
        float* dst = out.data() + (pos - from);
        for (std::uint64_t k = 0; k < run; ++k) dst[k] = static_cast<float>(src[k * m.channels]) / 32767.0f;
    });
}

void ReplayRing::read_mirror_channel(const Mirror& m, std::uint32_t channel, std::uint64_t from, std::uint64_t to,
                                     std::vector<float>& out) {
    out.resize(to > from ? static_cast<std::size_t>(to - from) : 0);
    read_mirror_channel(m, channel, from, to, std::span<float>(out));
}

void ReplayRing::read_mirror_planes(const Mirror& m, std::uint64_t from, std::uint64_t to,
                                    std::span<const std::span<float>> planes) {
    if (to <= from) return;
    for (std::size_t c = 0; c < planes.size(); ++c) {
        if (c >= m.channels) std::fill_n(planes[c].begin(), to - from, 0.0f);
        else zero_outside(m, from, to, 1, planes[c].data());
    }
    const std::size_t used = std::min<std::size_t>(planes.size(), m.channels);
    held_runs(m, from, to, [&](std::uint64_t pos, std::uint64_t slot, std::uint64_t run) {
        const std::int16_t* src = m.storage.data() + slot * m.channels;
        const std::uint64_t at = pos - from;
        if (m.channels == 5 && used == 5) {
            // The main ring's layout, with its stride known to the compiler.
            float* d[5];
            for (std::size_t c = 0; c < 5; ++c) d[c] = planes[c].data() + at;
            for (std::uint64_t k = 0; k < run; ++k, src += 5)
                for (std::size_t c = 0; c < 5; ++c) d[c][k] = static_cast<float>(src[c]) / 32767.0f;
            return;
        }
        for (std::size_t c = 0; c < used; ++c) {
            float* dst = planes[c].data() + at;
            const std::int16_t* col = src + c;
            for (std::uint64_t k = 0; k < run; ++k) dst[k] = static_cast<float>(col[k * m.channels]) / 32767.0f;
        }
    });
}

void ReplayRing::read_mirror_frames(const Mirror& m, std::uint64_t from, std::uint64_t to, std::span<float> out) {
    if (to <= from || m.channels == 0) return;
    zero_outside(m, from, to, m.channels, out.data());
    held_runs(m, from, to, [&](std::uint64_t pos, std::uint64_t slot, std::uint64_t run) {
        const std::int16_t* src = m.storage.data() + slot * m.channels;
        float* dst = out.data() + (pos - from) * m.channels;
        for (std::uint64_t k = 0; k < run * m.channels; ++k) dst[k] = static_cast<float>(src[k]) / 32767.0f;
    });
}

void ReplayRing::read_mirror_frames(const Mirror& m, std::uint64_t from, std::uint64_t to, std::vector<float>& out) {
    out.resize(to > from && m.channels > 0 ? static_cast<std::size_t>((to - from) * m.channels) : 0);
    read_mirror_frames(m, from, to, std::span<float>(out));
}

void ReplayRing::add_mirror_stereo(const Mirror& m, std::uint64_t from, std::uint64_t to, std::span<float> out) {
    if (to <= from || m.channels == 0) return;
    const std::uint64_t limit = std::min<std::uint64_t>(to, from + out.size() / 2);
    held_runs(m, from, limit, [&](std::uint64_t pos, std::uint64_t slot, std::uint64_t run) {
        add_frames_stereo(m.storage.data() + slot * m.channels, m.channels, run, out.data() + (pos - from) * 2);
    });
}

void ReplayRing::add_frames_stereo(const std::int16_t* src, std::uint32_t channels, std::uint64_t frames, float* dst) {
    if (channels == 2) {
        // A sum of sources: the reciprocal's last-bit difference does not matter here.
        constexpr float kScale = static_cast<float>(1.0 / 32767.0);
        for (std::uint64_t k = 0; k < 2 * frames; ++k) dst[k] += static_cast<float>(src[k]) * kScale;
        return;
    }
    const std::uint32_t right = channels >= 2 ? 1 : 0;
    for (std::uint64_t k = 0; k < frames; ++k) {
        dst[2 * k] += static_cast<float>(src[k * channels]) / 32767.0f;
        dst[2 * k + 1] += static_cast<float>(src[k * channels + right]) / 32767.0f;
    }
}

RecTap::Loopback& RecTap::Loopback::operator=(Loopback&& o) noexcept {
    if (this != &o) {
        if (capture) capture->stop();
        capture = std::move(o.capture);
    }
    return *this;
}

RecTap::Loopback::~Loopback() {
    if (capture) capture->stop();
}

std::uint32_t RecTap::channels() const {
    switch (v_.index()) {
        case 1: return 2;
        case 2: return 5;
        case 3: return 4;
        case 4: return 9;
        default: return 0;
    }
}

bool RecTap::drain(ReplaySource& src, std::uint64_t clock, std::int64_t now_ns) {
    auto& v = src.tap.v_;
    bool fed = false;
    std::int64_t captured_ns = 0;  // when the newest frame taken reached the program (0 unknown)
    // 0. A tap's first audio, and audio that comes back after a pause longer than a stall,
    //    belongs to now: the time before it becomes silence up to where this audio starts,
    //    however far apart the passes over it were (repaired after it, the silence went
    //    between this audio and the next).
    std::uint64_t pending = 0;
    if (auto* lb = std::get_if<Loopback>(&v); lb && lb->capture) pending = (lb->capture->reader().size() & ~std::size_t{1}) / 2;
    else if (auto* e = std::get_if<Engine>(&v)) pending = e->ring.size() * B;
    else if (auto* m = std::get_if<VirtualMics>(&v)) pending = m->ring.size() * B;
    else if (auto* c = std::get_if<Cohosts>(&v)) pending = c->ring.size() * B;
    bool paused = pending > 0 && (!src.last_fed || clock > *src.last_fed + kRecGapLimit);
    // Where the tap tells when its blocks arrived, a pass that came late finds the blocks
    // of the whole wait, and they follow on from the last ones: only a tap that brings far
    // fewer frames than the time since its newest block has paused.
    if (paused && src.stamped && now_ns != 0 && src.newest_ns != 0) {
        const double since = static_cast<double>(now_ns - src.newest_ns) * 48e-6;
        paused = static_cast<double>(pending + kRecGapLimit) < since;
    }
    if (paused) {
        auto& r = src.ring;
        const std::uint64_t target = clock < kRecClockLag ? 0 : clock - kRecClockLag;
        if (r.counter + pending < target) {
            const std::uint64_t gap = target - pending - r.counter;
            r.inserted += gap;
            src.drift_started = false;
            mark_silence(src);
            write_silence(r, gap);
        }
    }

    // Where this pass's audio starts: the first audio after silence is placed.
    const std::uint64_t counter_before = src.ring.counter;
    // Where the newest block that does not follow on from the one before it was written;
    // the engine's taps tell of every such block.
    std::optional<std::uint64_t> gap_at;
    const bool tells_gaps = std::holds_alternative<Engine>(v) || std::holds_alternative<VirtualMics>(v) ||
                            std::holds_alternative<Cohosts>(v);

    // 1. Everything the tap holds.
    if (auto* lb = std::get_if<Loopback>(&v); lb && lb->capture) {
        auto& reader = lb->capture->reader();
        const std::size_t n = reader.size() & ~std::size_t{1};
        if (n > 0) {
            if (src.scratch.size() < n) src.scratch.resize(n, 0.0f);
            const std::size_t got = reader.pop(std::span<float>(src.scratch.data(), n));
            src.ring.push(std::span<const float>(src.scratch.data(), got), clock);
            fed = got > 0;
            lb->taken += got / 2;
            // The stamp tells of the newest frame only when nothing came after it yet.
            if (auto s = lb->capture->newest(); s && s->frames == lb->taken) captured_ns = s->captured_ns;
            src.newest_ns = captured_ns;
        }
    } else if (auto* e = std::get_if<Engine>(&v)) {
        auto& bank = MeterBank::instance();
        std::array<float, B> recorder{};
        fed = drain_blocks(e->ring, src, 5 * B, clock, captured_ns, gap_at, [&](const EngineRecBlock& b, std::vector<float>& out) {
            for (std::size_t k = 0; k < B; ++k)
                for (std::size_t p = 0; p < 5; ++p) out[k * 5 + p] = b.planes[p * B + k];
            for (std::size_t k = 0; k < B; ++k) recorder[k] = b.planes[k] + b.planes[2 * B + k];
            bank.push_block(MeterPoint::Recorder, recorder);
        });
    } else if (auto* m = std::get_if<VirtualMics>(&v)) {
        fed = drain_blocks(m->ring, src, 4 * B, clock, captured_ns, gap_at, [](const VmicRecBlock& b, std::vector<float>& out) {
            for (std::size_t k = 0; k < B; ++k) {
                out[4 * k] = b.mixes[2 * k];
                out[4 * k + 1] = b.mixes[2 * k + 1];
                out[4 * k + 2] = b.mixes[2 * B + 2 * k];
                out[4 * k + 3] = b.mixes[2 * B + 2 * k + 1];
            }
        });
    } else if (auto* c = std::get_if<Cohosts>(&v)) {
        fed = drain_blocks(c->ring, src, 9 * B, clock, captured_ns, gap_at, [](const CohostRecBlock& b, std::vector<float>& out) {
            for (std::size_t k = 0; k < B; ++k)
                for (std::size_t p = 0; p < 9; ++p) out[k * 9 + p] = b.planes[p * B + k];
        });
    }

    if (fed) src.last_fed = clock;

    // 2. The target follows the clock 1440 frames behind.
    auto& r = src.ring;
    const std::uint64_t target = clock < kRecClockLag ? 0 : clock - kRecClockLag;

    // 3. A long stall is repaired with silence, and the drift estimate starts over.
    bool stalled = false;
    if (r.counter + kRecGapLimit < target) {
        stalled = true;
        const std::uint64_t gap = target - r.counter;
        r.inserted += gap;
        src.drift_started = false;
        mark_silence(src);
        write_silence(r, gap);
    }
    // Audio this pass that follows silence is the track's first after it.
    const bool first_audio = fed && src.after_silence && !stalled;
    if (first_audio) src.after_silence = false;

    // 4. Drift: every track is held at its place on the clock, so the tracks of one
    //    recording stay together however their devices' clocks drift: a track on the
    //    program's clock is left frame for frame as it came, one on another clock is
    //    followed at the rate the clocks part by (below).
    //    A pass that found nothing in a tap that has delivered before measures the wait
    //    for its next block (or a pause), not its clock: nothing is repeated into a pause,
    //    and how often the passes come does not change what is written.
    //    Where the capture tells when its newest frame reached the program, the place is measured
    //    from then: how long the frames waited for this pass is no drift.
    if (!fed && src.last_fed) return fed;
    double lead = static_cast<double>(r.counter) - static_cast<double>(target);
    // A wait longer than a stall is no arrival time of this clock's (the gap repair
    // handles a stall): such a stamp is not used.
    const double waited = static_cast<double>(now_ns - captured_ns) * 48e-6;
    const bool stamp = fed && captured_ns != 0 && now_ns != 0 && clock >= kRecClockLag && waited >= 0.0 &&
                       waited <= static_cast<double>(kRecGapLimit);
    if (stamp) {
        src.stamped = true;
        lead += waited;
    } else if (src.stamped) {
        return fed;
    }
    const std::uint64_t floor = std::max(src.silence_from, target > kRecGapLimit ? target - kRecGapLimit : 0);
    // Frames lost before a block (the capture's or the tap's) leave the audio after them
    // late by as many: that audio goes to its place at once, with silence for them. A
    // block stamped late moves it too far, which the settling below takes back from
    // better stamps before a recording reads it; what a load leaves of that is where the
    // track now sits. The estimate starts again from there: the leads kept from before the
    // loss lie as far above the later ones as frames were lost, a step that is no clock.
    const double expected = src.drift + src.base;
    if (gap_at && stamp && !first_audio && src.drift_started && lead - expected < -kRecAlignBand) {
        const std::uint64_t written = r.counter - *gap_at;
        const std::int64_t d = place_first_audio(r, written, *gap_at, lead - expected);
        src.silence_from = *gap_at;
        src.settling = true;
        src.placed_from = r.counter - written;
        const double placed = lead + static_cast<double>(d);
        start_estimate(src, placed, clock);
        src.base = placed;
        src.drift = 0.0;
        return fed;
    }
    // Where the tap tells when its audio arrived, its first audio after silence is put at
    // its place at once, and the estimate starts from there. Moved earlier, it covers only
    // silence, and none that a recording, which reads further behind, may have taken yet.
    if (first_audio && stamp) {
        const std::uint64_t written = r.counter - counter_before;
        lead += static_cast<double>(place_first_audio(r, written, floor, lead));
        src.settling = true;
        src.placed_from = r.counter - written;
        start_estimate(src, lead, clock);
        return fed;
    }
    if (!src.drift_started) {
        start_estimate(src, lead, clock);
        return fed;
    }
    // The first block's stamp may have been late (the stream's start comes in a burst): a
    // block taken in sooner after its capture moves that audio earlier while it can be.
    if (src.settling && stamp) {
        if (lead - src.base >= 1.0) {
            const std::int64_t d = place_first_audio(r, r.counter - src.placed_from, floor, lead - src.base);
            src.placed_from = static_cast<std::uint64_t>(static_cast<std::int64_t>(src.placed_from) + d);
            lead += static_cast<double>(d);
            shift_estimate(src, static_cast<double>(d));
        }
        if (src.placed_from <= floor) src.settling = false;
    }
    take_lead(src, lead, clock);
    src.drift = place_now(src, clock);
    const double off = std::fabs(src.drift);
    // The clocks part when the line has moved by more than the band over the windows it
    // spans, and by more than four times the waits it sees through (on a loaded machine a
    // line over a few seconds tilts by chance), and the halves' highest peaks agree, at a
    // rate two clocks can part by, over enough windows.
    const double least = std::max(kRecAlignBand, 4.0 * src.spread) / std::max(src.span, 1.0);
    const bool told = src.peaks_count >= kRecPartWindows;
    const bool parting = told && std::fabs(src.slope) >= least &&
                         std::fabs(src.slope) <= kRecMaxParting && src.halves_slope * src.slope > 0.0 &&
                         std::fabs(src.halves_slope) >= least;
    // A tap that tells of every gap in its blocks lost nothing else: on a clock that keeps
    // with the program's, a track of it that sits off its place has had its path's latency
    // change (a server buffering more under load), and its frames stay as they came; the
    // place is where it now is. The kept windows stay: a path whose latency swings (a
    // server's pieces beating against the blocks) lies under the line they give once it
    // has come back, where started over from each swing it looked like a clock.
    if (tells_gaps && src.stamped && told && !parting && off > kRecOneClockBand) {
        src.base += src.drift;
        src.drift = 0.0;
        src.following = false;
        return fed;
    }
    // A track far off its place is brought in a little faster than one frame per call.
    if (off > kRecFarOff) {
        const auto n = static_cast<std::uint64_t>(std::clamp((off - kRecAlignBand) / kRecAlignBand, 1.0, kRecMaxStep));
        for (std::uint64_t i = 0; i < n; ++i) {
            if (src.drift < 0.0) repeat_frame(r), shift_estimate(src, 1.0);
            else drop_frame(r), shift_estimate(src, -1.0);
        }
        // What was measured on the way in tells of the misplacement, not of the clocks:
        // the line starts again from here.
        start_estimate(src, src.drift, clock);
        return fed;
    }
    // Within its band a track is left alone: the tap's frames as they came. Off by more,
    // it is followed from then on, a frame at a time whenever it is half a frame off its
    // place: as the place moves smoothly, the frames are spread evenly at the rate the
    // clocks part by. It stops being followed back at its place when the clocks no
    // longer part.
    if (!src.following && (parting ? off > kRecAlignBand : (told || !tells_gaps) && off > kRecOneClockBand))
        src.following = true;
    else if (src.following && off < 1.0 && !parting) src.following = false;
    const double pace = 1.5 * std::fabs(src.slope) + std::max(kRecReturnRate, off / kRecReturnTime);
    src.budget = std::min(1.0, src.budget + pace * static_cast<double>(clock - std::min(clock, src.budget_at)));
    src.budget_at = clock;
    if (!src.following || off <= 0.5 || src.budget < 1.0) return fed;
    // A place that moves over to a new line may step back a little: the clocks still part
    // the one way, and the track is not moved the other within the band.
    if (parting && (src.drift < 0.0) == (src.slope > 0.0) && off < kRecAlignBand) return fed;
    src.budget -= 1.0;
    if (src.drift < 0.0) repeat_frame(r), shift_estimate(src, 1.0);
    else drop_frame(r), shift_estimate(src, -1.0);
    return fed;
}

}  // namespace bnk::engine
