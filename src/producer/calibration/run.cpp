// The guided calibration's run (start, each meter snapshot, cancel, the stall rule),
// applying its proposal as the base profile, and the summary from the service.
#include "producer/calibration/calibration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "device/manager.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "producer/calibration/base_profile.hpp"
#include "producer/producer.hpp"
#include "producer/slow_loop.hpp"
#include "producer/text.hpp"
#include "shell/app.hpp"

namespace bnk::producer {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Seconds per step. The first three add up to the forty seconds of a run. The last counts from the
// clap and not from the start of its step, so a clap heard at 14.9 s keeps the step open until
// about 16.4 s.
constexpr float kSilenceS = 5.0f, kPassageS = 20.0f, kClapS = 15.0f, kAfterClapS = 1.5f;

// Run times come from the producer's own steady clock, so a change of the wall clock cannot
// stretch or cut a step.
CalInstant steady_of(const Producer& p) { return p.clock().steady_now().time_since_epoch(); }

float seconds(CalInstant d) { return std::chrono::duration<float>(d).count(); }

// The event carries the value form, like every event payload.
void emit_calibration(const Producer& p, const CalibrationStatus& s) {
    // Without an app there is nobody to tell and the event is dropped. Invalid UTF-8 in a message
    // or reason is replaced, where a strict dump would throw.
    if (auto a = p.app()) a->emit("producer:calibration", s.to_value().dump(-1, ' ', false, json::error_handler_t::replace));
}

// The new step starts at the snapshot that ended the old one, so an overrun is not taken from the
// next step: silence that ends at 5.1 s still leaves the passage its full 20 s.
void set_step(CalibrationRun& run, CalibrationStep step, CalInstant now) {
    run.step = step;
    run.stepStartedAt = now;
}

}  // namespace

// Backdating lastStatusAt by a second lets the first snapshot past the 250 ms limit on status
// updates. Setting lastFrameAt to now makes the stall rule count from the start, so a run that
// never gets a snapshot ends too. The reserved sizes are no limits; the lists grow past them.
CalibrationRun CalibrationRun::starting(CalInstant now) {
    CalibrationRun r;
    r.silenceFrames.reserve(120);
    r.passageFrames.reserve(420);
    r.clapFrames.reserve(400);
    r.stepStartedAt = now;
    r.lastStatusAt = now - 1s;
    r.lastFrameAt = now;
    return r;
}

// Works out progress from the current step's start alone and changes nothing in the run. Twelve
// seconds into the passage gives progress 0.6 and 8 seconds left.
CalibrationStatus calibration_status_from_run(const CalibrationRun& run, CalInstant now,
                                              std::optional<CalibrationResult> result) {
    CalibrationStatus s;
    s.step = run.step;
    s.live = run.live;
    s.result = std::move(result);
    float duration = 0.0f;
    CalInstant from = run.stepStartedAt;
    switch (run.step) {
        case CalibrationStep::Silence:
            s.message = "Stay quiet: measuring the room's noise floor";
            duration = kSilenceS;
            break;
        case CalibrationStep::Passage:
            s.message = "Read a passage aloud in your normal voice, at your usual distance";
            duration = kPassageS;
            break;
        case CalibrationStep::Clap:
            if (run.clapAt) {
                s.message = "Got it, listening to the decay\u2026";
                duration = kAfterClapS;
                // From here the countdown restarts at the clap, so progress falls back towards 0
                // when the clap is heard.
                from = *run.clapAt;
            } else {
                s.message = "Clap your hands once, sharply";
                duration = kClapS;
            }
            break;
        // These steps have no length of their own. Returning here also keeps the zero duration out
        // of the division below.
        default:
            s.message = "Analysing\u2026";
            s.progress = 1.0f;
            s.secondsLeft = 0.0f;
            return s;
    }
    // A step changes only when a snapshot arrives, so elapsed can exceed the duration; the limits
    // hold progress at 1 and the time left at 0 until then.
    const float elapsed = seconds(now - from);
    s.progress = std::clamp(elapsed / duration, 0.0f, 1.0f);
    s.secondsLeft = std::max(duration - elapsed, 0.0f);
    return s;
}

