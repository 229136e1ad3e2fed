#include "lib/startup.hpp"
#include "log/threads.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audiosetup/mod.hpp"
#include "automation/localapi.hpp"
#include "automation/obs/app.hpp"
#include "automation/mod.hpp"
#include "crash/crash_report.hpp"
#include "defaultmic/defaultmic.hpp"
#include "dmca/guard.hpp"
#include "anticheat/module.hpp"
#include "doctor/mod.hpp"
#include "watchdog/mod.hpp"
#include "log/log.hpp"
#include "engine/commands.hpp"
#include "engine/dsp/karaoke/worker_module.hpp"
#include "karaoke/mod.hpp"
#include "lights/commands.hpp"
#include "engine/dsp/voice/commands.hpp"
#include "engine/engine.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/mod.hpp"
#include "assistant/app.hpp"
#include "compare/mod.hpp"
#include "plugins/app.hpp"
#include "headset/mod.hpp"
#include "history/history.hpp"
#include "lib/commands.hpp"
#include "device/commands.hpp"
#include "device/start.hpp"
#include "lib/record_files.hpp"
#include "lib/setup.hpp"
#include "lib/version.hpp"
#include "midi/commands.hpp"
#include "mixer/mod.hpp"
#include "platform/credentials.hpp"
#include "platform/elevation.hpp"
#include "platform/platform.hpp"
#include "producer/commands.hpp"
#include "remote/mod.hpp"
#include "looper/commands.hpp"
#include "musicbus/commands.hpp"
#include "perf/commands.hpp"
#include "replay/commands.hpp"
#include "routing/mod.hpp"
#include "vmics/mod.hpp"
#include "settings/backups.hpp"
#include "settings/mod.hpp"
#include "settings/start.hpp"
#include "settings/updater.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"
#include "shell/single_instance.hpp"
#include "soundboard/commands.hpp"
#include "speak/commands.hpp"
#include "sing/module.hpp"
#include "stacked/mod.hpp"
#include "takes/mod.hpp"
#include "tray/tray.hpp"

namespace bnk::lib {

namespace {

constexpr std::string_view kTarget = "brannock_lib";

std::atomic<bool> g_step_abandoned{false};
using namespace std::chrono_literals;

}  // namespace

void run_exit_waves(const std::vector<ExitWave>& waves, std::chrono::milliseconds budget) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // However late it is, each step is started and given this long.
    constexpr std::chrono::milliseconds kLeast = 250ms;
    const auto end_of_budget = std::chrono::steady_clock::now() + budget;
    for (const auto& wave : waves) {
        const auto wave_start = std::chrono::steady_clock::now();
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end_of_budget - wave_start), kLeast);
        struct Running {
            const ExitStep* step;
            std::shared_ptr<Done> done;
            std::thread thread;
        };
        std::vector<Running> running;
        for (const auto& step : wave.steps) {
            auto done = std::make_shared<Done>();
            std::thread t;
            try {
                t = crash::start_thread("bnk-exit-step", [done, run = step.run] {
                    run();
                    std::lock_guard g(done->m);
                    done->done = true;
                    done->cv.notify_all();
                });
            } catch (const std::system_error&) {
                // No thread for it: it runs here, unbounded, rather than not at all.
                step.run();
                continue;
            }
            running.push_back({&step, std::move(done), std::move(t)});
        }
        // The steps of one wave run side by side: each is waited for from the wave's start.
        for (auto& r : running) {
            const auto until = wave_start + std::min(r.step->limit, left);
            std::unique_lock lk(r.done->m);
            if (r.done->cv.wait_until(lk, until, [&] { return r.done->done; })) {
                lk.unlock();
                r.thread.join();
                continue;
            }
            lk.unlock();
            log::warn(kTarget, "shutdown: {} did not finish within {} ms; going on", r.step->what,
                      std::chrono::duration_cast<std::chrono::milliseconds>(until - wave_start).count());
            g_step_abandoned.store(true);
            r.thread.detach();
        }
    }
}

void note_abandoned_step() { g_step_abandoned.store(true); }

namespace {

std::string working_folder() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

}  // namespace

