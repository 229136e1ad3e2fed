/*
 * Publishes the speakers chain's real-time block and ties the chain to the app's life cycle.
 * Setters change the record and publish it under one hold of the engine lock; status events go out
 * after that lock is released. The steps build on each other: start registers the engine and the
 * follower, ready installs the callbacks that neighbouring modules use and starts the follower,
 * stop ends the follower first and the run last. The callbacks that reach the engine lock a weak
 * reference on each call and have an answer for an engine that is gone.
 */
#include "engine/output/mod.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "log/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/control.hpp"
#include "engine/output/follower.hpp"
#include "engine/output/set_path.hpp"
#include "engine/output/stream.hpp"
#include "platform/change_watch.hpp"
#include "platform/platform.hpp"
#include "settings_files/live_chains.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"

namespace bnk::engine::output {

// Members are destroyed in reverse order of declaration, so `platform`, declared after `run`,
// would be released first. Stopping in the body, before any member goes, keeps this reference to
// the machine until the threads have ended.
OutputEngine::~OutputEngine() {
    if (run) run->stop();
}

platform::Clock& OutputEngine::clock() const { return platform ? platform->clock() : platform::clock(); }

// `running` alone is not enough: a thread can store its error before the metering thread clears
// the flag, and live() covers that gap.
bool chain_live(const OutputEngine& engine) { return engine.running && engine.run && engine.run->live(); }

bool publish_locked(OutputEngine& engine) {
    if (!chain_live(engine)) return false;
    // The voices' live flag and the trim go into the block beside the stored parameters, so a
    // change to either needs a publish as well.
    engine.run->params().write(build_output_rt_params(engine.params, engine.voices.live, engine.compare_trim_db));
    return true;
}

namespace {

void emit_status(OutputEngine& engine) { emit_output_status(engine); }

// The module's own parts beside the engine: the auto-switch follower.
struct OutputModule {
    ForegroundFollower follower;
};

void republish_mic(EngineShared& mic) {
    // Composing and publishing share one hold of the lock, so an older block cannot be published
    // after a newer one by another caller that does the same.
    std::lock_guard g(mic.lock);
    if (mic.core.running && mic.core.engine) publish_dsp_block(mic.core, compose_dsp_block(mic.core));
}

}  // namespace

// The status is sent even when the chain is not live and no block was published.
void publish_output_rt_params(OutputEngine& engine) {
    {
        std::lock_guard g(engine.lock);
        (void)publish_locked(engine);
    }
    emit_status(engine);
}

void set_compare_trim(OutputEngine* speakers, EngineShared* mic, Chain which, float db) {
    // The finite test comes first because clamping a NaN gives NaN. A request of 20 becomes 12,
    // while infinity becomes 0 and not 12.
    const float v = std::isfinite(db) ? std::clamp(db, -12.0f, 12.0f) : 0.0f;
    if (which == Chain::Speakers) {
        if (!speakers) return;
        std::lock_guard g(speakers->lock);
        // The comparison is with the stored trim, so small steps add up: from 1.00 a request for
        // 1.04 is dropped, and a following 1.06 is taken.
        if (std::fabs(speakers->compare_trim_db - v) < 0.05f) return;
        speakers->compare_trim_db = v;
        (void)publish_locked(*speakers);
        return;
    }
    if (!mic) return;
    std::lock_guard g(mic->lock);
    if (std::fabs(mic->core.live_trim - v) < 0.05f) return;
    // The trim is stored even while the mic engine is stopped; only the publishing depends on it
    // running.
    mic->core.live_trim = v;
    if (mic->core.running && mic->core.engine) publish_dsp_block(mic->core, compose_dsp_block(mic->core));
}

// No setting changes here; both blocks are built anew from the records as they stand. The two
// engine locks are taken one after the other, never together.
void republish_after_rack_latency(OutputEngine& speakers, EngineShared* mic) {
    if (mic) republish_mic(*mic);
    publish_output_rt_params(speakers);
}

void start_module(shell::App& app, const std::shared_ptr<platform::Platform>& platform) {
    EndpointIdResolver resolve;
    if (platform) {
        resolve = [audio = platform->audio_ptr()](std::string_view text) { return output_endpoint_id(*audio, text); };
    }
    auto engine = std::make_shared<OutputEngine>(load_output_params(resolve));
    // Set before the engine is registered, so whoever finds it through the app finds it with its
    // platform.
    engine->platform = platform;
    app.manage(engine);
    app.manage(std::make_shared<OutputModule>());
}

void ready_module(shell::App& app) {
    auto engine = app.try_state<OutputEngine>();
    if (!engine) return;
    // The background pollers sleep until the audio state changes; the chain starting or
    // stopping is such a change too.
    app.listen("output:status", [](std::string_view, const std::string&) { platform::audio_changes().bump(); });
    set_output_app(*engine, app.shared_from_this());
    std::weak_ptr<OutputEngine> weak = engine;

    if (auto chains = app.try_state<settings::LiveChainsState>()) {
        chains->set_speakers_probe([weak] {
            auto e = weak.lock();
            if (!e) return false;
            std::lock_guard g(e->lock);
            return chain_live(*e);
        });
    }
    if (auto mic = app.try_state<EngineShared>()) {
        // The four hooks are installed under one hold of this lock, so a reader that takes it sees
        // all of them or none.
        std::lock_guard g(mic->neighbours_m);
        // The audio set-up's speakers role: the chain's output, never its own source.
        mic->neighbours.speakers_role = [weak](const RoleDevice& device) -> Result<bool> {
            auto e = weak.lock();
            if (!e) return fail("The speakers chain is not available");
            const OutputParams p = output_params_snapshot(*e);
            // False reports that nothing was changed, for the present output as well as for the
            // source. A failure is kept for a missing engine or a refused setting.
            if (p.outputDevice == device.name || p.sourceDevice == device.name) return false;
            if (auto r = set_output_setting(e, "outputDevice", nlohmann::json(device.name)); !r) return fail(r.error());
            return true;
        };
        mic->neighbours.speakers_running = [weak] {
            auto e = weak.lock();
            return e && output_status_snapshot(*e).running;
        };
        mic->neighbours.speakers_output = [weak]() -> std::optional<std::string> {
            auto e = weak.lock();
            if (!e) return std::nullopt;
            const OutputStatus s = output_status_snapshot(*e);
            if (!s.running) return std::nullopt;
            return s.outputDevice;
        };
        mic->neighbours.start_speakers = [weak]() -> Status {
            auto e = weak.lock();
            if (!e) return fail("The speakers chain is not available");
            auto r = start_output_engine(e);
            if (!r) return fail(r.error());
            return {};
        };
    }
    // The source list may pick a source when none is chosen (and save it); what it
    // answers is not needed here.
    (void)list_output_sources(*engine);
    emit_output_status(*engine);
    if (auto mod = app.try_state<OutputModule>()) {
        // Rules switched on (or voices changed) wake the sleeping follower.
        std::weak_ptr<OutputModule> weak_mod = mod;
        app.listen("output:params", [weak_mod](std::string_view, const std::string&) {
            if (auto m = weak_mod.lock()) m->follower.wake();
        });
        // Started after its wake listener is in place, so a parameter change right after the start
        // can already wake it.
        mod->follower.start(weak, engine->clock());
    }
    log::info(kOutputLog, "output: ready (not running)");
}

void stop_module(shell::App& app) {
    // The follower ends first, so no automatic switch works on the engine while its run is being
    // taken away.
    if (auto mod = app.try_state<OutputModule>()) mod->follower.stop();
    auto engine = app.try_state<OutputEngine>();
    if (!engine) return;
    // Raised before start_m is taken, so a start that gets its turn after this shutdown finds it
    // set.
    engine->closing.store(true);
    std::unique_ptr<OutputRun> run;
    {
        // Taking start_m first lets a start or stop in progress finish; `lock` always comes
        // second. The run is only moved out here.
        std::lock_guard serial(engine->start_m);
        std::lock_guard g(engine->lock);
        run = std::move(engine->run);
        engine->running = false;
    }
    // Stopped with both locks released: the metering thread takes the engine lock to record a
    // failure while it ends, and joining it under that lock would deadlock.
    if (run) run->stop();
}

void publish_api_parts(shell::App& app) {
    auto out = app.try_state<OutputEngine>();
    if (!out) return;
    // Copies the record under the lock, so the JSON is built without holding it.
    auto params = [](OutputEngine& o) {
        std::lock_guard g(o.lock);
        return o.params;
    };
    shell::set_status_part("outputMode", shell::weak_part(out, [params](OutputEngine& o) -> std::optional<nlohmann::json> {
                               auto mode = params(o).mode;
                               if (!mode) return std::nullopt;
                               return nlohmann::json(*mode);
                           }));
    shell::set_status_part("unmask", shell::weak_part(out, [params](OutputEngine& o) -> std::optional<nlohmann::json> {
                               const auto u = params(o).unmask;
                               return UnmaskSummary{u.enabled, u.depthDb, u.lowHz, u.highHz}.to_value();
                           }));
}

}  // namespace bnk::engine::output
