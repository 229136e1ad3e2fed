/*
 * Corrects a sung voice towards notes of a scale, hop by hop, and adds harmony voices and a
 * doubler. In each hop the pitch estimate picks a target note, and the distance to it is smoothed
 * into a correction in semitones. The shifter fetches that correction through the grain_ratios()
 * callback, so process() must store the shift and pattern state before running it. The corrected
 * lead replaces the input samples, while harmony and doubler output goes to a separate wet buffer.
 * Target, correction, fades and sample counts carry over between blocks until reset() clears them.
 */
#include "engine/dsp/tune.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace bnk::engine::dsp {

namespace {

// Degrees are scale steps, so their size in semitones depends on key and scale; each octave adds a
// fixed 12 semitones.
struct PatternStep {
    int degrees;
    int octaves;
};

constexpr PatternStep kArpUp[] = {{0, 0}, {2, 0}, {4, 0}, {0, 1}};
constexpr PatternStep kArpDown[] = {{0, 1}, {4, 0}, {2, 0}, {0, 0}};
// The way down stops at the third, because the wrap to step 0 supplies the root; listing it here
// would sound it twice.
constexpr PatternStep kArpUpDown[] = {{0, 0}, {2, 0}, {4, 0}, {0, 1}, {4, 0}, {2, 0}};
constexpr PatternStep kTrill[] = {{0, 0}, {1, 0}};
constexpr PatternStep kTrillDown[] = {{0, 0}, {-1, 0}};
constexpr PatternStep kFifths[] = {{0, 0}, {4, 0}};
constexpr PatternStep kOctaves[] = {{0, 0}, {0, 1}};
constexpr PatternStep kSteps[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}};

struct Pattern {
    std::string_view name;
    std::span<const PatternStep> steps;
};

// A pattern's position is the number pattern_kind_index() returns and pattern() looks up, so
// reordering changes what stored numbers select. Entry 0 also serves unknown names and numbers out
// of range.
constexpr std::array<Pattern, 8> kPatterns{{
    {"arpUp", kArpUp},
    {"arpDown", kArpDown},
    {"arpUpDown", kArpUpDown},
    {"trill", kTrill},
    {"trillDown", kTrillDown},
    {"fifths", kFifths},
    {"octaves", kOctaves},
    {"steps", kSteps},
}};

const Pattern& pattern(std::uint8_t kind) { return kPatterns[kind < kPatterns.size() ? kind : 0]; }

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kHopMs = 5.0f;  // every hop counts as 5 ms, even a shorter last one
constexpr float kFadeSamples = 1440.0f;

// The features that need this block even with pitch correction off; apply_params() uses it to
// notice the first of them turning on.
bool uses_block(const TuneParams& p) { return p.harmony_active || p.tuner || p.doubler.enabled || p.vocoder_follow; }

}  // namespace

// The block's defaulted equality compares floats as numbers, so a NaN is a change.
bool tune_params_equal(const TuneParams& a, const TuneParams& b) { return a == b; }

// The numbers match the cases in pattern_step_samples(). Any other name gives 1, the half-beat
// step of an eighth note.
std::uint8_t pattern_rate_index(std::string_view name) {
    if (name == "1/4") return 0;
    if (name == "1/16") return 2;
    if (name == "1/8t") return 3;
    return 1;
}

std::uint8_t pattern_kind_index(std::string_view name) {
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
        if (kPatterns[i].name == name) return static_cast<std::uint8_t>(i);
    }
    return 0;
}

double pattern_step_samples(float tempo, std::uint8_t rate) {
    double beats = 0.5;
    switch (rate) {
        case 0: beats = 1.0; break;
        case 2: beats = 0.25; break;
        case 3: beats = 1.0 / 3.0; break;
        default: break;
    }
    // The clamp keeps a tempo of 0 from dividing by zero. At 120 beats a minute an eighth lasts
    // 0.5 * 0.5 * 48000 = 12000 samples, an eighth triplet 8000.
    const double t = std::clamp(static_cast<double>(tempo), 20.0, 400.0);
    return (60.0 / t) * beats * 48000.0;
}

std::size_t pattern_length(std::uint8_t kind) { return pattern(kind).steps.size(); }