// Takes one snapshot through the run: live values, then the step's own list, then a possible step
// change. It works on the run and the settings without locking, so the caller must hold the
// producer lock. It returns a status only when one is due, and the last one carries the analysed
// result.
std::optional<CalibrationStatus> Producer::feed_calibration(const engine::Meters& m) {
    if (!calibration_run) return std::nullopt;
    CalibrationRun& run = *calibration_run;
    const CalInstant now = steady_of(*this);
    run.lastFrameAt = now;
    run.live.rmsDb = m.rmsIn;
    run.live.peakDb = m.peakIn;
    run.live.lufsShort = m.lufsShort;
    run.live.tilt = m.spectralTilt;
    run.live.sibilance = m.sibilance;
    run.live.plosivesPerS = m.plosivesPerS;
    run.live.speechActive = m.speechActive;
    CalibrationFrame frame = calibration_frame(m);
    const float elapsed = seconds(now - run.stepStartedAt);
    const CalibrationStep before = run.step;
    switch (run.step) {
        case CalibrationStep::Silence:
            run.silenceFrames.push_back(std::move(frame));
            // The floor is worked out again over the whole silence list at each snapshot, with the
            // engine's own noise floor used while no finite level exists. Only this step writes
            // it, so its last value is the reference for the clap.
            run.clapFloorDb = calibration_floor(run.silenceFrames).value_or(m.noiseFloorDb);
            run.live.floorDb = run.clapFloorDb;
            run.live.humHz = calibration_hum(run.silenceFrames);
            // The frame that reaches the limit has already been stored, so it belongs to the step
            // it ends.
            if (elapsed >= kSilenceS) set_step(run, CalibrationStep::Passage, now);
            break;
        case CalibrationStep::Passage:
            run.passageFrames.push_back(std::move(frame));
            if (elapsed >= kPassageS) set_step(run, CalibrationStep::Clap, now);
            break;
        case CalibrationStep::Clap:
            if (!run.clapAt) {
                // With a floor of -60 dB, a sharp clap needs a peak above -20, an RMS above -35
                // and no speech. The loud rule needs an RMS above -25 and ignores the speech flag,
                // so it waits one second, which keeps the end of the reading from matching it.
                const bool sharp = m.peakIn > -20.0f && m.rmsIn > run.clapFloorDb + 25.0f && !m.speechActive;
                const bool loud = elapsed >= 1.0f && m.rmsIn > run.clapFloorDb + 35.0f;
                if (sharp || loud) {
                    run.clapAt = now;
                    run.live.clapDetected = true;
                }
            }
            // Frames before the clap are dropped, and the one that revealed it is the first kept.
            // If no clap comes, the list stays empty and the analysis receives it so.
            if (run.clapAt) run.clapFrames.push_back(std::move(frame));
            if (run.clapAt ? seconds(now - *run.clapAt) >= kAfterClapS : elapsed >= kClapS)
                set_step(run, CalibrationStep::Analysing, now);
            break;
        default: break;
    }
    // At most one status per 250 ms, but a step change always passes. The run is finished further
    // down, so holding back the change to Analysing would leave it open.
    if (run.step == before && now - run.lastStatusAt < 250ms) return std::nullopt;
    run.lastStatusAt = now;
    CalibrationStatus status = calibration_status_from_run(run, now, std::nullopt);
    if (status.step != CalibrationStep::Analysing) return status;

    // The run ends here; the lock order is the producer, then the engine or the device.
    CalibrationRun done = std::move(*calibration_run);
    // A moved-from optional still holds a value, so without the reset a new start would be refused
    // as already running. The reference run is dead from here on and must not be used below.
    calibration_run.reset();
    // Without an engine the analysis compares against default parameters; without a device the
    // microphone facts stay at not connected.
    const engine::EngineParams params = deps.engine ? engine::engine_params_snapshot(*deps.engine) : engine::EngineParams{};
    MicFactsForCalibration mic;
    if (deps.device) {
        const device::MicState st = device::device_state_snapshot(*deps.device);
        mic = {st.connected, st.micGain};
    }
    status.result = analyse_calibration(done.silenceFrames, done.passageFrames, done.clapFrames, params, mic, settings);
    // Analysis happens within this same call, so the caller gets Done directly and never sees a
    // status of Analysing.
    status.step = CalibrationStep::Done;
    status.progress = 1.0f;
    status.secondsLeft = 0.0f;
    status.message = "Done: review the numbers and apply";
    return status;
}

