#include "engine/output/control.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/engine.hpp"
#include "engine/output/cells.hpp"
#include "engine/output/karaoke.hpp"
#include "engine/output/metering.hpp"
#include "engine/output/rt_params.hpp"
#include "engine/stream/stream_endpoint.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "engine/dsp/limiter.hpp"

namespace bnk::engine::output {

namespace {

constexpr auto kLimiterLookaheadFrames = static_cast<std::uint32_t>(dsp::kChainLimiterDelay);

std::shared_ptr<shell::App> app_of(OutputEngine& e) {
    std::lock_guard g(e.event_m);
    return e.app.lock();
}

void write_opt(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key).opt_str(v);
}

void write_voices(json::Writer& w, const VoicesStatus& v) {
    w.begin_object();
    w.key("enabled").boolean(v.enabled);
    w.key("live").boolean(v.live);
    w.key("apps").begin_array();
    for (const VoicesApp& a : v.apps) {
        w.begin_object();
        w.key("exe").str(a.exe);
        w.key("name").str(a.name);
        w.key("routed").boolean(a.routed);
        w.key("playing").boolean(a.playing);
        w.key("endpoint").str(a.endpoint);
        w.end_object();
    }
    w.end_array();
    w.key("shared").begin_array();
    for (const std::string& s : v.shared) w.str(s);
    w.end_array();
    write_opt(w, "note", v.note);
    w.end_object();
}

void tell_mixer(OutputEngine& e, std::optional<std::string> source) {
    std::function<void(std::optional<std::string>)> hook;
    {
        std::lock_guard g(e.hooks_m);
        hook = e.neighbours.mixer_source;
    }
    if (hook) hook(std::move(source));
}

}  // namespace

std::string_view output_source_kind(std::string_view name) {
    if (name.starts_with("Brannock Speakers") && !name.starts_with("Brannock Speakers (Loopback)")) return "driver";
    if (name.starts_with("CABLE-A Input")) return "vbcable";
    return "other";
}

// ---- status ------------------------------------------------------------------------------

OutputStatus output_status_locked(OutputEngine& e) {
    if (e.run) {
        e.xruns = e.run->objects().xruns();
        if (auto err = e.run->objects().error()) {
            e.running = false;
            e.error = std::move(err);
        }
    }
    OutputStatus s;
    s.running = e.running;
    s.sourceDevice = e.params.sourceDevice;
    s.outputDevice = e.params.outputDevice;
    s.virtualSourcePresent = e.virtual_source_present;
    if (s.sourceDevice) s.sourceKind = std::string(output_source_kind(*s.sourceDevice));
    s.capturePeriodMs = e.capture_period_ms;
    s.captureBufferMs = e.capture_buffer_ms;
    s.renderBufferMs = e.render_buffer_ms;
    if (s.running) {
        const std::uint32_t frames = speakers_rack_latency_frames.load(std::memory_order_relaxed) +
                                     (e.params.chain.limiter.enabled ? kLimiterLookaheadFrames : 0u);
        s.chainLatencyMs = static_cast<float>(frames) * 1000.0f / 48000.0f;
        // On a sound server the way both servers' timing of the loopback's stream and the
        // output's tells (0 until they told it); elsewhere the start's estimate.
        const RenderFigures* f = e.run ? &e.run->render_figures() : nullptr;
        if (f && f->timed.load(std::memory_order_relaxed)) {
            const auto way = f->way.load(std::memory_order_relaxed);
            s.latencyMs = way == INT32_MIN ? 0.0f : static_cast<float>(std::max(way, 0)) * 1000.0f / 48000.0f + s.chainLatencyMs;
        } else {
            s.latencyMs = s.chainLatencyMs + e.fixed_latency_ms;
        }
    }
    s.xruns = e.xruns;
    s.error = e.error;
    s.mode = e.params.mode;
    if (e.autoswitch.paused_until) {
        const auto left = *e.autoswitch.paused_until - e.clock().steady_now();
        if (left > platform::Nanos::zero()) s.autoSwitchPausedS = std::chrono::duration<double>(left).count();
    }
    if (e.autoswitch.last_switch) {
        s.lastAutoSwitch = e.autoswitch.last_switch->first;
        s.lastAutoSwitchExe = e.autoswitch.last_switch->second;
    }
    s.voices = e.voices;
    s.autoSwitchNote = e.autoswitch.unavailable;
    return s;
}

