/*
 * Mixes voice, soundboard, looper, instrument and app audio into the output of a virtual bus, and
 * prepares the app audio and delays around it. The app rings are drained into one block per app,
 * with a reserve gathered before an app starts and a cut when too much has piled up. Which apps
 * are drained for playing depends on a local copy of the bus settings, which changes only when the
 * update method is called. The delay keeps a ring of past samples and fades across a change of its
 * length.
 */
#include "engine/vmix.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bnk::engine {

namespace {

// `count` is in samples, not frames: 960 with two channels means 480 frames, which is also the
// most a stereo call adds. Writing the gain test as a negated comparison drops a NaN gain along
// with zero and negative ones.
void add_mono(float* out, std::size_t count, std::uint32_t channels, std::span<const float> s, float gain) {
    if (s.empty() || !(gain > 0.0f)) return;
    if (channels == 1) {
        const std::size_t n = std::min(s.size(), count);
        for (std::size_t i = 0; i < n; ++i) out[i] += s[i] * gain;
        return;
    }
    const std::size_t n = std::min({s.size(), count / 2, std::size_t{480}});
    for (std::size_t i = 0; i < n; ++i) {
        const float v = s[i] * gain;
        out[2 * i] += v;
        out[2 * i + 1] += v;
    }
}

}  // namespace

float mix_bus(const VmixBus& bus, const VmixSources& src, float* out, std::size_t count, std::uint32_t channels) {
    // Cleared before the enabled test, so a disabled bus delivers silence and not the buffer's old
    // content.
    std::fill(out, out + count, 0.0f);
    if (!bus.enabled) return 0.0f;

    std::span<const float> voice;
    switch (bus.voice_source) {
        case 1: voice = src.entries[vmix_src::kProcessed]; break;
        case 2: voice = src.entries[vmix_src::kClean]; break;
        case 3: voice = src.entries[vmix_src::kRaw]; break;
        default: break;
    }
    if (bus.mic >= 1 && bus.voice_source != 0) {
        if (bus.mic > 5) {
            voice = {};
        } else {
            // mic counts from 1: with voice source 1, mic 3 reads kHostTap + 2. When that entry is
            // empty, mic 1 falls back to the voice chosen above, while mics 2 to 5 stay silent
            // rather than play another mic's voice.
            const std::size_t at =
                (bus.voice_source == 3 ? vmix_src::kHostRaw : vmix_src::kHostTap) + (bus.mic - 1u);
            const auto tap = src.entries[at];
            if (!tap.empty()) voice = tap;
            else if (bus.mic != 1) voice = {};
        }
    }
    add_mono(out, count, channels, voice, bus.voice_gain);
    add_mono(out, count, channels, src.entries[vmix_src::kSoundboard], bus.soundboard_gain);
    add_mono(out, count, channels, src.entries[vmix_src::kLooper], bus.looper_gain);
    add_mono(out, count, channels, src.entries[vmix_src::kInstrument], bus.instrument_gain);

    for (std::size_t i = 0; i < VMIX_APPS; ++i) {
        const auto a = src.entries[vmix_src::kApps + i];
        const float g = bus.app_gains[i];
        if (a.empty() || !(g > 0.0f)) continue;
        if (channels == 1) {
            const std::size_t n = std::min(count, a.size() / 2);
            // App audio comes in left/right pairs, so a mono bus takes their mean: 0.5 and 0.3 at
            // gain 1 add 0.4.
            for (std::size_t k = 0; k < n; ++k) out[k] += (a[2 * k] + a[2 * k + 1]) * g * 0.5f;
        } else {
            const std::size_t n = std::min(a.size(), count);
            for (std::size_t j = 0; j < n; ++j) out[j] += a[j] * g;
        }
    }

    float peak = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        // The limit applies to the finished sum, so 0.9 + 0.4 becomes 1.0, and the returned peak
        // never exceeds 1.
        const float v = std::clamp(out[i], -1.0f, 1.0f);
        out[i] = v;
        const float m = std::fabs(v);
        if (m > peak) peak = m;  // a NaN never wins
    }
    return peak;
}

VirtualMix::VirtualMix(rt::TripleReader<VmixBuses> buses, std::array<rt::SampleReader, VMIX_APPS> apps)
    : bus_reader_(std::move(buses)), apps_(std::move(apps)), blocks_(VMIX_APPS * kBlock, 0.0f) {
    // Copied here so the settings are usable before the first update.
    if (bus_reader_) buses_ = bus_reader_.front();
}