// Stores the status before sending the event, so a listener that asks back finds it at least as
// new as the event. The event goes out after the lock is released.
void Producer::publish_calibration(const CalibrationStatus& s) {
    {
        std::lock_guard g(lock);
        calibration_latest = s;
    }
    emit_calibration(*this, s);
}

void after_calibration_feed(Producer& p, std::optional<CalibrationStatus> status) {
    if (!status) return;
    p.publish_calibration(*status);
    // Only a finished run goes further. Its result is already published, so a missing key or a
    // failed thread start costs just the summary.
    if (status->step != CalibrationStep::Done || !status->result) return;
    auto key = producer_api_key(p.deps.credentials.get());
    if (!key) return;
    try {
        // Short-lived and detached: it may wait on the service for a minute and a half,
        // and touches the producer only through a weak reference.
        crash::start_thread("producer-calsum", [result = *status->result, key = std::move(*key),
                                                weak = p.weak_from_this()]() mutable {
            summarise_calibration(std::move(result), std::move(key), std::move(weak));
        }).detach();
    } catch (const std::exception& e) {
        log::warn(kCalibrateLog, "calibration summary: could not start its thread: {}", e.what());
    }
}

Result<CalibrationStatus> start_calibration(Producer& p) {
    // The engine is asked before the producer lock is taken.
    const bool engine_running = p.deps.engine && engine::engine_status_running(*p.deps.engine);
    CalibrationStatus status;
    {
        std::lock_guard g(p.lock);
        const CalInstant now = steady_of(p);
        // Recent meter readings also count as a running engine: a frame 1.5 s old is enough, one 2
        // s old is not.
        const bool fresh_meters = p.last_frame_at && (*p.last_frame_at > now || now - *p.last_frame_at < 2s);
        if (!engine_running && !fresh_meters) return fail(std::string(kEngineNotRunningForCalibration));
        // Refusing here protects the frames already gathered, which the assignment below would
        // throw away.
        if (p.calibration_run) return fail(std::string(kCalibrationRunning));
        p.calibration_run = CalibrationRun::starting(now);
        status = calibration_status_from_run(*p.calibration_run, now, std::nullopt);
        p.calibration_latest = status;
    }
    emit_calibration(p, status);
    return status;
}

namespace {

// Ends the run (if any) as cancelled with the message, keeping the latest live values.
void end_as_cancelled(Producer& p, std::string message, bool only_when_stalled) {
    CalibrationStatus status;
    {
        std::lock_guard g(p.lock);
        const CalInstant now = steady_of(p);
        // The age is tested under the same lock that guards the reset, so a snapshot cannot slip
        // in between. A plain cancel skips this test: even with no run it publishes Cancelled and
        // clears the last result.
        if (only_when_stalled &&
            (!p.calibration_run || now - p.calibration_run->lastFrameAt < kCalibrationStall))
            return;
        p.calibration_run.reset();
        // If nothing was ever published, a throwaway run supplies a status with default live
        // values.
        status = p.calibration_latest ? *p.calibration_latest
                                      : calibration_status_from_run(CalibrationRun::starting(now), now, std::nullopt);
        status.step = CalibrationStep::Cancelled;
        status.message = std::move(message);
        // With the result gone, apply_calibration refuses until another run has finished.
        status.result.reset();
        p.calibration_latest = status;
    }
    if (only_when_stalled) log::warn(kCalibrateLog, "{}", status.message);
    emit_calibration(p, status);
}

}  // namespace

void cancel_calibration(Producer& p) { end_as_cancelled(p, "Calibration cancelled", false); }

void check_calibration_stall(Producer& p) { end_as_cancelled(p, std::string(kCalibrationEngineStopped), true); }

