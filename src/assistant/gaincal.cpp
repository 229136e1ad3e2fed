/*
 * Two microphone recordings become a gain plan, which is published for the user and then applied
 * on request. gaincal_start_action puts run_gain_calibration on a worker, which records a sentence
 * and a loud line through capture taps, hands both to plan_gain_calibration and ends with a done,
 * cancelled or failed status. The worker and the actions meet in a.gaincal, guarded by a.m, and in
 * the atomic cancel flag. gaincal_apply_action works from the result kept in that status, so it
 * needs a finished run first.
 */
#include "assistant/gaincal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "engine/metering/analysis.hpp"
#include "platform/clock.hpp"

namespace bnk::assistant {

using nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReadMessage = "Read this sentence aloud at your normal level and distance";
constexpr std::string_view kLoudMessage = "Now your loudest line: sing, shout or laugh the way you would on stream";

// Half away from zero to a multiple of 1 / scale.
float round_half(float v, float scale) { return std::round(v * scale) / scale; }

// Whole decibels (or one decimal) with exact halves to the even neighbour.
std::string even_text(float v, int decimals) {
    // nearbyint follows the current rounding mode, by default nearest with ties to even, so 2.5
    // gives "2" and 3.5 gives "4". Adding 0.0 turns a negative zero into a plain one, so -0.3
    // prints as "0" and not "-0".
    const double scale = decimals == 0 ? 1.0 : 10.0;
    const double r = std::nearbyint(static_cast<double>(v) * scale) / scale;
    return decimals == 0 ? fmt::format("{:.0f}", r + 0.0) : fmt::format("{:.1f}", r + 0.0);
}

std::string signed_text(float v) {
    const double r = std::nearbyint(static_cast<double>(v) * 10.0) / 10.0;
    return fmt::format("{:+.1f}", r + 0.0);
}

// Nearest-rank percentile; the vector is taken by value because it gets sorted. With 800 values
// and q = 0.99 the index is round(791.01) = 791, so the eight highest values cannot raise the
// result. Empty input gives -100, which plan_gain_calibration rejects as too quiet a loud line.
float percentile(std::vector<float> v, float q) {
    if (v.empty()) return -100.0f;
    std::sort(v.begin(), v.end());
    const float idx = std::round(static_cast<float>(v.size() - 1) * q);
    return v[static_cast<std::size_t>(idx)];
}

GainCalStatus status_with(GainCalStep step, std::string message, float progress, float seconds_left) {
    GainCalStatus s;
    s.step = step;
    s.message = std::move(message);
    s.progress = progress;
    s.secondsLeft = seconds_left;
    return s;
}

// The lock covers only the assignment and is released before the state is emitted.
void set_status(AssistantShared& a, GainCalStatus s) {
    {
        std::lock_guard g(a.m);
        a.gaincal = std::move(s);
    }
    emit_assistant_state(a);
}

bool stop_asked(const AssistantShared& a) { return a.gaincal_cancel.load() || a.stopping.load(); }

// Polls one capture tap until its samples are ready. Each exit without samples cancels the tap
// first, so an abandoned step leaves none registered.
Result<std::vector<float>> record_gaincal_step(AssistantShared& a, GainCalStep step, float seconds) {
    auto& clock = platform::clock();
    const auto id = engine::register_capture_tap(0, seconds);
    if (stop_asked(a)) {
        engine::cancel_capture_tap(id);
        return fail("Cancelled");
    }
    const std::string_view message = step == GainCalStep::read ? kReadMessage : kLoudMessage;
    while (true) {
        // Asked before the chain check, so a recording that completed just as the chain stopped is
        // still used.
        if (auto samples = engine::take_capture_tap(id)) return std::move(*samples);
        if (!a.host->chain_running()) {
            engine::cancel_capture_tap(id);
            return fail("The chain stopped");
        }
        const float g = engine::capture_tap_fill(id);
        // The time left comes from the fill level and not from a clock: a quarter full tap of 8
        // seconds shows 6 seconds left. The limits keep an overfull tap from showing more than
        // full progress or a negative time.
        set_status(a, status_with(step, std::string(message), std::min(g, 1.0f), std::max((1.0f - g) * seconds, 0.0f)));
        clock.sleep_for(250ms);
        // Checked right after the sleep, so a cancel is noticed after about one polling interval.
        if (stop_asked(a)) {
            engine::cancel_capture_tap(id);
            return fail("Cancelled");
        }
    }
}

void run_gain_calibration(AssistantShared& a) {
    // The lambda gathers all failures into one outcome, so the final status is chosen in a single
    // place below.
    auto outcome = [&]() -> Result<GainCalResult> {
        auto read = record_gaincal_step(a, GainCalStep::read, 8.0f);
        if (!read) return fail(read.error());
        set_status(a, status_with(GainCalStep::loud, std::string(kLoudMessage), 0.0f, 6.0f));
        auto loud = record_gaincal_step(a, GainCalStep::loud, 6.0f);
        if (!loud) return fail(loud.error());
        set_status(a, status_with(GainCalStep::analysing, "Working it out…", 1.0f, 0.0f));
        // The mic's gain is read only after both recordings, and the plan counts its hardware
        // steps from this value.
        const MicGainInfo mic = a.host->mic_gain_info();
        const float trim_before = a.host->params().gain.trimDb;
        return plan_gain_calibration(*read, *loud, mic, trim_before);
    }();
    // A cancelled recording also comes back as an error; only the stop flags tell it from a real
    // failure. The outcome is tested first, so a cancel that arrives once both recordings are
    // taken does not discard a plan that succeeds.
    if (outcome) {
        GainCalStatus s = status_with(GainCalStep::done, "Done: check the plan and apply", 1.0f, 0.0f);
        s.result = std::move(*outcome);
        set_status(a, std::move(s));
    } else if (stop_asked(a)) {
        set_status(a, status_with(GainCalStep::cancelled, "Cancelled", 1.0f, 0.0f));
    } else {
        GainCalStatus s = status_with(GainCalStep::failed, "That did not work", 1.0f, 0.0f);
        s.error = outcome.error();
        set_status(a, std::move(s));
    }
}

}  // namespace

