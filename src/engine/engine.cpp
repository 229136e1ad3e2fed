// The engine state, its start and stop, the parameter block and the events.
#include "engine/engine.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/cohost/wake.hpp"
#include "engine/dsp/voice/vocoder.hpp"
#include "engine/looper/link.hpp"
#include "engine/looper/node.hpp"
#include "engine/neural_load.hpp"
#include "crash/threads.hpp"

#include <nlohmann/json.hpp>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "crash/log.hpp"
#include "platform/clock.hpp"
#include "engine/capture_loop.hpp"
#include "engine/metering/meter_events.hpp"
#include "engine/dsp/voice/resource.hpp"
#include "engine/params/params_file.hpp"
#include "engine/vmix_levels.hpp"
#include "platform/platform.hpp"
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
    const EngineStatus s = engine_build_status(engine);
    std::lock_guard g(engine.app_m);
    auto app = engine.app.lock();
    if (!app) return;
    app->emit("engine:status", s.to_json_compact());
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
    if (run.denoise_published && !block.chain.denoise_on) {
        // Made here, off the audio thread, which only swaps it in.
        drain_retired_items(run);
        for (auto kind : {dsp::kDefaultSuppressor, dsp::kLightSuppressor})
            push_engine_resource(run, ResourceItem{3, dsp::make_suppressor(kind).release(), &dsp::release_suppressor});
    }
    run.denoise_published = block.chain.denoise_on;
}

namespace {

bool healthy_locked(const EngineCore& core) {
    // A run whose failure the analysis thread already reported has left its slot empty.
    if (!core.engine || !core.running) return false;
    std::lock_guard g(core.engine->fault.error->m);
    return !core.engine->fault.error->text.has_value();
}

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
Result<EngineStatus> start_engine_serialised(EngineShared& engine);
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
    auto r = start_engine_serialised(engine);
    if (!r) return fail(r.error());
    return true;
}

namespace {
Result<EngineStatus> start_engine_serialised(EngineShared& engine) {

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
        } else {
            setup.input = *p.inputDevice;
            setup.output = *p.outputDevice;
            setup.monitor = p.monitorDevice;
            setup.safety_ms = p.buffer.safetyMs;
            setup.monitor_mode = p.sidetone.deviceMode == "shared" ? 0 : p.sidetone.deviceMode == "exclusive" ? 2 : 1;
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

// ---- live changes --------------------------------------------------------------------

bool engine_path_needs_restart(std::string_view path) {
    return path == "inputDevice" || path == "outputDevice" || path == "monitorDevice" || path == "cohost.enabled" ||
           path == "sidetone.deviceMode";
}

bool engine_path_is_live_only(std::string_view path) {
    return path == "tune.hard" || path == "voice.held" || path == "monitorRaw" || path == "harmony.held" ||
           path == "tune.midiTarget" || path == "harmony.midiNotes" || path == "tune.vibratoCents" ||
           path == "harmony.midiLevels";
}

namespace {
bool is_status_path(std::string_view p) {
    return p == "tune.enabled" || p == "denoise.model" || p == "monitorDevice" || p == "denoise.enabled" ||
           p == "limiter.enabled" || p.starts_with("voice.") || p.starts_with("buffer.") || p.starts_with("sidetone.") ||
           p.starts_with("cohost.") || p.starts_with("monitorFx.");
}
}  // namespace

Status set_engine_param(EngineShared& engine, std::string_view path, const nlohmann::json& value, bool quiet) {
    bool restart = false;
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        EngineParams kept = c.params;
        if (auto r = c.params.set_path(path, value); !r) {
            c.params = std::move(kept);
            return r;
        }
        if (auto r = engine_apply_params(c, kept); !r) {
            c.params = std::move(kept);
            return r;
        }
        if (!engine_path_is_live_only(path)) {
            if (quiet) engine.pending_save.store(true);
            else engine.saver.request(c.params);  // written off the lock, merged with a burst
        }
        const bool healthy = healthy_locked(c);
        restart = engine_path_needs_restart(path) && healthy;
        if (!restart && healthy && !block_held(engine)) {
            publish_dsp_block(c, compose_dsp_block(c));
            if (path.starts_with("buffer."))
                c.engine->safety_frames->store(static_cast<std::uint64_t>(c.params.buffer.safetyMs / 10) * 480);
        }
        c.input_name = c.params.inputDevice;
        c.output_name = c.params.outputDevice;
        c.monitor_name = c.params.monitorDevice;
    }
    // A path the status shows is announced below, once.
    start_neural_load(engine, quiet || restart || !is_status_path(path));
    if (path.starts_with("voice.")) reload_neural_voice(engine, false);
    if (quiet) return {};
    if (restart) {
        auto r = start_engine(engine);
        if (!r) return fail(r.error());
        emit_engine_params(engine);
        return {};
    }
    if (is_status_path(path)) emit_engine_status(engine);
    emit_engine_params(engine);
    // The echo state follows at once, on this (worker) thread, so the answer and
    // "aec:status" already carry the change.
    if (path.starts_with("aec.")) refresh_aec_reference(engine);
    if (path.starts_with("cohost.")) cohost::sync_cohosts(engine);
    return {};
}

void set_engine_params_deferred(EngineShared& engine, const ChangeList& changes) {
    bool voice = false;
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        const EngineParams kept = c.params;
        EngineParams work = c.params;
        bool all = true;
        for (const auto& [path, value] : changes)
            if (!work.set_path(path, value)) {
                all = false;
                break;
            }
        if (!all) {
            // Rare: a refused value is skipped on its own, the others still land.
            work = c.params;
            for (const auto& [path, value] : changes) {
                EngineParams one = work;
                if (one.set_path(path, value)) work = std::move(one);
            }
        }
        c.params = std::move(work);
        if (!engine_apply_params(c, kept)) {
            c.params = kept;
            return;
        }
        for (const auto& [path, value] : changes) {
            if (!engine_path_is_live_only(path)) engine.pending_save.store(true);
            voice = voice || path.starts_with("voice.");
        }
        if (healthy_locked(c)) publish_dsp_block(c, compose_dsp_block(c));
    }
    start_neural_load(engine);
    if (voice) reload_neural_voice(engine, false);
}