OutputStatus output_status_snapshot(OutputEngine& e) {
    std::lock_guard g(e.lock);
    return output_status_locked(e);
}

std::string voices_status_json(const VoicesStatus& v) {
    json::Writer w(json::Layout::Compact, 256);
    write_voices(w, v);
    return w.take();
}

std::string output_status_json(const OutputStatus& s) {
    json::Writer w(json::Layout::Compact, 768);
    w.begin_object();
    w.key("running").boolean(s.running);
    write_opt(w, "sourceDevice", s.sourceDevice);
    write_opt(w, "outputDevice", s.outputDevice);
    w.key("virtualSourcePresent").boolean(s.virtualSourcePresent);
    write_opt(w, "sourceKind", s.sourceKind);
    w.key("sampleRate").u64(s.sampleRate);
    w.key("blockSize").u64(s.blockSize);
    w.key("latencyMs").f32(s.latencyMs);
    w.key("capturePeriodMs").f32(s.capturePeriodMs);
    w.key("captureBufferMs").f32(s.captureBufferMs);
    w.key("renderBufferMs").f32(s.renderBufferMs);
    w.key("chainLatencyMs").f32(s.chainLatencyMs);
    w.key("xruns").u64(s.xruns);
    write_opt(w, "error", s.error);
    write_opt(w, "mode", s.mode);
    w.key("autoSwitchPausedS").f64(s.autoSwitchPausedS);
    write_opt(w, "lastAutoSwitch", s.lastAutoSwitch);
    write_opt(w, "lastAutoSwitchExe", s.lastAutoSwitchExe);
    w.key("voices");
    write_voices(w, s.voices);
    write_opt(w, "autoSwitchNote", s.autoSwitchNote);
    w.end_object();
    return w.take();
}

OutputParams output_params_snapshot(OutputEngine& e) {
    std::lock_guard g(e.lock);
    return e.params;
}

std::string output_params_json(const OutputParams& p) { return output_params_compact(p); }

void emit_output_status(OutputEngine& e) {
    std::function<void()> observer;
    {
        std::lock_guard g(e.event_m);
        observer = e.status_emitter;
    }
    if (observer) observer();
    if (!app_of(e)) return;
    std::string text = output_status_json(output_status_snapshot(e));
    std::lock_guard g(e.event_m);
    if (auto app = e.app.lock()) app->emit("output:status", std::move(text));
}

void emit_output_params(OutputEngine& e) {
    if (!app_of(e)) return;
    std::string text = output_params_json(output_params_snapshot(e));
    std::lock_guard g(e.event_m);
    if (auto app = e.app.lock()) app->emit("output:params", std::move(text));
}

void set_output_app(OutputEngine& e, const std::shared_ptr<shell::App>& app) {
    std::lock_guard g(e.event_m);
    e.app = app;
}

void save_output_params_logged(const OutputParams& p) {
    if (auto r = save_output_params(p); !r) log::warn(kOutputLog, "output: could not save settings: {}", r.error());
}

StagedSave stage_save_locked(OutputEngine& e) { return StagedSave{e.params, ++e.params_version}; }

void commit_save(OutputEngine& e, const StagedSave& save) {
    std::lock_guard g(e.save_m);
    if (save.version <= e.saved_version) return;
    save_output_params_logged(save.params);
    e.saved_version = save.version;
}

// ---- sources -----------------------------------------------------------------------------

