#include "engine/rectap.hpp"

#include <algorithm>
#include <cmath>

#include "engine/metering.hpp"

namespace bnk::engine {

namespace {

constexpr std::size_t B = 480;

std::int16_t to_i16(float v) {
    const double c = std::clamp(static_cast<double>(v), -1.0, 1.0);
    return static_cast<std::int16_t>(std::clamp(std::lround(c * 32767.0), -32768L, 32767L));
}

// Writes `frames` silent frames at each counter.
void write_silence(ReplayRing& r, std::uint64_t frames) {
    if (frames >= r.capacity) {
        std::fill(r.storage.begin(), r.storage.end(), 0.0f);
    } else {
        for (std::uint64_t f = 0; f < frames; ++f) {
            const std::uint64_t slot = (r.counter + f) % r.capacity;
            std::fill_n(r.storage.begin() + static_cast<std::ptrdiff_t>(slot * r.channels), r.channels, 0.0f);
        }
    }
    r.counter += frames;
    if (r.mirror) {
        auto& m = *r.mirror;
        if (frames >= m.capacity) {
            std::fill(m.storage.begin(), m.storage.end(), std::int16_t{0});
        } else {
            for (std::uint64_t f = 0; f < frames; ++f) {
                const std::uint64_t slot = (m.counter + f) % m.capacity;
                std::fill_n(m.storage.begin() + static_cast<std::ptrdiff_t>(slot * m.channels), m.channels, std::int16_t{0});
            }
        }
        m.counter += frames;
    }
}

// The newest frame again (the first frame zeroed when nothing was written yet).
template <class T>
void repeat_newest(std::vector<T>& storage, std::uint32_t channels, std::uint64_t capacity, std::uint64_t& counter) {
    const std::uint64_t to = counter % capacity;
    auto dst = storage.begin() + static_cast<std::ptrdiff_t>(to * channels);
    if (counter == 0) {
        std::fill_n(dst, channels, T{});
    } else {
        const std::uint64_t from = (counter - 1) % capacity;
        std::copy_n(storage.begin() + static_cast<std::ptrdiff_t>(from * channels), channels, dst);
    }
    ++counter;
}

template <class Block, class Interleave>
void drain_blocks(rt::SpscConsumer<Block>& ring, ReplaySource& src, std::size_t samples, std::uint64_t clock,
                  Interleave&& interleave) {
    if (src.scratch.size() != samples) src.scratch.assign(samples, 0.0f);
    Block block;
    while (ring.try_pop(block)) {
        interleave(block, src.scratch);
        src.ring.push(src.scratch, clock);
    }
}

}  // namespace

ReplayRing::ReplayRing(std::uint32_t ch, std::uint64_t capacity_frames)
    : storage(static_cast<std::size_t>(std::max<std::uint32_t>(ch, 1) * std::max<std::uint64_t>(capacity_frames, 1)), 0.0f),
      channels(std::max<std::uint32_t>(ch, 1)),
      capacity(std::max<std::uint64_t>(capacity_frames, 1)) {}

void ReplayRing::add_mirror(std::uint32_t ch, std::uint64_t capacity_frames) {
    Mirror m;
    m.channels = std::max<std::uint32_t>(ch, 1);
    m.capacity = std::max<std::uint64_t>(capacity_frames, 1);
    m.storage.assign(static_cast<std::size_t>(m.channels * m.capacity), 0);
    m.counter = counter;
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
    for (std::uint64_t f = 0; f < frames; ++f) {
        const std::uint64_t slot = (counter + f) % capacity;
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(f * channels), channels,
                    storage.begin() + static_cast<std::ptrdiff_t>(slot * channels));
        if (mirror) {
            auto& m = *mirror;
            const std::uint64_t ms = (m.counter + f) % m.capacity;
            for (std::uint32_t c = 0; c < m.channels; ++c)
                m.storage[static_cast<std::size_t>(ms * m.channels + c)] =
                    c < channels ? to_i16(samples[static_cast<std::size_t>(f * channels + c)]) : std::int16_t{0};
        }
    }
    counter += frames;
    if (mirror) mirror->counter += frames;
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

void RecTap::drain(ReplaySource& src, std::uint64_t clock) {
    auto& v = src.tap.v_;
    // 1. Everything the tap holds.
    if (auto* lb = std::get_if<Loopback>(&v); lb && lb->capture) {
        auto& reader = lb->capture->reader();
        const std::size_t n = reader.size() & ~std::size_t{1};
        if (n > 0) {
            if (src.scratch.size() < n) src.scratch.resize(n, 0.0f);
            const std::size_t got = reader.pop(std::span<float>(src.scratch.data(), n));
            src.ring.push(std::span<const float>(src.scratch.data(), got), clock);
        }
    } else if (auto* e = std::get_if<Engine>(&v)) {
        auto& bank = MeterBank::instance();
        std::array<float, B> recorder{};
        drain_blocks(e->ring, src, 5 * B, clock, [&](const EngineRecBlock& b, std::vector<float>& out) {
            for (std::size_t k = 0; k < B; ++k)
                for (std::size_t p = 0; p < 5; ++p) out[k * 5 + p] = b.planes[p * B + k];
            for (std::size_t k = 0; k < B; ++k) recorder[k] = b.planes[k] + b.planes[2 * B + k];
            bank.push_block(MeterPoint::Recorder, recorder);
        });
    } else if (auto* m = std::get_if<VirtualMics>(&v)) {
        drain_blocks(m->ring, src, 4 * B, clock, [](const VmicRecBlock& b, std::vector<float>& out) {
            for (std::size_t k = 0; k < B; ++k) {
                out[4 * k] = b.mixes[2 * k];
                out[4 * k + 1] = b.mixes[2 * k + 1];
                out[4 * k + 2] = b.mixes[2 * B + 2 * k];
                out[4 * k + 3] = b.mixes[2 * B + 2 * k + 1];
            }
        });
    } else if (auto* c = std::get_if<Cohosts>(&v)) {
        drain_blocks(c->ring, src, 9 * B, clock, [](const CohostRecBlock& b, std::vector<float>& out) {
            for (std::size_t k = 0; k < B; ++k)
                for (std::size_t p = 0; p < 9; ++p) out[k * 9 + p] = b.planes[p * B + k];
        });
    }

    // 2. The target follows the clock 1440 frames behind.
    auto& r = src.ring;
    const std::uint64_t target = clock < kRecClockLag ? 0 : clock - kRecClockLag;

    // 3. A long stall is repaired with silence, and the drift estimate starts over.
    if (r.counter + kRecGapLimit < target) {
        const std::uint64_t gap = target - r.counter;
        r.inserted += gap;
        src.drift_started = false;
        write_silence(r, gap);
    }

    // 4. Drift: at most one frame inserted or dropped per call.
    const double lead = static_cast<double>(r.counter) - static_cast<double>(target);
    if (!src.drift_started) {
        src.drift = lead;
        src.drift_started = true;
        return;
    }
    src.drift += 0.02 * (lead - src.drift);
    if (src.drift < -kRecDriftLimit) {
        ++r.inserted;
        src.drift += 1.0;
        repeat_newest(r.storage, r.channels, r.capacity, r.counter);
        if (r.mirror) repeat_newest(r.mirror->storage, r.mirror->channels, r.mirror->capacity, r.mirror->counter);
    } else if (src.drift > kRecDriftLimit) {
        ++r.dropped;
        src.drift -= 1.0;
        if (r.counter > 0) --r.counter;
        if (r.mirror && r.mirror->counter > 0) --r.mirror->counter;
    }
}

}  // namespace bnk::engine
