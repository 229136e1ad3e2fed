#include "engine/commands.hpp"
#include "log/threads.hpp"

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/devices.hpp"
#include "engine/ab.hpp"
#include "log/log.hpp"
#include "engine/engine.hpp"
#include "engine/cohost/wake.hpp"
#include "engine/cohost/calibrate.hpp"
#include "engine/params/params_file.hpp"
#include "engine/params/stage_reset.hpp"
#include "engine/readers.hpp"
#include "platform/change_watch.hpp"
#include "platform/platform.hpp"
#include "settings_files/live_chains.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

namespace bnk::engine {

namespace {

using shell::App;
using shell::InvokeRequest;

std::shared_ptr<EngineShared> need_engine(App& app, InvokeRequest& req) { return shell::state_or_refuse<EngineShared>(app, req); }

// A body that opens or closes devices runs on the blocking pool; a body that throws
// answers "engine task failed: " and the failure.
void run_worker(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    shell::run_blocking(app, std::move(req), "engine task", std::move(body));
}

}  // namespace

void run_engine_worker(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    run_worker(app, std::move(req), std::move(body));
}

void engine_list_devices(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    run_worker(app, std::move(req), [e](InvokeRequest& r) {
        auto list = platform::enumerate_audio_devices(e->platform().audio());
        if (!list) {
            r.reply.reject(list.error());
            return;
        }
        nlohmann::json out = nlohmann::json::array();
        for (const auto& d : *list) out.push_back(platform::device_entry_to_value(d));
        r.reply.resolve(out);
    });
}

void engine_status(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    req.reply.resolve_json(engine_build_status(*e).to_json_compact());
}

void engine_params(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    req.reply.resolve_json(engine_params_snapshot(*e).to_json_compact());
}

void music_tap(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    auto tap = music_tap_tempo(*e);
    if (!tap) {
        req.reply.reject(tap.error());
        return;
    }
    // {"params": <compact record>, "taps": n}, the record in its event form.
    std::string out = "{\"params\":";
    out += tap->params.to_json_compact();
    out += ",\"taps\":" + std::to_string(tap->taps) + "}";
    req.reply.resolve_json(std::move(out));
}

void engine_start(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    run_worker(app, std::move(req), [e](InvokeRequest& r) {
        auto s = start_engine(*e);
        if (s) r.reply.resolve_json(s->to_json_compact());
        else r.reply.reject(s.error());
    });
}

void engine_stop(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    run_worker(app, std::move(req), [e](InvokeRequest& r) { r.reply.resolve_json(stop_engine(*e).to_json_compact()); });
}

void engine_set(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    auto path = shell::arg<std::string>(req, "path");
    if (!path) {
        req.reply.reject(path.error());
        return;
    }
    // Any value is welcome, null included; only a missing key is refused.
    nlohmann::json value;
    if (!req.is_bytes() && req.args().is_object() && req.args().contains("value")) {
        value = req.args()["value"];
    } else {
        auto v = shell::arg<nlohmann::json>(req, "value");
        if (!v) {
            req.reply.reject(v.error());
            return;
        }
        value = std::move(*v);
    }
    run_worker(app, std::move(req), [e, path = std::move(*path), value = std::move(value)](InvokeRequest& r) {
        auto p = set_engine_param_and_snapshot(*e, path, value);
        if (p) r.reply.resolve_json(p->to_json_compact());
        else r.reply.reject(p.error());
    });
}

void engine_reset_stage(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    auto stage = shell::arg<std::string>(req, "stage");
    if (!stage) {
        req.reply.reject(stage.error());
        return;
    }
    run_worker(app, std::move(req), [e, stage = std::move(*stage)](InvokeRequest& r) {
        auto p = reset_engine_stage(*e, stage);
        if (p) r.reply.resolve_json(p->to_json_compact());
        else r.reply.reject(p.error());
    });
}

void listen_soundboard_me_volume(App& app, std::weak_ptr<std::atomic<float>> cell) {
    app.listen("engine:params", [cell = std::move(cell)](std::string_view, const std::string& payload) {
        auto c = cell.lock();
        if (!c) return;
        // Only the soundboard section is read; a payload without a readable one changes nothing.
        bnk::json::TextReader reader(payload);
        if (!seek_member(reader, "soundboard")) return;
        if (auto sb = read_json_text<SoundboardParams>(reader)) c->store(sb->meVolume);
    });
}

// ---- module --------------------------------------------------------------------------

namespace {

struct EngineModule {
    std::shared_ptr<EngineShared> engine;
    std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    bool unclean = false;
    std::thread resume;
    std::thread aec_watch;
    std::thread cohost_monitor;
    std::shared_ptr<std::atomic<bool>> cohost_stop = std::make_shared<std::atomic<bool>>(false);
};

void resume_body(std::weak_ptr<EngineShared> weak, std::shared_ptr<EngineModule> mod, platform::Clock* clock,
                 bool unclean) {
    {
        std::unique_lock lk(mod->m);
        const auto deadline = clock->steady_now() + std::chrono::milliseconds(1500);
        clock->wait_until(lk, mod->cv, deadline, [&] { return mod->stopping; });
        if (mod->stopping) return;
    }
    auto engine = weak.lock();
    if (!engine) return;
    // The mic chain first; a failure of one chain does not keep the other from resuming.
    if (run_state_says_running(Chain::Mic)) {
        if (unclean) {
            log::warn(kEngineLog,
                      "engine: the mic chain was running when Brannock last closed unexpectedly; not resuming it "
                      "(start it by hand)");
        } else if (!engine_status_running(*engine)) {
            auto r = start_engine(*engine);
            if (!r) log::warn(kEngineLog, "engine: could not resume the mic chain: {}", r.error());
            else log::info(kEngineLog, "engine: resumed the mic chain (it was running when Brannock closed)");
        }
    }
    if (!run_state_says_running(Chain::Speakers)) return;
    std::function<bool()> running;
    std::function<Status()> start;
    {
        std::lock_guard g(engine->neighbours_m);
        running = engine->neighbours.speakers_running;
        start = engine->neighbours.start_speakers;
    }
    if (!start || (running && running())) return;
    if (auto r = start(); !r) log::warn("brannock_lib::engine::output", "output: could not resume the speakers chain: {}", r.error());
    else log::info("brannock_lib::engine::output", "output: resumed the speakers chain");
}

// `bnk-aec`: the echo state follows the devices. While the chain runs, every 2 s (the
// echo figures move and a reference that ends gives no notice); stopped, after each
// change of the endpoints or of the chains (or at the backstop).
void aec_watch_body(std::weak_ptr<EngineShared> weak, platform::Clock* clock) {
    auto& changes = platform::audio_changes();
    std::uint64_t seen = changes.generation();
    bool first = true;
    for (;;) {
        auto engine = weak.lock();
        if (!engine) return;
        const platform::Nanos wait = first || engine->chain_started.load() ? platform::Nanos(std::chrono::seconds(2))
                                                                            : platform::kChangeBackstop;
        first = false;
        // Attached for this turn only: it must not outlive the engine's mutex. A change
        // between two turns still shows in the generation.
        const auto attached = changes.attach(engine->aec_watch_m, engine->aec_watch_cv);
        {
            std::unique_lock lk(engine->aec_watch_m);
            if (platform::wait_for_change(*clock, changes, lk, engine->aec_watch_cv, seen,
                                          clock->steady_now() + wait, [&] { return !engine->aec_watch_running; }))
                return;
        }
        refresh_aec_reference(*engine);
    }
}

}  // namespace

void aec_status(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    req.reply.resolve_json(aec_status_snapshot(*e).serialize());
}

void start_module(App& app, std::shared_ptr<platform::Platform> platform) {
    EngineParams params = load_engine_params().value_or(EngineParams::defaults());
    auto engine = EngineShared::create(platform, std::move(params));
    engine->ab = std::make_shared<AbShared>();
    set_engine_app(*engine, app.shared_from_this());
    app.manage(engine);

    std::weak_ptr<EngineShared> weak = engine;
    auto chains = std::make_shared<settings::LiveChainsState>();
    chains->set_mic_probe([weak] {
        auto e = weak.lock();
        return e && e->chain_started.load();
    });
    app.manage(chains);

    // A marker left behind means the last run ended while the chain was live and
    // without a clean stop: do not restart a chain that may have brought it down.
    const bool unclean = take_unclean_session();

    auto mod = std::make_shared<EngineModule>();
    mod->engine = engine;
    mod->unclean = unclean;
    app.manage(mod);
}

// The engine made ready without opening a device: unset choices filled from the
// endpoint list (and saved), the current devices copied, the status announced.
void ready_module(App& app) {
    auto engine = app.try_state<EngineShared>();
    if (!engine) return;
    EngineShared& e = *engine;
    // The background pollers sleep until the audio state changes; the chain starting or
    // stopping is such a change too. A status like the last one (every parameter change
    // announces one) is none: each bump wakes every poller for a look at the devices.
    struct LastStatus {
        std::mutex m;
        std::optional<std::string> text;
    };
    app.listen("engine:status", [last = std::make_shared<LastStatus>()](std::string_view, const std::string& payload) {
        {
            std::lock_guard g(last->m);
            if (last->text == payload) return;
            last->text = payload;
        }
        platform::audio_changes().bump();
    });
    set_engine_app(e, app.shared_from_this());
    std::optional<EngineParams> changed;
    {
        std::lock_guard g(e.lock);
        auto& p = e.core.params;
        if (!p.inputDevice || !p.outputDevice) {
            if (auto list = platform::enumerate_audio_devices(e.platform().audio())) {
                const EngineParams before = p;
                pick_engine_devices(p, *list);
                if (!(p == before)) changed = p;
            }
        }
        e.core.input_name = p.inputDevice;
        e.core.output_name = p.outputDevice;
        e.core.monitor_name = p.monitorDevice;
    }
    if (changed) {
        // On disk before the status goes out; a failed write is the saver's to log.
        e.saver.request(*changed);
        e.saver.flush();
    }
    emit_engine_status(e);
    log::info(kEngineLog, "engine: ready (not running)");
}

void start_workers(App& app) {
    auto mod = app.try_state<EngineModule>();
    if (!mod) return;
    std::lock_guard g(mod->m);
    if (mod->resume.joinable() || mod->stopping) return;
    std::weak_ptr<EngineShared> weak = mod->engine;
    try {
        mod->resume = crash::start_thread("bnk-resume", [weak, mod, clock = &mod->engine->platform().clock()] {
            resume_body(weak, mod, clock, mod->unclean);
        });
    } catch (const std::system_error&) {
        // Without it the chain is not resumed; it can still be started by hand.
    }
    // The co-host measuring thread, for the life of the engine state.
    try {
        mod->cohost_monitor = cohost::start_cohost_monitor(weak, mod->cohost_stop);
    } catch (const std::system_error&) {
        // Without it the co-host meters and the once-a-second reconcile are missing;
        // setting changes and engine starts still reconcile.
    }
    // The echo status is current from start-up, then kept so by the watcher.
    refresh_aec_reference(*mod->engine);
    {
        std::lock_guard w(mod->engine->aec_watch_m);
        mod->engine->aec_watch_running = true;
    }
    try {
        mod->aec_watch = crash::start_thread(
            "bnk-aec", [weak, clock = &mod->engine->platform().clock()] { aec_watch_body(weak, clock); });
    } catch (const std::system_error&) {
        // Without it the status follows only the engine's starts and "aec." changes.
        std::lock_guard w(mod->engine->aec_watch_m);
        mod->engine->aec_watch_running = false;
    }
}

void stop_module(App& app) {
    auto mod = app.try_state<EngineModule>();
    if (!mod) return;
    {
        std::lock_guard g(mod->m);
        mod->stopping = true;
    }
    mod->cv.notify_all();
    std::thread resume;
    {
        std::lock_guard g(mod->m);
        resume = std::move(mod->resume);
    }
    if (resume.joinable()) resume.join();
    auto& e = *mod->engine;
    {
        std::lock_guard w(e.aec_watch_m);
        e.aec_watch_running = false;
    }
    e.aec_watch_cv.notify_all();
    std::thread watch;
    {
        std::lock_guard g(mod->m);
        watch = std::move(mod->aec_watch);
    }
    if (watch.joinable()) watch.join();
    mod->cohost_stop->store(true);
    cohost::wake_cohost_monitors();
    std::thread cohost_monitor;
    {
        std::lock_guard g(mod->m);
        cohost_monitor = std::move(mod->cohost_monitor);
    }
    if (cohost_monitor.joinable()) cohost_monitor.join();
    if (e.ab) ab_shutdown(*e.ab);
    {
        std::lock_guard serial(e.start_stop);
        std::unique_ptr<RunningEngine> run;
        {
            std::lock_guard g(e.lock);
            run = std::move(e.core.engine);
            e.core.running = false;
        }
        stop_running_engine(std::move(run));
    }
    cohost::join_cohost_check();
    cohost::close_cohost_link(e);
    cohost::reap_late_captures(true);
    shutdown_echo(e);
    flush_engine_saves(e);
    e.saver.stop();
    // A clean exit: the run state keeps its value for the next launch.
    mark_chain_session(false);
}

}  // namespace bnk::engine