Backend start_backend(StartOptions options) {
    Backend b;
    log::info(kTarget, "Brannock {} starting (release, {})", kVersion, crash::os_description());

    // Before anything reads or repairs a file: a second start hands over and ends.
    if (options.single_instance) {
        auto claim = shell::SingleInstance::claim("brannock", options.args, working_folder());
        if (claim.handed_over) {
            log::info(kTarget, "another Brannock is running; handed this start over to it");
            b.handed_over = true;
            return b;
        }
        if (!claim.primary) log::warn(kTarget, "single instance: {}; running without it", claim.note);
        b.instance = std::move(claim.primary);
    }
    // What saves cut off by a kill left beside their files goes, before any module reads or
    // writes its files (this process is the only one writing them now).
    if (auto dir = settings::app_data_dir())
        if (const std::size_t n = settings::remove_cut_off_saves(*dir))
            log::info(kTarget, "removed {} file(s) left by saves that were cut off", n);

    if (options.platform) {
        b.platform = std::move(options.platform);
    } else {
        const char* env = std::getenv("BRANNOCK_PLATFORM");
        auto choice = platform::choose_kind(env ? std::optional<std::string_view>(env) : std::nullopt,
                                            platform::sound_server_reachable);
        log::info(kTarget, "{}", choice.reason);
        b.platform = platform::make_platform(choice.kind);
    }
    b.app = std::make_shared<shell::App>();
    shell::App& app = *b.app;
    // The credential store and elevated runs, reached by the modules that keep secrets
    // or run steps with administrator rights.
    app.manage(b.platform->credentials_ptr());
    app.manage(b.platform->elevation_ptr());
    log::info(kTarget, "secrets: kept in {}", b.platform->credentials().store_name());

    StartupHandles h;
    h.platform = b.platform;
    h.args = options.args;
    // The configuration check tells files apart by their records' members, which the
    // modules hand down before any of them loads.
    register_record_files();
    // The configuration check and repair, the backup thread, settings.json and the
    // updater's status.
    settings::start(app, b.platform);
    h.settings = app.try_state<settings::SettingsState>();
    h.updater = app.try_state<settings::UpdaterStatusState>();
    h.backups = app.try_state<settings::BackupsState>();
    // The meter history.
    auto platform = b.platform;
    h.history = std::make_shared<history::HistoryStore>(
        history::history_dir(), h.settings->snapshot().historyRetentionDays,
        [platform] { return platform->clock().system_now(); });
    app.manage(h.history);
    // The hardware microphone's device manager.
    h.device = std::make_shared<DeviceManager>();
    app.manage(h.device);
    device::start_module(app, *h.device, b.platform);
    // The mic engine with engine.json.
    engine::start_module(app, b.platform);
    h.engine = app.try_state<engine::EngineShared>();
    // The voice module's loader of the ambience clip, and the clip engine.json names.
    engine::voice::start_module(app);
    // Module states join here in their fixed order, each with its one line.
    engine::output::start_module(app, b.platform);
    // Plug-in hosting: the manager with its racks, once settings, engine and output are read.
    plugins::start_module(app);
    // The module states, in their fixed order; each module joins the others it reads
    // through their states, those made later looked up when asked.
    soundboard::start_module(app);
    replay::start_module(app);
    // Type-to-speak with speak.json, after the replay module.
    speak::start_module(app);
    // The AI producer with producer.json and its action log.
    producer::start_module(app, b.platform);
    routing::start_module(app, b.platform);
    vmics::start_module(app);
    // The memory of the system default microphone, with the per-app routing.
    defaultmic::start_module(app, b.platform);
    // The watchdog: the repair journal (repairs.json) with the start-up fixes, then its
    // plan, steps and device bindings on the check pass.
    doctor::load_journal(app, b.platform);
    watchdog::start_module(app, b.platform);
    // Anti-cheat: anticheat.json, after the watchdog.
    anticheat::start_module(app, b.platform);
    doctor::start_module(app, b.platform);
    // performance.json and game mode, over the engine, the producer and the replay buffer.
    perf::start_module(app, b.platform);
    // The double-processing check over the engine, the producer and the repair journal.
    stacked::start_module(app, b.platform);
    // Headset detection, over the engine's input and the routing module's endpoints.
    headset::start_module(app, b.platform);
    mixer::start_module(app, b.platform);
    if (auto mx = app.try_state<mixer::MixerShared>()) {
        // An applied scene becomes the current automation selection.
        std::weak_ptr<shell::App> weak = app.shared_from_this();
        mx->set_scene_announcer([weak](const std::string& name) {
            if (auto a = weak.lock()) device::note_current_scene(*a, name);
        });
    }
    // The music bus over the loaded engine parameters.
    musicbus::start_module(app);
    // The assistant with references.json, after the mixer and before MIDI.
    assistant::load_module(app);
    // MIDI: midi.json read and the host published before the web view and the servers.
    midi::start_module(app, b.platform);
    // The looper with looper.json, over the engine's looper port.
    looper::start_module(app);
    // Karaoke with karaoke.json (its threads start in the setup hook).
    karaoke::load_module(app);
    // The music guard with dmca.json; it and the replay buffer read each other.
    dmca::start_module(app);
    replay::link_music_guard(app);
    // The take tools: the one job queue of the process.
    takes::start_module(app, b.platform);
    // Sing mode's session over the engine, karaoke and the take jobs (its thread starts in the setup hook).
    sing::start_module(app);
    // The audio set-up's shared state, over the engine, the speakers chain and the mixer.
    audiosetup::start_module(app, b.platform);
    // Lights and data out with lights.json (its threads start in the setup hook).
    lights::load_module(app);
    // The control APIs: one context for both hubs, the phone remote's state, the local API's.
    auto api_context = remote::make_api_context(app, std::string(kVersion), h.engine, h.history);
    h.remote = remote::make_remote_state(api_context, h.settings, b.platform);
    app.manage(h.remote);
    h.local_api = automation::make_local_api_state(h.remote->hub->context, h.settings, b.platform);
    app.manage(h.local_api);
    // The OBS client's state from obs.json, the last module state to load.
    automation::obs::load_module(app, b.platform);
    // Every module state exists: the notices of the audio set-up, the music guard, headset
    // detection and the co-host mics reach the repair journal from the setup hook's start.
    doctor::connect_notice_sinks(app);

    // The shell: windows, the second-instance handler, the setup hook, the commands.
    app.add_window({.label = kMainWindow, .title = "Brannock", .width = 1180, .height = 760,
                    .min_width = 900, .min_height = 600});
    app.add_window({.label = kSpeakWindow, .title = "Type to speak", .width = 560, .height = 236});
    // A window that shows whatever the tray does is on screen before the modules' workers
    // start, so that it does not wait for them (the setup hook shows it again, which
    // changes nothing); only a start to the tray waits for the tray to decide.
    if (const settings::Settings s = h.settings->snapshot();
        !start_hidden(s.startMinimized, h.args, settings::terms_accepted(s), true))
        (void)app.show_window(kMainWindow);
    if (b.instance) {
        std::weak_ptr<shell::App> weak = b.app;
        b.instance->set_handler([weak](const std::vector<std::string>& args, const std::string&) {
            if (auto a = weak.lock()) tray::on_second_instance(*a, args);
        });
    }
    app.set_setup_hook([h = std::move(h)](shell::App& a) mutable { setup_app(a, std::move(h)); });
    app.set_invoke_handler(&dispatch_invoke);
    return b;
}