std::vector<float> peak_envelope_db(std::span<const float> samples) {
    std::vector<float> out;
    // Rounds up so that a short last block counts: 481 samples need (481 + 479) / 480 = 2 entries.
    out.reserve((samples.size() + 479) / 480);
    for (std::size_t i = 0; i < samples.size(); i += 480) {
        float peak = 0.0f;
        const std::size_t end = std::min(samples.size(), i + 480);
        for (std::size_t k = i; k < end; ++k)
            if (!std::isnan(samples[k])) peak = std::max(peak, std::fabs(samples[k]));
        out.push_back(20.0f * std::log10(std::max(peak, 1e-10f)));
    }
    return out;
}

// Splits the gain needed to bring the loud peak to -12 dBFS into whole mic steps and a software
// trim. For a peak of -31.2 the need is 19.2, rounded to 19; a mic at 10 goes up 6 steps to 16,
// which is 18 dB, and the trim takes the last 1 dB.
GainCalResult gaincal_advice_text(float readRmsDb, float readPeakDb, float loudPeakDb, bool clipped,
                                  const MicGainInfo& mic, float trimBeforeDb) {
    GainCalResult r;
    float g = -12.0f - loudPeakDb;
    if (clipped) {
        r.notes.emplace_back(
            "Your loudest line clipped, so how far over it went is unknown: this takes at least 6 dB off. Run it "
            "again afterwards to fine-tune.");
        // loudPeakDb may be a percentile that hides a short clip: at -10 dBFS the plain need would
        // be -2 dB, which becomes -6 here. A need already below -6 stays as it is.
        g = std::min(g, -6.0f);
    }
    const float needed = std::round(2.0f * g) / 2.0f;
    float t = needed;
    if (mic.connected && mic.writesAllowed) {
        const float q = needed / 3.0f;
        long long steps = 0;
        // A need that is not a number leaves the step count at zero, and huge or infinite ones are
        // limited, because converting such floats to an integer is undefined.
        if (!std::isnan(q)) {
            const float r3 = std::round(q);
            steps = r3 >= static_cast<float>(INT_MAX) ? INT_MAX : r3 <= static_cast<float>(INT_MIN) ? INT_MIN
                                                                                                 : static_cast<long long>(r3);
        }
        long long proposed = static_cast<long long>(mic.micGain) + steps;
        // The range limit can move the gain even when no steps are needed: a mic at 0 is raised to
        // 3. The decibels are therefore taken from the limited value, and the trim makes up the
        // difference.
        proposed = std::clamp<long long>(proposed, 3, 20);
        const float hardware_db = static_cast<float>(proposed - static_cast<long long>(mic.micGain)) * 3.0f;
        t = std::round(2.0f * (needed - hardware_db)) / 2.0f;
        // A remainder under 1 dB is dropped; exactly 1 dB is kept.
        if (std::fabs(t) < 1.0f) t = 0.0f;
        // Filled in even when the gain stays the same, so users of the plan must compare proposed
        // with current.
        r.hardware = GainCalHardware{mic.micGain, static_cast<std::uint32_t>(proposed)};
        if (static_cast<std::uint32_t>(proposed) != mic.micGain) {
            std::string tail;
            if (t != 0.0f) tail = "; the last " + signed_text(t) + " dB goes on the software trim";
            r.notes.push_back(fmt::format("The mic's gain goes from {} to {} (about {} dB at ~3 dB a step){}.",
                                          mic.micGain, proposed, even_text(hardware_db, 0), tail));
        }
    } else if (mic.connected) {
        r.notes.emplace_back(
            "Hardware writes are off (BRANNOCK_ALLOW_HW_WRITES), so the mic's own gain stays where it is and the "
            "software trim does it all.");
    }
    // Tests the trim before it is limited to 24 dB, so the note can quote more than the trim will
    // supply.
    if (t > 12.0f)
        r.notes.push_back("You need " + even_text(t, 0) +
                          " dB more. Turn up your interface's or the system's input gain until the bar reaches the target "
                          "(software gain raises the noise with your voice); the trim makes up only what is left.");
    r.notes.emplace_back(
        "Auto gain (the leveler) takes it from here: it holds your speech at the target while the preamp keeps the "
        "headroom.");
    r.readRmsDb = round_half(readRmsDb, 10.0f);
    r.readPeakDb = round_half(readPeakDb, 10.0f);
    r.loudPeakDb = round_half(loudPeakDb, 10.0f);
    r.clipped = clipped;
    r.neededDb = needed;
    // This is the new trim setting itself, not a change to the old one. std::clamp lets a value
    // that is not a number through, and gaincal_apply_action sends such a trim as null.
    r.trimDb = std::clamp(t, -24.0f, 24.0f);
    r.trimBeforeDb = trimBeforeDb;
    const float hw_change =
        r.hardware ? (static_cast<float>(r.hardware->proposed) - static_cast<float>(r.hardware->current)) * 3.0f : 0.0f;
    // Uses the limited trim, so a shortfall shows: a peak of -60 with no hardware change and a
    // trim of 24 gives -36, not -12.
    r.expectedPeakDb = round_half(hw_change + loudPeakDb + r.trimDb, 10.0f);
    r.applied = false;
    return r;
}

