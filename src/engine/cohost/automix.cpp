/*
 * Runs the co-host mix one block at a time and hands its results to the meters, the recorder, the
 * virtual mix and the level check. The host and guests are first lined up in time; each
 * participating channel then gets a score from its power above its own noise floor, and the scores
 * become gains that are smoothed and ramped into the main block or the post bus. Host input, block
 * settings and time must be set before process, since it reads them as they stand. The taps point
 * into the mixer's own buffers, so they show the last call and change with the next one.
 */
#include "engine/cohost/automix.hpp"

#include "engine/dsp/common.hpp"
#include "engine/handover.hpp"
#include "engine/vmix.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace bnk::engine::cohost {
namespace {

// The cut-off meets the formula, as 20 * log10(1e-10) is -200, so silence gives a finite level
// instead of minus infinity.
float level_of(double linear) {
    return linear <= 1e-10 ? -200.0f : static_cast<float>(20.0 * std::log10(linear));
}

struct Halves {
    double h1 = 0.0, h2 = 0.0, avg = 0.0;
};
// Returns mean squares, not RMS values. The two halves give the envelope two points per block, and
// their average drives the contest; an empty block gives zeros.
Halves halves(std::span<const float> b) {
    Halves h;
    const std::size_t half = b.size() / 2;
    for (std::size_t i = 0; i < half; ++i) h.h1 += double(b[i]) * b[i];
    for (std::size_t i = half; i < b.size(); ++i) h.h2 += double(b[i]) * b[i];
    h.h1 /= static_cast<double>(std::max<std::size_t>(half, 1));
    h.h2 /= static_cast<double>(std::max<std::size_t>(b.size() - half, 1));
    h.avg = 0.5 * (h.h1 + h.h2);
    return h;
}
double rms(std::span<const float> b) {
    double s = 0.0;
    for (float v : b) s += double(v) * v;
    return std::sqrt(s / static_cast<double>(std::max<std::size_t>(b.size(), 1)));
}
double peak(std::span<const float> b) {
    double p = 0.0;
    for (float v : b) p = std::max(p, static_cast<double>(std::fabs(v)));
    return p;
}
std::uint64_t steady_us() { return dsp::monotonic_us(); }

}  // namespace

CohostMixer::CohostMixer(std::shared_ptr<CohostMeters> meters) : meters_(std::move(meters)) {
    for (auto& c : ch_) c.env.fill(-100.0);
}

void CohostMixer::set_host_input(std::span<const float> raw, bool muted) noexcept {
    const std::size_t n = std::min(raw.size(), host_raw_.size());
    std::copy_n(raw.data(), n, host_raw_.data());
    // Zeroing the tail keeps samples of an earlier, longer block out of the raw delay line and the
    // meters.
    std::fill(host_raw_.begin() + static_cast<std::ptrdiff_t>(n), host_raw_.end(), 0.0f);
    host_muted_ = muted;
}

// Only pointers are swapped, so nothing is freed here: the caller owns the returned strip and
// decides where it is destroyed. A slot out of range hands the caller's own strip back.
std::unique_ptr<CohostStrip> CohostMixer::install(std::size_t slot, std::unique_ptr<CohostStrip> strip) noexcept {
    if (slot >= kGuests) return strip;
    std::swap(strips_[slot], strip);
    return strip;
}

std::span<const float> CohostMixer::host_tap() const noexcept {
    return {host_muted_ ? silence_.data() : host_aligned_.data(), n_};
}

std::span<const float> CohostMixer::host_raw_tap() const noexcept {
    return {host_muted_ ? silence_.data() : host_raw_aligned_.data(), n_};
}

// Empty means absent or muted, and also that no block is set. A strip that has not locked yet
// still returns its samples.
std::span<const float> CohostMixer::guest_tap(std::size_t g) const noexcept {
    if (g >= kGuests || !strips_[g] || !block_ || block_->mics[g].muted) return {};
    return {strips_[g]->aligned.data(), n_};
}

std::span<const float> CohostMixer::guest_raw_tap(std::size_t g) const noexcept {
    if (g >= kGuests || !strips_[g] || !block_ || block_->mics[g].muted) return {};
    return {strips_[g]->raw_aligned.data(), n_};
}

