/*
 * Supplies the audio for a replay save from one of two sources: the float vectors of a snapshot,
 * or private 16-bit copies of the ring mirrors. The copies are made in two steps: prepare maps
 * zeroed memory before the buffer lock is taken, then copy_locked fills it under that lock, which
 * keeps the time under the lock short. From then on read uses only the copy and turns it into
 * floats one piece at a time, and the destructor gives the memory back.
 */
#include "replay/frozen.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/rectap.hpp"
#include "replay/mod.hpp"

namespace bnk::replay {

namespace {

using Mirror = engine::ReplayRing::Mirror;

// Frames [start, end) of a mirror into a region of the same channels; what the mirror
// does not hold stays 0.
void copy_mirror(const Mirror& m, std::uint64_t start, std::uint64_t end, std::int16_t* out) {
    // The counter is one past the newest frame, and frame p lies in slot p % capacity, so a range
    // that wraps takes two copies. With capacity 10, counter 25 and a request for [12, 25), frames
    // 12 to 14 are gone: 15 to 19 come from slots 5 to 9 and land 3 frames into the output, then
    // 20 to 24 come from slots 0 to 4.
    if (m.capacity == 0 || m.channels == 0) return;
    const std::uint64_t oldest = m.counter > m.capacity ? m.counter - m.capacity : 0;
    std::uint64_t pos = std::max(start, oldest);
    const std::uint64_t stop = std::min(end, m.counter);
    while (pos < stop) {
        const std::uint64_t slot = pos % m.capacity;
        const std::uint64_t run = std::min(stop - pos, m.capacity - slot);
        std::memcpy(out + (pos - start) * m.channels, m.storage.data() + slot * m.channels,
                    run * m.channels * sizeof(std::int16_t));
        pos += run;
    }
}

}  // namespace

std::uint64_t SnapshotAudio::frames() const { return snap_.mic.size(); }

void SnapshotAudio::read(ReplayPart part, std::uint64_t from, std::uint64_t to, std::span<float> out) const {
    const std::vector<float>* planes[] = {&snap_.mic, &snap_.micRaw, &snap_.soundboard, &snap_.looper, &snap_.instrument};
    const std::size_t width = part == ReplayPart::Desktop ? 2 : 1;
    // The planes stand in the order of ReplayPart, so the enum value is the index; Desktop has no
    // plane and is picked before the lookup.
    const std::vector<float>& v = part == ReplayPart::Desktop ? snap_.desktop : *planes[static_cast<std::size_t>(part)];
    // Both ends are clamped to the vector, so a range running past it gives what is there and then
    // zeros. With 100 mono samples, [90, 120) copies 10 and clears 20.
    const std::size_t a = std::min(v.size(), static_cast<std::size_t>(from) * width);
    const std::size_t b = std::min(v.size(), static_cast<std::size_t>(to) * width);
    std::copy(v.begin() + static_cast<std::ptrdiff_t>(a), v.begin() + static_cast<std::ptrdiff_t>(b), out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(b - a), out.begin() + static_cast<std::ptrdiff_t>((to - from) * width),
              0.0f);
}

Result<FrozenReplay::Region> FrozenReplay::map_region(std::uint64_t frames, std::uint32_t channels) {
    Region r;
    r.channels = channels;
    // mmap refuses a length of zero, hence at least one frame.
    r.bytes = static_cast<std::size_t>(std::max<std::uint64_t>(frames, 1) * channels * sizeof(std::int16_t));
    // Touched here, not while the buffer lock is held; zero until copied into.
    void* p = ::mmap(nullptr, r.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return fail("There is not enough memory to save the replay right now");
    r.samples = static_cast<std::int16_t*>(p);
    return r;
}

void FrozenReplay::unmap(Region& r) {
    if (r.samples) ::munmap(r.samples, r.bytes);
    // Emptying the region makes a second unmap harmless: when a remap fails in copy_locked, the
    // destructor finds a null pointer here.
    r = Region{};
}

void FrozenReplay::add_stereo(const Region& r, std::uint64_t from, std::uint64_t n, std::span<float> out) {
    engine::ReplayRing::add_frames_stereo(r.samples + from * r.channels, r.channels, n, out.data());
}

FrozenReplay::~FrozenReplay() {
    unmap(main_);
    unmap(desktop_);
    for (auto& a : apps_) unmap(a);
}

Result<std::unique_ptr<FrozenReplay>> FrozenReplay::prepare(std::uint64_t frames) {
    // Owned from the start, so if the desktop mapping fails, the destructor hands the main region
    // back.
    std::unique_ptr<FrozenReplay> f(new FrozenReplay);
    f->capacity_ = frames;
    auto main = map_region(frames, 5);
    if (!main) return fail(main.error());
    f->main_ = *main;
    auto desktop = map_region(frames, 2);
    if (!desktop) return fail(desktop.error());
    f->desktop_ = *desktop;
    return f;
}

Status FrozenReplay::copy_locked(const ReplayBuffers& b, std::uint64_t start, std::uint64_t end) {
    // A length that grew since the memory was mapped keeps the newest frames it has room for.
    start = std::max(start, end > capacity_ ? end - capacity_ : 0);
    // With room for 100 frames, a request for [0, 130) has become [30, 130) by now, so frames_ is
    // 100.
    frames_ = end - start;
    // Into the prepared region, mapped again for a mirror of other channels (an
    // application's is mapped here).
    const auto into = [&](const Mirror& m, Region& region) -> Status {
        if (m.channels != region.channels) {
            unmap(region);
            auto r = map_region(frames_, m.channels);
            if (!r) return fail(r.error());
            region = *r;
        }
        copy_mirror(m, start, end, region.samples);
        return {};
    };
    if (auto s = into(*b.main.ring().mirror, main_); !s) return s;
    // Without a usable desktop mirror the prepared region stays mapped, but read skips it.
    has_desktop_ = b.desktop && b.desktop->ring().mirror && b.desktop->ring().mirror->channels > 0;
    if (has_desktop_)
        if (auto s = into(*b.desktop->ring().mirror, desktop_); !s) return s;
    for (const auto& [_, t] : b.replay_apps) {
        if (!t.ring().mirror || t.ring().mirror->channels == 0) continue;
        // The empty region joins apps_ before it is mapped; if the mapping fails it stays there
        // with a null pointer, which unmap passes over.
        if (auto s = into(*t.ring().mirror, apps_.emplace_back()); !s) return s;
    }
    return {};
}

void FrozenReplay::read(ReplayPart part, std::uint64_t from, std::uint64_t to, std::span<float> out) const {
    // Samples of `out` that lie past frames_ are left as they were, not zeroed.
    to = std::min(to, frames_);
    if (to <= from) return;
    const std::uint64_t n = to - from;
    if (part != ReplayPart::Desktop) {
        const std::size_t c = static_cast<std::size_t>(part);
        const std::uint32_t ch = main_.channels;
        // The mono parts are the main mirror's interleaved channels in enum order; a part it has
        // no channel for reads as silence.
        if (c >= ch) {
            std::fill_n(out.begin(), n, 0.0f);
            return;
        }
        const std::int16_t* src = main_.samples + from * ch + c;
        // With 5 channels, Soundboard is channel 2, so reading from frame 10 takes samples 52, 57,
        // 62 and so on. Dividing by 32767 makes 32767 exactly 1.0, while -32768 falls just below
        // -1.0.
        for (std::uint64_t k = 0; k < n; ++k) out[k] = static_cast<float>(src[k * ch]) / 32767.0f;
        return;
    }
    // As the snapshot reads it: the desktop (a stereo one divided, as a mirror's frames are
    // read), then each application added.
    std::fill_n(out.begin(), 2 * n, 0.0f);
    if (has_desktop_ && desktop_.channels == 2) {
        const std::int16_t* src = desktop_.samples + from * 2;
        for (std::uint64_t k = 0; k < 2 * n; ++k) out[k] = static_cast<float>(src[k]) / 32767.0f;
    } else if (has_desktop_) {
        add_stereo(desktop_, from, n, out);
    }
    for (const Region& a : apps_) add_stereo(a, from, n, out);
}

}  // namespace bnk::replay
