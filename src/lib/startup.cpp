#include "lib/startup.hpp"
#include "crash/threads.hpp"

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
#include "crash/log.hpp"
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
#include "lib/device_start.hpp"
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

// Runs one shutdown step on a thread of its own and waits at most `limit`: a hung
// module is left behind (the process ends it) rather than holding up the exit.
void bounded(std::string_view what, std::chrono::milliseconds limit, std::function<void()> step) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread t;
    try {
        t = crash::start_thread("bnk-exit-step", [done, step = std::move(step)] {
            step();
            std::lock_guard g(done->m);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (const std::system_error&) {
        return;
    }
    std::unique_lock lk(done->m);
    if (done->cv.wait_for(lk, limit, [&] { return done->done; })) {
        lk.unlock();
        t.join();
        return;
    }
    lk.unlock();
    log::warn(kTarget, "shutdown: {} did not finish within {} ms; going on", what, limit.count());
    g_step_abandoned.store(true);
    t.detach();
}

// The latest "engine:meters" payload, kept for the control APIs' meter readings.
struct LatestMeterFrame {
    std::mutex m;
    std::optional<std::string> text;
};

std::shared_ptr<remote::ApiContext> make_api_context(shell::App& app, std::shared_ptr<engine::EngineShared> engine,
                                                     std::shared_ptr<history::HistoryStore> history) {
    auto ctx = std::make_shared<remote::ApiContext>();
    ctx->version = std::string(kVersion);
    ctx->engine = std::move(engine);
    ctx->history = std::move(history);
    ctx->app = app.weak_from_this();
    auto frame = std::make_shared<LatestMeterFrame>();
    app.listen("engine:meters", [frame](std::string_view, const std::string& payload) {
        std::lock_guard g(frame->m);
        frame->text = payload;
    });
    ctx->meter_frame = [frame]() -> std::optional<std::string> {
        std::lock_guard g(frame->m);
        return frame->text;
    };
    return ctx;
}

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
    soundboard::start_module(app);
    mixer::start_module(app, b.platform);
    if (auto mx = app.try_state<mixer::MixerShared>()) {
        // An applied scene becomes the current automation selection.
        std::weak_ptr<shell::App> weak = app.shared_from_this();
        mx->set_scene_announcer([weak](const std::string& name) {
            if (auto a = weak.lock()) device::note_current_scene(*a, name);
        });
    }
    routing::start_module(app, b.platform);
    vmics::start_module(app);
    defaultmic::start_module(app, b.platform);
    dmca::start_module(app);
    // The audio set-up's shared state, over the engine, the speakers chain and the mixer.
    audiosetup::start_module(app, b.platform);
    // Headset detection, over the engine's input and the routing module's endpoints.
    headset::start_module(app, b.platform);
    // The repair journal (repairs.json) and the doctor's state, before the module threads.
    doctor::start_module(app, b.platform);
    // The watchdog's plan, steps and device bindings on the doctor's check pass.
    watchdog::start_module(app, b.platform);
    // Anti-cheat: anticheat.json, after the watchdog.
    anticheat::start_module(app, b.platform);
    replay::start_module(app);
    // Type-to-speak with speak.json, after the replay module.
    speak::start_module(app);
    // The assistant with references.json, after the mixer and before MIDI.
    assistant::load_module(app);
    // The AI producer with producer.json and its action log.
    producer::start_module(app, b.platform);
    // The double-processing check over the engine, the producer and the repair journal.
    stacked::start_module(app, b.platform);
    // performance.json and game mode, over the engine, the producer and the replay buffer.
    perf::start_module(app, b.platform);
    // MIDI: midi.json read and the host published before the web view and the servers.
    midi::start_module(app, b.platform);
    // The looper with looper.json, over the engine's looper port.
    looper::start_module(app);
    // The music bus over the loaded engine parameters.
    musicbus::start_module(app);
    // The take tools: the one job queue of the process.
    takes::start_module(app, b.platform);
    // Sing mode's session over the engine, karaoke and the take jobs (its thread starts in the setup hook).
    sing::start_module(app);
    // Lights and data out with lights.json (its threads start in the setup hook).
    lights::load_module(app);
    // The control APIs: one context for both hubs, the phone remote's state, the local API's.
    auto api_context = make_api_context(app, h.engine, h.history);
    h.remote = remote::make_remote_state(api_context, h.settings, b.platform);
    app.manage(h.remote);
    h.local_api = automation::make_local_api_state(h.remote->hub->context, h.settings, b.platform);
    app.manage(h.local_api);
    // The OBS client's state from obs.json, the last module state to load.
    automation::obs::load_module(app, b.platform);

    // The shell: windows, the second-instance handler, the setup hook, the commands.
    app.add_window({.label = kMainWindow, .title = "Brannock", .width = 1180, .height = 760,
                    .min_width = 900, .min_height = 600});
    app.add_window({.label = kSpeakWindow, .title = "Type to speak", .width = 560, .height = 236});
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

void stop_backend(Backend& backend) {
    if (!backend.app) return;
    auto app = backend.app;
    // A start from now on runs on its own rather than handing over to a program that ends.
    backend.instance.reset();
    // Modules owning outside resources, in their order (recordings, sing-along, karaoke,
    // the mixer's ducking, plug-in hosts, servers and OBS join here as they exist).
    // A running recording keeps its tracks and a manifest; mixes being made are waited for.
    bounded("the recordings", 60000ms, [app] { replay::finish_recordings(*app); });
    // Sing mode gives back what it borrowed (engine values, karaoke) while both still run.
    bounded("Sing mode's settings", 10000ms, [app] { sing::put_back_at_exit(*app); });
    // Sing mode: "bnk-sing" ends, a take being saved is finished, an open take's taps close.
    bounded("sing-along", 15000ms, [app] { sing::stop_module(*app); });
    // The take job queue: a running job is cancelled (its child process ends), the worker joins.
    bounded("the take jobs", 5000ms, [app] { takes::stop_module(*app); });
    // The control API servers: their clients are told goodbye, requests get a moment.
    if (auto r = app->try_state<remote::RemoteState>())
        bounded("the phone remote", 3000ms, [r] { remote::stop_api_server(*r); });
    if (auto l = app->try_state<automation::LocalApiState>())
        bounded("the local API", 3000ms, [l] { remote::stop_api_server(*l); });
    // The OBS client only closes its connection; what OBS runs stays as it is.
    bounded("the OBS client", 2000ms, [app] { automation::obs::stop_module(*app); });
    // The lights threads stop sending and taking OSC actions before the modules they reach.
    bounded("lights and data out", 3000ms, [app] { lights::stop_module(*app); });
    // Slow hotkey and MIDI actions end before the modules they drive.
    bounded("the action worker", 3000ms, [] { automation::stop_automation(); });
    // The MIDI host thread stops moving parameters before the modules it drives stop.
    bounded("the MIDI host", 2000ms, [app] { midi::stop_module(*app); });
    if (auto dm = app->try_state<DeviceManager>()) device_manager_stop(*dm, 2000ms);
    // The A/B's measurement thread ends before the chains it reads.
    bounded("the A/B compare", 2000ms, [app] { compare::stop_module(*app); });
    bounded("the assistant", 3000ms, [app] { assistant::stop_module(*app); });
    // The looper thread, its MIDI clock and the instrument capture end before the engine.
    bounded("the looper", 3000ms, [app] { looper::stop_module(*app); });
    // The music bus's worker and its capture end before the engine whose carrier it feeds.
    bounded("the music bus", 7000ms, [app] { musicbus::stop_module(*app); });
    // The replay worker, its captures and a headphone playback end before the taps' engine.
    bounded("the replay buffer", 2000ms, [app] { replay::stop_module(*app); });
    // The producer's loops stop moving parameters before the engine stops.
    bounded("the producer", 2000ms, [app] { producer::stop_module(*app); });
    // Typed speech stops and its worker ends before the engine it speaks through.
    bounded("type to speak", 8000ms, [app] { speak::stop_module(*app); });
    // The anti-cheat scan drives safe mode through the watchdog and the mixer: it ends before them.
    bounded("the anti-cheat scan", 3000ms, [app] { anticheat::stop_module(*app); });
    // The doctor's watch and a running sound check end before the engine they read.
    bounded("the watchdog", 3000ms, [app] { watchdog::stop_module(*app); });
    // The perf thread parks and reloads the neural voice: it ends before the engine.
    bounded("the perf thread", 2000ms, [app] { perf::stop_module(*app); });
    bounded("the doctor", 3000ms, [app] { doctor::stop_module(*app); });
    // A running double-processing check ends before the engine and the producer it reads.
    bounded("the double-processing check", 3000ms, [app] { stacked::stop_module(*app); });
    // The headset worker ends before the engine and the routing module it reads.
    bounded("the headset worker", 2000ms, [app] { headset::stop_module(*app); });
    // Karaoke off: the mixer puts every app karaoke moved back.
    bounded("karaoke", 12000ms, [app] { karaoke::stop_module(*app); });
    // The routing watcher and the music guard's thread end before the mixer they read.
    bounded("the routing watcher", 2000ms, [app] { routing::stop_module(*app); });
    // The virtual microphones' thread and captures end before the engine and the mixer.
    bounded("the virtual mics", 2000ms, [app] { vmics::stop_module(*app); });
    bounded("the music guard", 2000ms, [app] { dmca::stop_module(*app); });
    // Ducked applications get their volume back; the mixer answers within 10 s.
    bounded("the mixer", 10500ms, [app] { mixer::stop_module(*app); });
    // The default output goes back from Brannock Speakers; the set-up's threads end.
    bounded("the audio set-up", 3000ms, [app] {
        audiosetup::on_app_exit(*app);
        audiosetup::stop_module(*app);
    });
    // The soundboard's players, recorder and preload end before the engine they use.
    bounded("the soundboard", 2000ms, [app] { soundboard::stop_module(*app); });
    // The karaoke worker lets go of the bus before the chain that feeds it stops.
    bounded("the karaoke worker", 2000ms, [app] { engine::dsp::karaoke::stop_worker_module(*app); });
    // The engine stops its chain cleanly and writes what is pending of engine.json.
    bounded("the speakers chain", 2000ms, [app] { engine::output::stop_module(*app); });
    bounded("the meters suite", 2000ms, [app] { engine::stop_metering(*app); });
    bounded("the mic engine", 2000ms, [app] { engine::stop_module(*app); });
    // With the audio streams stopped, each rack's host is told to quit (1.5 s each).
    bounded("the plugin hosts", 5000ms, [] { plugins::stop_module(); });
    bounded("the shell", 2000ms, [app] { app->shutdown(); });
}

}  // namespace bnk::lib