// The index may grow without bound, since it wraps at the pattern's length: index 5 of arpUp is
// step 1, two scale steps above the target.
int pattern_note(int target, std::size_t index, std::uint8_t kind, std::uint8_t key, std::uint8_t scale) {
    const auto& steps = pattern(kind).steps;
    const PatternStep& s = steps[index % steps.size()];
    return move_scale_steps(target, s.degrees, key, scale) + 12 * s.octaves;
}

int choose_target_note(float midi, std::optional<std::int32_t> current, std::int16_t midi_target,
                       std::uint8_t key, std::uint8_t scale) {
    if (midi_target >= 0) {
        const int t = std::min<int>(midi_target, 127);
        // Moves the requested note by whole octaves to the one nearest the voice: a request for 60
        // with 50.2 sung gives k = -1 and note 48.
        const auto k = static_cast<int>(std::lround((midi - static_cast<float>(t)) / 12.0f));
        return t + 12 * k;
    }
    const auto near = static_cast<int>(std::lround(midi));
    int best = near;
    float best_dist = 0.0f;
    bool found = false;
    // Candidates run upwards and only a strictly smaller distance wins, so the lower of two
    // equally near notes is taken. With no scale note within three semitones, the nearest semitone
    // stands.
    for (int note = near - 3; note <= near + 3; ++note) {
        if (!note_in_scale(note, key, scale)) continue;
        const float dist = std::fabs(static_cast<float>(note) - midi);
        if (!found || dist < best_dist) {
            best = note;
            best_dist = dist;
            found = true;
        }
    }
    // Hysteresis against flicker between neighbours: the current note stays until another is more
    // than 0.15 semitones closer. With 60 and 61 both in the scale, a voice at 60.55 keeps 60
    // (0.55 against 0.45 + 0.15), while 60.6 moves to 61.
    if (current && *current != best && note_in_scale(*current, key, scale) &&
        std::fabs(static_cast<float>(*current) - midi) <= std::fabs(static_cast<float>(best) - midi) + 0.15f) {
        return *current;
    }
    return best;
}

TuneBlock::TuneBlock(const TuneParams& params)
    : dry_delay_(kDryDelay, 0.0f),
      dry_hop_(kHop, 0.0f),
      harmony_(harmony_params(params)),
      wet_(kWet, 0.0f),
      doubler_(params.doubler),
      doubler_scratch_(kHop, 0.0f),
      params_(params) {
    // Starting at the requested mix, and with full fades for effects already on, avoids a ramp at
    // the start. reset() sets the fades to 0 instead.
    mix_now_ = std::clamp(params.mix, 0.0f, 1.0f);
    harmony_fade_ = params.harmony_active ? 1.0f : 0.0f;
    doubler_fade_ = params.doubler.enabled ? 1.0f : 0.0f;
}

void TuneBlock::reset() {
    tracker_.reset();
    main_.reset();
    std::fill(dry_delay_.begin(), dry_delay_.end(), 0.0f);
    dry_index_ = 0;
    harmony_.reset_all();
    doubler_.reset();
    target_.reset();
    // The wet samples themselves may stay, because process() zeroes the part it will use before
    // anything is added.
    wet_count_ = 0;
    total_ = phrase_start_ = 0;
    pattern_offset_ = 0;
    hold_ms_ = unvoiced_ms_ = correction_ = deviation_smooth_ = vibrato_phase_ = 0.0f;
    harmony_fade_ = doubler_fade_ = 0.0f;
    mix_now_ = std::clamp(params_.mix, 0.0f, 1.0f);
    status_ = TuneStatus{};
}

void TuneBlock::apply_params(const TuneParams& next) {
    if (tune_params_equal(next, params_)) return;
    const TuneParams old = params_;
    // The shifter and the dry delay advance only while correction is enabled, so switching it
    // either way would otherwise leave old audio and sample counts in them.
    if (next.enabled != old.enabled) {
        reset();
    } else if (!old.enabled && uses_block(next) && !uses_block(old)) {
        reset();
    }
    // Voices still fading out are picked up where they are; only a finished fade starts from a
    // cleared state. The doubler below follows the same rule.
    if (next.harmony_active && !old.harmony_active && harmony_fade_ <= 0.0f) harmony_.reset_all();
    if (next.doubler.enabled && !old.doubler.enabled && doubler_fade_ <= 0.0f) doubler_.reset();
    if (!harmony_params_equal(next, old)) harmony_.update(harmony_params(next));
    doubler_.set_params(next.doubler);
    // Replaced last, so a reset above still reads the old mix, and the next enabled hop ramps from
    // it to the new one.
    params_ = next;
}

