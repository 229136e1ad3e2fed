/*
 * Builds the tray icon and its menu, turns clicks and the mute shortcut into calls on the engine,
 * replay, game mode and the main window, and keeps the menu and tooltip in step with their state.
 * build_tray sets it all up: it reads the current states, creates the icon, then subscribes to
 * three events and registers the shortcut. Click handlers do not touch check marks or labels; the
 * event handlers do that when a change is announced. The muted and recording flags live in a
 * TrayFlags object held by the app, and the tooltip is rebuilt from those two.
 */
#include "tray/tray.hpp"
#include "log/threads.hpp"

#include <nlohmann/json.hpp>


#include <thread>

#include "log/log.hpp"
#include "engine/engine.hpp"
#include "engine/readers.hpp"
#include "json/reader.hpp"
#include "platform/platform.hpp"
#include "platform/services.hpp"
#include "shell/app.hpp"

namespace bnk::tray {

namespace {

using shell::TrayEntryKind;
using shell::TrayMenuEntry;

constexpr std::string_view kReplayTarget = "brannock_lib::replay";

// After storing new flags it asks the app for them again, so callers work on the object the app
// holds and not on a private one.
std::shared_ptr<TrayFlags> flags_of(shell::App& app) {
    if (auto f = app.try_state<TrayFlags>()) return f;
    app.manage(std::make_shared<TrayFlags>());
    return app.try_state<TrayFlags>();
}

const char* record_label(bool recording) { return recording ? "Stop recording" : "Start recording"; }

// The action text both selects the work and appears in the log: "save replay" saves, and any other
// text toggles recording.
void replay_action(shell::App& app, std::string action) {
    auto replay = app.try_state<ReplayAccess>();
    if (!replay) {
        log::warn(kReplayTarget, "replay: {}: not ready yet", action);
        return;
    }
    // Disk work: off the shell's loop, one thread per click.
    try {
        // The thread is detached, so it captures its own shared pointer and its own copy of the
        // text; references to the caller's variables would dangle once this function returns.
        crash::start_thread("bnk-replay-act", [replay, action] {
            Status s;
            // Each function in ReplayAccess may be unset. Calling an empty one would throw inside
            // the detached thread, so it becomes a "not available" error instead.
            if (action == "save replay") {
                s = replay->save_replay ? replay->save_replay() : Status(fail("not available"));
            } else {
                // Recording is asked of the replay module when the thread runs, not read from
                // TrayFlags, which change only once an event arrives. Without a way to ask, it is
                // taken as not recording, so the action starts one.
                const bool running = replay->recording && replay->recording();
                auto& op = running ? replay->stop_recording : replay->start_recording;
                s = op ? op() : Status(fail("not available"));
            }
            if (!s) log::warn(kReplayTarget, "replay: {}: {}", action, s.error());
        }).detach();
    } catch (const std::system_error&) {
        // Nothing is reported when the thread cannot be made.
    }
}

}  // namespace

// Muted while recording gives "Brannock — microphone muted — ● RECORDING"; the recording part is
// added after either microphone state.
std::string tooltip_text(bool muted, bool recording) {
    std::string t = muted ? "Brannock \u2014 microphone muted" : "Brannock \u2014 live";
    if (recording) t += " \u2014 \u25CF RECORDING";
    return t;
}

Status build_tray(shell::App& app, const std::shared_ptr<engine::EngineShared>& engine) {
    const bool muted = engine::engine_params_snapshot(*engine).muted;
    bool game = false;
    // If the module has not registered itself or gave no function, the entry starts unchecked.
    if (auto perf = app.try_state<GameModeAccess>(); perf && perf->active) game = perf->active();
    bool recording = false;
    if (auto replay = app.try_state<ReplayAccess>(); replay && replay->recording) recording = replay->recording();

    // The ids are the ones on_tray_menu_event compares against, and "mute", "game" and "record"
    // are also used by the event handlers to find their entries; renaming one means changing those
    // places too. Separators have an empty id, which matches no branch.
    std::vector<TrayMenuEntry> menu = {
        {"show", TrayEntryKind::Item, "Show Brannock", false, true, ""},
        {"mute", TrayEntryKind::Check, "Mute microphone", muted, true, std::string(kMuteShortcut)},
        {"game", TrayEntryKind::Check, "Game mode", game, true, ""},
        {"", TrayEntryKind::Separator, "", false, true, ""},
        {"replay", TrayEntryKind::Item, "Save replay", false, true, ""},
        {"record", TrayEntryKind::Item, record_label(recording), false, true, ""},
        {"speak", TrayEntryKind::Item, "Type to speak\u2026", false, true, ""},
        {"", TrayEntryKind::Separator, "", false, true, ""},
        {"quit", TrayEntryKind::Item, "Quit Brannock", false, true, ""},
    };
    auto flags = flags_of(app);
    // Stored before the listeners are attached, so the first replay event is compared with the
    // state the menu already shows.
    flags->muted.store(muted);
    flags->recording.store(recording);

    // The app holds these callbacks, so a shared pointer in them would make it keep itself alive.
    // With a weak one, an event that comes after the app is gone does nothing.
    std::weak_ptr<shell::App> weak_app = app.weak_from_this();
    shell::TrayIconSpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = tooltip_text(muted, recording);
    spec.menu = std::move(menu);
    // Leaves the left click free for on_tray_icon_event, which brings the window forward.
    spec.menu_on_left_click = false;
    spec.on_menu = [weak_app, engine](std::string_view id) {
        if (auto a = weak_app.lock()) on_tray_menu_event(*a, engine, id);
    };
    spec.on_icon = [weak_app](const shell::TrayIconEvent& ev) {
        if (auto a = weak_app.lock()) on_tray_icon_event(*a, ev);
    };
    // The result is held until the end, so a host that cannot show the icon does not stop the
    // listeners and the shortcut from being set up.
    Status shown = app.create_tray(std::move(spec));

    app.listen("engine:params", [weak_app](std::string_view, const std::string& payload) {
        if (auto a = weak_app.lock()) tray_on_engine_params(*a, payload);
    });
    app.listen("replay:state", [weak_app](std::string_view, const std::string& payload) {
        if (auto a = weak_app.lock()) tray_on_replay_state(*a, payload);
    });
    app.listen("perf:state", [weak_app](std::string_view, const std::string& payload) {
        if (auto a = weak_app.lock()) tray_on_perf_state(*a, payload);
    });

    // The shortcut registry is reached through the engine, so a callback that owned the engine
    // could keep it from ever being destroyed.
    std::weak_ptr<engine::EngineShared> weak_engine = engine;
    auto registered = engine->platform().shortcuts().register_shortcut(kMuteShortcut, [weak_engine](bool pressed) {
        if (auto e = weak_engine.lock()) on_mute_shortcut(*e, pressed);
    });
    if (!registered) {
        log::warn(kTrayTarget, "could not register mute hotkey {}: {}", kMuteShortcut, registered.error());
        // The menu does not promise a shortcut that does nothing.
        app.update_tray_entry(kTrayId, "mute", [](TrayMenuEntry& e) { e.accelerator.clear(); });
    } else {
        log::info(kTrayTarget, "mute hotkey registered ({})", kMuteShortcut);
    }
    return shown;
}

Result<bool> tray_toggle_mute(engine::EngineShared& engine) {
    // The value returned on success is the new mute state: false means "now live", not an error.
    // Callers must test the result itself and not the bool inside it.
    const bool next = !engine::engine_params_snapshot(engine).muted;
    if (auto s = engine::set_engine_param(engine, "muted", nlohmann::json(next), false); !s) return fail(s.error());
    log::info(kTrayTarget, "mute toggled -> {}", next ? "true" : "false");
    return next;
}

void show_main_window(shell::App& app) {
    // The shell shows, un-minimises and focuses in one request; a missing window is no error.
    (void)app.show_window("main");
}

// Reads both flags afresh, so a caller must store its new value before calling this or the old
// text is set again.
void tray_update_tooltip(shell::App& app) {
    auto flags = flags_of(app);
    (void)app.set_tray_tooltip(kTrayId, tooltip_text(flags->muted.load(), flags->recording.load()));
}

void on_tray_menu_event(shell::App& app, const std::shared_ptr<engine::EngineShared>& engine, std::string_view id) {
    if (id == "show") {
        show_main_window(app);
    } else if (id == "mute") {
        if (auto r = tray_toggle_mute(*engine); !r) log::warn(kTrayTarget, "tray mute failed: {}", r.error());
    } else if (id == "game") {
        // No check mark is set here; tray_on_perf_state does that when the new game mode state is
        // announced.
        if (auto perf = app.try_state<GameModeAccess>(); perf && perf->toggle) perf->toggle();
    } else if (id == "replay") {
        replay_action(app, "save replay");
    } else if (id == "record") {
        replay_action(app, "record");
    } else if (id == "speak") {
        auto speak = app.try_state<SpeakAccess>();
        // A module that is absent and one that left its function unset end in the same "not ready"
        // warning.
        Status s = speak && speak->open_speak_box ? speak->open_speak_box() : Status(fail("not ready"));
        if (!s) log::warn(kTrayTarget, "tray: type to speak: {}", s.error());
    } else if (id == "quit") {
        app.request_exit(0);
    }
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
    // Acts on release alone, so a press reported as an event of its own does not raise the window
    // a second time.
    if (event.kind == shell::TrayIconEventKind::Click && event.button == shell::MouseButton::Left && event.released)
        show_main_window(app);
}

void on_mute_shortcut(engine::EngineShared& engine, bool pressed) {
    // Toggling on release as well would undo the press, and one keystroke would leave the mute
    // state where it began.
    if (!pressed) return;
    if (auto r = tray_toggle_mute(engine); !r) log::warn(kTrayTarget, "hotkey mute failed: {}", r.error());
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args) {
    // Starts at 1 because args[0] is the program's name. A second start with --minimized anywhere
    // in its arguments leaves the window as it is.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--minimized") return;
    show_main_window(app);
}

void tray_on_engine_params(shell::App& app, std::string_view payload) {
    // Only the mute flag: the rest of the record is read past (this runs on the thread
    // that changed the parameters).
    bnk::json::TextReader reader(payload);
    // A payload without the member, or with a value that is not a bool, leaves the menu, the flag
    // and the tooltip unchanged.
    if (!engine::seek_member(reader, "muted")) return;
    auto flag = reader.read_bool();
    if (!flag) return;
    const bool muted = *flag;
    app.update_tray_entry(kTrayId, "mute", [muted](TrayMenuEntry& e) { e.checked = muted; });
    flags_of(app)->muted.store(muted);
    tray_update_tooltip(app);
}

void tray_on_replay_state(shell::App& app, std::string_view payload) {
    // Once a second: only the one member is looked at, the rest is not read.
    static constexpr std::string_view kRecording[] = {"recording"};
    const auto members = json::member_texts(payload, kRecording);
    bool recording = false;
    if (members) {
        const std::string_view r = (*members)[0];
        // This tests presence, not truth: {"recording":null} or no such member means idle, while
        // any other value, an object for instance, means recording. Even the text "false" would
        // count as recording.
        recording = !r.empty() && r != "null";
    } else if (auto v = nlohmann::json::parse(payload, nullptr, false); v.is_discarded()) {
        // Text that is not JSON leaves the last known state alone. The false passed to parse makes
        // it return a discarded value instead of throwing; text that does parse goes on as "not
        // recording".
        return;
    }
    // exchange stores the new state and returns the old one in a single step. When they are equal,
    // the menu and tooltip already match and the repeated event ends here.
    if (flags_of(app)->recording.exchange(recording) == recording) return;
    app.update_tray_entry(kTrayId, "record", [recording](TrayMenuEntry& e) { e.label = record_label(recording); });
    tray_update_tooltip(app);
}

void tray_on_perf_state(shell::App& app, std::string_view payload) {
    const auto v = nlohmann::json::parse(payload, nullptr, false);
    // A payload that failed to parse is not an object either, so this one test covers both. A
    // missing or mistyped member further down also leaves the check mark as it was.
    if (!v.is_object()) return;
    auto gm = v.find("gameMode");
    if (gm == v.end() || !gm->is_object()) return;
    auto act = gm->find("active");
    if (act == gm->end() || !act->is_boolean()) return;
    const bool active = act->get<bool>();
    // No flag is stored for game mode because the tooltip does not mention it.
    app.update_tray_entry(kTrayId, "game", [active](TrayMenuEntry& e) { e.checked = active; });
}

}  // namespace bnk::tray