Result<GainCalResult> plan_gain_calibration(std::span<const float> read, std::span<const float> loud,
                                            const MicGainInfo& mic, float trimBeforeDb) {
    const auto e_read = peak_envelope_db(read);
    const auto e_loud = peak_envelope_db(loud);
    float gate = -90.0f;
    if (!e_read.empty()) {
        auto sorted = e_read;
        std::sort(sorted.begin(), sorted.end());
        // The tenth percentile of the block peaks stands for the room's quiet level, and speech
        // must exceed it by 10 dB. A quiet level of -62 puts the gate at -52.
        gate = sorted[static_cast<std::size_t>(std::round(static_cast<float>(sorted.size() - 1) * 0.1f))] + 10.0f;
    }
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t b = 0; b < e_read.size(); ++b) {
        if (!(e_read[b] > gate)) continue;
        // Turns a block number back into a sample range, so 480 here must match the block size in
        // peak_envelope_db.
        const std::size_t end = std::min(read.size(), (b + 1) * 480);
        for (std::size_t k = b * 480; k < end; ++k) sum += static_cast<double>(read[k]) * read[k];
        count += end - b * 480;
    }
    // 48000 samples are a hundred full blocks above the gate. An empty recording also ends here,
    // before the division by count further down.
    if (count < 48000) return fail("Hardly any speech was heard while reading: is the right mic selected and unmuted?");
    const float read_peak = percentile(e_read, 0.99f);
    const float loud_peak = percentile(e_loud, 0.99f);
    // The loud line may be up to 3 dB quieter than the sentence: against -20, a loud peak of -22.5
    // passes and -23.5 fails.
    if (loud_peak < read_peak - 3.0f || loud_peak < -70.0f)
        return fail("The loud line was not louder than the sentence; try again and really go for it");
    float biggest = 0.0f;
    for (auto span : {read, loud})
        for (float x : span)
            if (!std::isnan(x)) biggest = std::max(biggest, std::fabs(x));
    // Looks at the largest single sample of both recordings, not the percentiles, so one clipped
    // sample is enough. The limit of -0.5 dBFS is an amplitude of about 0.944.
    const bool clipped = 20.0f * std::log10(std::max(biggest, 1e-10f)) >= -0.5f;
    const float rms_db = 20.0f * std::log10(std::max(static_cast<float>(std::sqrt(sum / static_cast<double>(count))), 1e-10f));
    return gaincal_advice_text(rms_db, read_peak, loud_peak, clipped, mic, trimBeforeDb);
}