// Stays true after harmony or the doubler is switched off, until its fade and the voice levels
// have run out. process() keeps them running on the same conditions.
bool TuneBlock::tails_sounding() const {
    return harmony_fade_ > 0.0f || harmony_.any_level() || doubler_fade_ > 0.0f;
}

// Called back by the shifter while process() runs, with a position measured against phrase_start_.
// Both must therefore count samples from the same origin. Working per mark lets a pattern step
// change inside a hop.
GrainRatios TuneBlock::grain_ratios(const void* self, std::int64_t mark_position) {
    const auto& tb = *static_cast<const TuneBlock*>(self);
    float offset = 0.0f;
    // pattern_live_ is set only when target_ holds a note, which is what allows the dereferences
    // below.
    if (tb.pattern_live_) {
        const double since = std::max<double>(
            0.0, static_cast<double>(mark_position) - static_cast<double>(tb.phrase_start_));
        const auto index = static_cast<std::size_t>(std::floor(since / tb.step_samples_));
        const TuneParams& p = tb.params_;
        offset = static_cast<float>(pattern_note(*tb.target_, index, p.pattern_kind, p.key, p.scale) - *tb.target_);
    }
    // Semitones to a frequency ratio: 12 gives 2, -12 gives 0.5. The second ratio stays 1 with
    // formant on and otherwise follows the pitch.
    const float pitch = std::exp2((offset + tb.grain_shift_) / 12.0f);
    return {pitch, tb.params_.formant ? 1.0f : pitch};
}