Result<std::vector<OutputSource>> list_output_sources(OutputEngine& engine) {
    if (!engine.platform) return fail("Could not open the audio device enumerator: no audio system");
    platform::AudioSystem& audio = engine.platform->audio();
    auto en = audio.create_enumerator();
    if (!en) return fail("Could not open the audio device enumerator: " + en.error().describe());
    std::optional<std::string> default_id;
    if (auto d = (*en)->default_endpoint(platform::Flow::Render, platform::Role::Console)) {
        if (auto id = (*d)->id()) default_id = *id;
    }
    auto eps = (*en)->endpoints(platform::Flow::Render, platform::kStateActive);
    if (!eps) return fail("Could not list audio devices: " + eps.error().describe());
    std::vector<OutputSource> list;
    for (const auto& ep : *eps) {
        auto id = ep->id();
        auto props = ep->properties();
        if (!id || !props || !props->friendly_name) continue;
        OutputSource s;
        s.id = *id;
        s.name = stock_cable_label(*props->friendly_name);
        s.isDefault = default_id && *default_id == *id;
        s.kind = std::string(output_source_kind(s.name));
        list.push_back(std::move(s));
    }

    bool picked = false;
    {
        std::lock_guard g(engine.lock);
        engine.virtual_source_present =
            std::any_of(list.begin(), list.end(), [](const OutputSource& s) { return s.kind != "other"; });
        if (!engine.params.sourceDevice && !list.empty()) {
            auto first = [&](std::string_view kind) -> const OutputSource* {
                for (const auto& s : list)
                    if (s.kind == kind) return &s;
                return nullptr;
            };
            const OutputSource* pick = nullptr;
            if (anticheat_safe_mode_active.load(std::memory_order_relaxed)) pick = first("vbcable");
            else pick = first("driver") ? first("driver") : first("vbcable");
            if (pick && (!engine.params.outputDevice || *engine.params.outputDevice != pick->name)) {
                engine.params.sourceDevice = pick->name;
                ++engine.params_version;
                {
                    // The pick is saved under the lock: the listing is its only writer here.
                    std::lock_guard s(engine.save_m);
                    save_output_params_logged(engine.params);
                    engine.saved_version = engine.params_version;
                }
                picked = true;
            }
        }
    }
    if (picked) emit_output_params(engine);
    return list;
}

