/*
 * Designs the output chain's filters and gains from a parameter block, and runs the stages in
 * place on stereo audio. Applying a block redesigns what differs from the last one and resets
 * stages that were switched; the output functions then read switches and some amounts from the
 * block they are given, but coefficients from the state. A block must therefore be applied before
 * it is passed to them. Filter memories, envelopes and ramp gains live in the shared state and
 * continue from one audio block to the next.
 */
#include "engine/dsp/output/state.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/common.hpp"

namespace bnk::engine::dsp {

using output::OutputRtParams;

namespace {

constexpr std::uint8_t kind(BiquadKind k) { return static_cast<std::uint8_t>(k); }

// 1 - exp(-1/(τ·48000)) for τ in milliseconds.
float coeff_ms(float ms) { return time_coeff(ms, 48000.0f); }

}  // namespace

// Only running values are reset; the designed coefficients and gains stay, so the stage can be
// switched on again without a redesign.
void FootstepsState::clear() noexcept {
    shelf.clear();
    hp.clear();
    lp.clear();
    fast_env = slow_env = up_env = 0.0f;
    band_gain = up_gain = 1.0f;
}

// Settings are clamped before use, and the unclamped ones are stored as the designed set.
void design_footsteps(FootstepsState& f, const output::RtFootsteps& p) {
    constexpr float S = 48000.0f;
    const float low = std::clamp(p.lowHz, 200.0f, 8000.0f);
    // The upper edge stays at least 20% above the lower, so the band can't invert. Even a low edge
    // of 8000 gives 9600, still under the 16000 bound, which keeps the clamp valid.
    const float high = std::clamp(p.highHz, 1.2f * low, 16000.0f);
    const float boost = std::max(p.boostDb, 0.0f);
    const float transient = std::clamp(p.transient, 0.0f, 1.0f);
    const float shelf_db = std::clamp(p.shelfDb, -24.0f, 0.0f);
    const float shelf_hz = std::clamp(p.shelfHz, 30.0f, 500.0f);
    // design_biquad limits frequencies to 1 .. 0.499·S itself.
    f.hp.set(design_biquad(kind(BiquadKind::HighPass), low, 0.0f, 0.70710678f, S));
    f.lp.set(design_biquad(kind(BiquadKind::LowPass), high, 0.0f, 0.70710678f, S));
    f.shelf.set(design_biquad(kind(BiquadKind::LowShelf), shelf_hz, shelf_db, 0.7f, S));
    f.boost_gain = db_to_gain(boost);
    // This comes on top of the steady boost: 12 dB with transient 0.5 allows another 6 dB on
    // onsets.
    f.transient_gain = db_to_gain(boost * transient);
    f.floor = db_to_gain(std::min(p.floorDb, -6.0f));
    f.max_up = db_to_gain(std::max(p.maxGainDb, 0.0f));
    // The fast and slow followers differ so that a sudden sound lifts the fast one first; their
    // ratio is the onset detector in output_footsteps.
    f.fast_attack = coeff_ms(0.5f);
    f.fast_release = coeff_ms(20.0f);
    f.slow_attack = coeff_ms(20.0f);
    f.slow_release = coeff_ms(200.0f);
    f.smooth = coeff_ms(1.0f);
    f.up_attack = coeff_ms(5.0f);
    f.up_release = coeff_ms(150.0f);
    // The upward gain falls in 0.5 ms but rises over 50 ms, so a loud sound after a quiet stretch
    // isn't left boosted for long.
    f.up_fall = coeff_ms(0.5f);
    f.up_rise = coeff_ms(50.0f);
    f.designed = p;
}

void design_clarity(ClarityState& c, const output::RtClarity& p) {
    constexpr float S = 48000.0f;
    const float nyq = 0.499f * S;
    // The ranges let presence only boost and mud only cut, which matches the sign tests in
    // output_clarity.
    const float presence_db = std::clamp(p.presenceDb, 0.0f, 12.0f);
    const float presence_hz = std::min(std::clamp(p.presenceHz, 1000.0f, 8000.0f), nyq);
    const float mud_db = std::clamp(p.mudDb, -18.0f, 0.0f);
    const float mud_hz = std::min(std::clamp(p.mudHz, 100.0f, 600.0f), nyq);
    c.presence.set(design_biquad(kind(BiquadKind::Bell), presence_hz, presence_db, 1.0f, S));
    c.mud.set(design_biquad(kind(BiquadKind::Bell), mud_hz, mud_db, 1.2f, S));
    c.designed = p;
}

namespace {

// Sections in series over both channels: each channel's cascade runs its sections in
// vector lanes, one sample apart (the mic chain's filters), to the bit what running the
// sections one after another gives. The channels share coefficients, not state.
void run_sections(StereoBiquad* const* sections, std::size_t count, std::span<float> l, std::span<float> r) {
    const std::size_t n = std::min(l.size(), r.size());
    // The pointer arrays are sized for the larger of the two callers' lists, and the count is
    // capped to that size before they are filled.
    constexpr std::size_t kMost = std::max(output::kRtEqBands, output::kRtHpFilters);
    std::array<Biquad*, kMost> left, right;
    count = std::min(count, kMost);
    for (std::size_t k = 0; k < count; ++k) {
        left[k] = &sections[k]->l;
        right[k] = &sections[k]->r;
    }
    process_section_list(left.data(), count, l.first(n));
    process_section_list(right.data(), count, r.first(n));
}

// Width becomes a factor from 0 to 2, with mono forcing 0. Full crossfeed gives 0.5 and a norm of
// 1/1.5, so low content equal in both channels keeps its level: (x + 0.5x) / 1.5 = x.
void design_stereo(StereoState& st, const output::RtStereo& p) {
    st.width = p.mono ? 0.0f : std::clamp(p.width, 0.0f, 200.0f) / 100.0f;
    st.crossfeed = std::clamp(p.crossfeed, 0.0f, 1.0f) * 0.5f;
    st.norm = 1.0f / (1.0f + st.crossfeed);
    st.designed = p;
}

void design_band(StereoBiquad& b, const output::OutputRtBand& band) {
    b.set(design_biquad(band.kind, band.frequency, band.gain, band.q, 48000.0f));
}

}  // namespace

OutputDspState new_output_dsp(const OutputRtParams& block) {
    OutputDspState s;
    // Starting the trim at its set gain avoids a ramp from unity in the first block.
    s.trim.gain = db_to_gain(block.trimDb);
    // A full apply is needed because a setting equal to the default in s.last would otherwise
    // count as unchanged and never be designed.
    apply_output_rt_params(s, block, true);
    return s;
}

void apply_output_rt_params(OutputDspState& s, const OutputRtParams& b, bool full) {
    // This is a reference into the state, so s.last may be overwritten only after all comparisons
    // and switch tests below.
    const OutputRtParams& old = s.last;
    for (std::size_t i = 0; i < output::kRtEqBands; ++i)
        if (full || !(b.eqBands[i] == old.eqBands[i])) design_band(s.eq[i], b.eqBands[i]);
    for (std::size_t i = 0; i < output::kRtHpFilters; ++i) {
        if (full || !(b.hpFilters[i] == old.hpFilters[i])) {
            // Headphone coefficients arrive ready-made in the block, so there is no design step.
            // The memory is cleared because it was built up under the previous filter.
            s.hp[i].set(b.hpFilters[i]);
            s.hp[i].clear();
        }
    }
    if (full || !output::footsteps_params_equal(b.footsteps, old.footsteps)) design_footsteps(s.footsteps, b.footsteps);
    if (full || !(b.clarity == old.clarity)) design_clarity(s.clarity, b.clarity);
    if (full || !(b.stereo == old.stereo)) design_stereo(s.stereo, b.stereo);
    if (full || !(b.voices == old.voices)) s.voices.set(b.voices);
    if (full || !(b.leveler == old.leveler)) s.leveler.set(b.leveler);
    if (full || !(b.limiter == old.limiter)) s.limiter.set_params(b.limiter.ceiling, b.limiter.release);
    s.unmask.set(b.unmask, b.unmaskEnabled);

    // Most stages are reset as they switch off, so they start fresh next time. The headphone
    // filters are cleared as they switch on instead.
    if (!full) {
        if (old.footstepsEnabled && !b.footstepsEnabled) s.footsteps.clear();
        if (old.clarityEnabled && !b.clarityEnabled) {
            s.clarity.presence.clear();
            s.clarity.mud.clear();
        }
        // Replacing the whole object drops its histories, noise floor and gain while keeping the
        // new settings.
        if (old.voicesActive && !b.voicesActive) s.voices = new_voices_leveler(b.voices);
        if (old.levelerEnabled && !b.levelerEnabled) s.leveler.reset();
        if (old.limiterEnabled && !b.limiterEnabled) s.limiter.reset();
        if (!old.hpEnabled && b.hpEnabled)
            for (auto& f : s.hp) f.clear();
        if (old.eqEnabled && !b.eqEnabled)
            for (auto& f : s.eq) f.clear();
    }
    s.last = b;
}

void output_trim(OutputDspState& s, const OutputRtParams& p, std::span<float> l, std::span<float> r) {
    s.trim.apply(db_to_gain(p.trimDb), l, r);
}

void output_headphone(OutputDspState& s, const OutputRtParams& p, std::span<float> l, std::span<float> r) {
    const bool on = p.hpEnabled && p.hpFilterCount > 0;
    // The preamp runs even when the stage is off, so its gain ramps back to unity over a block
    // instead of jumping.
    s.hp_preamp.apply(on ? db_to_gain(p.hpPreampDb) : 1.0f, l, r);
    if (!on) return;
    const std::size_t count = std::min<std::size_t>(p.hpFilterCount, output::kRtHpFilters);
    std::array<StereoBiquad*, output::kRtHpFilters> list;
    for (std::size_t i = 0; i < count; ++i) list[i] = &s.hp[i];
    run_sections(list.data(), count, l, r);
}

void output_eq(OutputDspState& s, const OutputRtParams& p, std::span<float> l, std::span<float> r) {
    if (!p.eqEnabled) return;
    std::array<StereoBiquad*, output::kRtEqBands> list;
    std::size_t count = 0;
    // Enabled bands are packed to the front in their order; the disabled ones are not run.
    for (std::size_t i = 0; i < output::kRtEqBands; ++i)
        if (p.eqBands[i].enabled) list[count++] = &s.eq[i];
    run_sections(list.data(), count, l, r);
}

// After the optional low shelf, each sample passes up to two steps: a band boost that grows on
// onsets, then an upward gain for quiet passages, measured on the boosted signal. Disabled, or
// with neither step in use, it returns default meters.
FootstepsMeters output_footsteps(OutputDspState& s, const OutputRtParams& p, std::span<float> l,
                                 std::span<float> r) {
    FootstepsMeters m;
    if (!p.footstepsEnabled) return m;
    FootstepsState& f = s.footsteps;
    const output::RtFootsteps& fp = p.footsteps;
    if (fp.shelfDb < 0.0f) f.shelf.process(l, r);
    const bool boost = fp.boostDb > 0.0f;
    const bool upward = fp.upward;
    if (!boost && !upward) return m;
    constexpr float kQuiet = 0.000562341f;  // -65 dBFS
    float largest_t = 1.0f, largest_u = 0.0f;
    // The loop works on local copies, written back at the end; values of a step that is off go
    // back unchanged.
    float fe = f.fast_env, se = f.slow_env, bg = f.band_gain, ue = f.up_env, ug = f.up_gain;
    const std::size_t n = l.size();
    for (std::size_t i = 0; i < n; ++i) {
        float xl = l[i], xr = r[i];
        if (boost) {
            const float bl = f.lp.l.tick(f.hp.l.tick(xl));
            const float br = f.lp.r.tick(f.hp.r.tick(xr));
            const float d = std::fabs((bl + br) * 0.5f);
            fe = flush_env(fe + (d > fe ? f.fast_attack : f.fast_release) * (d - fe));
            se = flush_env(se + (d > se ? f.slow_attack : f.slow_release) * (d - se));
            // The lower bound on the slow envelope keeps silence from dividing by zero.
            const float ratio = fe / std::max(se, 1e-6f);
            // t is 0 up to a ratio of 1.4125 (3 dB) and reaches 1 at 2.8184 (9 dB). A ratio of 2
            // gives about 0.418, so a transient gain of 2 makes the target 1.418.
            const float t = std::clamp((ratio - 1.4125f) / 1.4059f, 0.0f, 1.0f);
            const float target = 1.0f + t * (f.transient_gain - 1.0f);
            largest_t = std::max(largest_t, target);
            bg += (target * f.boost_gain - bg) * f.smooth;
            // Only the filtered band is added, scaled by the gain above unity; at a gain of 1 the
            // signal passes unchanged.
            xl += bl * (bg - 1.0f);
            xr += br * (bg - 1.0f);
        }
        if (upward) {
            // One peak for both channels gives them the same gain, which preserves the stereo
            // balance.
            const float pk = std::max(std::fabs(xl), std::fabs(xr));
            ue = flush_env(ue + (pk > ue ? f.up_attack : f.up_release) * (pk - ue));
            // Only levels between kQuiet and the floor are lifted, so near-silence isn't raised.
            // With floor 0.1, envelope 0.02 and a limit of 4, the wanted 5 becomes 4.
            const float want = (ue >= f.floor || ue <= kQuiet) ? 1.0f : std::min(f.floor / ue, f.max_up);
            ug += (want - ug) * (ug <= want ? f.up_rise : f.up_fall);
            largest_u = std::max(largest_u, ug);
            xl *= ug;
            xr *= ug;
        }
        l[i] = xl;
        r[i] = xr;
    }
    f.fast_env = fe;
    f.slow_env = se;
    f.band_gain = bg;
    f.up_env = ue;
    f.up_gain = ug;
    // This meter shows the largest onset target, before smoothing and without the steady boost.
    if (boost) m.transientDb = 20.0f * std::log10(largest_t);
    if (upward && largest_u > 1e-10f) m.upwardGainDb = std::max(20.0f * std::log10(largest_u), 0.0f);
    return m;
}

void output_clarity(OutputDspState& s, const OutputRtParams& p, std::span<float> l, std::span<float> r) {
    if (!p.clarityEnabled) return;
    if (p.clarity.presenceDb > 0.0f) s.clarity.presence.process(l, r);
    if (p.clarity.mudDb < 0.0f) s.clarity.mud.process(l, r);
    // The average is computed before either channel is written, so both get the same value.
    if (p.clarity.mono)
        for (std::size_t i = 0; i < l.size(); ++i) l[i] = r[i] = (l[i] + r[i]) * 0.5f;
}

void output_stereo(OutputDspState& s, const OutputRtParams& p, std::span<float> l, std::span<float> r) {
    if (!p.stereoEnabled) return;
    StereoState& st = s.stereo;
    const float W = st.width, X = st.crossfeed, K = st.norm;
    // At width 1 without crossfeed the loop would change nothing.
    if (W == 1.0f && !(X > 0.0f)) return;
    constexpr float c = 0.08755714f;  // one pole at 700 Hz
    float pl = st.lp_left, pr = st.lp_right;
    for (std::size_t i = 0; i < l.size(); ++i) {
        float xl = l[i], xr = r[i];
        if (W != 1.0f) {
            const float m = (xl + xr) * 0.5f;
            // Width scales only the difference: left 1 and right 0 at width 2 give 1.5 and -0.5,
            // and width 0 gives 0.5 on both.
            const float sd = (xl - xr) * 0.5f * W;
            xl = m + sd;
            xr = m - sd;
        }
        if (X > 0.0f) {
            // Both low-passes are updated from the widened samples before either output is formed,
            // so each side receives the other's current low content.
            pl += (xl - pl) * c;
            pr += (xr - pr) * c;
            const float ol = (xl + X * pr) * K;
            const float orr = (xr + X * pl) * K;
            xl = ol;
            xr = orr;
        }
        l[i] = xl;
        r[i] = xr;
    }
    st.lp_left = pl;
    st.lp_right = pr;
}

// This trim has a ramp of its own, separate from the input trim, so changes to either are smoothed
// independently.
void output_compare_trim(OutputDspState& s, const OutputRtParams& p, std::span<float> l, std::span<float> r) {
    s.compare.apply(db_to_gain(p.compareTrimDb), l, r);
}

}  // namespace bnk::engine::dsp