// The activity comes from the last process call, but the strip and mute are checked as they are
// now, so a guest removed or muted since then no longer counts.
bool CohostMixer::guests_speaking() const noexcept {
    for (std::size_t g = 0; g < kGuests; ++g)
        if (strips_[g] && active_[g + 1] && !(block_ && block_->mics[g].muted)) return true;
    return false;
}

bool CohostMixer::has_lanes() const noexcept {
    return std::any_of(strips_.begin(), strips_.end(), [](const auto& s) { return s != nullptr; });
}

void CohostMixer::apply_strip_params() noexcept {
    if (!block_) return;
    // The chain is touched only when its parameters differ, so an unchanged block costs just a
    // comparison.
    for (std::size_t g = 0; g < kGuests; ++g)
        if (strips_[g] && !DspParams::equals(strips_[g]->chain.params(), block_->mics[g].strip))
            strips_[g]->chain.apply_params(block_->mics[g].strip);
}

double CohostMixer::envelope_correlation(std::size_t a, std::size_t b) const noexcept {
    // process adds two points per call, so no correlation is reported for the first 19 calls.
    if (env_fill_ < 40) return 0.0;
    const std::size_t m = std::min<std::size_t>(env_fill_, 80);
    auto at = [&](const ChannelState& c, std::size_t k) {  // k-th of the last m, oldest first
        // env_pos_ is the next slot to write, so k = m - 1 lands on the newest point. With
        // env_pos_ 10 and m 40, the slots run from 50 through 79 and on to 9.
        return c.env[(env_pos_ + 80 - m + k) % 80];
    };
    double ma = 0.0, mb = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        ma += at(ch_[a], k);
        mb += at(ch_[b], k);
    }
    ma /= static_cast<double>(m);
    mb /= static_cast<double>(m);
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double x = at(ch_[a], k) - ma, y = at(ch_[b], k) - mb;
        sab += x * y;
        saa += x * x;
        sbb += y * y;
    }
    // A variance below 0.5 dB² means a nearly flat envelope, whose correlation would be chance;
    // this also keeps the division away from zero.
    if (saa < 0.5 * static_cast<double>(m) || sbb < 0.5 * static_cast<double>(m)) return 0.0;
    return sab / (std::sqrt(saa) * std::sqrt(sbb));
}