std::string output_sources_json(const std::vector<OutputSource>& list) {
    json::Writer w(json::Layout::Compact, 256);
    w.begin_array();
    for (const auto& s : list) {
        w.begin_object();
        w.key("id").str(s.id);
        w.key("name").str(s.name);
        w.key("isDefault").boolean(s.isDefault);
        w.key("kind").str(s.kind);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// ---- start and stop ----------------------------------------------------------------------

namespace {

std::string failure_text(const OutputRunFailure& f) {
    using How = OutputRunFailure::How;
    using Step = OutputRunFailure::Step;
    if (f.how == How::NoThread || f.step == Step::Check) return f.text;
    const bool render = f.step == Step::Render;
    if (f.how == How::Died) return render ? "Output device thread died while opening" : "Source device thread died while opening";
    if (f.how == How::TimedOut)
        return render ? "Output device: no answer within 5 seconds" : "Source device: no answer within 5 seconds";
    return (render ? "Output device: " : "Source device: ") + f.text;
}

// The chain is not running from here on, whatever follows.
std::unique_ptr<OutputRun> take_run(OutputEngine& e) {
    std::lock_guard g(e.lock);
    if (e.run) e.xruns = e.run->objects().xruns();
    e.running = false;
    return std::move(e.run);
}

}  // namespace

Result<OutputStatus> start_output_engine(const std::shared_ptr<OutputEngine>& shared) {
    OutputEngine& e = *shared;
    std::lock_guard serial(e.start_m);
    // 1. A running chain ends first. Should a check below refuse the start, the status
    // still has to say that the old chain is gone.
    bool stopped_old = false;
    if (auto old = take_run(e)) {
        old->stop();
        stopped_old = true;
    }
    auto refuse = [&](std::string text) -> Result<OutputStatus> {
        if (stopped_old) emit_output_status(e);
        return fail(std::move(text));
    };
    if (e.closing.load()) return refuse("Brannock is closing");
    // 2. The listing may pick a source.
    (void)list_output_sources(e);
    // 3. The checks; a refusal changes nothing.
    OutputRunSetup setup;
    std::optional<std::string> refused;
    {
        std::lock_guard g(e.lock);
        const auto& p = e.params;
        if (!p.sourceDevice)
            refused = "Choose a source first: route apps to Brannock Speakers (Brannock adds it to the sound server) or "
                      "pick any playback device to process";
        else if (!p.outputDevice)
            refused = "Choose the physical output (speakers or headphones) first";
        else if (*p.sourceDevice == *p.outputDevice)
            refused = "The source and the output cannot be the same device (that would be a feedback loop)";
        else {
            setup.source = *p.sourceDevice;
            setup.output = *p.outputDevice;
            // 4. The first block.
            setup.first = build_output_rt_params(p, e.voices.live, e.compare_trim_db);
        }
    }
    if (refused) return refuse(std::move(*refused));
    if (!e.platform) return refuse("Output device: no audio system");
    auto audio = e.platform->audio_ptr();
    {
        // Two names of one endpoint would feed back just the same.
        const auto src = output_endpoint_id(*audio, setup.source);
        const auto out = output_endpoint_id(*audio, setup.output);
        if (src && out && *src == *out)
            return refuse("The output cannot be the source device itself (that would be a feedback loop)");
    }
    // 5-6. The karaoke bus, the rack node and the run objects.
    setup.karaoke = create_karaoke_bus();
    {
        std::function<std::unique_ptr<SpeakersRackNode>()> make_rack;
        {
            std::lock_guard g(e.hooks_m);
            make_rack = e.neighbours.rack_node;
        }
        if (make_rack) setup.rack = make_rack();
    }
    const std::string source = setup.source, output = setup.output;

    auto failed = [&](std::string text) -> Result<OutputStatus> {
        {
            std::lock_guard g(e.lock);
            e.running = false;
            e.error = text;
        }
        withdraw_karaoke_bus();
        emit_output_status(e);
        return fail(std::move(text));
    };

    // 7-8. The render thread, then the source thread.
    auto started = OutputRun::start_detailed(audio, std::move(setup));
    if (!started) {
        if (started.error().step == OutputRunFailure::Step::Check) {
            withdraw_karaoke_bus();
            return refuse(started.error().text);
        }
        return failed(failure_text(started.error()));
    }
    std::unique_ptr<OutputRun> run = std::move(*started);

    // 9. The metering thread.
    {
        MeteringArgs m;
        m.frames = std::move(run->meters());
        m.input = std::move(run->meter_in());
        m.output = std::move(run->meter_out());
        m.run = run->objects();
        m.emit = output_meter_emitter(shared);
        m.clock = &e.clock();
        if (auto ev = audio->create_event()) m.wake = *ev;
        auto wake = m.wake;
        std::thread t;
        try {
            t = crash::start_thread("bnk-out-meters", [m = std::move(m)]() mutable {
                run_output_metering(std::move(m));
            });
        } catch (const std::system_error& ex) {
            run->stop();
            return failed(ex.what());
        }
        run->adopt_thread(std::move(t), std::move(wake));
    }

    // 10. The latency estimate.
    const float capture_period = run->source_report().capturePeriodMs;
    const float chain_ms = run->source_report().chainLatencyMs;
    const float estimate = 5.0f + capture_period + run->render_report().buffer_ms + chain_ms;
    log::info(kOutputLog, "output: running {} -> {} ({:.1f} ms estimated)", source, output, estimate);

    // 11. Store the run.
    {
        std::lock_guard g(e.lock);
        e.capture_period_ms = capture_period;
        e.capture_buffer_ms = run->source_report().captureBufferMs;
        e.render_buffer_ms = run->render_report().buffer_ms;
        e.fixed_latency_ms = estimate - chain_ms;
        e.run = std::move(run);
        e.running = true;
        e.error.reset();
        e.xruns = 0;
    }
    e.wanted.store(true);
    save_run_state(Chain::Speakers, true);
    tell_mixer(e, source);
    emit_output_status(e);
    return output_status_snapshot(e);
}

OutputStatus stop_output_engine(OutputEngine& e) {
    std::lock_guard serial(e.start_m);
    e.wanted.store(false);
    save_run_state(Chain::Speakers, false);
    if (auto run = take_run(e)) run->stop();
    withdraw_karaoke_bus();
    tell_mixer(e, std::nullopt);
    {
        std::lock_guard g(e.lock);
        e.running = false;
        e.error.reset();
    }
    emit_output_status(e);
    return output_status_snapshot(e);
}

void order_unmask_batch(OutputEngine& e, std::vector<std::pair<std::string, nlohmann::json>>& batch) {
    UnmaskSettings now;
    {
        std::lock_guard g(e.lock);
        now = e.params.unmask;
    }
    auto key = [&](const std::pair<std::string, nlohmann::json>& p) {
        if (!p.second.is_number()) return 1;
        const double v = p.second.get<double>();
        if (p.first == "unmask.lowHz" && v < now.lowHz) return 0;
        if (p.first == "unmask.highHz" && v > now.highHz) return 0;
        return 1;
    };
    std::stable_sort(batch.begin(), batch.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

}  // namespace bnk::engine::output