TuneStatus TuneBlock::process(float* samples, std::size_t n) {
    const TuneParams& p = params_;
    const bool needs_tracking = p.tuner || p.enabled || p.vocoder_follow || p.harmony_active;
    // Running differs from active: a voice that was switched off still needs processing, and pitch
    // tracking with it, until it has died away.
    const bool harmony_running = p.harmony_active || harmony_fade_ > 0.0f || harmony_.any_level();
    const bool doubler_running = p.doubler.enabled || doubler_fade_ > 0.0f;
    const bool tracked = needs_tracking || harmony_running;
    // wet_ holds kWet samples, so a block should be no longer; samples past that are left as they
    // came.
    const std::size_t total_n = std::min(n, kWet);
    if (harmony_running || doubler_running) std::fill_n(wet_.data(), total_n, 0.0f);

    const float vib_depth = std::clamp(p.vibrato_cents, 0.0f, 100.0f) / 100.0f;
    // One-pole smoothing factors per 5 ms hop, for time constants of 20 ms (about 0.22) and 150 ms
    // (about 0.033).
    const float a = 1.0f - std::exp(-kHopMs / 20.0f);
    const float b = 1.0f - std::exp(-kHopMs / 150.0f);
    step_samples_ = pattern_step_samples(p.tempo, p.pattern_rate);
    const float mix_target = std::clamp(p.mix, 0.0f, 1.0f);

    // Lives outside the loop because the status reports the last hop's estimate.
    PitchEstimate est{};
    for (std::size_t off = 0; off < total_n; off += kHop) {
        const std::size_t h = std::min(kHop, total_n - off);
        float* hop = samples + off;
        total_ += h;

        // 1. Pitch and target.
        float midi = 0.0f;
        if (tracked) {
            tracker_.push(std::span<const float>(hop, h));
            est = tracker_.detect();
            if (!est.voiced) {
                unvoiced_ms_ += kHopMs;
                hold_ms_ = 0.0f;
                // A gap under 60 ms, such as a short consonant, keeps the target and with it the
                // phrase and its pattern; the twelfth unvoiced hop in a row ends the phrase.
                if (unvoiced_ms_ >= 60.0f) target_.reset();
                correction_ += (0.0f - correction_) * a;
            } else {
                unvoiced_ms_ = 0.0f;
                midi = midi_note(est.hz);
                const int note = choose_target_note(midi, target_, p.midi_target, p.key, p.scale);
                bool long_hold = false;
                if (target_ && *target_ == note) {
                    hold_ms_ += kHopMs;
                    long_hold = hold_ms_ >= 150.0f;
                } else {
                    // total_ already includes this hop, so this is its first sample. A change of
                    // note within a phrase leaves the start alone, and the pattern runs on without
                    // restarting.
                    if (!target_) phrase_start_ = total_ - h;
                    target_ = note;
                    hold_ms_ = 0.0f;
                    deviation_smooth_ = static_cast<float>(note) - midi;
                }
                if (p.enabled) {
                    const float dev = static_cast<float>(note) - midi;
                    // Slow smoothing averages out the singer's own vibrato, so the test for a held
                    // note below judges the centre of the pitch.
                    deviation_smooth_ += (dev - deviation_smooth_) * b;
                    if (p.hard) {
                        correction_ = dev;
                    } else {
                        float speed = std::clamp(p.speed_ms, 0.0f, 400.0f);
                        const float hum = std::clamp(p.humanize, 0.0f, 1.0f);
                        float goal = dev;
                        // Humanize only loosens notes held for 150 ms. At 0.5, a speed of 50 ms
                        // becomes 200 ms, and a note whose smoothed deviation is under 0.075
                        // semitones gets no correction.
                        if (hum > 0.0f && long_hold) {
                            speed += 300.0f * hum;
                            // A held note already close to its target is left as sung.
                            if (std::fabs(deviation_smooth_) < 0.15f * hum) goal = 0.0f;
                        }
                        // A speed of 0 would divide by zero, so it jumps straight to the goal; 20
                        // ms covers about 22 percent of the remaining distance per hop.
                        if (speed > 0.0f) {
                            correction_ += (goal - correction_) * (1.0f - std::exp(-kHopMs / speed));
                        } else {
                            correction_ = goal;
                        }
                    }
                } else {
                    correction_ = 0.0f;
                }
            }
        }

        // 2. Keep the dry hop for the mix and the harmony voices.
        std::copy_n(hop, h, dry_hop_.data());

        // 3. Pattern offset in force at the output (the shifter's latency behind).
        pattern_live_ = target_.has_value() && p.enabled && p.pattern_enabled;
        if (pattern_live_) {
            // Until 720 samples of the phrase have passed, the index stays at 0. With 12000-sample
            // steps, step 1 starts 12720 samples in. This offset serves the harmony voices and the
            // status; the lead gets its own per grain.
            const auto since = static_cast<std::int64_t>(total_) - static_cast<std::int64_t>(phrase_start_) - 720;
            const auto elapsed = static_cast<double>(std::max<std::int64_t>(0, since));
            const auto index = static_cast<std::size_t>(std::floor(elapsed / step_samples_));
            pattern_offset_ = pattern_note(*target_, index, p.pattern_kind, p.key, p.scale) - *target_;
        } else {
            pattern_offset_ = 0;
        }

        // 4. Vibrato at 5.5 Hz.
        float vib = 0.0f;
        if (vib_depth > 0.0f) {
            // Advancing by the hop's real length keeps the rate right in a short last hop, and
            // wrapping keeps the phase small enough for float precision.
            vibrato_phase_ = std::fmod(vibrato_phase_ + kTwoPi * 5.5f * static_cast<float>(h) / 48000.0f, kTwoPi);
            vib = std::sin(vibrato_phase_) * vib_depth;
        }

        // 5. Correct the lead; blend with the dry voice delayed by the same latency.
        if (p.enabled) {
            // Must be set before the shifter runs, since grain_ratios() reads it during that call.
            grain_shift_ = correction_ + vib;
            main_.process(hop, h, est.voiced, est.period, &TuneBlock::grain_ratios, this);
            const float m0 = mix_now_;
            const float dm = mix_target - m0;
            const float inv_h = 1.0f / static_cast<float>(h);
            for (std::size_t k = 0; k < h; ++k) {
                // k + 1 makes the last sample land exactly on the target mix, so the next hop
                // continues without a step.
                const float mk = m0 + dm * static_cast<float>(static_cast<std::int32_t>(k + 1)) * inv_h;
                // Reading the slot before overwriting it delays the dry voice by kDryDelay
                // samples. The line is fed even at full mix, so that lowering the mix later finds
                // current audio in it.
                const float dry_old = dry_delay_[dry_index_];
                dry_delay_[dry_index_] = dry_hop_[k];
                if (++dry_index_ == kDryDelay) dry_index_ = 0;
                if (mk < 1.0f) hop[k] = dry_old * (1.0f - mk) + hop[k] * mk;
            }
            mix_now_ = mix_target;
        }

        // 6. Harmony voices.
        if (harmony_running) {
            HarmonyHop hh;
            hh.dry = dry_hop_.data();
            hh.wet = wet_.data() + off;
            hh.h = h;
            hh.voiced = est.voiced;
            hh.period = est.period;
            hh.midi = midi;
            hh.target = target_;
            hh.pattern_offset = pattern_offset_;
            hh.correction = correction_;
            hh.tuning_enabled = p.enabled;
            hh.vibrato = vib;
            hh.key = p.key;
            hh.scale = p.scale;
            harmony_.hop(hh, harmony_fade_);
        }

        // 7. Doubler over the corrected lead and the harmony voices, faded over 30 ms.
        if (doubler_running) {
            const float old_fade = doubler_fade_;
            // A 240-sample hop moves the fade by 1/6, so a full fade takes six of them.
            const float dh = static_cast<float>(h) / kFadeSamples;
            const float new_fade = p.doubler.enabled ? std::min(old_fade + dh, 1.0f) : std::max(old_fade - dh, 0.0f);
            float* wet = wet_.data() + off;
            if (old_fade == 1.0f && new_fade == 1.0f) {
                doubler_.process(hop, wet, h);
            } else {
                // The doubler works on a copy, so the untouched wet signal remains for the
                // crossfade: f = 0 keeps it, f = 1 takes the doubled one.
                std::copy_n(wet, h, doubler_scratch_.data());
                doubler_.process(hop, doubler_scratch_.data(), h);
                const float df = new_fade - old_fade;
                const float inv_h = 1.0f / static_cast<float>(h);
                for (std::size_t k = 0; k < h; ++k) {
                    const float f = old_fade + df * static_cast<float>(static_cast<std::int32_t>(k + 1)) * inv_h;
                    wet[k] += (doubler_scratch_[k] - wet[k]) * f;
                }
            }
            doubler_fade_ = new_fade;
            // Once the fade-out ends, clearing the state keeps old audio out of the next
            // switch-on.
            if (!p.doubler.enabled && doubler_fade_ <= 0.0f) doubler_.reset();
        }
    }

    // Zero when neither effect ran, because wet_ was not cleared then and still holds an earlier
    // block.
    wet_count_ = (harmony_running || doubler_running) ? total_n : 0;
    fill_status(tracked, est);
    return status_;
}