bool CohostMixer::process(std::span<float> block, std::span<float> side) noexcept {
    const std::uint64_t t0 = steady_us();
    const CohostBlock& cb = block_ ? *block_ : fallback_;
    CohostMeters* m = meters_.get();
    const std::size_t n = std::min(block.size(), kBlock);
    const std::span<float> main = block.first(n);

    // 1. Host.
    n_ = n;
    // The host must be copied out here, because the mixing step clears `block` and writes the
    // result into it.
    host_delay_.process(main, cb.host_delay, std::span<float>(host_aligned_.data(), n));
    host_raw_delay_.process(std::span<const float>(host_raw_.data(), n), cb.host_delay,
                            std::span<float>(host_raw_aligned_.data(), n));
    const std::span<const float> host_al(host_aligned_.data(), n);
    std::array<bool, kChannels> part{};
    std::array<Halves, kChannels> hv{};
    std::array<std::span<const float>, kChannels> src{};
    src[0] = host_al;
    if (m) {
        m->channels[0].inPeak.set(level_of(peak(std::span<const float>(host_raw_.data(), n))));
        m->channels[0].inRms.set(level_of(rms(std::span<const float>(host_raw_.data(), n))));
        m->channels[0].outRms.set(level_of(rms(host_al)));
    }
    if (!host_muted_) {
        part[0] = true;
        hv[0] = halves(host_al);
    }
    // 2. Guests.
    for (std::size_t g = 0; g < kGuests; ++g) {
        // Muted and unlocked guests still go through correction, chain and delays, so their FIFO
        // and filter states keep up and they can rejoin without a gap. They are only kept out of
        // the contest below.
        CohostStrip* s = strips_[g].get();
        if (!s) continue;
        const std::size_t c = g + 1;
        const double extra = packet_extra_fill(s->clock.get(), now_us_);
        const std::span<float> corrected(s->corrected.data(), n);
        correct_cohost_drift(s->corrector, s->fifo, corrected, extra);
        s->locked = s->corrector.stats().locked;
        s->chain.process(s->report, corrected, std::span<float>(s->processed.data(), n));
        s->delay.process(std::span<const float>(s->processed.data(), n), cb.mics[g].delay,
                         std::span<float>(s->aligned.data(), n));
        s->raw_delay.process(std::span<const float>(s->corrected.data(), n), cb.mics[g].delay,
                             std::span<float>(s->raw_aligned.data(), n));
        src[c] = std::span<const float>(s->aligned.data(), n);
        if (m) {
            const DriftStats& st = s->corrector.stats();
            auto& gm = m->guests[g];
            gm.underruns.set(st.underruns);
            gm.overflows.set(st.overflows);
            gm.drift_ppm.set(st.drift_ppm);
            gm.fill.set(st.fill);
            gm.target.set(st.target);
            gm.locked.set(st.locked);
            auto& cm = m->channels[c];
            cm.inPeak.set(s->report.peakInDb);
            cm.inRms.set(s->report.rmsInDb);
            cm.outRms.set(level_of(rms(src[c])));
            cm.gateOpen.set(s->report.gateOpen != 0);
        }
        if (!cb.mics[g].muted && s->locked) {
            part[c] = true;
            hv[c] = halves(src[c]);
        }
    }
    // 3. Contest.
    std::array<double, kChannels> score{}, level{};
    std::array<bool, kChannels> active{}, bleed{};
    std::size_t count = 0;
    for (std::size_t c = 0; c < kChannels; ++c) {
        ChannelState& st = ch_[c];
        // A channel that leaves forgets its history, so on its return the floor is learned anew
        // from the first block.
        if (!part[c]) {
            st.power = 0.0;
            st.floor_started = false;
            st.floor = -100.0;
            st.env.fill(-100.0);
            level[c] = -100.0;
            continue;
        }
        ++count;
        const double pb = hv[c].avg;
        // k is the share of the old power that stays, so the level rises fast and falls slowly.
        // From 0 to 1 the first block gives 0.865; from 1 to 0 it leaves 0.882.
        const double k = pb > st.power ? 0.135 : 0.882;
        st.power = pb + k * (st.power - pb);
        const double L = 10.0 * std::log10(st.power + 1e-12);
        if (!st.floor_started) {
            st.floor = L;
            st.floor_started = true;
        } else if (L < st.floor) {
            // The floor drops quickly into pauses and creeps up by 0.02 dB per block, so speech
            // hardly lifts it. At floor -40 and level -60 the next floor is -46.
            st.floor += 0.3 * (L - st.floor);
        } else {
            st.floor += 0.02;
        }
        st.floor = std::clamp(st.floor, -100.0, -20.0);
        st.env[env_pos_ % 80] = 10.0 * std::log10(hv[c].h1 + 1e-10);
        st.env[(env_pos_ + 1) % 80] = 10.0 * std::log10(hv[c].h2 + 1e-10);
        active[c] = L > -70.0 && L > st.floor + cb.thresholdDb;
        const double w = c == 0 ? cb.hostWeightDb : cb.mics[c - 1].weightDb;
        // Scoring the power above the floor keeps a steadily noisy mic from winning by its noise.
        // An inactive channel scores 0.
        score[c] = active[c] ? std::pow(10.0, w / 10.0) * std::max(st.power - std::pow(10.0, st.floor / 10.0), 0.0)
                             : 0.0;
        level[c] = L;
    }
    // The position moves once after all channels have written, so the same slot means the same
    // moment in each ring, as the correlation needs.
    env_pos_ = (env_pos_ + 2) % 80;
    env_fill_ = std::min<std::size_t>(env_fill_ + 2, 80);
    // 4. Gains.
    const double G = -std::max(static_cast<double>(cb.offAttenDb), 0.0);
    // With the automix off these zeros stand, so participating channels mix at unity.
    std::array<double, kChannels> g{};
    if (cb.enabled && count > 0) {
        double S = 0.0;
        for (std::size_t c = 0; c < kChannels; ++c)
            if (part[c]) S += score[c];
        if (S > 1e-14) {
            std::size_t d = 0;
            double best = -1.0;
            for (std::size_t c = 0; c < kChannels; ++c)
                if (part[c] && score[c] >= best) {
                    best = score[c];
                    d = c;
                }
            dominant_ = static_cast<int>(d);
            has_dominant_ = true;
            for (std::size_t c = 0; c < kChannels; ++c)
                if (part[c]) g[c] = std::max(10.0 * std::log10(score[c] / S + 1e-12), G);
            if (cb.hostPriorityDb > 0.0f && part[0] && active[0])
                for (std::size_t c = 1; c < kChannels; ++c) g[c] -= cb.hostPriorityDb;
            if (cb.bleedGate)
                for (std::size_t c = 0; c < kChannels; ++c) {
                    // Only channels already well below the talker are candidates for spill. With
                    // correlate on, their envelope must also follow the talker's, so a second
                    // person speaking independently is spared.
                    if (!part[c] || c == d || g[c] > -6.0) continue;
                    if (!cb.correlate || envelope_correlation(c, d) >= 0.6) {
                        g[c] -= cb.bleedDb;
                        bleed[c] = true;
                    }
                }
        } else if (has_dominant_ && cb.lastMicHold && part[static_cast<std::size_t>(dominant_)]) {
            // Nobody is talking, so the last talker's mic stays fully open and the room tone does
            // not jump. This needs that channel to be still taking part.
            for (std::size_t c = 0; c < kChannels; ++c)
                if (part[c]) g[c] = static_cast<int>(c) == dominant_ ? 0.0 : G;
        } else {
            for (std::size_t c = 0; c < kChannels; ++c)
                if (part[c]) g[c] = std::max(10.0 * std::log10(1.0 / static_cast<double>(count)), G);
        }
    }
    // 5. Smoothing.
    std::array<double, kChannels> a{}, b{};
    for (std::size_t c = 0; c < kChannels; ++c) {
        ChannelState& st = ch_[c];
        // The ramp's start has to be taken before st.gain is overwritten. A channel new to the mix
        // starts from 0, and one that just dropped out ends at 0, so both fade within this block.
        b[c] = st.gain_started ? std::pow(10.0, st.gain / 20.0) : 0.0;
        if (!part[c]) {
            st.gain = 0.0;
            st.gain_started = false;
            continue;
        }
        if (st.gain_started) {
            // Opening is fast and closing slow, in dB per block: from -20 towards 0 the first step
            // reaches -7.4, while from 0 towards -20 it reaches only -1.28.
            const double k = g[c] > st.gain ? 0.63 : 0.064;
            g[c] = st.gain + (g[c] - st.gain) * k;
        }
        st.gain = g[c];
        st.gain_started = true;
        a[c] = std::pow(10.0, g[c] / 20.0);
    }
    // 6. Mixing.
    std::fill(main.begin(), main.end(), 0.0f);
    std::fill(bus_.begin(), bus_.end(), 0.0f);
    bool to_bus = false;
    for (std::size_t c = 0; c < kChannels; ++c) {
        if (a[c] == 0.0 && b[c] == 0.0) continue;
        // A removed strip leaves no samples to fade out, so its leftover gain is skipped.
        if (src[c].empty()) continue;
        const bool voice = c == 0 ? cb.hostVoice : cb.mics[c - 1].voice;
        float* dst = voice ? main.data() : bus_.data();
        // A channel that is merely fading out does not renew the bus hold.
        if (!voice && part[c]) to_bus = true;
        const std::size_t len = std::min(n, src[c].size());
        for (std::size_t i = 0; i < len; ++i) {
            // The divisor is fixed at 480 samples, so a block of that length ends exactly on the
            // new gain, where the next ramp begins.
            const double w = b[c] + static_cast<double>(i + 1) * (a[c] - b[c]) / 480.0;
            dst[i] += static_cast<float>(src[c][i] * w);
        }
    }
    active_ = active;
    // 7. Meters.
    if (m)
        for (std::size_t c = 0; c < kChannels; ++c) {
            m->channels[c].gainDb.set(part[c] ? static_cast<float>(ch_[c].gain) : -100.0f);
            m->channels[c].active.set(active[c]);
            m->channels[c].bleed.set(bleed[c]);
        }
    // 8. Post bus.
    const std::size_t sn = std::min(side.size(), n);
    // The delay runs on silence too, so that audio still inside it keeps coming out in time.
    bus_delay_.process(std::span<const float>(bus_.data(), sn), cb.bus_delay, side.first(sn));
    if (to_bus)
        hold_ = static_cast<int>(cb.bus_delay / 480) + 2;
    else
        hold_ = std::max(hold_ - 1, 0);
    // 9. Cost.
    const double elapsed = static_cast<double>(steady_us() - t0);
    // A moving average that takes in 5 % of each new block time, so a single slow block shows up
    // only faintly.
    cost_us_ += 0.05 * (elapsed - cost_us_);
    if (m) {
        m->costUs.set(static_cast<float>(cost_us_));
        // Raised last and with release order, so a reader that sees the new count with acquire
        // order also sees this block's values.
        m->updates.fetch_add(1, std::memory_order_release);
    }
    return hold_ != 0;
}

