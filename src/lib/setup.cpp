#include "lib/setup.hpp"

#include <nlohmann/json.hpp>

#include "audiosetup/mod.hpp"
#include "lib/api_parts.hpp"
#include "automation/localapi.hpp"
#include "automation/mod.hpp"
#include "automation/obs/app.hpp"
#include "automation/obs/mod.hpp"
#include "log/log.hpp"
#include "device/start.hpp"
#include "dmca/guard.hpp"
#include "doctor/mod.hpp"
#include "watchdog/mod.hpp"
#include "engine/commands.hpp"
#include "engine/dsp/karaoke/worker_module.hpp"
#include "engine/engine.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/mod.hpp"
#include "assistant/app.hpp"
#include "compare/mod.hpp"
#include "plugins/app.hpp"
#include "headset/mod.hpp"
#include "karaoke/mod.hpp"
#include "lights/commands.hpp"
#include "lights/sources.hpp"
#include "history/history.hpp"
#include "hotkeys/manager.hpp"
#include "lib/startup.hpp"
#include "midi/commands.hpp"
#include "mixer/commands.hpp"
#include "mixer/mod.hpp"
#include "platform/platform.hpp"
#include "producer/commands.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "remote/mod.hpp"
#include "looper/commands.hpp"
#include "musicbus/commands.hpp"
#include "anticheat/module.hpp"
#include "perf/commands.hpp"
#include "replay/commands.hpp"
#include "routing/mod.hpp"
#include "vmics/mod.hpp"
#include "settings/mod.hpp"
#include "settings/start.hpp"
#include "shell/app.hpp"
#include "soundboard/commands.hpp"
#include "speak/commands.hpp"
#include "sing/module.hpp"
#include "stacked/mod.hpp"
#include "sing/render/stages.hpp"
#include "takes/mod.hpp"
#include "tray/tray.hpp"