void TuneBlock::fill_status(bool tracked, const PitchEstimate& est) {
    status_ = TuneStatus{};
    if (!tracked) return;
    const TuneParams& p = params_;
    status_.valid = true;
    status_.voiced = est.voiced;
    status_.clarity = tracker_.last().clarity;
    if (est.voiced) {
        status_.hz = est.hz;
        status_.midi = midi_note(est.hz);
        // Sung pitch plus correction and pattern, without vibrato: 60.3 sung, corrected by -0.3
        // with a +12 step, reads 72.
        status_.output_midi =
            p.enabled ? status_.midi + correction_ + static_cast<float>(pattern_offset_) : status_.midi;
        if (p.enabled && target_) status_.target = target_;
    }
    status_.correction_cents = p.enabled ? correction_ * 100.0f : 0.0f;
    if (p.harmony_active) status_.harmony = harmony_.notes();
}

// Only follows the pitch, with one estimate for the whole block and the audio left alone. Dropping
// the target makes the next voiced hop in process() begin a new phrase.
TuneStatus TuneBlock::track_block(const float* samples, std::size_t n) {
    tracker_.push(std::span<const float>(samples, n));
    const PitchEstimate est = tracker_.detect();
    target_.reset();
    correction_ = 0.0f;
    status_ = TuneStatus{};
    status_.valid = true;
    status_.voiced = est.voiced;
    status_.clarity = est.clarity;
    if (est.voiced) {
        status_.hz = est.hz;
        status_.midi = midi_note(est.hz);
    }
    status_.output_midi = status_.midi;
    if (params_.harmony_active) status_.harmony = harmony_.notes();
    return status_;
}

}  // namespace bnk::engine::dsp