Result<AssistantState> gaincal_start_action(AssistantShared& a) {
    if (!a.host->chain_running()) return fail("Start the chain (Chain page) before calibrating the gain");
    {
        // The running check and the new status share one lock, so two starts at once cannot both
        // pass.
        std::lock_guard g(a.m);
        if (a.gaincal && gaincal_running(a.gaincal->step)) return fail("The gain calibration is already running");
        // Cleared before the worker starts; a flag left from an earlier cancel would end the new
        // run at once.
        a.gaincal_cancel.store(false);
        a.gaincal = status_with(GainCalStep::read, std::string(kReadMessage), 0.0f, 8.0f);
    }
    emit_assistant_state(a);
    // The captured shared pointer keeps the assistant state alive for as long as the worker uses
    // it.
    auto self = a.shared_from_this();
    auto started = a.start_worker("bnk-gaincal", [self] { run_gain_calibration(*self); });
    if (!started) {
        // Nothing would move the status on: it ends as failed.
        GainCalStatus s = status_with(GainCalStep::failed, "That did not work", 1.0f, 0.0f);
        s.error = "Could not start the calibration: " + started.error();
        set_status(a, std::move(s));
        return fail("Could not start the calibration: " + started.error());
    }
    return build_assistant_state(a);
}

AssistantState gaincal_cancel_action(AssistantShared& a) {
    a.gaincal_cancel.store(true);
    bool running = false;
    {
        std::lock_guard g(a.m);
        running = a.gaincal && gaincal_running(a.gaincal->step);
    }
    // A running worker writes its own final status once it sees the flag. With none running, the
    // status is replaced here, which also drops a finished plan, so it can no longer be applied.
    if (!running) set_status(a, status_with(GainCalStep::cancelled, "Cancelled", 1.0f, 0.0f));
    return build_assistant_state(a);
}

Result<AssistantState> gaincal_apply_action(AssistantShared& a) {
    std::optional<GainCalStatus> status;
    {
        std::lock_guard g(a.m);
        status = a.gaincal;
    }
    if (!status) return fail("No gain calibration to apply");
    if (!status->result) return fail("The gain calibration has not finished");
    const GainCalResult& r = *status->result;
    // A step that fails does not stop the next ones; the reasons collect here and decide between
    // "Applied" and "Partly applied".
    std::vector<std::string> missed;
    if (r.hardware && r.hardware->proposed != r.hardware->current) {
        auto c = a.host->producer_change("mic.micGain", json(r.hardware->proposed),
                                         "gain calibration: loudest line to -12 dBFS");
        if (!c) missed.push_back(c.error());
        else if (!c->applied) missed.push_back(c->reason);
    }
    {
        const json trim = std::isfinite(r.trimDb) ? json(r.trimDb) : json(nullptr);
        auto c = a.host->producer_change("gain.trimDb", trim,
                                         "gain calibration: loud peaks " + even_text(r.loudPeakDb, 0) + " → " +
                                             even_text(r.expectedPeakDb, 0) + " dBFS");
        if (!c) missed.push_back(c.error());
        else if (!c->applied) missed.push_back(c->reason);
    }
    if (auto c = a.host->set_param("gain.mode", "auto"); !c) missed.push_back(c.error());
    const bool applied = missed.empty();
    std::string message = "Applied: auto gain takes it from here";
    if (!applied) {
        message = "Partly applied: ";
        for (std::size_t i = 0; i < missed.size(); ++i) message += (i ? "; " : "") + missed[i];
    }
    {
        std::lock_guard g(a.m);
        // The time is recorded even when the plan was only partly applied.
        a.library.gainCalAt = local_now_text();
    }
    save_assistant_library(a);
    {
        std::lock_guard g(a.m);
        // Tested again because the lock was released while the changes were made and the library
        // saved.
        if (a.gaincal) {
            a.gaincal->message = message;
            if (a.gaincal->result) a.gaincal->result->applied = applied;
        }
    }
    emit_assistant_state(a);
    return build_assistant_state(a);
}

}  // namespace bnk::assistant
