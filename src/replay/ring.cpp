// Reading the replay history: a consistent snapshot of the last seconds of every
// source, and the search for where something was said.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "replay/frozen.hpp"
#include "replay/mod.hpp"

namespace bnk::replay {

namespace {

// At 48000 frames a second, 9600 / 48000 = 0.2 s. It has to agree with the sleep in read_window,
// whose early test counts on this gain.
constexpr std::uint64_t kSettleFrames = 9600;  // the 200 ms wait before a read

}  // namespace

// Sizes every vector for the longest possible read. The resize writes zeros, so the memory is
// really touched here, before the buffer lock is taken. Desktop is interleaved stereo and needs
// two samples per frame.
ReplaySnapshot prepare_snapshot(std::uint64_t frames) {
    ReplaySnapshot s;
    const auto n = static_cast<std::size_t>(frames);
    for (auto* v : {&s.mic, &s.micRaw, &s.soundboard, &s.looper, &s.instrument}) v->resize(n);
    s.desktop.resize(2 * n);
    return s;
}

// Chooses the frames [start, end) to read, with buffers_m held by the caller. With the clock less
// the lag at 480000, the counter at 470000 and a length of 240000, end is 470000 and start 230000;
// if filling began at 300000, start moves there and 170000 frames remain.
Result<std::pair<std::uint64_t, std::uint64_t>> snapshot_window(const ReplayBuffers& b, std::uint64_t clock,
                                                                std::uint64_t length) {
    const auto& main = b.main.ring();
    if (!main.mirror || !b.filling_start || !b.target_length)
        return fail("The replay buffer is still starting; try again in a moment.");
    const auto& m = *main.mirror;
    // The frames are unsigned, so an early clock is held at 0 here instead of wrapping to a huge
    // position.
    const std::uint64_t head = clock > kReadLag ? clock - kReadLag : 0;
    // Neither past the lagged clock nor past what has been written to the main ring.
    const std::uint64_t end = std::min(head, m.counter);
    std::uint64_t start = end > length ? end - length : 0;
    start = std::max(start, *b.filling_start);
    // The ring holds its last `capacity` frames; older ones are overwritten. With a counter of
    // 1000000 and a capacity of 600000, nothing before 400000 can be read.
    start = std::max(start, m.counter > m.capacity ? m.counter - m.capacity : 0);
    // Written as a sum because start may lie beyond end after the two raises, where end - start
    // would wrap. A window of exactly kMinReadFrames is refused too.
    if (end <= start + kMinReadFrames)
        return fail("The replay buffer is still empty; it fills from the moment it is switched on.");
    return std::pair{start, end};
}

// Copies one window of all sources into a snapshot whose memory was prepared beforehand, and hands
// that same memory back. The caller holds buffers_m, so the rings do not move between the reads
// and the sources stay aligned frame for frame.
Result<ReplaySnapshot> read_snapshot_locked(const ReplayBuffers& b, std::uint64_t clock, std::uint64_t length,
                                            ReplaySnapshot snap) {
    auto window = snapshot_window(b, clock, length);
    if (!window) return fail(window.error());
    const auto [start, end] = *window;
    const auto& m = *b.main.ring().mirror;

    // Prepared buffers only shrink here: no allocation or page touching beyond the copy.
    const auto n = static_cast<std::size_t>(end - start);
    snap.start = start;
    snap.end = end;
    for (auto* v : {&snap.mic, &snap.micRaw, &snap.soundboard, &snap.looper, &snap.instrument}) v->resize(n);
    snap.desktop.resize(2 * n);
    // Taken after the resizes, since a span would dangle if its vector moved.
    const std::span<float> planes[] = {snap.mic, snap.micRaw, snap.soundboard, snap.looper, snap.instrument};
    engine::ReplayRing::read_mirror_planes(m, start, end, planes);
    // The applications are added on top below, so the buffer must first hold either the desktop
    // sound or silence.
    if (b.desktop && b.desktop->ring().mirror)
        engine::ReplayRing::read_mirror_frames(*b.desktop->ring().mirror, start, end, std::span<float>(snap.desktop));
    else
        std::fill(snap.desktop.begin(), snap.desktop.end(), 0.0f);
    // In chunks that stay in the cache while every application is added.
    constexpr std::uint64_t kChunk = 4096;
    for (std::uint64_t at = start; at < end && !b.replay_apps.empty(); at += kChunk) {
        const std::uint64_t to = std::min(end, at + kChunk);
        // Positions are absolute in the ring but relative in the snapshot. With start at 100000,
        // the second chunk begins at 104096 and so at sample 2 * 4096 = 8192.
        const std::span<float> part(snap.desktop.data() + 2 * (at - start), 2 * (to - at));
        for (const auto& [_, t] : b.replay_apps)
            if (t.ring().mirror) engine::ReplayRing::add_mirror_stereo(*t.ring().mirror, at, to, part);
    }
    return snap;
}

// The shared course of every read: check under the lock, let go, prepare memory, wait, lock again,
// drain, copy. `prepare` runs without buffers_m and `copy` with it, so slow allocation never holds
// up other users of the buffers. `copy` is called at most once, and not unless `prepare`
// succeeded.
Status ReplayShared::read_window(bool use_given, std::uint32_t seconds,
                                 const std::function<Status(std::uint64_t length)>& prepare,
                                 const std::function<Status(const ReplayBuffers&, std::uint64_t length)>& copy) {
    if (!settings_snapshot().enabled) return fail("Turn the replay buffer on first (Record page).");
    std::uint64_t length = 0;
    {
        // Answers that the wait cannot change come at once: a buffer not sized yet, or
        // a window that cannot pass 100 ms even after the wait.
        std::lock_guard g(buffers_m);
        const auto& b = buffers;
        if (!b.main.ring().mirror || !b.filling_start || !b.target_length)
            return fail("The replay buffer is still starting; try again in a moment.");
        // The same test as in snapshot_window, moved 200 ms ahead and written as sums so nothing
        // wraps. If it fails even then, sleeping would be useless.
        if (clock_frames() + kSettleFrames <= *b.filling_start + kReadLag + kMinReadFrames)
            return fail("The replay buffer is still empty; it fills from the moment it is switched on.");
        // Widened before the multiplication, which could overflow 32 bits for a large number of
        // seconds.
        length = use_given ? std::uint64_t{seconds} * kRate : *b.target_length;
    }
    // The copy's memory is made ready before the lock is taken.
    if (auto p = prepare(length); !p) return p;
    // Lets the worker drain what the engine has just written.
    clock.sleep_for(std::chrono::milliseconds(200));
    std::lock_guard g(buffers_m);
    // A worker that waits while nothing plays has not written the last moments yet.
    drain_tracks(buffers, clock_frames());
    // The settings may have changed the target while the lock was free, so it is read again. A
    // length asked for in seconds stays as it was.
    if (!use_given) length = buffers.target_length.value_or(0);
    return copy(buffers, length);
}

// The snapshot travels through both callbacks: the first sizes it, the second moves it into the
// locked read and takes it back filled. With `use_given` false, `seconds` is ignored and the
// target length is read.
Result<ReplaySnapshot> ReplayShared::read_last(bool use_given, std::uint32_t seconds) {
    ReplaySnapshot snap;
    auto read = read_window(
        use_given, seconds,
        [&](std::uint64_t length) -> Status {
            snap = prepare_snapshot(length);
            return {};
        },
        [&](const ReplayBuffers& b, std::uint64_t length) -> Status {
            auto r = read_snapshot_locked(b, clock_frames(), length, std::move(snap));
            if (!r) return fail(r.error());
            snap = std::move(*r);
            return {};
        });
    if (!read) return fail(read.error());
    return snap;
}

// Follows the same course as read_last for the whole target length, but copies into a
// FrozenReplay. Its preparation can fail, which ends the read before the wait.
Result<std::unique_ptr<FrozenReplay>> ReplayShared::freeze_last() {
    std::unique_ptr<FrozenReplay> frozen;
    auto read = read_window(
        false, 0,
        [&](std::uint64_t length) -> Status {
            auto f = FrozenReplay::prepare(length);
            if (!f) return fail(f.error());
            frozen = std::move(*f);
            return {};
        },
        [&](const ReplayBuffers& b, std::uint64_t length) -> Status {
            auto window = snapshot_window(b, clock_frames(), length);
            if (!window) return fail(window.error());
            // `frozen` is set here, because this callback runs only after the first one succeeded.
            return frozen->copy_locked(b, window->first, window->second);
        });
    if (!read) return fail(read.error());
    return frozen;
}

// Turns the samples into one RMS level per block and leaves the decision to
// find_speech_range_in_levels.
std::optional<std::pair<std::size_t, std::size_t>> find_speech_range(std::span<const float> mono) {
    if (mono.empty()) return std::nullopt;
    // Rounded up, so a remainder gets a block of its own.
    const std::size_t blocks = (mono.size() + kSpeechBlock - 1) / kSpeechBlock;
    std::vector<double> rms(blocks, 0.0);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t from = i * kSpeechBlock;
        const std::size_t n = std::min(kSpeechBlock, mono.size() - from);
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) sum += static_cast<double>(mono[from + k]) * mono[from + k];
        // Divided by the block's real length, so a short last block is not measured as quieter
        // than it is.
        rms[i] = std::sqrt(sum / static_cast<double>(n));
    }
    return find_speech_range_in_levels(rms, mono.size());
}