void fill_vmix_taps(const CohostMixer& stage, VmixSources& sources) noexcept {
    // The entries are views, not copies, so they have to be refilled after each process call and
    // used before the next one. Guests follow the host in consecutive entries.
    sources.entries[vmix_src::kHostTap] = stage.host_tap();
    sources.entries[vmix_src::kHostRaw] = stage.host_raw_tap();
    for (std::size_t g = 0; g < kGuests; ++g) {
        sources.entries[vmix_src::kHostTap + 1 + g] = stage.guest_tap(g);
        sources.entries[vmix_src::kHostRaw + 1 + g] = stage.guest_raw_tap(g);
    }
}

void fill_track_block(const CohostMixer& stage, CohostRecBlock& item) noexcept {
    auto plane = [&](std::size_t k, std::span<const float> src) {
        float* dst = item.planes.data() + k * kBlock;
        const std::size_t n = std::min(src.size(), kBlock);
        std::copy_n(src.data(), n, dst);
        // Zeroing the rest of the plane turns an empty tap into silence and removes what a reused
        // item held before.
        std::fill(dst + n, dst + kBlock, 0.0f);
    };
    plane(0, stage.host_tap());
    for (std::size_t g = 0; g < kGuests; ++g) {
        // Guest planes come in pairs after the host's: guest 0 fills planes 1 and 2, guest 1 fills
        // 3 and 4.
        plane(1 + 2 * g, stage.guest_tap(g));
        plane(2 + 2 * g, stage.guest_raw_tap(g));
    }
}