void VirtualMix::update_buses() {
    if (bus_reader_ && bus_reader_.update()) buses_ = bus_reader_.front();
}

// The old reader is handed back, leaving the caller to choose where it is destroyed. The new one
// starts unprimed and has to gather its reserve first. `i` must be below VMIX_APPS.
rt::SampleReader VirtualMix::install_app(std::size_t i, rt::SampleReader reader) {
    rt::SampleReader old = std::move(apps_[i]);
    apps_[i] = std::move(reader);
    primed_[i] = false;
    has_audio_[i] = false;
    return old;
}

bool VirtualMix::wants_voice(std::uint8_t source) const {
    for (const auto& b : buses_)
        if (b.enabled && b.voice_source == source && b.voice_gain > 0.0f) return true;
    return false;
}

void VirtualMix::skip(rt::SampleReader& r, std::size_t n, float* scratch) {
    // Only what is really there is skipped; the block storage serves as the sink.
    while (n > 0) {
        const std::size_t got = r.pop(std::span<float>(scratch, std::min(n, kBlock)));
        if (got == 0) break;
        n -= got;
    }
}

// An app starts once kStart samples wait and goes on until a block comes up short. Where
// has_audio_ ends up false the block may still hold old or skipped samples, so the flag decides
// whether it counts.
void VirtualMix::pull_apps() {
    for (std::size_t i = 0; i < VMIX_APPS; ++i) {
        has_audio_[i] = false;
        auto& r = apps_[i];
        if (!r) continue;
        float* block = blocks_.data() + i * kBlock;
        bool used = false;
        for (const auto& b : buses_)
            if (b.enabled && b.app_gains[i] > 0.0f) used = true;
        const std::size_t avail = r.size();
        if (!used) {
            // An app no bus plays is still trimmed to its newest kStart samples, so it comes in
            // with recent audio when a bus turns it on.
            if (avail > kStart) skip(r, avail - kStart, block);
            primed_[i] = false;
            continue;
        }
        // Rounded down so a take never splits a left/right pair: with 301 samples waiting, 300 are
        // taken.
        const std::size_t even = avail & ~std::size_t{1};
        std::size_t take = kBlock;
        if (!primed_[i]) {
            if (avail < kStart) {
                std::fill(block, block + kBlock, 0.0f);
                continue;
            }
            primed_[i] = true;
            if (even > kBacklog) skip(r, even - kStart, block);
        } else {
            if (even > kBacklog) skip(r, even - kStart, block);
            else if (avail < kBlock) {
                take = even;
                // The ring ran short: what is there plays, zeros fill the rest, and the app waits
                // for kStart samples again instead of stuttering on scraps.
                primed_[i] = false;
            }
        }
        const std::size_t got = r.pop(std::span<float>(block, take));
        std::fill(block + got, block + kBlock, 0.0f);
        has_audio_[i] = got > 0;
    }
}

void AlignDelay::process(std::span<const float> in, std::size_t delay, std::span<float> out) {
    const std::size_t len = buf_.size();
    const std::size_t n = in.size();
    // The longest usable delay leaves out the samples this block overwrites: a ring of 1000 with
    // blocks of 480 allows 520, so a request for 600 gets 520.
    const std::size_t d = std::min(len > n ? len - n : 0, delay);
    // The whole input is stored before any output is written, so `in` and `out` may be the same
    // memory.
    for (std::size_t i = 0; i < n; ++i) buf_[(pos_ + i) % len] = in[i];
    const std::size_t m = std::min(n, out.size());
    auto at = [&](std::size_t i, std::size_t back) { return buf_[(pos_ + i + len - back) % len]; };
    if (d == prev_) {
        for (std::size_t i = 0; i < m; ++i) out[i] = at(i, d);
    } else {
        for (std::size_t i = 1; i <= m; ++i) {
            const float o = at(i - 1, prev_);
            const float w = at(i - 1, d);
            // A new delay is faded in over the block to avoid a jump. For 4 samples the new tap
            // weighs 0.25, 0.5, 0.75 and 1, so the next block carries on from it alone.
            out[i - 1] = o + (static_cast<float>(i) / static_cast<float>(n)) * (w - o);
        }
    }
    pos_ = (pos_ + n) % len;
    prev_ = d;
}

}  // namespace bnk::engine
