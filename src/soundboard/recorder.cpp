/*
 * Records the configured input device into a shared sample buffer on a background thread, then
 * turns that buffer into a summary or a library sound. A start stores the run, which holds its
 * thread, stop flag and outcome. A stop, or a status call that finds the run done, moves it out,
 * joins the thread and settles the outcome into the last summary or last error. Moving the run out
 * under run_m leaves the join to a single caller. The buffer outlives each run until the next
 * start clears it, and sound_trim copies a piece from it.
 */
#include "soundboard/recorder.hpp"
#include "log/threads.hpp"


#include <cmath>

#include "engine/engine.hpp"
#include "engine/stream/stream_capture_runner.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"
#include "soundboard/mod.hpp"

namespace bnk::soundboard {

namespace {

constexpr std::string_view kCrashed = "The recorder thread crashed";

// Takes a finished run's outcome: an error (or a crash) becomes the last error, a
// success the last summary. The run's thread has been joined.
Result<RecorderTake> settle_run(SoundboardState& s, RecorderRun& run) {
    auto& rec = s.recorder;
    // The crash mark is tested first because a run that threw never assigned its result.
    if (run.outcome->crashed || !run.outcome->result) {
        const std::string text = run.outcome->crashed ? std::string(kCrashed) : run.outcome->result.error();
        std::lock_guard g(rec.error_m);
        rec.error = text;
        return fail(text);
    }
    RecorderTake take;
    {
        std::lock_guard g(rec.take->m);
        take = summarise_take(rec.take->samples);
    }
    std::lock_guard g(rec.summary_m);
    rec.summary = take;
    return take;
}

// The shared pointers come by value, so the buffer, flag and outcome stay alive as long as the
// thread uses them.
void capture_body(std::shared_ptr<platform::Platform> platform, std::string device,
                  std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<engine::SharedSamples> take,
                  std::size_t limit, std::shared_ptr<RecorderOutcome> outcome) {
    try {
        engine::AppendUpToSink sink(take, limit);
        outcome->result = engine::run_capture_stream(platform->audio(), device, *stop, sink);
    } catch (...) {
        outcome->crashed = true;
    }
    // Set last, after the result or the crash mark, so whoever reads true finds the outcome
    // complete.
    outcome->done.store(true);
}

}  // namespace

SoundRecorder::SoundRecorder() : take(std::make_shared<engine::SharedSamples>()) {}

void RecorderTake::write(json::Writer& w) const {
    w.begin_object();
    w.key("durationSecs").f32(durationSecs);
    w.key("peakDb").f32(peakDb);
    w.key("peaks").f32_list(peaks);
    w.end_object();
}

std::string RecorderTake::serialize() const {
    json::Writer w(json::Layout::Compact, 2048);
    write(w);
    return w.take();
}

void RecorderStatus::write(json::Writer& w) const {
    w.begin_object();
    w.key("recording").boolean(recording);
    w.key("device").opt_str(device);
    w.key("seconds").f32(seconds);
    w.key("maxSecs").f32(maxSecs);
    w.key("take");
    if (take) take->write(w);
    else w.null();
    w.key("error").opt_str(error);
    w.end_object();
}

std::string RecorderStatus::serialize() const {
    json::Writer w(json::Layout::Compact, 2048);
    write(w);
    return w.take();
}

// Missing, zero, negative, NaN and infinite requests get the default length; only a finite request
// above the maximum is cut to it.
float recorder_limit(std::optional<double> max_secs) {
    if (max_secs && *max_secs > 0.0 && std::isfinite(*max_secs))
        return static_cast<float>(std::min(*max_secs, static_cast<double>(kRecorderMaxSecs)));
    return kRecorderDefaultSecs;
}

RecorderTake summarise_take(const std::vector<float>& samples) {
    RecorderTake t;
    t.peaks.assign(kTakePeaks, 0.0f);
    const std::size_t n = samples.size();
    // Rounded up so that kTakePeaks chunks cover every sample. With 2 * kTakePeaks + 1 samples the
    // chunk is 3, the samples run out early and the remaining peaks stay 0.
    const std::size_t chunk = std::max<std::size_t>((n + kTakePeaks - 1) / kTakePeaks, 1);
    std::size_t at = 0;
    for (std::size_t i = 0; i < kTakePeaks && at < n; ++i) {
        const std::size_t end = std::min(at + chunk, n);
        float p = 0.0f;
        for (; at < end; ++at) p = std::max(p, std::abs(samples[at]));  // NaN never wins
        t.peaks[i] = p;
    }
    float peak = 0.0f;
    for (float x : samples) peak = std::max(peak, std::abs(x));
    // A peak of 0.5 gives about -6 dB. The floor keeps silence from reaching log10(0) and equals
    // the formula's own value at 1e-10.
    t.peakDb = peak > 1e-10f ? 20.0f * std::log10(peak) : -200.0f;
    t.durationSecs = static_cast<float>(n) / 48000.0f;
    return t;
}

Result<RecorderStatus> recorder_start(SoundboardState& s, std::optional<double> max_secs) {
    const float limit = recorder_limit(max_secs);
    std::optional<std::string> device;
    if (s.engine) device = engine::engine_params_snapshot(*s.engine).inputDevice;
    if (!device || device->empty() || !s.platform) return fail("Choose an input device on the Chain page first");

    auto& rec = s.recorder;
    {
        // Held from the check until the new run is stored, so two simultaneous starts cannot both
        // pass.
        std::lock_guard run_lock(rec.run_m);
        if (rec.run) return fail("Already recording");
        const auto samples = static_cast<std::size_t>(48000.0 * limit);
        {
            std::lock_guard g(rec.take->m);
            // The old samples are let go before the new reservation, which covers the whole limit:
            // 2.5 s reserves 120000 samples.
            rec.take->samples.clear();
            rec.take->samples.shrink_to_fit();
            rec.take->samples.reserve(samples);
        }
        {
            std::lock_guard g(rec.error_m);
            rec.error.reset();
        }
        RecorderRun run;
        run.device = *device;
        run.stop = std::make_shared<std::atomic<bool>>(false);
        run.outcome = std::make_shared<RecorderOutcome>();
        run.maxSecs = limit;
        try {
            // Captures copies and nothing of the local run, which is moved into the recorder while
            // the thread may already be working.
            run.thread = crash::start_thread("bnk-recorder", [platform = s.platform, device = *device, stop = run.stop, take = rec.take,
                                                samples, outcome = run.outcome] {
                capture_body(platform, device, stop, take, samples, outcome);
            });
        } catch (const std::system_error& e) {
            return fail(std::string("Could not start the recorder thread: ") + e.what());
        }
        run.start = s.clock().steady_now();
        rec.run = std::move(run);
    }
    // recorder_status locks run_m itself, so this call has to come after the block above has
    // released it.
    return recorder_status(s);
}

// A run that reached its limit can still be collected here, but once a status call has settled it
// the answer is "Not recording".
Result<RecorderTake> recorder_stop(SoundboardState& s) {
    std::optional<RecorderRun> run;
    {
        std::lock_guard g(s.recorder.run_m);
        run = std::move(s.recorder.run);
        // A moved-from optional still counts as holding a value; without the reset the next start
        // would be refused.
        s.recorder.run.reset();
    }
    if (!run) return fail("Not recording");
    run->stop->store(true);
    // Joined outside run_m, so status calls are not held up while the capture winds down.
    if (run->thread.joinable()) run->thread.join();
    return settle_run(s, *run);
}

// run_m is held throughout, and the take, summary and error locks are taken inside it. Code
// holding one of those must not then take run_m.
RecorderStatus recorder_status(SoundboardState& s) {
    auto& rec = s.recorder;
    RecorderStatus st;
    std::lock_guard run_lock(rec.run_m);
    if (rec.run && rec.run->outcome->done.load()) {
        // Ended by itself (the limit): collected here, so the status never waits.
        auto run = std::move(*rec.run);
        rec.run.reset();
        if (run.thread.joinable()) run.thread.join();
        (void)settle_run(s, run);
    }
    if (rec.run) {
        st.recording = true;
        st.device = rec.run->device;
        st.maxSecs = rec.run->maxSecs;
        const auto elapsed = std::chrono::duration<float>(s.clock().steady_now() - rec.run->start).count();
        // This is clock time since the start, not samples captured, so it is capped: 5.2 s into a
        // 5 s run shows 5.
        st.seconds = std::clamp(elapsed, 0.0f, rec.run->maxSecs);
    }
    {
        std::lock_guard g(rec.summary_m);
        st.take = rec.summary;
    }
    {
        std::lock_guard g(rec.error_m);
        st.error = rec.error;
    }
    return st;
}

// Unlike recorder_stop, the outcome is dropped, leaving the last summary and error as they were.
void recorder_shutdown(SoundboardState& s) {
    std::optional<RecorderRun> run;
    {
        std::lock_guard g(s.recorder.run_m);
        run = std::move(s.recorder.run);
        s.recorder.run.reset();
    }
    if (!run) return;
    run->stop->store(true);
    if (run->thread.joinable()) run->thread.join();
}

Result<Sound> sound_trim(SoundboardState& s, float start_secs, float end_secs, std::string_view name) {
    {
        std::lock_guard g(s.recorder.run_m);
        if (s.recorder.run) return fail("Stop the recording first");
    }
    std::vector<float> part;
    {
        std::lock_guard g(s.recorder.take->m);
        const auto& take = s.recorder.take->samples;
        const std::size_t n = take.size();
        if (n == 0) return fail("Nothing has been recorded yet");
        const float d = static_cast<float>(n) / 48000.0f;
        // NaN limits to the range's low end.
        const auto limit = [](float v, float lo, float hi) { return !(v >= lo) ? lo : std::min(v, hi); };
        const float st = limit(start_secs, 0.0f, d);
        // An end of zero, below zero or NaN means the end of the take. For a 2 s take, start 0.5
        // and end 0 select samples 24000 to 96000.
        const float en = end_secs > 0.0f ? limit(end_secs, st, d) : d;
        const auto whole = [](float v) -> std::size_t {
            if (!(v > 0.0f)) return 0;
            if (v >= static_cast<float>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
            return static_cast<std::size_t>(v);
        };
        const std::size_t a = whole(st * 48000.0f);
        // Limited to n because the trip through float seconds can round past the last sample.
        const std::size_t b = std::min(whole(en * 48000.0f), n);
        // 48 samples last 1 ms, and the shortest selection accepted is 49. Adding to a, rather
        // than subtracting from b, avoids unsigned wraparound when a is past b.
        if (a + 48 >= b) return fail("The selection is shorter than 1 ms");
        part.assign(take.begin() + static_cast<std::ptrdiff_t>(a), take.begin() + static_cast<std::ptrdiff_t>(b));
    }
    // The piece is already a private copy, so the take's lock is free while the clip is added.
    return SoundLibrary::add_clip(s, name, std::move(part));
}

}  // namespace bnk::soundboard