void fill_check_item(const CohostMixer& stage, CohostCheckItem& item) noexcept {
    // This is the raw input before delay and mute, so a muted host is still measured.
    const auto host = stage.host_input();
    std::copy_n(host.data(), std::min(host.size(), kBlock), item.host.data());
    for (std::size_t g = 0; g < kGuests; ++g) {
        const CohostStrip* s = stage.strip(g);
        // A strip that is installed but not locked is marked as not present, though its level and
        // samples are still filled in.
        item.present[g] = s && s->locked ? 1 : 0;
        item.levels[g] = s ? s->report.rmsInDb : -100.0f;
        if (s) std::copy(s->corrected.begin(), s->corrected.end(), item.mics[g].begin());
        else item.mics[g].fill(0.0f);
    }
}

nlohmann::json cohost_meters_snapshot(const CohostMeters& m, const std::array<bool, kGuests>& running) {
    using nlohmann::json;
    json channels = json::array();
    for (std::size_t c = 0; c < kChannels; ++c) {
        const auto& r = m.channels[c];
        // process leaves a guest's input meters untouched once the strip is gone, so the running
        // flag is what keeps old readings from showing as live. The host is always live.
        const bool live = c == 0 || (running[c - 1] && m.guests[c - 1].locked.get());
        json o = json::object();
        if (!live) {
            o["inPeak"] = -100.0;
            o["inRms"] = -100.0;
            o["outRms"] = -100.0;
            o["gainDb"] = -100.0;
            o["active"] = false;
            o["bleed"] = false;
            o["gateOpen"] = false;
            o["live"] = false;
        } else {
            o["inPeak"] = r.inPeak.get();
            o["inRms"] = r.inRms.get();
            o["outRms"] = r.outRms.get();
            o["gainDb"] = r.gainDb.get();
            o["active"] = r.active.get();
            o["bleed"] = r.bleed.get();
            o["gateOpen"] = r.gateOpen.get();
            o["live"] = true;
        }
        channels.push_back(std::move(o));
    }
    return json{{"channels", std::move(channels)}, {"costUs", m.costUs.get()}};
}

}  // namespace bnk::engine::cohost
