/*
 * Builds the engine's status report and writes it as JSON. A build first takes dropouts and errors
 * from the running streams into the shared core, then adds up the delays of the processing stages
 * and combines them with either measured or estimated device timing. From these it chooses which
 * signal the user hears of themselves, the figures for it and at most one warning. Results are
 * stored back in the core as well as returned, so building a status changes state and needs the
 * engine's lock. The JSON functions are templates over the writer, so compact text and the JSON
 * tree come from the same walk and share their keys.
 */
#include "engine/status.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "engine/engine_shared.hpp"
#include "json/writer.hpp"
#include "engine/dsp/aec.hpp"
#include "engine/dsp/limiter.hpp"

namespace bnk::engine {

namespace {

// Holds for 48 kHz only: 480 samples give 10 ms and 1023 give about 21.3 ms.
float ms_of(std::uint64_t samples) { return static_cast<float>(samples) * 1000.0f / 48000.0f; }

// Whole milliseconds for the warning texts, ties to even.
std::string whole(float v) { return fmt::format("{}", static_cast<long long>(std::nearbyint(v))); }

// Writes only the value, so the caller must have written the key just before. An absent figure
// becomes null and the key stays in the object.
template <class W>
void write_opt_f32(W& w, const std::optional<float>& v) {
    if (v) w.f32(*v);
    else w.null();
}

template <class W>
void write_sidetone(W& w, const SidetoneStatus& s) {
    w.begin_object();
    w.key("tap").str(s.tap);
    w.key("latencyMs").f32(s.latencyMs);
    w.key("tapMs").f32(s.tapMs);
    w.key("pathMs").f32(s.pathMs);
    w.key("safetyMs").f32(s.safetyMs);
    w.key("rawMs").f32(s.rawMs);
    w.key("processedMs").f32(s.processedMs);
    w.key("fastMs").f32(s.fastMs);
    w.key("neuralMs").f32(s.neuralMs);
    w.key("neuralActive").boolean(s.neuralActive);
    w.key("approx").boolean(s.approx);
    w.key("warn").opt_str(s.warn);
    w.key("deviceMode").opt_str(s.deviceMode);
    w.key("deviceNote").opt_str(s.deviceNote);
    w.key("periodMs");
    write_opt_f32(w, s.periodMs);
    w.key("graphCycle");
    if (s.graphCycle) w.boolean(*s.graphCycle);
    else w.null();
    w.key("estimated").boolean(s.estimated);
    w.key("hasMonitor").boolean(s.hasMonitor);
    w.end_object();
}

template <class W>
void write_monitor_fx(W& w, const MonitorFxStatus& s) {
    w.begin_object();
    w.key("enabled").boolean(s.enabled);
    w.key("audible").boolean(s.audible);
    w.key("heardOn").begin_array();
    for (const auto& h : s.heardOn) w.str(h);
    w.end_array();
    w.key("reverbPaused").boolean(s.reverbPaused);
    w.key("delayPaused").boolean(s.delayPaused);
    w.key("delayMs").f32(s.delayMs);
    w.key("note").opt_str(s.note);
    w.end_object();
}

// Every key is written in every state: absent names, times and sub-objects become null, so a
// reader can tell "none" from zero without testing for missing keys.
template <class W>
void write_status(W& w, const EngineStatus& s) {
    w.begin_object();
    w.key("running").boolean(s.running);
    w.key("inputDevice").opt_str(s.inputDevice);
    w.key("outputDevice").opt_str(s.outputDevice);
    w.key("monitorDevice").opt_str(s.monitorDevice);
    w.key("sampleRate").u64(s.sampleRate);
    w.key("blockSize").u64(s.blockSize);
    w.key("latencyMs").f32(s.latencyMs);
    w.key("safetyMs").f32(s.safetyMs);
    w.key("safetyReason").opt_str(s.safetyReason);
    w.key("safetyDownAtMs");
    if (s.safetyDownAtMs) w.u64(*s.safetyDownAtMs);
    else w.null();
    w.key("xruns").u64(s.xruns);
    w.key("error").opt_str(s.error);
    w.key("sidetone");
    if (s.sidetone) write_sidetone(w, *s.sidetone);
    else w.null();
    w.key("monitorFx");
    if (s.monitorFx) write_monitor_fx(w, *s.monitorFx);
    else w.null();
    w.end_object();
}

// Length of a note division in quarter-note beats. A dotted eighth is one and a half times 0.5, a
// triplet eighth two thirds of it. An unknown name counts as a plain eighth.
double division_beats(std::string_view d) {
    if (d == "1/4") return 1.0;
    if (d == "1/8") return 0.5;
    if (d == "1/8d") return 0.75;
    if (d == "1/8t") return 1.0 / 3.0;
    if (d == "1/16") return 0.25;
    return 0.5;
}

// Works from the parameters and the chosen tap alone and touches no shared state. The tap has to
// be settled first, because "off" removes the headphones from the places where the wet signal is
// heard.
MonitorFxStatus monitor_fx_status(const EngineParams& p, std::string_view tap) {
    MonitorFxStatus m;
    const auto& fx = p.monitorFx;
    // With push-to-voice the voice preset counts only while the key is held, so the paused flags
    // below can change with each press.
    const bool voice_active = p.voice.enabled && (!p.voice.pushToVoice || p.voice.held);
    // An effect gives way only to its own counterpart: the preset's reverb pauses this reverb, and
    // the preset's echo pauses this delay.
    const bool reverb_in = fx.reverb.enabled && !(voice_active && p.voice.reverb.enabled);
    const bool delay_in = fx.delay.enabled && !(voice_active && p.voice.echo.enabled);
    m.enabled = fx.enabled;
    m.reverbPaused = fx.reverb.enabled && !reverb_in;
    m.delayPaused = fx.delay.enabled && !delay_in;
    m.audible = fx.enabled && (reverb_in || delay_in);
    // The list can stay empty although an effect is audible, for example with no monitor chosen
    // and the wet signal sent neither to the recorder nor everywhere.
    if (m.audible) {
        if (p.monitorDevice && tap != "off") m.heardOn.emplace_back("headphones");
        if (fx.wetTo == "record" || fx.wetTo == "everything") m.heardOn.emplace_back("recorder");
        if (fx.wetTo == "everything") m.heardOn.emplace_back("virtualMics");
    }
    // One note at most, the most basic obstacle first: without a monitor, neither the tap nor a
    // paused effect would matter to the listener.
    if (fx.enabled) {
        if (!p.monitorDevice) {
            m.note = "Choose a monitor (your headphones) on the Chain page to hear the wet monitor.";
        } else if (tap == "off") {
            m.note = "Hear myself is off, so there is no voice in the monitor to add the wet to.";
        } else if (m.reverbPaused || m.delayPaused) {
            const char* what = m.reverbPaused && m.delayPaused ? "reverb and echo" : m.reverbPaused ? "reverb" : "echo";
            m.note = fmt::format("Paused: the voice preset has its own {} on, and one is enough.", what);
        }
    }
    // The delay is worked out in whole samples and then turned back into milliseconds. At tempo
    // 120 a "1/8d" gives 60 / 120 * 0.75 * 48000 = 18000 samples, reported as 375 ms.
    double n = 0.0;
    if (fx.delay.division == "free") {
        n = std::round(static_cast<double>(std::clamp(fx.delay.timeMs, 20.0f, 1000.0f)) * 48000.0 / 1000.0);
    } else {
        const double tempo = std::clamp(static_cast<double>(p.music.tempo), 40.0, 240.0);
        n = std::round(60.0 / tempo * division_beats(fx.delay.division) * 48000.0);
    }
    // The negated test also catches NaN, which would pass through the clamps above and has no
    // defined conversion to an integer. It becomes one sample.
    if (!(n >= 1.0)) n = 1.0;
    n = std::min(n, 131071.0);
    m.delayMs = ms_of(static_cast<std::uint64_t>(n));
    return m;
}

}  // namespace

// Appends to the caller's string and leaves what is already in it.
void EngineStatus::to_json_compact(std::string& out) const {
    json::Writer w(json::Layout::Compact, 512);
    write_status(w, *this);
    out += w.text();
}

std::string EngineStatus::to_json_compact() const {
    std::string out;
    to_json_compact(out);
    return out;
}

nlohmann::json engine_status_to_value(const EngineStatus& s) {
    json::TreeWriter w;
    write_status(w, s);
    return w.take();
}

nlohmann::json sidetone_status_to_value(const SidetoneStatus& s) {
    json::TreeWriter w;
    write_sidetone(w, s);
    return w.take();
}

nlohmann::json monitor_fx_status_to_value(const MonitorFxStatus& s) {
    json::TreeWriter w;
    write_monitor_fx(w, s);
    return w.take();
}

namespace {

// The running engine's dropouts and error, taken into the core.
void take_stream_news(EngineCore& core) {
    // With no engine the core keeps the dropout count and error it last took, so a stopped chain
    // can still report why it ended.
    if (core.engine) {
        if (core.engine->fault.dropouts) core.xruns = core.engine->fault.dropouts->load();
        if (core.engine->fault.error) {
            std::lock_guard g(core.engine->fault.error->m);
            // A stream error ends the run as far as the status goes and replaces a monitor error.
            // Clearing the monitor mark keeps a later monitor recovery from wiping this error.
            if (core.engine->fault.error->text) {
                core.running = false;
                core.error = core.engine->fault.error->text;
                core.error_is_monitors = false;
            }
        }
        if (core.engine->monitor_error) {
            std::lock_guard g(core.engine->monitor_error->m);
            // A monitor failure leaves the chain running and never covers another error. It may
            // replace an earlier monitor text, and it is withdrawn below once the monitor's own
            // error is gone.
            if (core.engine->monitor_error->text && (!core.error || core.error_is_monitors)) {
                core.error = "Monitor device: " + *core.engine->monitor_error->text;
                core.error_is_monitors = true;
            } else if (!core.engine->monitor_error->text && core.error_is_monitors) {
                core.error.reset();
                core.error_is_monitors = false;
            }
        }
    }
}

// The way the audio takes from the microphone to a render thread's device on a sound
// server (ms), from both servers' timing of their streams; none until they told it and the
// thread's level settled.
std::optional<float> way_ms(const RenderFigures& f) {
    // INT32_MIN marks a way that is not known yet. Other values are in samples, negative ones
    // count as 0, and 480 becomes 10 ms.
    const auto way = f.way.load(std::memory_order_relaxed);
    if (way == INT32_MIN) return std::nullopt;
    return static_cast<float>(std::max(way, 0)) / 48.0f;
}

}  // namespace

// The caller holds the engine's lock throughout. The fault and monitor error mutexes are taken
// inside it, so code holding one of those must not then wait for the engine's lock.
EngineStatus build_status_locked(EngineCore& core) {
    const EngineParams& p = core.params;
    take_stream_news(core);

    // Stage latencies.
    const bool neural_flag = p.voice.neural.enabled && p.voice.neural.model && core.neural_blocks.has_value();
    // The model's latency is counted in blocks of 480 samples: 12 blocks are 5760 samples, or 120
    // ms.
    const std::uint64_t neural_samples = core.neural_blocks ? static_cast<std::uint64_t>(*core.neural_blocks) * 480 : 0;
    const bool R = p.voice.enabled && neural_flag;
    // The voice block's share is capped at 16384 samples, about 341 ms, however slow the model is.
    // With the voice off it is 0, even if a model is loaded.
    const std::uint64_t voice_block =
        p.voice.enabled ? std::min<std::uint64_t>((neural_flag ? neural_samples : 0) + (p.voice.pitch.enabled ? 1023 : 0), 16384)
                        : 0;
    // Look-ahead of the full chain in samples. Denoise, pitch and tune alone would give 480 + 1023
    // + 720 = 2223, about 46.3 ms. The atomics are read afresh at each build, so the sum can
    // change without any parameter changing.
    const std::uint64_t chain = voice_block + (p.denoise.enabled ? 480 : 0) + COHOST_ALIGN_SAMPLES.load() +
                                (AEC_RUNNING.load() ? dsp::kAecFallbackDelay : 0) + (p.limiter.enabled ? dsp::kChainLimiterDelay : 0) +
                                RACK_LATENCY_SAMPLES[0].load() + RACK_LATENCY_SAMPLES[1].load() +
                                RACK_UNCOMPENSATED_SAMPLES[0].load() + RACK_UNCOMPENSATED_SAMPLES[1].load() +
                                (p.tune.enabled ? 720 : 0);
    const float safety = static_cast<float>(p.buffer.safetyMs);
    // The chain adds its look-ahead only while it runs.
    const std::uint64_t look_ahead = p.bypass ? 0 : chain;

    // Total latency and the monitor report: on a sound server what the output thread keeps,
    // else the start's estimate with the current safety buffer.
    std::optional<MonitorReport> report;
    // A figure a sound server's timing tells is published only once it is known: until
    // then 0 ("not known yet"), never an estimate in its place.
    std::optional<float> monitor_kept;
    bool monitor_unknown = false;
    if (core.running) {
        // On a sound server the way the servers' own timing of the capture's stream and the
        // output's tells; elsewhere the start's estimate.
        const RenderFigures* out = core.engine ? core.engine->output_figures.get() : nullptr;
        const bool out_timed = out && out->timed.load(std::memory_order_relaxed);
        std::optional<float> way = out_timed ? way_ms(*out) : std::nullopt;
        bool monitor_timed = false;
        if (core.engine && core.engine->monitor_device) {
            const RenderFigures& mon = *core.engine->monitor_figures;
            if (mon.timed.load(std::memory_order_relaxed)) {
                monitor_timed = true;
                monitor_kept = way_ms(mon);
            }
        }
        // Hear myself and the mic are told together once both are known: one known polls
        // before the other would set a figure beside a "not known yet" for the same voice.
        // (A monitor that failed, or that nothing reaches, tells nothing to wait for.)
        bool monitor_failed = false;
        if (core.engine && core.engine->monitor_error) {
            std::lock_guard g(core.engine->monitor_error->m);
            monitor_failed = core.engine->monitor_error->text.has_value();
        }
        if (out_timed && monitor_timed && p.sidetone.mode != "off" && !monitor_failed && (!way || !monitor_kept)) {
            way.reset();
            monitor_kept.reset();
        }
        // Tested after the reset above, so a monitor figure that was known but held back counts as
        // unknown too.
        monitor_unknown = monitor_timed && !monitor_kept;
        if (out_timed) {
            core.latency_ms = way ? *way + ms_of(look_ahead) : 0.0f;
        } else {
            // The estimate takes the safety buffer of now: a base of 20 ms, 10 ms of safety and
            // 480 samples of look-ahead make 40 ms.
            core.latency_ms = core.base_latency_ms + safety + ms_of(look_ahead);
        }
        report = core.monitor_report;
    } else {
        core.latency_ms = 0.0f;
    }
    core.safety_ms = safety;

    // Tap.
    std::string tap;
    // Order matters: "off" and "raw" win over both reasons for the fast tap, which are the skip
    // setting and a running neural voice set to "approx".
    if (p.sidetone.mode == "off") tap = "off";
    else if (p.sidetone.mode == "raw") tap = "raw";
    else if (p.sidetone.skipSlow || (R && p.sidetone.neural == "approx")) tap = "fast";
    else tap = "processed";
    const bool approx = tap == "fast" && R;

    // Path.
    std::string mode_name;
    // The lead is the assumed time before the monitor's buffer: 15 ms without a report, otherwise
    // the reported capture time plus 5 ms.
    float lead = 15.0f, buffer = 0.0f, floor = 0.0f;
    if (report) {
        mode_name = report->mode;
        lead = report->capture_ms + 5.0f;
        buffer = report->buffer_ms;
        floor = report->floor_ms;
    } else if (p.sidetone.deviceMode == "exclusive") {
        mode_name = "exclusive", buffer = 3.0f, floor = 3.0f;
    } else if (p.sidetone.deviceMode == "shared") {
        mode_name = "shared", buffer = 20.0f, floor = 0.0f;
    } else {
        mode_name = "lowLatency", buffer = 6.0f, floor = 3.0f;
    }
    // On a graph the monitor is the program's own node at the graph's cycle: Low latency
    // plays it right after the microphone's cycle, Shared a cycle later, and Exclusive
    // cannot open.
    const std::optional<bool> graph = report ? std::optional<bool>(report->graph) : core.monitor_graph;
    const bool on_graph = graph.value_or(false);
    if (on_graph && !report && mode_name == "exclusive") mode_name = "lowLatency";
    // Kept without the safety buffer so that it can be reused after a change of that setting. A
    // measured 25 ms with 10 ms of safety is stored as 15, and gives 35 once the safety buffer is
    // 20.
    if (on_graph && report && monitor_kept)
        core.monitor_graph_way =
            EngineCore::GraphWay{*monitor_kept - safety, p.inputDevice, p.monitorDevice, report->period_ms};
    // A measured way is used as it is. The estimate takes the larger of safety buffer and device
    // floor, not both: low latency with 10 ms of safety gives max(10, 3) + 15 + 6 = 31 ms.
    float path = monitor_kept.value_or(std::max(safety, floor) + lead + buffer);
    // Stopped after a run on the graph, the estimate is the way that run took on the same
    // devices, with the safety buffer of now, in the cycle it ran at.
    const bool graph_way_known = !core.running && on_graph && core.monitor_graph_way &&
                                 core.monitor_graph_way->input == p.inputDevice &&
                                 core.monitor_graph_way->monitor == p.monitorDevice;
    if (graph_way_known) path = core.monitor_graph_way->ms + safety;

    // Delay of pitch shifting on the fast tap. With a neural voice its own pitch setting counts as
    // well, so a neural pitch of 2 costs 1023 samples even when the preset's pitch is off. Shifts
    // within 0.01 count as none.
    auto pitch_part = [&](bool with) -> std::uint64_t {
        if (with) {
            const float combined = (p.voice.pitch.enabled ? p.voice.pitch.semitones : 0.0f) + p.voice.neural.pitch;
            return (p.voice.pitch.enabled || std::fabs(combined) > 0.01f) ? 1023 : 0;
        }
        return (p.voice.enabled && p.voice.pitch.enabled) ? 1023 : 0;
    };
    const std::uint64_t tune_part = p.tune.enabled ? 720 : 0;

    SidetoneStatus st;
    st.tap = tap;
    std::uint64_t tap_samples = 0;
    if (tap == "off" || tap == "raw" || p.bypass) tap_samples = 0;
    else if (tap == "processed") tap_samples = chain;
    else tap_samples = tune_part + pitch_part(approx);
    st.tapMs = ms_of(tap_samples);
    st.pathMs = path;
    // The safety buffer's size, as the status and every page give it; the path holds it.
    st.safetyMs = safety;
    st.rawMs = path;
    // With the tap off the latency is 0, but the path time stays filled in, as do the processed
    // and fast figures below.
    st.latencyMs = tap == "off" ? 0.0f : path + st.tapMs;
    if (p.bypass) {
        st.processedMs = path;
        st.fastMs = path;
    } else {
        // Both alternatives are computed whatever the tap is, because the warning compares the
        // current latency with what the fast tap would give.
        st.processedMs = path + ms_of(chain);
        st.fastMs = path + ms_of(tune_part + pitch_part(R));
    }
    // Zeroing the latency here, before the warning is chosen, also keeps a warning from being
    // raised on a figure that is not known.
    if (monitor_unknown) {
        st.pathMs = st.rawMs = st.latencyMs = st.processedMs = st.fastMs = 0.0f;
    }
    st.neuralMs = R ? ms_of(neural_samples) : 0.0f;
    st.neuralActive = R;
    st.approx = approx;

    // Warning.
    const float L = st.latencyMs;
    if (tap != "off" && p.monitorDevice && L > 30.0f) {
        // Skipping stages is suggested only if it saves more than 1 ms. With a 31 ms path and
        // denoise as the only delay, 41 ms is heard against 31 ms on the fast tap, so this text is
        // chosen.
        if (tap == "processed" && L - 1.0f > st.fastMs) {
            st.warn = fmt::format(
                "You hear yourself {} ms late, which sounds like a slap-back echo. Turn on \"Skip the slow stages\" to "
                "drop {} from what you hear ({} ms); your call still gets the full chain.",
                whole(L),
                R ? "the neural voice and the noise suppression look-ahead" : "the noise suppression and limiter look-ahead",
                whole(st.fastMs));
        } else if (mode_name == "shared" && !(report && p.sidetone.deviceMode != "shared")) {
            // Offered only while it may open: a monitor that fell back to Shared could not, and
            // on a graph Exclusive cannot.
            st.warn = fmt::format("You hear yourself {} ms late, which sounds like a slap-back echo. {}", whole(L),
                                  on_graph ? "Low latency plays the monitor a cycle of the sound server sooner: set "
                                             "the monitor to Low latency."
                                           : "Most of it is the monitor device's buffer: set the monitor to Low "
                                             "latency (or Exclusive).");
        } else {
            // What remains is mostly the path itself, as with the raw tap, where no stage is left
            // to skip.
            st.warn = fmt::format(
                "You hear yourself {} ms late, which can sound like an echo. The buffers alone take {} ms; a lower "
                "safety buffer (Health page) shortens them.",
                whole(L), whole(path));
        }
    }

    // Report fields.
    if (report) {
        st.deviceMode = report->mode;
        st.deviceNote = report->note;
        // A period of 0 or less is left out, so the JSON shows null instead of a cycle of no
        // length.
        if (report->period_ms > 0.0f) st.periodMs = report->period_ms;
    } else if (graph_way_known && core.monitor_graph_way->cycle_ms > 0.0f) {
        st.periodMs = core.monitor_graph_way->cycle_ms;
    }
    st.graphCycle = graph;
    // A report is taken only while the chain runs, so the figures of a stopped chain are marked as
    // estimates, even when they rest on a way measured earlier.
    st.estimated = !report.has_value();
    st.hasMonitor = p.monitorDevice.has_value();
    core.sidetone = st;
    core.monitor_fx = monitor_fx_status(p, tap);

    EngineStatus s;
    s.running = core.running;
    s.inputDevice = core.input_name;
    s.outputDevice = core.output_name;
    s.monitorDevice = core.monitor_name;
    s.sampleRate = core.sample_rate;
    s.blockSize = core.block_size;
    s.latencyMs = core.latency_ms;
    s.safetyMs = core.safety_ms;
    // The note belongs to one buffer size. Once the setting differs from it, neither the reason
    // nor the time of lowering is published.
    if (core.safety_note.safety_ms == p.buffer.safetyMs) {
        s.safetyReason = core.safety_note.reason;
        // The lowering waits for minutes of a running chain: no time while it is stopped.
        if (core.running) s.safetyDownAtMs = core.safety_note.down_at_ms;
    }
    s.xruns = core.xruns;
    s.error = core.error;
    s.sidetone = core.sidetone;
    s.monitorFx = core.monitor_fx;
    return s;
}

EngineStatus engine_build_status(EngineShared& engine) {
    std::lock_guard g(engine.lock);
    return build_status_locked(engine.core);
}

// Takes in the stream errors first, so a chain whose stream has failed answers false even if no
// status was built since. The stored latency and monitor figures are left as they were.
bool engine_status_running(EngineShared& engine) {
    std::lock_guard g(engine.lock);
    take_stream_news(engine.core);
    return engine.core.running;
}

}  // namespace bnk::engine