// Applies the changes one by one, then saves the chain that came out of them as the base profile.
// The separate apply lock is held throughout, so two applies cannot mix, while the producer lock
// stays free for the calls below that take it.
Result<CalibrationStatus> apply_calibration(Producer& p) {
    std::lock_guard serial(p.apply_lock);
    auto latest = p.calibration();
    if (!latest) return fail("No calibration result to apply");
    if (!latest->result) return fail("The calibration has not finished");
    CalibrationResult result = *latest->result;

    std::vector<std::string> failures;
    for (const auto& c : result.changes) {
        auto r = apply_producer_change(p, ProducerSource::User, c.param, c.to, "calibration: " + c.reason);
        // A refused change does not stop the ones after it; the failures are gathered and reported
        // at the end.
        if (!r) failures.push_back(c.param + ": " + r.error());
    }
    // The gain is set only when it differs from the current one, and a refusal is not counted
    // among the failures.
    if (result.micGain && result.micGain->proposed != result.micGain->current)
        (void)apply_producer_change(p, ProducerSource::User, "mic.micGain", json(result.micGain->proposed),
                                    "calibration: " + result.micGain->note);

    const std::string saved_at = rfc3339_local_seconds(p);
    // Read after the changes, so the saved parameters include them.
    const engine::EngineParams params =
        p.deps.engine ? engine::engine_params_snapshot(*p.deps.engine) : engine::EngineParams{};
    json measured;
    try {
        measured = result.measured.to_value();
    } catch (const std::exception&) {
        // Null is a valid calibration member, so the profile can still be saved without its
        // measurements.
        measured = nullptr;
    }
    const auto path = base_profile_path();
    if (!path) return fail("No configuration directory available");
    if (auto st = write_producer_file(*path, base_profile_text(saved_at, params, measured)); !st) return fail(st.error());
    // Checked after the write: on a partial failure the profile is already on disk, but the
    // published status does not become applied.
    if (!failures.empty()) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        return fail("Some settings could not be applied: " + joined);
    }

    // The saved time is taken from the file read back, so it is present only if the file reads as
    // a whole profile.
    const auto back = read_base_profile();
    result.applied = true;
    result.savedAt = back ? std::optional<std::string>(back->savedAt) : std::nullopt;
    CalibrationStatus status = *latest;
    status.message = "Applied and saved as the Base profile";
    status.result = std::move(result);
    p.publish_calibration(status);
    p.emit_state();
    return status;
}

void summarise_calibration(CalibrationResult result, std::string key, std::weak_ptr<Producer> weak) {
    LlmEndpoint endpoint;
    {
        auto p = weak.lock();
        if (!p) return;
        // The endpoint is copied and the strong reference dropped at once, so the long wait for
        // the service does not keep the producer alive.
        endpoint = p->deps.llm;
    }
    std::string measured;
    try {
        // If this throws, the text stays empty and the request goes out without measurements.
        measured = result.measured.to_ordered().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
    }
    auto compact = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
    std::string lines;
    for (const auto& c : result.changes)
        lines += (lines.empty() ? "" : "\n") +
                 fmt::format("{} {} \u2192 {} ({})", c.param, compact(c.from), compact(c.to), c.reason);
    const std::string hw = result.micGain ? fmt::format("micGain {} \u2192 {} ({})", result.micGain->current,
                                                        result.micGain->proposed, result.micGain->note)
                                          : std::string("n/a");
    LlmRequest req;
    req.model = endpoint.typed_model;
    req.effort = "low";
    req.maxTokens = 400;
    req.system =
        "You summarise a microphone calibration for a podcaster in three short sentences: what the room and voice "
        "measured like, what the settings do about it, and one practical tip. Plain language, no lists, no hedging.";
    req.user = "Measurements (dBFS unless noted):\n" + measured + "\n\nSettings applied:\n" + lines +
               "\n\nHardware gain: " + hw;
    auto reply = call_llm_messages(key, req, endpoint);
    // Wiped before the reply is examined, so a failed call clears the key as well.
    platform::wipe_secret(key);
    if (!reply) {
        log::warn(kCalibrateLog, "calibration summary: {}", reply.error());
        return;
    }
    auto p = weak.lock();
    if (!p) return;
    std::string text = trim(reply->text);
    // Reading the latest status again, instead of using the result passed in, keeps the applied
    // mark of an apply that finished during the wait. After a cancel there is no result and the
    // summary is dropped.
    auto latest = p->calibration();
    if (!latest || !latest->result) return;
    latest->result->summary = std::move(text);
    p->publish_calibration(*latest);
}

}  // namespace bnk::producer