bool shutdown_step_abandoned() { return g_step_abandoned.load(); }

std::vector<ExitWave> exit_waves(const std::shared_ptr<shell::App>& app) {
    std::vector<ExitWave> w;
    // What must not be lost comes first: a running recording's tracks and manifest (mixes
    // being made are waited for), the pending engine.json, the plug-ins' states while
    // their hosts still run.
    w.push_back({{
        {"the recordings", 15000ms, [app] { replay::finish_recordings(*app); }},
        {"the engine settings", 3000ms, [app] {
             if (auto e = app->try_state<engine::EngineShared>()) engine::flush_engine_saves(*e);
         }},
        {"the plug-in states", 5500ms, [] { plugins::save_states_at_exit(); }},
        // Sing mode gives back what it borrowed (engine values, karaoke) while both still
        // run; the engine's own stop writes what that changes.
        {"Sing mode's settings", 10000ms, [app] { sing::put_back_at_exit(*app); }},
    }});
    // Modules that own outside resources or drive other modules.
    w.push_back({{
        // Sing mode: "bnk-sing" ends, a take being saved is finished, an open take's taps close.
        {"sing-along", 15000ms, [app] { sing::stop_module(*app); }},
        // The take job queue: a running job is cancelled (its child process ends), the worker joins.
        {"the take jobs", 5000ms, [app] { takes::stop_module(*app); }},
        // The control API servers: their clients are told goodbye, requests get a moment.
        {"the phone remote", 3000ms, [app] {
             if (auto r = app->try_state<remote::RemoteState>()) remote::stop_api_server(*r);
         }},
        {"the local API", 3000ms, [app] {
             if (auto l = app->try_state<automation::LocalApiState>()) remote::stop_api_server(*l);
         }},
        // The OBS client only closes its connection; what OBS runs stays as it is.
        {"the OBS client", 2000ms, [app] { automation::obs::stop_module(*app); }},
        // The lights threads stop sending and taking OSC actions before the modules they reach.
        {"lights and data out", 3000ms, [app] { lights::stop_module(*app); }},
        // Slow hotkey and MIDI actions end before the modules they drive.
        {"the action worker", 3000ms, [] { automation::stop_automation(); }},
        // The MIDI host thread stops moving parameters before the modules it drives stop.
        {"the MIDI host", 2000ms, [app] { midi::stop_module(*app); }},
        // The device thread saves last-known-good and gives the session lock back; a hung
        // one is left to the end of the process like any other step.
        {"the device thread", 2500ms, [app] {
             if (auto dm = app->try_state<DeviceManager>(); dm && !device::device_manager_stop(*dm, 2000ms))
                 note_abandoned_step();
         }},
        // The A/B's measurement thread ends before the chains it reads.
        {"the A/B compare", 2000ms, [app] { compare::stop_module(*app); }},
        {"the assistant", 3000ms, [app] { assistant::stop_module(*app); }},
    }});
    // The modules' own workers.
    w.push_back({{
        // The looper thread, its MIDI clock and the instrument capture end before the engine.
        {"the looper", 3000ms, [app] { looper::stop_module(*app); }},
        // The music bus's worker and its capture end before the engine whose carrier it feeds.
        {"the music bus", 7000ms, [app] { musicbus::stop_module(*app); }},
        // The replay worker, its captures and a headphone playback end before the taps' engine.
        {"the replay buffer", 2000ms, [app] { replay::stop_module(*app); }},
        // The producer's loops stop moving parameters before the engine stops.
        {"the producer", 2000ms, [app] { producer::stop_module(*app); }},
        // Typed speech stops and its worker ends before the engine it speaks through.
        {"type to speak", 8000ms, [app] { speak::stop_module(*app); }},
        // The anti-cheat scan drives safe mode through the watchdog and the mixer: it ends before them.
        {"the anti-cheat scan", 3000ms, [app] { anticheat::stop_module(*app); }},
        {"the perf thread", 2000ms, [app] { perf::stop_module(*app); }},
        {"the doctor", 3000ms, [app] { doctor::stop_module(*app); }},
        // A running double-processing check ends before the engine and the producer it reads.
        {"the double-processing check", 3000ms, [app] { stacked::stop_module(*app); }},
        // The headset worker ends before the engine and the routing module it reads.
        {"the headset worker", 2000ms, [app] { headset::stop_module(*app); }},
        // Karaoke off: the mixer puts every app karaoke moved back.
        {"karaoke", 12000ms, [app] { karaoke::stop_module(*app); }},
    }});
    // What those drove or read.
    w.push_back({{
        {"the watchdog", 3000ms, [app] { watchdog::stop_module(*app); }},
        // The routing watcher and the music guard's thread end before the mixer they read.
        {"the routing watcher", 2000ms, [app] { routing::stop_module(*app); }},
        // The virtual microphones' thread and captures end before the engine and the mixer.
        {"the virtual mics", 2000ms, [app] { vmics::stop_module(*app); }},
        {"the music guard", 2000ms, [app] { dmca::stop_module(*app); }},
        // The soundboard's players, recorder and preload end before the engine they use.
        {"the soundboard", 2000ms, [app] { soundboard::stop_module(*app); }},
        // The karaoke worker lets go of the bus before the chain that feeds it stops.
        {"the karaoke worker", 2000ms, [app] { engine::dsp::karaoke::stop_worker_module(*app); }},
    }});
    w.push_back({{
        // Ducked applications get their volume back; the mixer answers within 10 s.
        {"the mixer", 10500ms, [app] { mixer::stop_module(*app); }},
        // The default output goes back from Brannock Speakers; the set-up's threads end.
        {"the audio set-up", 3000ms, [app] {
             audiosetup::on_app_exit(*app);
             audiosetup::stop_module(*app);
         }},
    }});
    // The chains stop cleanly and write what is pending of their files.
    w.push_back({{
        {"the speakers chain", 2000ms, [app] { engine::output::stop_module(*app); }},
        {"the meters suite", 2000ms, [app] { engine::stop_metering(*app); }},
    }});
    w.push_back({{{"the mic engine", 2000ms, [app] { engine::stop_module(*app); }}}});
    // With the audio streams stopped, each rack's host is told to quit (1.5 s each).
    w.push_back({{{"the plugin hosts", 5000ms, [] { plugins::stop_module(); }}}});
    w.push_back({{{"the shell", 2000ms, [app] { app->shutdown(); }}}});
    return w;
}

void stop_backend(Backend& backend) {
    if (!backend.app) return;
    auto app = backend.app;
    // A start from now on runs on its own rather than handing over to a program that ends.
    backend.instance.reset();
    run_exit_waves(exit_waves(app), kExitBudget);
}

}  // namespace bnk::lib
