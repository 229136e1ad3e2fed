#pragma once
// The shell's tray icon: a model of the icon's tooltip and menu that the application
// builds and changes, which the front-end host draws (the desktop host with a status
// icon; a host without one reports that it shows no tray).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::shell {

enum class TrayEntryKind { Item, Check, Separator };

struct TrayMenuEntry {
    std::string id;  // empty for separators
    TrayEntryKind kind = TrayEntryKind::Item;
    std::string label;
    bool checked = false;
    bool enabled = true;
    std::string accelerator;  // shown beside the label; empty: none
};

enum class MouseButton { Left, Right, Middle };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    MouseButton button = MouseButton::Left;
    bool released = true;  // a click is reported on press and on release
};

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    bool menu_on_left_click = false;
    std::function<void(std::string_view entry_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

// What the host draws: the spec's visible parts as they are now.
struct TrayIconState {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    bool menu_on_left_click = false;
    bool shown = false;  // the host draws it
};

}  // namespace bnk::shell
