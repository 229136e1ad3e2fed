/*
 * Ties the music bus to the application's lifetime and hands out its state. The bus lives in the
 * application's managed state, and the command, the control API parts, the automation reader and
 * the emitter all serve snapshots of that one object. start_module has to run first, because the
 * other steps look the bus up and quietly do nothing when it is absent, as it is without an
 * engine. stop_module ends the thread that start_worker launched.
 */
#include "musicbus/commands.hpp"

#include <nlohmann/json.hpp>

#include <thread>

#include "automation_shared/modules.hpp"
#include "log/threads.hpp"
#include "engine/engine_shared.hpp"
#include "mixer/mod.hpp"
#include "musicbus/bus.hpp"
#include "musicbus/state.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace bnk::musicbus {

namespace {

// The worker's thread, kept apart from the bus: the thread holds the bus only weakly.
struct MusicWorkerThread {
    // Must be joined before this holder is destroyed: destroying a joinable std::thread terminates
    // the program.
    std::thread thread;
};

// Locking keeps the bus alive while the snapshot is taken; once the bus is gone the reader gets
// none.
std::optional<nlohmann::json> snapshot_value(const std::weak_ptr<MusicBus>& weak) {
    auto bus = weak.lock();
    if (!bus) return std::nullopt;
    return music_state_snapshot(*bus).to_value();
}

}  // namespace

void music_state(shell::App& app, shell::InvokeRequest&& req) {
    auto bus = app.try_state<MusicBus>();
    if (!bus) {
        req.reply.reject("The music analyser is not running");
        return;
    }
    req.reply.resolve_json(serialize_music_state(music_state_snapshot(*bus)));
}

void start_module(shell::App& app) {
    auto engine = app.try_state<engine::EngineShared>();
    if (!engine) return;
    auto bus = std::make_shared<MusicBus>(engine);
    app.manage(bus);
    app.manage(std::make_shared<MusicWorkerThread>());
    set_music_bus_handle(bus);
    std::weak_ptr<MusicBus> weak = bus;
    automation::update_automation_modules(
        [weak](automation::AutomationModules& m) { m.musicState = [weak] { return snapshot_value(weak); }; });
}

void publish_api_parts(shell::App& app) {
    auto bus = app.try_state<MusicBus>();
    if (!bus) return;
    shell::set_status_part("music", shell::weak_part(bus, [](MusicBus& b) {
        return automation::MusicSummary::from_state(music_state_snapshot(b)).to_value();
    }));
    shell::set_state_part("music", shell::weak_part(bus, [](MusicBus& b) {
        return music_state_snapshot(b).to_value();
    }));
}

void start_worker(shell::App& app) {
    auto bus = app.try_state<MusicBus>();
    auto holder = app.try_state<MusicWorkerThread>();
    if (!bus || !holder) return;
    // Weak because the application holds the bus and the bus holds the emitter: a shared pointer
    // here would close a cycle and keep both alive.
    std::weak_ptr<shell::App> weak_app = app.weak_from_this();
    bus->set_emitter([weak_app](const MusicState& s) {
        if (auto a = weak_app.lock()) a->emit("music:state", serialize_music_state(s));
    });
    // exchange returns the previous value, so the first call sees false and goes on. A second call
    // sees true and leaves, having replaced the emitter but added no listener or thread.
    if (bus->started.exchange(true)) return;
    // Gives none when the application is gone or the mixer is absent, not running or not yet
    // ready.
    MixerReader mixer = [weak_app]() -> std::optional<mixer::MixerSnapshot> {
        auto a = weak_app.lock();
        auto m = a ? a->try_state<mixer::MixerShared>() : nullptr;
        if (!m || !m->running() || !m->ready()) return std::nullopt;
        return m->published();
    };
    std::weak_ptr<MusicBus> weak = bus;
    // While the analysis and the carrier are off the worker sleeps until they may have
    // changed.
    app.listen("engine:params", [weak](std::string_view, const std::string&) {
        if (auto b = weak.lock()) b->wake();
    });
    holder->thread = crash::start_thread("bnk-music", [weak, mixer] { musicbus_worker(weak, mixer); });
}

void stop_module(shell::App& app) {
    auto bus = app.try_state<MusicBus>();
    // Has to come before the join: the local pointer keeps the bus alive, so the request is what
    // ends the worker's passes.
    if (bus) bus->request_stop();
    if (auto holder = app.try_state<MusicWorkerThread>())
        if (holder->thread.joinable()) holder->thread.join();
    if (bus) retire_music_bus_handle(*bus);
}

}  // namespace bnk::musicbus
