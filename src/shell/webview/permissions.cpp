#include "shell/webview/permissions.hpp"

#include <array>

namespace bnk::shell {

namespace {

constexpr std::string_view kWindows[] = {"main", "speak"};

// The catalogue: granted operations first (the pages' table), then the ones the
// pages must not call themselves (window management, updater, autostart...).
constexpr ShellOperation kOperations[] = {
    // application information
    {"app.version", true}, {"app.name", true}, {"app.shell_version", true}, {"app.identifier", true},
    {"app.bundle_type", true}, {"app.register_listener", true}, {"app.remove_listener", true},
    {"app.supports_multiple_windows", true},
    {"app.show", false}, {"app.hide", false}, {"app.set_theme", false}, {"app.fetch_data_store_identifiers", false},
    {"app.remove_data_store", false}, {"app.default_window_icon", false}, {"app.set_app_theme", false},
    // events
    {"event.emit", true}, {"event.emit_to", true}, {"event.listen", true}, {"event.unlisten", true},
    // window: read-only queries, toggle maximize, start dragging
    {"window.get_all_windows", true}, {"window.scale_factor", true}, {"window.inner_position", true},
    {"window.outer_position", true}, {"window.inner_size", true}, {"window.outer_size", true},
    {"window.is_fullscreen", true}, {"window.is_minimized", true}, {"window.is_maximized", true},
    {"window.is_focused", true}, {"window.is_decorated", true}, {"window.is_resizable", true},
    {"window.is_maximizable", true}, {"window.is_minimizable", true}, {"window.is_closable", true},
    {"window.is_visible", true}, {"window.is_enabled", true}, {"window.is_always_on_top", true},
    {"window.title", true}, {"window.theme", true}, {"window.current_monitor", true},
    {"window.primary_monitor", true}, {"window.monitor_from_point", true}, {"window.available_monitors", true},
    {"window.cursor_position", true}, {"window.activity_name", true}, {"window.scene_identifier", true},
    {"window.internal_toggle_maximize", true}, {"window.start_dragging", true},
    {"window.show", false}, {"window.hide", false}, {"window.close", false}, {"window.destroy", false},
    {"window.set_title", false}, {"window.set_size", false}, {"window.set_position", false},
    {"window.set_focus", false}, {"window.minimize", false}, {"window.unminimize", false},
    {"window.maximize", false}, {"window.unmaximize", false}, {"window.toggle_maximize", false},
    {"window.start_resize_dragging", false}, {"window.set_fullscreen", false}, {"window.set_always_on_top", false},
    {"window.set_min_size", false}, {"window.set_max_size", false}, {"window.set_decorations", false},
    {"window.set_icon", false}, {"window.set_skip_taskbar", false}, {"window.create", false},
    // web view
    {"webview.get_all_webviews", true}, {"webview.webview_position", true}, {"webview.webview_size", true},
    {"webview.internal_toggle_devtools", true},
    {"webview.create_webview", false}, {"webview.set_webview_size", false}, {"webview.set_webview_position", false},
    {"webview.set_webview_focus", false}, {"webview.webview_close", false}, {"webview.set_webview_zoom", false},
    {"webview.print", false}, {"webview.reparent", false}, {"webview.clear_all_browsing_data", false},
    // paths
    {"path.resolve_directory", true}, {"path.resolve", true}, {"path.normalize", true}, {"path.join", true},
    {"path.dirname", true}, {"path.extname", true}, {"path.basename", true}, {"path.is_absolute", true},
    // images
    {"image.new", true}, {"image.from_bytes", true}, {"image.from_path", true}, {"image.rgba", true},
    {"image.size", true},
    // menus
    {"menu.new", true}, {"menu.append", true}, {"menu.prepend", true}, {"menu.insert", true}, {"menu.remove", true},
    {"menu.remove_at", true}, {"menu.items", true}, {"menu.get", true}, {"menu.popup", true},
    {"menu.create_default", true}, {"menu.set_as_app_menu", true}, {"menu.set_as_window_menu", true},
    {"menu.text", true}, {"menu.set_text", true}, {"menu.is_enabled", true}, {"menu.set_enabled", true},
    {"menu.set_accelerator", true}, {"menu.set_as_windows_menu_for_nsapp", true},
    {"menu.set_as_help_menu_for_nsapp", true}, {"menu.is_checked", true}, {"menu.set_checked", true},
    {"menu.set_icon", true},
    // tray
    {"tray.new", true}, {"tray.get_by_id", true}, {"tray.remove_by_id", true}, {"tray.set_icon", true},
    {"tray.set_menu", true}, {"tray.set_tooltip", true}, {"tray.set_title", true}, {"tray.set_visible", true},
    {"tray.set_temp_dir_path", true}, {"tray.set_icon_as_template", true}, {"tray.set_icon_with_as_template", true},
    {"tray.set_show_menu_on_left_click", true},
    // resources
    {"resources.close", true},
    // native dialogs
    {"dialog.open", true}, {"dialog.save", true},
    // the browser host's stand-ins for them: the browser's own picker and download
    {"dialog.upload_begin", true}, {"dialog.upload_chunk", true}, {"dialog.upload_end", true},
    {"dialog.upload_cancel", true}, {"dialog.save_target", true}, {"dialog.download", true}, {"dialog.discard", true},
    {"dialog.message", false}, {"dialog.ask", false}, {"dialog.confirm", false},
    // global shortcuts
    {"global_shortcut.register", true}, {"global_shortcut.unregister", true},
    {"global_shortcut.is_registered", true},
    {"global_shortcut.register_all", false}, {"global_shortcut.unregister_all", false},
    // link opening
    {"opener.open_url", true}, {"opener.reveal_item_in_dir", true}, {"opener.open_path", false},
    // start with the session
    {"autostart.enable", false}, {"autostart.disable", false}, {"autostart.is_enabled", false},
    // updater
    {"updater.check", false}, {"updater.download", false}, {"updater.install", false},
    {"updater.download_and_install", false},
};

const ShellOperation* find_operation(std::string_view name) {
    for (const auto& op : kOperations)
        if (op.name == name) return &op;
    return nullptr;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::span<const ShellOperation> shell_operations() { return kOperations; }

Verdict check_shell_call(std::string_view label, bool local_origin, std::string_view operation) {
    const ShellOperation* op = find_operation(operation);
    if (!op) return Verdict::Unknown;
    if (!op->granted || !local_origin) return Verdict::Refused;
    for (auto w : kWindows)
        if (w == label) return Verdict::Allowed;
    return Verdict::Refused;
}

std::string acl_refusal_text(std::string_view operation) {
    return "Command " + std::string(operation) + " not allowed by ACL";
}

bool link_in_scope(std::string_view url) {
    // Control characters and blanks never belong in an address handed to the opener.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
        if (starts_with_ci(url, prefix)) return true;
    return false;
}

}  // namespace bnk::shell
