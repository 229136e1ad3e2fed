#pragma once
// Desktop services beyond the sound system: system-wide keyboard shortcuts, the
// system's sleep and wake notices, and questions about other processes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bnk::platform {

// A key combination such as "Ctrl+Shift+M": modifiers joined by "+", the key last.
struct Accelerator {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    // Upper-case letter or digit, or a named key ("F5", "Space", "Escape", "Up", ...).
    std::string key;
    bool operator==(const Accelerator&) const = default;
};

// Modifier names: Ctrl/Control, Shift, Alt/Option, Super/Meta/Win/Cmd (any case).
Result<Accelerator> parse_accelerator(std::string_view text);
// "Ctrl+Shift+M": the modifiers in that order.
std::string accelerator_text(const Accelerator& a);

class GlobalShortcuts {
public:
    // Called with true when the combination is pressed, false when released.
    using Handler = std::function<void(bool pressed)>;
    virtual ~GlobalShortcuts() = default;
    // Fails with the reason when the combination cannot be taken system-wide (another
    // program holds it, no X display, a Wayland session).
    virtual Status register_shortcut(std::string_view accelerator, Handler handler) = 0;
    virtual void unregister_shortcut(std::string_view accelerator) = 0;
};

// The system's power broadcasts, numbered as the product's journal and logs name them.
inline constexpr std::uint32_t kPowerSuspend = 4;
inline constexpr std::uint32_t kPowerResumeSuspend = 7;
inline constexpr std::uint32_t kPowerResumeAutomatic = 18;

class PowerEvents {
public:
    using Handler = std::function<void(std::uint32_t type)>;
    virtual ~PowerEvents() = default;
    // Registers for suspend and resume; answers a registration handle, or why the
    // notices are unavailable. Handlers run on a thread of the facility.
    virtual Result<std::uint64_t> subscribe(Handler handler) = 0;
    virtual void unsubscribe(std::uint64_t handle) = 0;
};

// The window the user works in, as the desktop tells it.
class ForegroundWindow {
public:
    virtual ~ForegroundWindow() = default;
    // The process id of the foreground window; none when no window is in front or its
    // process cannot be told. Fails, with the reason, where this desktop cannot tell at
    // all (a Wayland session, no display).
    virtual Result<std::optional<std::uint32_t>> foreground_pid() = 0;

    // The window in front as game detection sees it: its process (none when it has no
    // window or the process cannot be told), whether it covers its whole monitor and
    // whether it is part of the desktop shell (the desktop, a panel or task bar). Fails
    // as foreground_pid does. The default knows only the process.
    struct Window {
        bool present = false;
        std::optional<std::uint32_t> pid;
        bool fullscreen = false;
        bool shell = false;
    };
    virtual Result<Window> foreground_window();

    // The shell's user-notification state as Windows numbers it (0 none, 1 not present,
    // 2 busy, 3 a Direct3D program full-screen, 4 presentation mode, 5 accepts
    // notifications, 6 quiet time, 7 an app); nothing where the desktop has no such
    // state or the query fails.
    virtual std::optional<std::uint32_t> notification_state() { return std::nullopt; }
};

std::unique_ptr<GlobalShortcuts> make_x11_shortcuts();
// `_NET_ACTIVE_WINDOW` and its `_NET_WM_PID` on the X display.
std::unique_ptr<ForegroundWindow> make_x11_foreground();
std::unique_ptr<PowerEvents> make_logind_power();

// Whether a process with that id exists (also one of another user); false for 0.
bool process_alive(std::uint32_t pid);
// The process's start time in clock ticks since boot, or none when it cannot be read.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

}  // namespace bnk::platform