Result<EngineParams> set_engine_param_and_snapshot(EngineShared& engine, std::string_view path,
                                                   const nlohmann::json& value) {
    if (auto r = set_engine_param(engine, path, value, false); !r) return fail(r.error());
    return engine_params_snapshot(engine);
}

// ---- narrower operations ---------------------------------------------------------------

Result<EngineParams> replace_voice_params(EngineShared& engine, Voice voice) {
    EngineParams copy;
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        EngineParams kept = c.params;
        sanitize_voice(voice);
        // Loading a preset never changes whether push-to-voice is being held.
        voice.held = c.params.voice.held;
        c.params.voice = std::move(voice);
        if (auto r = engine_apply_params(c, kept); !r) {
            c.params = std::move(kept);
            return fail(r.error());
        }
        engine.saver.request(c.params);
        if (healthy_locked(c)) publish_dsp_block(c, compose_dsp_block(c));
        copy = c.params;
    }
    start_neural_load(engine, false);
    reload_neural_voice(engine, false);
    emit_engine_status(engine);
    emit_engine_params(engine);
    return copy;
}

Result<bool> set_output_role_device(EngineShared& engine, OutputRole role, const RoleDevice& device) {
    if (role == OutputRole::Monitor) {
        {
            std::lock_guard g(engine.lock);
            if (engine.core.params.monitorDevice == device.name) return false;
        }
        if (auto r = set_engine_param(engine, "monitorDevice", nlohmann::json(device.name), false); !r)
            return fail(r.error());
        return true;
    }
    std::function<Result<bool>(const RoleDevice&)> setter;
    {
        std::lock_guard g(engine.neighbours_m);
        setter = role == OutputRole::Speakers ? engine.neighbours.speakers_role : engine.neighbours.mixer_role;
    }
    if (!setter)
        return fail(role == OutputRole::Speakers ? "The speakers chain is not available" : "The mixer is not available");
    return setter(device);
}

Result<TapResult> music_tap_tempo(EngineShared& engine) {
    const double now = std::chrono::duration<double>(engine.platform().clock().steady_now().time_since_epoch()).count();
    std::size_t n = 0;
    float bpm = 0.0f;
    {
        std::lock_guard g(engine.taps_m);
        auto& t = engine.taps;
        if (!t.empty() && (t.back() >= now || now - t.back() > 2.0)) t.clear();
        const bool was_full = t.size() >= 9;
        t.push_back(now);
        if (was_full) t.erase(t.begin());
        n = t.size();
        if (n >= 2) {
            const double raw = 60.0 / ((t.back() - t.front()) / static_cast<double>(n - 1));
            const float narrowed = static_cast<float>(raw);
            bpm = std::clamp(std::round(narrowed * 10.0f) / 10.0f, 40.0f, 240.0f);
        }
    }
    if (n < 2) return TapResult{engine_params_snapshot(engine), 1};
    if (auto r = set_engine_param(engine, "music.tempo", nlohmann::json(bpm), false); !r) return fail(r.error());
    return TapResult{engine_params_snapshot(engine), static_cast<std::uint32_t>(n)};
}

