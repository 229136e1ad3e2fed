/*
 * Turns the chain's sample streams and per-block meter frames into held, smoothed readings and
 * hands them to a callback. The loop feeds paired input and output blocks to the shared meter
 * bank; once per interval it combines the bank's output row with the newest frame in a MeterHolds
 * that lives as long as the loop. The emitter built at the end is the receiving side: it stores
 * the output peak in two process-wide atomics and sends the JSON to the app, or records a failure
 * text in the engine.
 */
#include "engine/output/metering.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "engine/metering/analysis.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "json/writer.hpp"
#include "shell/app.hpp"

namespace bnk::engine::output {

namespace {

constexpr std::size_t kBlock = 960;

// Held peaks fall 2 dB per emission; a NaN newcomer keeps the fallen value.
float hold(float held, float fresh) {
    // Held -10 and fresh -20 give -12; held -10 and fresh -5 give -5. The last line stops the fall
    // at -100.
    float v = held - 2.0f;
    if (!std::isnan(fresh)) v = std::max(v, fresh);
    return std::max(v, -100.0f);
}

}  // namespace

// Each call moves the held state by one step, so it has to run once per emission. The fall is per
// call, not per second: 20 dB a second at the 100 ms interval, 4 dB a second at 500 ms.
OutputMeters MeterHolds::emit(const OutputMeterFrame& f, const RowReading& row, std::uint64_t xruns, double dt) {
    peak_in_ = hold(peak_in_, f.peakIn);
    true_peak_ = hold(true_peak_, row.true_peak_db);
    peak_out_ = hold(peak_out_, f.peakOut);
    // Loud time grows in real seconds and drains three times as fast: 6 s collected are gone after
    // 2 s at or below -16.
    if (row.short_term > -16.0f) loud_s_ += dt;
    else loud_s_ = std::max(0.0, loud_s_ - 3.0 * dt);
    // Goes 30 percent of the way to the new value. The state starts at 0, so a steady 100 reads
    // 30, 51, then 65.7.
    auto smooth = [](float& old, float v) { old += (v - old) * 0.3f; };
    for (std::size_t i = 0; i < stage_.size(); ++i) smooth(stage_[i], static_cast<float>(f.stageUs[i]));
    smooth(total_, static_cast<float>(f.totalUs));
    smooth(unmask_, static_cast<float>(f.unmaskUs));

    OutputMeters m;
    m.peakIn = peak_in_;
    m.rmsIn = f.rmsIn;
    m.peakOut = peak_out_;
    m.rmsOut = f.rmsOut;
    m.lufsShort = row.short_term;
    m.truePeakOut = true_peak_;
    m.levelerGainDb = f.levelerGainDb;
    m.levelerFrozen = f.levelerFrozen != 0;
    m.levelerLufs = f.levelerLufs;
    m.voicesGainDb = f.voicesGainDb;
    m.voicesActive = f.voicesActive != 0;
    m.voicesLufs = f.voicesLufs;
    m.upwardGainDb = f.upwardGainDb;
    m.transientDb = f.transientDb;
    m.limiterGrDb = f.limiterGrDb;
    m.gainReductionDb = f.limiterGrDb;
    m.cpuPercent = f.cpuPercent;
    m.xruns = xruns;
    m.sustainedLoudS = static_cast<float>(loud_s_);
    m.stageUs = stage_;
    m.totalUs = total_;
    m.unmaskDb = f.unmaskDb;
    m.unmaskUs = unmask_;
    return m;
}

// The keys are listed by hand; a field added to OutputMeters reaches the payload only when it is
// added here too.
std::string output_meters_json(const OutputMeters& m) {
    json::Writer w(json::Layout::Compact, 640);
    w.begin_object();
    w.key("peakIn").f32(m.peakIn);
    w.key("rmsIn").f32(m.rmsIn);
    w.key("peakOut").f32(m.peakOut);
    w.key("rmsOut").f32(m.rmsOut);
    w.key("lufsShort").f32(m.lufsShort);
    w.key("truePeakOut").f32(m.truePeakOut);
    w.key("levelerGainDb").f32(m.levelerGainDb);
    w.key("levelerFrozen").boolean(m.levelerFrozen);
    w.key("levelerLufs").f32(m.levelerLufs);
    w.key("voicesGainDb").f32(m.voicesGainDb);
    w.key("voicesActive").boolean(m.voicesActive);
    w.key("voicesLufs").f32(m.voicesLufs);
    w.key("upwardGainDb").f32(m.upwardGainDb);
    w.key("transientDb").f32(m.transientDb);
    w.key("limiterGrDb").f32(m.limiterGrDb);
    w.key("gainReductionDb").f32(m.gainReductionDb);
    w.key("cpuPercent").f32(m.cpuPercent);
    w.key("xruns").u64(m.xruns);
    w.key("sustainedLoudS").f32(m.sustainedLoudS);
    w.key("stageUs").begin_array();
    for (float v : m.stageUs) w.f32(v);
    w.end_array();
    w.key("totalUs").f32(m.totalUs);
    w.key("unmaskDb").f32(m.unmaskDb);
    w.key("unmaskUs").f32(m.unmaskUs);
    w.end_object();
    return w.take();
}

void run_output_metering(MeteringArgs a) {
    platform::Clock& clock = a.clock ? *a.clock : platform::clock();
    MeterBank& rows = MeterBank::instance();
    std::vector<float> in(kBlock), out(kBlock);
    MeterHolds holds;
    auto last = clock.steady_now();
    OutputMeterFrame frame{};
    for (;;) {
        // Both queues must hold a whole block before either is popped, so input and output advance
        // in step and a partial block waits for a later pass.
        while (a.input.size() >= kBlock && a.output.size() >= kBlock) {
            (void)a.input.pop(std::span<float>(in));
            (void)a.output.pop(std::span<float>(out));
            rows.push_block(kMeterRowOutput, out);
            rows.push_block(kMeterRowInput, in);
        }
        const auto now = clock.steady_now();
        const auto interval = std::chrono::milliseconds(SLOW_METERS.load(std::memory_order_relaxed) ? 500 : 100);
        if (now - last >= interval) {
            if (a.frames) {
                (void)a.frames.update();
                frame = a.frames.front();
            }
            // The measured time, not the nominal interval, so a late pass still adds the right
            // amount to the loud time.
            const double dt = std::chrono::duration<double>(now - last).count();
            last = now;
            if (a.emit) a.emit(holds.emit(frame, rows.read_row(kMeterRowOutput), a.run.xruns(), dt));
        }
        // Tested on both sides of the wait: a run already stopping skips the wait, and one stopped
        // during it ends without another emission.
        if (a.run.stopping()) break;
        if (a.wake) (void)a.wake->wait(std::chrono::milliseconds(5));
        else clock.sleep_for(std::chrono::milliseconds(5));
        if (a.run.stopping()) break;
    }
    // A failing thread left its text: the run's failure reaches the status.
    if (auto err = a.run.error(); err && a.emit) a.emit(*err);
}

std::function<void(MeterReport)> output_meter_emitter(std::weak_ptr<OutputEngine> weak) {
    return [weak](MeterReport report) {
        auto engine = weak.lock();
        if (!engine) return;
        if (auto* text = std::get_if<std::string>(&report)) {
            {
                // The flag and the text change under one lock, so a reader holding it sees both or
                // neither. The status is sent after the lock is released.
                std::lock_guard g(engine->lock);
                engine->running = false;
                engine->error = *text;
            }
            emit_output_status(*engine);
            return;
        }
        const auto& m = std::get<OutputMeters>(report);
        speakers_output_peak_db.store(m.peakOut, std::memory_order_relaxed);
        // Written after the peak with release order: a reader that loads this stamp with acquire
        // sees a peak at least as new as the stamp.
        speakers_output_peak_stamp.store(process_stamp_ms(), std::memory_order_release);
        std::shared_ptr<shell::App> app;
        {
            std::lock_guard g(engine->event_m);
            app = engine->app.lock();
        }
        if (app) app->emit("output:meters", output_meters_json(m));
    };
}

}  // namespace bnk::engine::output
