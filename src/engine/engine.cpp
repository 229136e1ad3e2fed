// The engine state, its start and stop, the parameter block and the events.
#include "engine/engine.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/cohost/wake.hpp"
#include "engine/dsp/voice/vocoder.hpp"
#include "engine/looper/link.hpp"
#include "engine/looper/node.hpp"
#include "engine/neural_load.hpp"
#include "log/threads.hpp"

#include <nlohmann/json.hpp>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "log/log.hpp"
#include "platform/clock.hpp"
#include "engine/capture_loop.hpp"
#include "engine/metering/meter_events.hpp"
#include "engine/dsp/voice/resource.hpp"
#include "engine/params/params_file.hpp"
#include "engine/vmix_levels.hpp"
#include "platform/platform.hpp"
#include "settings_files/published.hpp"
#include "shell/app.hpp"

namespace bnk::engine {

// ---- state ---------------------------------------------------------------------------

EngineShared::EngineShared(std::shared_ptr<platform::Platform> platform, EngineParams params)
    : saver(engine_params_path(),
            [](std::string_view text) -> Status {
                auto path = engine_params_path();
                Status st = path ? settings::write_json_text_atomically(*path, text)
                                 : Status(fail("No configuration directory available"));
                if (!st) log::warn(kEngineLog, "engine: could not save settings: {}", st.error());
                return st;
            },
            std::shared_ptr<platform::Clock>(platform, &platform->clock())),
      platform_(std::move(platform)) {
    core.params = std::move(params);
    core.safety_ms = static_cast<float>(core.params.buffer.safetyMs);
    core.clock = &platform_->clock();
    cohost = std::make_shared<cohost::CohostState>(platform_->audio(), platform_->clock());
}

EngineShared::~EngineShared() {
    stop_neural_loader(*this);
    std::unique_ptr<RunningEngine> run;
    {
        std::lock_guard g(lock);
        run = std::move(core.engine);
    }
    stop_running_engine(std::move(run));
    {
        std::lock_guard g(cohost->lock);
        cohost->rt.stop_all();
        cohost->rt.link.reset();
    }
    {
        std::lock_guard serial(aec.serial);
        aec.stop_for_engine();
    }
    saver.stop();
    forget_neural_load_state(core);
}

std::shared_ptr<EngineShared> EngineShared::create(std::shared_ptr<platform::Platform> platform, EngineParams params) {
    std::shared_ptr<EngineShared> e(new EngineShared(std::move(platform), std::move(params)));
    std::lock_guard g(e->self_m);
    e->self = e;
    return e;
}

void set_engine_app(EngineShared& engine, const std::shared_ptr<shell::App>& app) {
    std::lock_guard g(engine.app_m);
    engine.app = app;
}

void emit_engine_status(EngineShared& engine) {
    cohost::wake_cohost_monitors();
    emit_engine_status(engine, engine_build_status(engine));
}

void emit_engine_status(EngineShared& engine, const EngineStatus& status) {
    std::lock_guard g(engine.app_m);
    auto app = engine.app.lock();
    if (!app) return;
    app->emit("engine:status", status.to_json_compact());
}

void engine_set_safety_note(EngineShared& engine, std::uint32_t safety_ms, std::optional<std::string> reason,
                            std::optional<std::uint64_t> down_at_ms) {
    bool shown;
    {
        std::lock_guard g(engine.lock);
        auto& n = engine.core.safety_note;
        if (n.safety_ms == safety_ms && n.reason == reason && n.down_at_ms == down_at_ms) return;
        // The lowering's time is shown only while the chain runs: a stopped chain's note
        // that lost it (the doctor saw the stop) would send a failure's status again.
        shown = n.safety_ms != safety_ms || n.reason != reason || engine.core.running;
        n = {safety_ms, std::move(reason), down_at_ms};
    }
    if (shown) emit_engine_status(engine);
}

void emit_engine_params(EngineShared& engine) {
    cohost::wake_cohost_monitors();
    // Read and sent under one lock of their own: two writers on two threads send their
    // records in the order they read them, so the last record sent is never an older one.
    static std::mutex order;
    std::lock_guard in_order(order);
    const EngineParams p = engine_params_snapshot(engine);
    std::lock_guard g(engine.app_m);
    auto app = engine.app.lock();
    if (!app) return;
    app->emit("engine:params", p.to_json_compact());
}

EngineParams engine_params_snapshot(EngineShared& engine) {
    std::lock_guard g(engine.lock);
    return engine.core.params;
}

void flush_engine_saves(EngineShared& engine) {
    // Changes made quietly (a MIDI knob) wait for their mover to ask for the save.
    if (engine.pending_save.exchange(false)) engine.saver.request(engine_params_snapshot(engine));
    engine.saver.flush();
}

// ---- devices and the block -----------------------------------------------------------

void pick_engine_devices(EngineParams& params, const std::vector<platform::DeviceEntry>& devices,
                         bool virtual_cable_mode) {
    if (!params.inputDevice) {
        for (const auto& d : devices)
            if (d.direction == "capture" && d.name == "Microphone (BEACN Mic)") {
                params.inputDevice = d.name;
                break;
            }
        if (!params.inputDevice)
            for (const auto& d : devices)
                if (d.direction == "capture" && d.is_default) {
                    params.inputDevice = d.name;
                    break;
                }
    }
    if (!params.outputDevice) {
        constexpr std::string_view kCable = "CABLE Input (VB-Audio Virtual Cable)";
        auto first = [&](auto&& pred) -> std::optional<std::string> {
            for (const auto& d : devices)
                if (d.direction == "render" && pred(d.name)) return d.name;
            return std::nullopt;
        };
        auto is_cable = [&](const std::string& n) { return n == kCable; };
        if (virtual_cable_mode) {
            params.outputDevice = first(is_cable);
        } else {
            params.outputDevice = first([](const std::string& n) { return n.starts_with("Brannock Microphone (Input)"); });
            if (!params.outputDevice) params.outputDevice = first(is_cable);
        }
    }
}

DspParams compose_dsp_block(const EngineCore& core) {
    DspParams b = build_dsp_params(core.params);
    // Engine-owned entries: only a loaded neural voice counts as on.
    const bool loaded = core.neural_blocks.has_value();
    b.voice.neuralLatency = loaded ? *core.neural_blocks * 480 : 0;
    if (!loaded) b.voice.neural = false;
    if (core.game_light_denoise) {
        b.chain.denoise_deep = false;
        b.chain.denoise_light = true;
    }
    b.sidetone = resolve_sidetone(core.params.sidetone, core.params.voice.enabled, b.voice.neural,
                                  core.params.voice.neural.pitch);
    b.engine.flag = AEC_RUNNING.load();
    b.engine.value = COHOST_ALIGN_SAMPLES.load();
    b.engine.latencies = {RACK_LATENCY_SAMPLES[0].load(), RACK_LATENCY_SAMPLES[1].load()};
    b.engine.state = core.live_trim;
    return b;
}

void publish_dsp_block(EngineCore& core, const DspParams& block) {
    if (!core.engine || !core.engine->params) return;
    auto& run = *core.engine;
    run.params.write(block);
    if (run.denoise_published && !block.chain.denoise_on) offer_denoise_spares(run);
    run.denoise_published = block.chain.denoise_on;
}

void offer_denoise_spares(RunningEngine& run) {
    drain_retired_items(run);
    for (auto kind : {dsp::kDefaultSuppressor, dsp::kLightSuppressor})
        push_engine_resource(run, ResourceItem{3, dsp::make_suppressor(kind).release(), &dsp::release_suppressor});
}

bool healthy_locked(const EngineCore& core) {
    // A run whose failure the analysis thread already reported has left its slot empty.
    if (!core.engine || !core.running) return false;
    std::lock_guard g(core.engine->fault.error->m);
    return !core.engine->fault.error->text.has_value();
}

namespace {

std::unique_ptr<RunningEngine> take_running(EngineShared& engine) {
    std::lock_guard g(engine.lock);
    return std::move(engine.core.engine);
}

// What a stop or a failed start gives back: soundboard hosting, the music feed, the
// type-to-speak ends. Each slot under its own lock, one after another.
void release_run_handover(EngineShared& engine) {
    {
        std::lock_guard g(engine.soundboard_m);
        if (engine.soundboard_hook) engine.soundboard_hook->take_hosting_back();
    }
    {
        std::lock_guard g(engine.music_m);
        engine.music_feed = {};
    }
    {
        // The clips still handed back are freed here, off the audio thread.
        std::lock_guard g(engine.speak_m);
        engine.speech_commands = {};
        engine.speech_returns = {};
    }
    {
        std::lock_guard g(engine.app_source_m);
        engine.app_sources = {};
    }
    {
        // The looper's objects come back parked for the next start (a node the capture
        // thread never took hands them back as it goes).
        looper::take_node(engine.platform().audio()).reset();
        auto port = looper::looper_port(engine);
        std::lock_guard g(port->lock());
        port->detach();
    }
}

}  // namespace

namespace {
// `recovering`: the chain comes back by itself (see EngineDevicePlan::monitor_may_follow).
Result<EngineStatus> start_engine_serialised(EngineShared& engine, bool recovering = false);
}

Result<EngineStatus> start_engine(EngineShared& engine) {
    std::lock_guard serial(engine.start_stop);
    return start_engine_serialised(engine);
}

Result<bool> ensure_engine_running(EngineShared& engine) {
    std::lock_guard serial(engine.start_stop);
    // Only a chain the user started and nobody stopped since; the check and the start
    // share the serial lock, so a stop in between cannot be undone here.
    if (!engine.chain_started.load()) return false;
    {
        std::lock_guard g(engine.lock);
        if (engine.core.running) return false;
    }
    auto r = start_engine_serialised(engine, true);
    if (!r) return fail(r.error());
    return true;
}

namespace {
Result<EngineStatus> start_engine_serialised(EngineShared& engine, bool recovering) {

    // 1. The previous run ends first.
    stop_running_engine(take_running(engine));

    // 3-5. Devices and the block.
    EngineDevicePlan setup;
    DspParams block;
    {
        std::lock_guard g(engine.lock);
        auto& p = engine.core.params;
        if (!p.inputDevice || !p.outputDevice) {
            if (auto list = platform::enumerate_audio_devices(engine.platform().audio()))
                pick_engine_devices(p, *list, VIRTUAL_CABLE_MODE.load());
        }
        std::optional<std::string> refusal;
        if (!p.inputDevice) refusal = "Choose an input device first";
        else if (!p.outputDevice) refusal = "Choose an output device first";
        if (refusal) {
            engine.core.running = false;
            engine.core.error = refusal;
            engine.core.error_is_monitors = false;
        } else {
            setup.input = *p.inputDevice;
            setup.output = *p.outputDevice;
            setup.monitor = p.monitorDevice;
            setup.safety_ms = p.buffer.safetyMs;
            setup.monitor_mode = p.sidetone.deviceMode == "shared" ? 0 : p.sidetone.deviceMode == "exclusive" ? 2 : 1;
            setup.monitor_may_follow = recovering;
            block = compose_dsp_block(engine.core);
        }
        if (refusal) {
            // Emitted below, outside the lock.
            setup.input.clear();
        }
    }
    if (setup.input.empty()) {
        release_run_handover(engine);
        {
            std::lock_guard g(engine.aec.serial);
            engine.aec.stop_for_engine();
        }
        emit_engine_status(engine);
        std::lock_guard g(engine.lock);
        return fail(*engine.core.error);
    }

    DeviceHandover handover;
    // 6. Soundboard: the engine hosts its playback while the chain runs.
    {
        std::lock_guard g(engine.soundboard_m);
        if (engine.soundboard_hook) handover.soundboard = engine.soundboard_hook->hand_hosting_to_engine();
    }
    // 7. Engine record tap.
    {
        auto tap = rt::make_spsc_ring<EngineRecBlock>(kRecTapBlocks);
        handover.rec_tap = std::move(tap.producer);
        std::lock_guard g(engine.rec_tap_m);
        engine.rec_tap = std::move(tap.consumer);
    }
    // 8. Virtual microphones: their plan and, when asked for, their record tap.
    {
        std::lock_guard g(engine.vmic_m);
        if (engine.vmic_hook) handover.vmic_plan = engine.vmic_hook->plan(setup.output);
    }
    {
        VmicRecTapReader reader;
        if (handover.vmic_plan && handover.vmic_plan->record_tap) {
            auto tap = rt::make_spsc_ring<VmicRecBlock>(kRecTapBlocks);
            handover.vmic_tap = std::move(tap.producer);
            reader = std::move(tap.consumer);
        }
        std::lock_guard g(engine.vmic_tap_m);
        engine.vmic_tap = std::move(reader);
    }
    // 11. Typed speech: fresh command and return rings, the playback block's run fields
    // reset; the chain's insert takes the other ends.
    {
        auto commands = rt::make_spsc_ring<SpeechCommand>(kSpeechCommandSlots);
        auto returns = rt::make_spsc_ring<SpeechClipRef>(kSpeechReturnSlots);
        std::lock_guard g(engine.speak_m);
        engine.speech_playback->reset_run();
        engine.speech_commands = std::move(commands.producer);
        engine.speech_returns = std::move(returns.consumer);
        handover.speech = std::make_unique<dsp::SpeechInsert>(std::move(commands.consumer),
                                                              std::move(returns.producer), engine.speech_playback);
    }
    {
        std::lock_guard g(engine.analysis_m);
        handover.analysis = engine.analysis;
    }
    // 12. The plug-in racks' ends for this run.
    {
        std::function<std::unique_ptr<dsp::MicRackNode>(std::size_t)> make_rack;
        {
            std::lock_guard g(engine.neighbours_m);
            make_rack = engine.neighbours.rack_node;
        }
        if (make_rack)
            for (std::size_t i = 0; i < handover.racks.size(); ++i) handover.racks[i] = make_rack(i);
    }
    handover.clock = &engine.platform().clock();
    // The co-host link, only when co-hosts are on as the chain starts.
    {
        bool cohosts = false;
        {
            std::lock_guard g(engine.lock);
            cohosts = engine.core.params.cohost.enabled;
        }
        handover.cohost = cohost::open_cohost_link(engine, cohosts);
    }
    // 13. The looper: a fresh command ring primed with its settings and parked objects.
    {
        auto port = looper::looper_port(engine);
        std::lock_guard g(port->lock());
        looper::offer_node(engine.platform().audio(), port->attach());
    }
    // The app-source queue: the virtual microphones hand sources to the new run through it.
    {
        auto ch = make_app_source_channel();
        handover.app_sources = std::move(ch.receiver);
        std::lock_guard g(engine.app_source_m);
        engine.app_sources = std::move(ch.sender);
    }

    // 9. Echo cancelling: no threads from an earlier run, fresh link rings for this one.
    {
        std::lock_guard g(engine.aec.serial);
        handover.echo = engine.aec.reset_for_start();
    }

    // 14. The run's threads. A stream failure reaches "engine:status" once, through the
    // analysis thread's meter emitter.
    std::weak_ptr<EngineShared> weak;
    {
        std::lock_guard g(engine.self_m);
        weak = engine.self;
    }
    handover.emitter = std::make_shared<MeterEmitter>(weak);
    handover.ab = engine.ab;
    auto started = start_device_threads(engine.platform().audio(), setup, block, std::move(handover));

    // 15. The virtual microphones hear how their outputs fared.
    {
        std::lock_guard g(engine.vmic_m);
        if (engine.vmic_hook) {
            if (started) engine.vmic_hook->started((*started)->vmic_outputs);
            else engine.vmic_hook->stopped();
        }
    }

    if (!started) {
        {
            std::lock_guard g(engine.lock);
            engine.core.running = false;
            engine.core.error = started.error();
            engine.core.error_is_monitors = false;
        }
        release_run_handover(engine);
        cohost::close_cohost_link(engine);
        {
            std::lock_guard g(engine.aec.serial);
            engine.aec.stop_for_engine();
        }
        emit_engine_status(engine);
        cohost::sync_cohosts(engine);
        return fail(started.error());
    }

    // 18. The vocoder's application carrier: its reader goes to the new audio thread, its
    // writer to the music bus's slot.
    auto music = rt::make_sample_ring(kMusicFeedSamples);
    {
        auto* holder = new dsp::AppCarrierFeed(std::move(music.consumer));
        push_engine_resource(**started,
                             ResourceItem{2, holder, [](void* o) { delete static_cast<dsp::AppCarrierFeed*>(o); }});
    }

    std::unique_ptr<RunningEngine> displaced;
    std::shared_ptr<NeuralVoice> displaced_voice;  // released after the lock
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        auto& run = **started;
        const float chain_ms = run.chain_latency_ms;
        c.base_latency_ms = run.estimated_ms - chain_ms - run.safety_ms;
        c.monitor_report = run.monitor_report;
        if (run.monitor_report) c.monitor_graph = run.monitor_report->graph;
        if (run.monitor_report && run.monitor_report->note)
            log::warn(kEngineLog, "engine: monitor: {}", *run.monitor_report->note);
        c.input_name = run.input_device;
        c.output_name = run.output_device;
        c.monitor_name = run.monitor_device;
        c.sidetone.reset();
        c.monitor_fx.reset();
        c.xruns = 0;
        c.sample_rate = ENGINE_SAMPLE_RATE;
        c.block_size = ENGINE_BLOCK_FRAMES;
        c.latency_ms = run.estimated_ms;
        c.safety_ms = run.safety_ms;
        c.error.reset();
        c.error_is_monitors = false;
        c.running = true;
        // The loaded ambience reaches the new audio thread like any later change.
        if (c.ambience) push_engine_resource(run, ambience_resource(c.ambience));
        // So does the loaded neural voice, with a fresh feed; a dropped one is not kept.
        if (c.neural_voice && !push_engine_resource_checked(run, c.neural_voice->make_stage())) {
            displaced_voice = std::move(c.neural_voice);
            c.neural_blocks.reset();
            c.neural_loaded_at.reset();
            c.neural_error = std::string(kNeuralRingFull);
        }
        {
            std::lock_guard m(engine.music_m);
            engine.music_feed = std::move(music.producer);
        }
        displaced = std::move(c.engine);
        c.engine = std::move(*started);
        engine.chain_started.store(true);
    }
    // File writes stay outside the engine lock; starts and stops are serialised.
    save_run_state(Chain::Mic, true);
    mark_chain_session(true);
    stop_running_engine(std::move(displaced));