// Finds the first and last block loud enough and returns the samples between them, with a margin,
// as [start, end). Pauses in between are kept. `rms` must hold one level per kSpeechBlock samples,
// counted from the first.
std::optional<std::pair<std::size_t, std::size_t>> find_speech_range_in_levels(std::span<const double> rms,
                                                                               std::size_t samples) {
    if (samples == 0 || rms.empty()) return std::nullopt;
    double peak = 0.0;
    for (const double r : rms)
        if (!std::isnan(r) && r > peak) peak = r;
    // Silence, or a peak under -50 dB (about 0.0032), counts as nothing said. The first test also
    // keeps the logarithm away from zero.
    if (peak <= 1e-10 || 20.0 * std::log10(peak) < -50.0) return std::nullopt;
    // 40 dB under the peak, but no lower than -50 dB. A peak of 1.0 gives -40 dB; a peak of 0.1 is
    // -20 dB, would give -60 and is held at -50.
    const double threshold = std::max(20.0 * std::log10(peak) - 40.0, -50.0);
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < rms.size(); ++i) {
        const double r = rms[i];
        // Phrased as a negation so that NaN is skipped along with zero.
        if (!(r > 0.0)) continue;
        const double level = r <= 1e-10 ? -200.0 : 20.0 * std::log10(r);
        if (!(level >= threshold)) continue;
        if (!first) first = i;
        last = i;
    }
    if (!first) return std::nullopt;
    // Begins 4800 samples (100 ms) early so a soft first sound is not cut, or at 0 when there is
    // less before it.
    const std::size_t start = *first * kSpeechBlock > 4800 ? *first * kSpeechBlock - 4800 : 0;
    // Counted from the start of the last loud block. If that is 96000, the range ends at 108480,
    // or at the end of the samples if that comes sooner.
    const std::size_t end = std::min(samples, *last * kSpeechBlock + 12480);
    return std::make_pair(start, end);
}