Status set_music_source(EngineShared& engine, bool follow) {
    const std::string current = engine_params_snapshot(engine).music.source;
    if (follow) {
        if (auto r = set_engine_param(engine, "music.source", nlohmann::json("midiClock"), false); !r) return r;
        std::function<std::optional<float>()> tempo;
        std::function<Status(float)> set_tempo;
        {
            std::lock_guard g(engine.neighbours_m);
            tempo = engine.neighbours.midi_clock_tempo;
            set_tempo = engine.neighbours.set_session_tempo;
        }
        if (tempo && set_tempo)
            if (auto bpm = tempo()) return set_tempo(*bpm);
        return {};
    }
    if (current == "midiClock") return set_engine_param(engine, "music.source", nlohmann::json("manual"), false);
    return {};
}

namespace {
// Empties the return ring under the speech lock; the clips are freed by the caller's
// stack, outside the lock.
std::vector<SpeechClipRef> take_returned_clips(EngineShared& engine) {
    std::vector<SpeechClipRef> back;
    if (!engine.speech_returns) return back;
    SpeechClipRef clip;
    while (engine.speech_returns.try_pop(clip)) back.push_back(std::move(clip));
    return back;
}
}  // namespace

bool speech_chain_running(EngineShared& engine) {
    std::lock_guard g(engine.speak_m);
    return engine.speech_commands && !engine.speech_commands.sole_owner();
}

Status queue_speech_clip(EngineShared& engine, std::uint32_t id, SpeechClipRef clip, bool raw) {
    std::vector<SpeechClipRef> back;
    Status result;
    {
        std::lock_guard g(engine.speak_m);
        back = take_returned_clips(engine);
        if (!engine.speech_commands || engine.speech_commands.sole_owner()) {
            result = fail("The mic chain is not running");
        } else {
            SpeechCommand cmd{SpeechCommand::kPlay, static_cast<std::uint8_t>(raw ? 1 : 0), id, std::move(clip)};
            if (!engine.speech_commands.try_push(std::move(cmd))) result = fail("Typed speech is busy; try again");
        }
    }
    return result;
}

void stop_speech_playback(EngineShared& engine) {
    std::lock_guard g(engine.speak_m);
    if (engine.speech_commands && engine.speech_commands.free_space() > 0)
        (void)engine.speech_commands.try_push(SpeechCommand{});
}

std::shared_ptr<SpeechPlayback> speech_playback(EngineShared& engine) {
    std::lock_guard g(engine.speak_m);
    return engine.speech_playback;
}

void reclaim_speech_clips(EngineShared& engine) {
    std::vector<SpeechClipRef> back;
    std::lock_guard g(engine.speak_m);
    back = take_returned_clips(engine);
}

void set_soundboard_hook(EngineShared& engine, std::shared_ptr<SoundboardHostingHook> hook) {
    std::lock_guard g(engine.soundboard_m);
    engine.soundboard_hook = std::move(hook);
}

void set_virtual_mic_hook(EngineShared& engine, std::shared_ptr<VirtualMicHook> hook) {
    std::lock_guard g(engine.vmic_m);
    engine.vmic_hook = std::move(hook);
}

std::vector<VirtualMicOutputStatus> live_vmic_output_status(EngineShared& engine) {
    std::vector<VirtualMicOutputStatus> out;
    std::lock_guard g(engine.lock);
    const auto& c = engine.core;
    if (!c.running || c.error || !c.engine) return out;
    for (const auto& o : c.engine->vmic_outputs) {
        VirtualMicOutputStatus st{o.number, o.name, std::nullopt, o.latency_ms, false};
        if (o.error) {
            std::lock_guard e(o.error->m);
            st.error = o.error->text;
        }
        st.ok = o.latency_ms > 0.0f && !st.error;
        out.push_back(std::move(st));
    }
    return out;
}

void set_analysis_hooks(EngineShared& engine, std::shared_ptr<const AnalysisHooks> hooks) {
    std::lock_guard g(engine.analysis_m);
    engine.analysis = std::move(hooks);
}

EngineRecTapReader take_engine_record_tap(EngineShared& engine) {
    std::lock_guard g(engine.rec_tap_m);
    return std::exchange(engine.rec_tap, {});
}

VmicRecTapReader take_vmic_record_tap(EngineShared& engine) {
    std::lock_guard g(engine.vmic_tap_m);
    return std::exchange(engine.vmic_tap, {});
}

std::size_t write_music_carrier(EngineShared& engine, std::span<const float> samples) {
    std::lock_guard g(engine.music_m);
    if (!engine.music_feed) return 0;
    return engine.music_feed.push(samples);
}

}  // namespace bnk::engine
