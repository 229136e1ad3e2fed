#pragma once
// The tray icon "main": its nine-entry menu, its tooltip, the listeners that keep both
// in step with the engine, replay and game mode, the Ctrl+Shift+M mute shortcut, and
// bringing the main window forward (also for a second start of the program).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::shell {
class App;
struct TrayIconEvent;
}  // namespace bnk::shell
namespace bnk::engine {
class EngineShared;
}

namespace bnk::tray {

inline constexpr std::string_view kTrayTarget = "brannock_lib::tray";
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kMuteShortcut = "Ctrl+Shift+M";

// What the tray reaches of modules that publish themselves in the app's registry once
// they exist; an absent object means the module is not available in this process.
struct GameModeAccess {
    std::function<bool()> active;
    std::function<void()> toggle;
};
struct ReplayAccess {
    std::function<bool()> recording;
    std::function<Status()> save_replay;
    std::function<Status()> start_recording;
    std::function<Status()> stop_recording;
};
struct SpeakAccess {
    std::function<Status()> open_speak_box;
};

// The tray's two flags (muted, recording), kept with the app.
struct TrayFlags {
    std::atomic<bool> muted{false};
    std::atomic<bool> recording{false};
};

// Builds the model, its listeners and the mute shortcut. The result says whether the
// front-end host shows the icon; the model and shortcut work either way.
Status build_tray(shell::App& app, const std::shared_ptr<engine::EngineShared>& engine);

Result<bool> tray_toggle_mute(engine::EngineShared& engine);
void show_main_window(shell::App& app);
void tray_update_tooltip(shell::App& app);
std::string tooltip_text(bool muted, bool recording);

void on_tray_menu_event(shell::App& app, const std::shared_ptr<engine::EngineShared>& engine, std::string_view id);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
void on_mute_shortcut(engine::EngineShared& engine, bool pressed);
void on_second_instance(shell::App& app, const std::vector<std::string>& args);

void tray_on_engine_params(shell::App& app, std::string_view payload);
void tray_on_replay_state(shell::App& app, std::string_view payload);
void tray_on_perf_state(shell::App& app, std::string_view payload);

}  // namespace bnk::tray