// Returns the whole mic track of the window, untrimmed; the speech search only decides whether
// there is anything to return. Zero seconds are read as 1, and 500 as 120.
Result<std::vector<float>> ReplayShared::take_last_speech(std::uint32_t seconds) {
    seconds = std::clamp<std::uint32_t>(seconds == 0 ? 1 : seconds, 1, 120);
    auto snap = read_last(true, seconds);
    if (!snap) return fail(snap.error());
    std::vector<float> mic = std::move(snap->mic);
    // Frees the other sources at once; only the mic track, moved out above, is still needed.
    snap.value() = ReplaySnapshot{};
    if (!find_speech_range(mic)) return fail("Nothing was said in the replay buffer (is the chain running and the mic unmuted?)");
    return mic;
}

// Reads a fixed 10 seconds and, unlike take_last_speech, returns only the part from the first to
// the last loud block, margins included.
Result<std::vector<float>> replay_last_said(ReplayShared& shared) {
    auto snap = shared.read_last(true, 10);
    if (!snap) return fail(snap.error());
    const auto range = find_speech_range(snap->mic);
    if (!range) return fail("Nothing was said in the last 10 seconds (is the chain running and the mic unmuted?)");
    return std::vector<float>(snap->mic.begin() + static_cast<std::ptrdiff_t>(range->first),
                              snap->mic.begin() + static_cast<std::ptrdiff_t>(range->second));
}

}  // namespace bnk::replay