namespace bnk::lib {

namespace {

constexpr std::string_view kTarget = "brannock_lib";

// What the command handlers share; registered once with the shell.
struct CommandContext {
    StartupHandles handles;
};

// The control API whose dispatcher runs the modules' actions by name: the local API's,
// else the phone remote's.
std::shared_ptr<remote::ApiHub> action_hub(const StartupHandles& h) {
    return h.local_api ? h.local_api->hub : (h.remote ? h.remote->hub : nullptr);
}

remote::ActionDispatch run_actions(const StartupHandles& h) {
    return remote::action_forwarder(remote::hub_dispatch(action_hub(h)));
}

// Phase one: core services, in their fixed order.
bool core_services(shell::App& app, const StartupHandles& h) {
    device::device_manager_start(*h.device, app, *h.platform);
    engine::ready_module(app);
    engine::output::ready_module(app);
    plugins::ready_module(app, plugins::main_window_handle_provider(app.weak_from_this()));
    engine::start_workers(app);
    // The loudness suite runs for the process, whether or not the chain ever does.
    engine::start_metering(app, h.engine ? engine::meter_settings_source(h.engine) : std::function<engine::MeterSettings()>{});
    soundboard::start_workers(app);
    replay::start_workers(app);
    speak::start_workers(app);
    looper::start_workers(app);
    musicbus::start_worker(app);
    takes::start_workers(app);
    bool tray_shown = true;
    if (auto shown = tray::build_tray(app, h.engine); !shown) {
        // Without an icon the program goes on; the window is then always shown.
        tray_shown = false;
        log::warn(tray::kTrayTarget, "tray: {}; going on without a tray icon", shown.error());
    }
    // (the producer's threads and listeners)
    producer::start_workers(app);
    history::history_start(app, h.history);
    // After the tray (which owns Ctrl+Shift+M) and the soundboard library.
    hotkeys::start_hotkeys(app);
    routing::start_watcher(app);
    if (h.remote) remote::start_feeds(app, *h.remote);
    publish_api_parts(app, h);
    // The MIDI bridge (its commands go through the local API's dispatcher), then "bnk-midi".
    midi::start_thread(app, run_actions(h));
    // The event tap on the local API's hub, before its server starts.
    automation::start_automation(app, h.local_api ? h.local_api->hub : nullptr);
    // The phone remote's server, when it is enabled; a failed start is its bindError.
    if (h.remote) remote::start_remote_server(*h.remote);
    if (h.local_api) automation::local_api_router(*h.local_api);
    mixer::start_thread(app);
    // The audio set-up's emitter and the put-back of a default output left switched.
    audiosetup::ready_module(app);
    return tray_shown;
}

// Lights and data out: the snapshot over the running program, the local API's reactive
// feed and action dispatcher, then its three threads.
void start_lights(shell::App& app, const StartupHandles& h) {
    lights::ReactiveFeed feed;
    if (h.local_api) {
        auto channels = h.local_api->hub->channels;
        feed.subscribers = [channels] { return static_cast<std::uint64_t>(remote::reactive_sink_has_listeners(*channels)); };
        feed.publish = [channels](const nlohmann::json& frame) { remote::send_reactive_frame(*channels, frame); };
    }
    lights::start_lights(app, h.engine ? lights::lights_sample_source(h.engine) : lights::SnapshotSource{}, std::move(feed),
                         run_actions(h));
}

// Phase two: the remaining modules' workers (each joins here in its place), the
// command context, the main window and the updater.
void module_workers(shell::App& app, const StartupHandles& h, bool tray_shown) {
    // The audio set-up's migration and its thread, then each module's start in its place.
    audiosetup::start_workers(app);
    // The virtual microphones: their event emitter, then "bnk-vmics".
    vmics::start_thread(app);
    // The assistant: its "assistant:state" sender, then the state object published.
    assistant::start_module(app);
    // The producer's links to the assistant and the plug-in racks, both ways.
    producer::link_modules(app);
    // The A/B compare: its state with the "compare:state" sender, then "bnk-compare".
    compare::start_module(app);
    // The karaoke worker "bnk-karaoke-ctl", idle until karaoke sends it music.
    engine::dsp::karaoke::start_worker_module(app);
    // The karaoke module on that worker's link: karaoke.json, then "bnk-karaoke".
    karaoke::start_module(app);
    // Sing mode: its "sing:state" sender and status summary, then "bnk-sing".
    sing::start_thread(app);
    // Stems jobs split with the model settings karaoke uses.
    if (auto tools = app.try_state<takes::TakeTools>()) {
        std::weak_ptr<shell::App> weak = app.weak_from_this();
        tools->set_stem_choice_source([weak]() -> engine::dsp::karaoke::StemModelChoice {
            auto a = weak.lock();
            auto k = a ? a->try_state<karaoke::Karaoke>() : nullptr;
            if (!k) return {};
            const auto s = k->settings();
            return {s.model, s.provider, s.waveformPath, s.waveformStem};
        });
    }
    // The song render's steps, installed in its driver (renders refuse until then).
    sing::render::start_module(app);
    // Lights and data out: its hooks, then "bnk-lights", "bnk-lights-out", "bnk-osc-in".
    start_lights(app, h);
    // The music guard: its event emitter, then its thread.
    dmca::start_thread(app, h.platform);
    // Headset detection: its app handle, then "bnk-headset".
    headset::start_thread(app);
    // The OBS client: the control API's dispatcher for its rule steps (its other hooks are
    // its own), then "bnk-obs" (the control API's OBS actions with it).
    automation::obs::ObsHooks obs_hooks;
    obs_hooks.run_command = run_actions(h);
    automation::obs::start_module(app, std::move(obs_hooks));
    // The doctor: the journal's front-end handle, the notice sinks, then "doctor".
    doctor::start_thread(app);
    // The watchdog: its status event, plug-in crash notices, then "watchdog".
    watchdog::start_thread(app);
    // Double processing: its app handle, the session and engine triggers, then "stacked".
    stacked::start_thread(app);
    // Game mode: its event handle, one application of its effects, then "perf".
    perf::start_thread(app);
    // Anti-cheat: its event handle, then "anticheat" (a scan every 3 s).
    anticheat::start_thread(app);
    app.manage(std::make_shared<CommandContext>(CommandContext{h}));

    const settings::Settings s = h.settings->snapshot();
    if (start_hidden(s.startMinimized, h.args, settings::terms_accepted(s), tray_shown)) {
        if (app.window(kMainWindow)) log::info(kTarget, "starting minimised to the tray");
    } else {
        (void)app.show_window(kMainWindow);
    }
    settings::start_auto_update(app);
}

}  // namespace

bool start_hidden(bool start_minimized, const std::vector<std::string>& args, bool terms_accepted, bool tray_shown) {
    if (!start_minimized || !terms_accepted || !tray_shown) return false;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--minimized") return true;
    return false;
}

void setup_app(shell::App& app, StartupHandles handles) {
    const bool tray_shown = core_services(app, handles);
    module_workers(app, handles, tray_shown);
}

}  // namespace bnk::lib
