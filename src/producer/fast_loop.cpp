/*
 * Corrects the chain and the mic automatically from the live meters. run_fast_loop takes records
 * from the meter channel, handle_meter_frame stores each one in the producer, and about every 100
 * ms fast_rules_pass copies what the rules need and asks FastRules::pass for changes. FastRules
 * does no locking or applying: it keeps averages and timers between passes, gets the time as an
 * argument and returns proposals. Those go through apply_producer_change unless the user holds the
 * path. The locks for producer, engine and mic state are taken one after another, never nested,
 * and are free again before a change is applied.
 */
#include "producer/fast_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "assistant/catalogue.hpp"
#include "log/log.hpp"
#include "device/manager.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "platform/clock.hpp"
#include "producer/producer.hpp"

namespace bnk::producer {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr float kGateAboveFloorDb = 12.0f;
constexpr std::uint32_t kSibilanceWindow = 100;  // speech passes: ten seconds of speech
constexpr float kPeakCeilingDb = -3.0f;
constexpr float kHighSoftwareGainDb = 12.0f;
// A move back needs its reason held this much longer than the move out's reason had held.
constexpr auto kBackHold = 30s;
// A reason that went unheard this long (a pause in speech is shorter) has ended.
constexpr auto kLapse = 5s;

// NaN fails both comparisons and gives 0, so an undefined difference never counts as a direction.
int sign_of(double d) { return d > 0.0 ? 1 : d < 0.0 ? -1 : 0; }

// A boolean counts 0 or 1, a number its value, anything else 0.
double as_number(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    return 0.0;
}

// A new value as JSON; one that is not finite goes as null, which the target refuses.
json value_of(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The scale is the number of steps per unit: 10 keeps one decimal, so -47.26 becomes -47.3, and
// 100 keeps two.
double round_to(double v, double scale) { return std::round(v * scale) / scale; }

// The result is dereferenced without a test, so a new rule may only use a path that the catalogue
// holds.
const assistant::ChainParam& row(std::string_view path) {
    // The fast loop's rows are part of the fixed catalogue.
    return *assistant::find_chain_param(path);
}

// Moves toward the target by at most the row's rate times the step time. At a rate of 3 per second
// over 2 s, going from -50 toward -40 stops at -44. The outer clamp also pulls a current value
// that lies outside the row's range back in.
double slew(const assistant::ChainParam& r, double current, double target, double step_time) {
    const double lo = r.min, hi = r.max;
    const double t = std::clamp(target, lo, hi);
    const double most = static_cast<double>(r.slew_per_second) * step_time;
    return std::clamp(current + std::clamp(t - current, -most, most), lo, hi);
}

// An exponential average: with k = 0.02, an average of -60 and a reading of -50 gives -59.8. The
// first reading is taken whole, so there is no ramp up from zero. NaN is dropped because it would
// stay in the average for good.
void smooth(std::optional<float>& acc, float v, float k) {
    if (std::isnan(v)) return;
    acc = acc ? *acc + k * (v - *acc) : v;
}

}  // namespace

// The highest threshold that still leaves room under the measured voice. Without a measured speech
// level there is no ceiling, and callers then go by the floor alone.
std::optional<float> gate_ceiling_db(float speech_rms_db) {
    if (!engine::measured_db(speech_rms_db)) return std::nullopt;
    return speech_rms_db - kGateBelowSpeechDb;
}

// Returns the reason for a refusal, or nothing when the change may go ahead. A user's request
// skips the gate limit and the on-request list, but the suppression lock, the strength ceiling and
// the stacked check apply to it as well.
std::optional<std::string> guard_producer_change(const GuardInputs& in, std::string_view path, const json& current,
                                                 const json& proposed) {
    const double cur = as_number(current), to = as_number(proposed);
    if (!in.user_asked && path == "gate.threshold") {
        // Raising the gate past the voice it has measured would cut the voice itself.
        const auto ceiling = gate_ceiling_db(in.speech_rms_db);
        // Lowering the threshold always passes, even from above the ceiling. The small tolerance
        // absorbs the step from float to double: a stored 0.7f reads as 0.69999999, and a plain
        // comparison would call 0.7 too high.
        if (ceiling && to > cur + 0.0001 && to > static_cast<double>(*ceiling) + 0.0001)
            return fmt::format("gate.threshold: {:.1f} dBFS would close the gate on your voice (speech at {:.1f} "
                               "dBFS, the gate stays {:.0f} dB below it)",
                               to, static_cast<double>(in.speech_rms_db), static_cast<double>(kGateBelowSpeechDb));
        return std::nullopt;
    }
    if (!in.user_asked) {
        if (path.starts_with("plugin."))
            return fmt::format("{}: the producer moves your plugins only when you ask it to", path);
        // Entries ending in a dot cover a whole section, while "gain.trimDb" covers that one
        // field, so the other gain settings stay open to automatic changes.
        static constexpr std::string_view kOnRequest[] = {
            "tune.",           "tone.",       "music.",     "harmony.", "doubler.", "voice.megaphone.",
            "voice.vocoder.",  "voice.echo.", "monitorFx.", "meters.",  "macro.",   "reference.",
            "enhance.",        "gain.trimDb"};
        for (auto prefix : kOnRequest)
            if (path.starts_with(prefix))
                return fmt::format("{}: the producer changes Live Tune, harmony, the doubler, character effects, the "
                                   "key and the assistant's macros / reference match only when you ask it to",
                                   path);
    }
    if (path == "denoise.enabled" || path == "denoise.strength") {
        // The lock refuses any change of these two paths, lowering included, and is tested before
        // the ceiling.
        if (in.lock) return fmt::format("{}: you locked noise suppression, so the producer leaves it alone", path);
        if (path == "denoise.strength" && to > static_cast<double>(in.ceiling) + 0.0001)
            return fmt::format("denoise.strength: {:.0f} % is above your {:.0f} % ceiling", to * 100.0,
                               static_cast<double>(in.ceiling) * 100.0);
    } else if (path != "mic.suppressor.enabled" && path != "mic.suppressor.sensitivity") {
        // Only the suppression paths and the two mic suppressor paths go on to the stacked check.
        return std::nullopt;
    }
    // Only an increase is refused. Switching a suppressor on counts as one, since false and true
    // compare as 0 and 1.
    if (to > cur + 0.0001 && !in.stacked.empty()) {
        std::string names;
        for (const auto& n : in.stacked) names += (names.empty() ? "" : " and ") + n;
        return fmt::format("{}: {} already suppresses noise on this voice, so the producer will not push suppression "
                           "harder",
                           path, names);
    }
    return std::nullopt;
}

// Tells whether a path may move in the given direction now, which keeps a setting from swinging to
// and fro. A first move, a move in the same direction as the last and an urgent one pass at once.
// A reversal waits: if the earlier move came after its reason had held 4 s, the opposite reason
// must hold for 34 s.
bool FastRules::heading(const std::string& path, int direction, Instant now, bool urgent) {
    auto& c = course_[path];
    if (direction == 0) {
        // A short gap leaves the running wish and its start time alone, so a breath between words
        // does not restart the wait.
        if (c.wants != 0 && now - c.seen > kLapse) c.wants = 0;
        return false;
    }
    // A new direction, or the same one after a lapse, starts the clock again.
    if (direction != c.wants || now - c.seen > kLapse) {
        c.wants = direction;
        c.since = now;
    }
    c.seen = now;
    if (urgent || c.moved == 0 || direction == c.moved) return true;
    return now - c.since >= c.out_held + kBackHold;
}

// Records only a change of direction. Further moves the same way keep the hold time of the first
// one, so a long run does not make the way back longer.
void FastRules::note_move(const std::string& path, int direction, Instant now) {
    auto& c = course_[path];
    if (direction == 0 || direction == c.moved) return;
    // A move made without going through heading has no matching wish, so its hold time is zero.
    c.out_held = c.wants == direction ? now - c.since : Instant{};
    c.moved = direction;
}

// Gives the seconds since the path's last proposal, for use as the slew step, or nothing before a
// full second has passed. The cap of 2 s keeps a long idle path from making one big jump: after
// 1.5 s it gives 1.5, after 40 s it gives 2.
std::optional<double> FastRules::cooldown(const std::string& path, Instant now) const {
    auto it = local_.find(path);
    // A path that never moved counts from the first pass, so nothing paced this way changes in the
    // first second.
    const Instant since = it != local_.end() ? it->second : first_pass_.value_or(now);
    if (now - since < 1s) return std::nullopt;
    return std::chrono::duration<double>(std::min<Instant>(now - since, 2s)).count();
}

void FastRules::push_local(std::vector<PendingChange>& out, std::string path, json to, std::string reason,
                           Instant now, int direction) {
    // Stamped when proposed, not when applied, so a change that is later skipped because the user
    // holds the path still starts the pause.
    local_[path] = now;
    note_move(path, direction, now);
    out.push_back(PendingChange{std::move(path), std::move(to), std::move(reason), false});
}

// Tests and stamps in one step, so it has to be the last condition before a submission; asking
// earlier would use up the five seconds without a move.
bool FastRules::hw_pacing(const std::string& path, Instant now) {
    if (auto it = hardware_.find(path); it != hardware_.end() && now - it->second < 5s) return false;
    hardware_[path] = now;
    return true;
}

// A blocked change is still handed on, at a limited rate, but it does not enter the path's course
// and so cannot delay a later reversal.
void FastRules::submit_hw(std::vector<PendingChange>& out, const FastPassInput& in, std::string path, json to,
                          std::string reason, Instant now, int direction) {
    if (!in.hw_allowed) {
        // A blocked change is logged at most once a minute per path; the mic never moved.
        if (auto it = disabled_.find(path); it != disabled_.end() && now - it->second < 60s) return;
        disabled_[path] = now;
    } else {
        note_move(path, direction, now);
    }
    out.push_back(PendingChange{std::move(path), std::move(to), std::move(reason), true});
}

// Both pointers in the input must be set, and time must not run backwards between calls. The
// averages are updated before any flag is read, so a rule switched on later starts from a settled
// value. Each rule judges the same snapshot and does not see what another proposed in this pass.
std::vector<PendingChange> FastRules::pass(const FastPassInput& in, Instant now) {
    std::vector<PendingChange> out;
    const engine::Meters& m = *in.meters;
    const engine::EngineParams& p = *in.params;
    if (!first_pass_) first_pass_ = now;

    // A floor the meters have not measured moves nothing: not the smoothing, not the rules.
    const bool floor_known = engine::measured_db(m.noiseFloorDb);
    // The bound at -90 keeps near-silence from dragging the average far down. A factor of 0.02
    // averages over roughly fifty passes, about five seconds.
    if (floor_known) smooth(floor_, std::max(m.noiseFloorDb, -90.0f), 0.02f);
    if (m.speechActive) {
        // Stops at the maximum instead of wrapping to 0, which would switch the proximity rule off
        // again.
        if (speech_passes_ < std::numeric_limits<std::uint32_t>::max()) ++speech_passes_;
        smooth(proximity_, m.proximityDb, 0.033f);
    }
    const float sm_floor = floor_.value_or(std::max(m.noiseFloorDb, -90.0f));
    // The de-esser is judged by the voice after the chain, where its own work shows: the
    // voice as captured never changes with it, so every stray excess would raise it again
    // up to its limit. A decision rests on a whole window of speech heard with the amount
    // in force.
    if (sibilance_amount_ != p.deesser.amount) {
        // Any change of the amount, by a rule or by the user, discards the sums, so the next
        // decision waits for 100 new speech passes.
        sibilance_amount_ = p.deesser.amount;
        sibilance_sum_ = 0.0;
        sibilance_count_ = 0;
    }
    // One NaN in the sum would spoil the mean until the next change of amount.
    if (m.speechActive && std::isfinite(m.sibilanceOut)) {
        sibilance_sum_ += m.sibilanceOut;
        ++sibilance_count_;
    }
    const float sm_prox = proximity_.value_or(m.proximityDb);

    // 1-3: noise.
    if (in.flags.noise && floor_known && p.gate.enabled) {
        // A floor of -60 asks for a threshold of -48. The voice's ceiling can lower that, and the
        // fixed range is applied last.
        float target = sm_floor + kGateAboveFloorDb;
        if (auto ceiling = gate_ceiling_db(m.speechRmsDb)) target = std::min(target, *ceiling);
        target = std::clamp(target, -90.0f, -20.0f);
        const double cur = p.gate.threshold;
        // A dead band of 3 dB: with the gate at -50, a target of -48 changes nothing and one of
        // -47 does.
        const int dir = std::fabs(target - cur) >= 3.0 ? sign_of(target - cur) : 0;
        // Called with direction 0 too, because that is how an ended reason gets noticed and
        // forgotten.
        if (heading("gate.threshold", dir, now)) {
            if (auto dt = cooldown("gate.threshold", now)) {
                const double nv = round_to(slew(row("gate.threshold"), cur, target, *dt), 10.0);
                // A step that rounds back to the current value is dropped, so it neither starts a
                // pause nor reaches the log.
                if (std::fabs(nv - cur) >= 0.05)
                    push_local(out, "gate.threshold", value_of(nv),
                               fmt::format("noise floor {:.0f} dBFS: gate {} dB above it", sm_floor,
                                           static_cast<int>(kGateAboveFloorDb)),
                               now, dir);
            }
        }

        // Only ever down to the user's ceiling: nothing to hold back.
        if (p.denoise.enabled && !p.denoise.lock && p.denoise.strength > p.denoise.ceiling + 0.005f &&
            cooldown("denoise.strength", now))
            push_local(out, "denoise.strength", value_of(round_to(p.denoise.ceiling, 100.0)),
                       fmt::format("back to your {:.0f} % ceiling", p.denoise.ceiling * 100.0f), now, -1);

        if (in.mic.connected && in.mic.suppressor_enabled) {
            const auto& r = row("mic.suppressor.sensitivity");
            // Six above the floor, rounded to the nearest 5: a floor of -72 gives -66 and then
            // -65.
            const double target_s = std::clamp(std::round((sm_floor + 6.0) / 5.0) * 5.0, -120.0, -60.0);
            const double cur_s = in.mic.sensitivity;
            const GuardInputs g{in.stacked, p.denoise.ceiling, p.denoise.lock, false};
            // Asking the guard here turns a refused raise into direction 0, so it starts no course
            // and uses up none of the hardware pacing.
            const int dir = !guard_producer_change(g, "mic.suppressor.sensitivity", json(cur_s), json(target_s)) &&
                                    std::fabs(target_s - cur_s) >= 10.0
                                ? sign_of(target_s - cur_s)
                                : 0;
            if (heading("mic.suppressor.sensitivity", dir, now)) {
                // Moves one fixed step per turn whatever the distance, unlike the slewed settings.
                const double nv = std::clamp(cur_s + dir * r.max_step, -120.0, -60.0);
                if (hw_pacing("mic.suppressor.sensitivity", now))
                    submit_hw(out, in, "mic.suppressor.sensitivity", value_of(nv),
                              fmt::format("noise floor {:.0f} dBFS: suppressor sensitivity toward {:.0f} dB", sm_floor,
                                          target_s),
                              now, dir);
            }
        }
    }

    // 4: sibilance.
    if (in.flags.sibilance && p.deesser.enabled && m.speechActive && sibilance_count_ >= kSibilanceWindow) {
        const float sm_sib = static_cast<float>(sibilance_sum_ / sibilance_count_);
        const float d = sm_sib - kSibilanceGoal;
        const double cur = p.deesser.amount;
        // Rises by 0.1 but falls by only 0.05, and a mean between 0.04 below and 0.03 above the
        // goal leaves the amount alone.
        double step = 0.0;
        if (d > 0.03f) step = 0.1;
        else if (d < -0.04f && p.deesser.amount > 0.1f) step = -0.05;
        if (heading("deesser.amount", sign_of(step), now)) {
            if (auto dt = cooldown("deesser.amount", now)) {
                // The slew may shorten the step, since the time since the last change limits it as
                // well.
                const double nv = round_to(slew(row("deesser.amount"), cur, cur + step, *dt), 100.0);
                if (std::fabs(nv - cur) >= 0.01)
                    push_local(out, "deesser.amount", value_of(nv),
                               fmt::format("sibilance index {:.2f} (target {:.2f})", sm_sib, kSibilanceGoal), now,
                               sign_of(step));
            }
        }
    }

    // 5: plosives.
    if (in.flags.plosives && p.hpf.enabled) {
        // Raised on what the high-pass leaves of the bursts, eased only once the voice as
        // captured has none: after the chain, the corner's own work would read as the
        // bursts gone and ease it back onto them.
        const float left = m.plosivesOutPerS;
        const double f = p.hpf.frequency;
        std::optional<double> target;
        // Raises by up to 20 Hz to at most 160, and eases by up to 10 Hz to no lower than 80.
        // While bursts get through with the corner already at 160 there is no target, and easing
        // is ruled out too.
        if (left >= 1.0f) {
            if (f < 160.0) target = std::min(f + 20.0, 160.0);
        } else if (f > 80.5 && quiet_since_ && now - *quiet_since_ >= 60s) {
            target = std::max(f - 10.0, 80.0);
        }
        // The quiet minute is measured on the captured voice, so bursts that the high-pass already
        // removes still reset it.
        if (m.plosivesPerS >= 1.0f) quiet_since_.reset();
        else if (!quiet_since_) quiet_since_ = now;
        const int dir = target ? sign_of(*target - f) : 0;
        if (heading("hpf.frequency", dir, now)) {
            if (auto dt = cooldown("hpf.frequency", now)) {
                // The target is set here, because heading returns false for direction 0 and a
                // missing target gives 0.
                const double nv = std::round(slew(row("hpf.frequency"), f, *target, *dt));
                if (std::fabs(nv - f) >= 1.0) {
                    const bool lowering = nv < f;
                    // Restarts the minute, so every further step down has to earn its own quiet
                    // spell.
                    if (lowering) quiet_since_ = now;
                    push_local(out, "hpf.frequency", value_of(nv),
                               lowering ? std::string("no plosives for a minute: easing the high-pass corner back")
                                        : fmt::format("{:.1f} plosives/s: raising the high-pass corner", left),
                               now, dir);
                }
            }
        }
    }

    // 6: proximity.
    if (in.flags.proximity && m.speechActive && speech_passes_ >= 300 && !p.eq.empty() &&
        p.eq[0].kind == "lowShelf") {
        // Counters about a third of the deviation: +6 dB asks for -2.1 dB on the shelf, and +15 dB
        // would ask for -5.25 but stops at -4. The 300 speech passes required above are about
        // thirty seconds of speech.
        const double target = std::clamp(-0.35 * sm_prox, -4.0, 4.0);
        const auto& band = p.eq[0];
        // A disabled band is only switched on, once the wanted correction reaches 1.5 dB, a
        // deviation of about 4.3 dB. Its gain stays as it is in that pass and follows in a later
        // one.
        if (band.enabled) {
            const double gain = band.gain;
            const int dir = std::fabs(target - gain) >= 0.5 ? sign_of(target - gain) : 0;
            if (heading("eq.0.gain", dir, now)) {
                if (auto dt = cooldown("eq.0.gain", now)) {
                    const double nv = round_to(slew(row("eq.0.gain"), gain, target, *dt), 10.0);
                    if (std::fabs(nv - gain) >= 0.05)
                        push_local(out, "eq.0.gain", value_of(nv),
                                   fmt::format("proximity {:+.1f} dB vs the rolling reference", sm_prox), now, dir);
                }
            }
        } else if (std::fabs(target) >= 1.5 && cooldown("eq.0.enabled", now)) {
            push_local(out, "eq.0.enabled", json(true),
                       fmt::format("proximity {:+.1f} dB: enabling the low shelf to compensate", sm_prox), now, 1);
        }
    }

    // 7: headroom.
    if (in.flags.headroom) {
        // Times an unbroken stretch of high automatic gain; one pass at or below the limit starts
        // it over.
        if (p.gain.mode == "auto" && m.gainDb > kHighSoftwareGainDb) {
            if (!software_gain_since_) software_gain_since_ = now;
        } else {
            software_gain_since_.reset();
        }
        int step = 0;
        std::string reason;
        // Tested first, so a clipping capture wins over the wish for more mic gain when both hold.
        if (m.peakIn > kPeakCeilingDb) {
            step = -1;
            reason = fmt::format("capture peak {:.1f} dBFS above {:.0f} dBFS", m.peakIn, kPeakCeilingDb);
        } else if (software_gain_since_ && now - *software_gain_since_ >= 30s) {
            step = 1;
            reason = fmt::format("software gain {:+.1f} dB above {:+.0f} dB for {:.0f} s", m.gainDb,
                                 kHighSoftwareGainDb, 30.0);
        }
        // Taking the gain down off a clipping capture is never held back.
        if (heading("mic.micGain", in.mic.connected ? step : 0, now, step < 0)) {
            const auto& r = row("mic.micGain");
            // Computed in double because the gain is unsigned: 0 with a step of -1 gives -1, which
            // the clamp handles before the conversion back.
            const auto nv = static_cast<std::uint32_t>(std::clamp(static_cast<double>(in.mic.micGain) + step,
                                                                  static_cast<double>(r.min),
                                                                  static_cast<double>(r.max)));
            // At the end of the range the value does not change, and the pacing is left unused for
            // a step that can take effect.
            if (nv != in.mic.micGain && hw_pacing("mic.micGain", now)) {
                // The next raise needs another 30 s of high software gain, which gives this step
                // time to show.
                software_gain_since_.reset();
                submit_hw(out, in, "mic.micGain", json(nv), std::move(reason), now, step);
            }
        } else if (step != 0 && !in.mic.connected && hw_pacing("mic.micGain", now)) {
            software_gain_since_.reset();
        }
    }
    return out;
}

// Updates the running window, telemetry, newest meters and calibration under one lock, so readers
// never see half a record. Records between two passes all count in the window, but the rules see
// only the last. The calibration's follow-up runs after the lock is released.
void handle_meter_frame(Producer& p, const engine::Meters& m) {
    const auto now = p.clock().steady_now().time_since_epoch();
    std::optional<CalibrationStatus> calibration;
    {
        std::lock_guard g(p.lock);
        p.fast_running = true;
        p.last_frame_at = now;
        if (m.speechActive) p.last_speech_at = now;
        // The window gives back a sample only on some records; the others just add to it.
        if (auto sample = p.window.add(m, now)) push_sample(p.telemetry, *sample);
        p.last_meters = m;
        calibration = p.feed_calibration(m);
    }
    after_calibration_feed(p, std::move(calibration));
}

// Starts from default parameters on each call; the loop uses the other overload to reuse its
// copies.
void fast_rules_pass(Producer& p, FastRules& rules) {
    engine::EngineParams params;
    fast_rules_pass(p, rules, params);
}

// Copies first, then judges, then applies. It does nothing during a calibration, before the first
// record, without an engine or in bypass.
void fast_rules_pass(Producer& p, FastRules& rules, engine::EngineParams& params) {
    std::optional<engine::Meters> m;
    FastPassInput in;
    {
        std::lock_guard g(p.lock);
        if (p.calibration_run) return;
        m = p.last_meters;
        in.flags = p.settings.autoFlags;
        in.stacked = p.stacked_apps;
    }
    if (!m || !p.deps.engine) return;
    {
        // The sections FastRules::pass reads, assigned over the last pass's copies.
        auto& engine = *p.deps.engine;
        // Only the sections listed here are copied. A rule that reads another section of the
        // parameters must add it, or it would judge a default or outdated value.
        std::lock_guard g(engine.lock);
        const engine::EngineParams& live = engine.core.params;
        params.bypass = live.bypass;
        params.gate = live.gate;
        params.denoise = live.denoise;
        params.deesser = live.deesser;
        params.hpf = live.hpf;
        params.eq = live.eq;
        params.gain = live.gain;
    }
    if (params.bypass) return;
    if (p.deps.device) {
        auto& published = *p.deps.device->published;
        std::lock_guard g(published.mutex);
        const device::MicState& st = published.state;
        in.mic = MicFacts{st.connected, st.suppressor.enabled, st.suppressor.sensitivity, st.micGain};
    }
    in.hw_allowed = hw_writes_allowed();
    // Both pointers refer to objects that outlive the call to pass, which does not keep them.
    in.meters = &*m;
    in.params = &params;
    // Each proposal stands alone: one that is skipped or fails does not stop those after it.
    for (auto& c : rules.pass(in, p.clock().steady_now().time_since_epoch())) {
        if (held_by_user(p, c.path)) continue;
        auto r = apply_producer_change(p, ProducerSource::Fast, c.path, std::move(c.to), std::move(c.reason));
        if (!r) log::warn(kFastLog, "producer fast: {} failed: {}", c.path, r.error());
    }
}

// Runs until the stop flag is set. It drains the channel one record a turn without sleeping, and
// waits only when the channel is empty: until the next pass while meters flow, or until the next
// record when they have stopped or a calibration runs.
void run_fast_loop(const std::shared_ptr<Producer>& p, engine::MetersReceiver rx) {
    auto& clock = p->clock();
    auto now = [&clock] { return clock.steady_now().time_since_epoch(); };
    FastRules rules;
    engine::EngineParams params;  // the sections the rules read, kept between passes
    auto last_pass = now();
    bool fresh = false;
    std::optional<std::chrono::nanoseconds> last_frame;
    // Every way out goes through here, so the producer never stays marked as running after the
    // loop has ended.
    auto stopped = [&] {
        std::lock_guard g(p->lock);
        p->fast_running = false;
    };
    while (true) {
        if (p->stop.load()) return stopped();
        auto frame = rx.try_receive();
        if (!frame) {
            bool calibrating = false;
            {
                // Released before wake_m is taken, so the two locks are never held together.
                std::lock_guard g(p->lock);
                calibrating = p->calibration_run.has_value();
            }
            std::unique_lock lk(p->wake_m);
            if (fresh && !calibrating) {
                // Meters flow: they wait in the channel for the next pass and are taken
                // together, one wake-up a pass instead of one a record.
                const auto left = last_pass + 100ms - now();
                // When a pass is already due there is nothing to wait for.
                if (left > 0ns)
                    clock.wait_for(lk, p->wake_cv, left, [&] {
                        // A burst of records ends the wait early, so the channel is emptied before
                        // the pass is due.
                        return p->unread >= Producer::kFramesPerWake || p->stop.load();
                    });
            } else {
                // No meters for over 2 s (the engine stopped) and no calibration to watch:
                // the next record wakes the loop; the time-out bounds a missed wake. A
                // calibration takes each record as it comes.
                p->frame_wanted = true;
                // The predicate reads flags kept under wake_m, so a signal sent just before the
                // wait is not lost. The short time-out during a calibration lets the stall check
                // below run often.
                clock.wait_for(lk, p->wake_cv, calibrating ? 100ms : 5000ms,
                               [&] { return p->woken || p->unread > 0 || p->stop.load(); });
                p->frame_wanted = false;
            }
            // Cleared under the lock and before the channel is read again, so a record that
            // arrives afterwards raises the count anew.
            p->woken = false;
            p->unread = 0;
            lk.unlock();
            frame = rx.try_receive();
        }
        if (!frame) {
            check_calibration_stall(*p);
            // After two seconds without a record the rules stop, because they would otherwise go
            // on acting on old meters.
            if (last_frame && now() - *last_frame > 2s) {
                fresh = false;
                std::lock_guard g(p->lock);
                p->fast_running = false;
            }
        } else {
            // The flag may have been set during the wait, and no record should be handled after
            // that.
            if (p->stop.load()) return stopped();
            handle_meter_frame(*p, *frame);
            last_frame = now();
            fresh = true;
        }
        if (now() - last_pass >= 100ms) {
            // Set before the pass, so the time the pass takes counts toward the next 100 ms.
            last_pass = now();
            if (fresh) fast_rules_pass(*p, rules, params);
        }
    }
}

// The shared pointer keeps the producer alive for as long as the loop runs.
void Producer::fast_loop(engine::MetersReceiver rx) { run_fast_loop(shared_from_this(), std::move(rx)); }

}  // namespace bnk::producer