    // 19. The echo reference follows the new run.
    refresh_aec_reference(engine);
    // The co-host mics follow the new run.
    cohost::sync_cohosts(engine);
    emit_engine_status(engine);
    return engine_build_status(engine);
}
}  // namespace

EngineStatus stop_engine(EngineShared& engine) {
    std::lock_guard serial(engine.start_stop);
    engine.chain_started.store(false);
    save_run_state(Chain::Mic, false);
    mark_chain_session(false);
    stop_running_engine(take_running(engine));
    release_run_handover(engine);
    cohost::close_cohost_link(engine);
    {
        std::lock_guard g(engine.vmic_m);
        if (engine.vmic_hook) engine.vmic_hook->stopped();
    }
    {
        std::lock_guard g(engine.aec.serial);
        engine.aec.stop_for_engine();
    }
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        c.running = false;
        c.error.reset();
        c.error_is_monitors = false;
        c.monitor_report.reset();
        c.latency_ms = 0.0f;
    }
    // The mixer's reading of the mic: silent and fresh, so it stops ducking at once.
    MIC_VOICE_ACTIVE.store(false);
    MIC_PEAK_DB.store(-100.0f);
    MIC_HEARTBEAT_MS.store(static_cast<std::uint64_t>(
                               engine.platform().clock().steady_now().time_since_epoch().count() / 1'000'000) +
                           1);
    // The echo status says at once that cancelling waits for the chain.
    refresh_aec_reference(engine);
    cohost::sync_cohosts(engine);
    emit_engine_status(engine);
    return engine_build_status(engine);
}

