/*
 * Flattens the nested speakers settings into one fixed-size block that can be copied and compared
 * as a whole. Band kinds become small numbers, lists are cut to the block's array sizes, and
 * headphone filters become coefficients. Whatever the settings do not fill keeps the defaults
 * declared in rt_block.hpp.
 */
#include "engine/output/rt_params.hpp"

#include <algorithm>

#include "engine/output/cells.hpp"

namespace bnk::engine::output {

// The number is the name's position in kOutputBandKinds, so reordering that table changes the
// numbers put into the block; the match is exact, letter case included.
std::optional<std::uint8_t> parse_eq_band_kind(std::string_view kind) {
    for (std::size_t i = 0; i < kOutputBandKinds.size(); ++i)
        if (kOutputBandKinds[i] == kind) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

OutputRtParams build_output_rt_params(const OutputParams& params, bool voices_live, float compare_trim_db) {
    OutputRtParams b;
    const OutputChainSettings& c = params.chain;
    // Twelve bands give n = 10 and the last two are dropped; with four, entries 4 to 9 stay at
    // their defaults, disabled.
    const std::size_t n = std::min(c.eq.bands.size(), kRtEqBands);
    for (std::size_t i = 0; i < n; ++i) {
        const OutputEqBand& band = c.eq.bands[i];
        b.eqBands[i] = OutputRtBand{band.frequency, band.gain, band.q, parse_eq_band_kind(band.kind).value_or(0),
                                    band.enabled};
    }
    b.bypass = c.bypass;
    b.trimDb = c.trimDb;
    b.eqEnabled = c.eq.enabled;
    b.footstepsEnabled = c.footsteps.enabled;
    const Footsteps& f = c.footsteps;
    // Filled by position: the order must follow RtFootsteps' members, as two swapped floats would
    // still compile.
    b.footsteps = RtFootsteps{f.boostDb, f.lowHz,   f.highHz,  f.transient, f.shelfDb,
                              f.shelfHz, f.floorDb, f.maxGainDb, f.upward};
    b.clarityEnabled = c.clarity.enabled;
    b.clarity = RtClarity{c.clarity.presenceDb, c.clarity.presenceHz, c.clarity.mudDb, c.clarity.mudHz, c.clarity.mono};
    b.stereoEnabled = c.stereo.enabled;
    b.stereo = RtStereo{c.stereo.width, c.stereo.crossfeed, c.stereo.mono};
    b.levelerEnabled = c.leveler.enabled;
    const LevelerSettings& l = c.leveler;
    b.leveler = RtLeveler{l.targetLufs, l.maxGainDb, l.maxCutDb, l.speedDbPerS, l.freezeBelowLufs};
    b.limiterEnabled = c.limiter.enabled;
    b.limiter = RtLimiter{c.limiter.ceiling, c.limiter.release};
    const UnmaskSettings& u = params.unmask;
    b.unmaskEnabled = u.enabled;
    b.unmask = RtUnmask{u.lowHz, u.highHz, u.depthDb, u.attackMs, u.releaseMs, u.thresholdDb};
    const VoicesSettings& v = params.voices;
    b.voicesActive = v.enabled && voices_live;
    b.voices = RtVoices{v.targetLufs, v.maxBoostDb, v.maxCutDb, v.ceilingDb};
    b.compareTrimDb = compare_trim_db;
    b.rackLatencyFrames = speakers_rack_latency_frames.load(std::memory_order_relaxed);

    // Without a matching profile the headphone part stays disabled with no filters; with one, the
    // filters are designed even while calibration is off.
    if (const HpProfile* p = match_hp_profile(params.hpcal, params.outputDevice)) {
        b.hpEnabled = params.hpcal.enabled;
        b.hpPreampDb = effective_hp_preamp(*p);
        b.hpFilterCount = static_cast<std::uint32_t>(std::min(p->filters.size(), kRtHpFilters));
        for (std::uint32_t i = 0; i < b.hpFilterCount; ++i) b.hpFilters[i] = design_hp_filter(p->filters[i]);
    }
    return b;
}

}  // namespace bnk::engine::output