// ---- echo cancelling -------------------------------------------------------------------

void refresh_aec_reference(EngineShared& engine) {
    // 1-4. The inputs, each lock on its own.
    AecInputs in;
    {
        std::lock_guard g(engine.lock);
        in.chain_running = healthy_locked(engine.core);
    }
    std::function<std::optional<std::string>()> speakers;
    {
        std::lock_guard g(engine.neighbours_m);
        speakers = engine.neighbours.speakers_output;
    }
    if (speakers) in.listen_device = speakers();
    if (auto chosen = settings::current_listen_device()) in.listen_choice = AecInputs::ListenChoice{chosen->id, chosen->name};
    {
        std::lock_guard g(engine.lock);
        in.mode = engine.core.params.aec.mode;
        in.reference = engine.core.params.aec.reference;
    }
    // 5-6. Reconciles never overlap; the status lock is only held for copies.
    AecStatus after;
    bool flipped = false;
    {
        std::lock_guard serial(engine.aec.serial);
        const AecStatus before = engine.aec.snapshot();
        flipped = engine.aec.reconcile(in, engine.platform().audio(), engine.platform().clock());
        after = engine.aec.snapshot();
        if (!flipped && before.same_as(after)) return;
    }
    // 7. The block's echo flag follows the echo state.
    {
        std::lock_guard g(engine.lock);
        if (healthy_locked(engine.core)) publish_dsp_block(engine.core, compose_dsp_block(engine.core));
    }
    // 8-9. The engine's status only changes with the running flag (its latency); the
    // echo figures move on every pass while cancelling runs. A chain that stopped or
    // failed has already said so: its failure reaches "engine:status" once.
    if (flipped && in.chain_running) emit_engine_status(engine);
    std::lock_guard g(engine.app_m);
    if (auto app = engine.app.lock()) app->emit("aec:status", after.serialize());
}

AecStatus aec_status_snapshot(EngineShared& engine) { return engine.aec.snapshot(); }

void shutdown_echo(EngineShared& engine) {
    std::lock_guard serial(engine.aec.serial);
    engine.aec.stop_for_engine();
}
}  // namespace bnk::engine
