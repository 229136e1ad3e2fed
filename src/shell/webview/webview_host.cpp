/*
 * Shows the app's windows as GTK windows holding WebKit views, serves them the embedded pages, and
 * keeps a tray icon in step with the app's model. Page messages enter through script_message and
 * go to the Bridge, which can call back into run_operation; replies and events return through each
 * page's send function as a script call. The App holds the wanted state, and the sync functions
 * copy it onto the widgets. Widgets belong to the desktop loop's thread, so calls that may come
 * from other threads pass through on_main_loop. create must finish before run, which blocks until
 * exit is requested.
 */
#include "shell/webview/webview_host.hpp"
#include "log/threads.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
// Xlib's macros would shadow our own names.
#undef Status
#undef None
#undef Bool
#include <libayatana-appindicator/app-indicator.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "log/log.hpp"
#include "json/writer.hpp"
#include "shell/webview/assets.hpp"
#include "shell/webview/bridge.hpp"
#include "shell/webview/manifest.hpp"
#include "shell/webview/operation_args.hpp"

namespace bnk::shell {

class WebviewHost final : public DesktopHost {
public:
    // Public so that the free callback functions below, which GTK and WebKit call with plain
    // pointers, can name it and reach the app, the bridge and the windows.
    struct Impl;
    static Result<std::shared_ptr<DesktopHost>> create(std::shared_ptr<App> app, const AppManifest& manifest);
    explicit WebviewHost(std::unique_ptr<Impl> impl);
    ~WebviewHost() override;

    void run() override;
    void deliver_event(std::string_view window, std::string_view event, std::string_view payload) override;
    void window_changed(std::string_view label) override;
    Status show_tray(std::string_view id) override;
    void tray_changed(std::string_view id) override;
    std::optional<std::uint64_t> native_window_handle(std::string_view label) override;

private:
    std::unique_ptr<Impl> impl_;
};

namespace {

constexpr std::string_view kTarget = "brannock_lib::shell";
constexpr const char* kScheme = "brannock";
constexpr std::string_view kOrigin = "brannock://localhost/";

// Runs `fn` on the GTK main loop.
void on_main_loop(std::function<void()> fn) {
    // GLib carries a single pointer, so the function moves to the heap; the destroy callback
    // passed last deletes it after the run, or when the source is dropped without running.
    auto* heap = new std::function<void()>(std::move(fn));
    // Called from the thread that is running the loop, this runs fn at once, before on_main_loop
    // returns. Called from another thread while the loop runs, it queues fn and returns
    // immediately, so a caller that needs a result has to wait for it, as native_window_handle
    // does.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            // An exception must not unwind through the desktop loop's C frames.
            try {
                (*static_cast<std::function<void()>*>(p))();
            } catch (const std::exception& e) {
                log::error(kTarget, "shell: a task on the desktop loop failed: {}", e.what());
            }
            // Ends the source after one run; G_SOURCE_CONTINUE would call the same function again
            // and again.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

// One window and its page. The signal handlers keep raw pointers to this struct, so it lives
// behind a unique_ptr in Impl::windows and its address stays the same when the map grows.
struct WebviewWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<BridgeConnection> page;
    // Local paths of the files being dragged over the window (the web page itself is
    // never shown file paths).
    std::vector<std::string> dragged;
};

// State shared by the callbacks. The Bridge holds a reference to it and the scheme handler a raw
// pointer, so it must stay at one heap address; moving the unique_ptr into WebviewHost does not
// change that address.
struct WebviewHost::Impl : HostOperations {
    std::shared_ptr<App> app;
    AppManifest manifest;
    // Computed once in create and sent with each asset that serve_scheme answers.
    std::string csp;
    std::unique_ptr<Bridge> bridge;
    WebKitWebContext* context = nullptr;
    // std::less<> lets find look up a string_view without building a string. Closing a window only
    // hides it, so entries stay here once made.
    std::map<std::string, std::unique_ptr<WebviewWindow>, std::less<>> windows;
    AppIndicator* indicator = nullptr;
    GtkWidget* tray_menu = nullptr;
    std::string tray_id;
    // Menu items by entry id, with their "activate" handler (blocked while the model
    // sets a check mark, so that only the user's choice reaches the app).
    std::map<std::string, std::pair<GtkWidget*, gulong>, std::less<>> tray_items;
    // Stays null when the manifest's icon does not have the expected size; the windows then get no
    // icon of their own.
    GdkPixbuf* icon = nullptr;

    WebviewWindow* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    WebviewWindow& ensure_window(const std::string& label);
    void sync_window(const std::string& label);
    Status make_tray(const std::string& id);
    void sync_tray();

    bool run_operation(const std::shared_ptr<BridgeConnection>& page, std::string_view op, const nlohmann::json& args,
                       OperationDone done) override;
};

namespace {

// Runs the app's setup hook from the desktop loop: at its next turn (`delay_ms` 0), ahead
// of the page's first calls, or after `delay_ms`.
void schedule_setup_hook(const std::shared_ptr<App>& app, guint delay_ms) {
    // Held weakly: a backstop still pending when the loop ends must not keep the app.
    auto* hook_app = new std::weak_ptr<App>(app);
    // Does nothing when the app is already gone, and otherwise holds it for the length of the
    // call. G_SOURCE_REMOVE makes each scheduling good for one run.
    auto run = [](gpointer p) -> gboolean {
        if (auto a = static_cast<std::weak_ptr<App>*>(p)->lock()) a->run_setup_hook();
        return G_SOURCE_REMOVE;
    };
    auto drop = [](gpointer p) { delete static_cast<std::weak_ptr<App>*>(p); };
    // The priority is given explicitly because idle sources normally rank below redrawing; at the
    // default level the hook does not have to wait for the new window's drawing to finish.
    if (delay_ms == 0) g_idle_add_full(G_PRIORITY_DEFAULT, run, hook_app, drop);
    else g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run, hook_app, drop);
}

// Answers one page request from the embedded assets. A missing path is treated as "/", and a path
// without an asset ends the request with an error, so the view is not left waiting.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<WebviewHost::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = serve_asset(impl->manifest.assets, path ? path : "/");
    if (!asset) {
        GError* err = g_error_new_literal(g_quark_from_static_string("brannock"), 1,
                                          "The front-end is missing from this build");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const gsize size = asset->body.size();
    // g_bytes_new copies the body, so the response does not depend on `asset`, which dies when
    // this function returns while the engine may still be reading the stream.
    GBytes* bytes = g_bytes_new(asset->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With headers set, the engine takes the type from them rather than from the response.
    soup_message_headers_append(headers, "Content-Type", std::string(asset->content_type).c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", impl->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes over the headers object, which is why it is missing from the unrefs
    // below; releasing it here as well would free it twice.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Judges by the address the view has at this moment, so the answer can differ between two messages
// from the same window. A view without an address counts as not local.
bool page_is_local(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(kOrigin);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // The pages never navigate away from the embedded files; links leave through the
    // program's own opener command.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        if (!uri || !std::string_view(uri).starts_with(kOrigin) ||
            type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE leaves the decision to WebKit's default handling, which covers the allowed navigations
    // and the response decisions not looked at here.
    return FALSE;
}

// What a signal handler needs to find its window. Both pointers are borrowed from the host and
// must outlive the signal connection.
struct MessageTarget {
    WebviewHost::Impl* impl;
    WebviewWindow* win;
};

// Entry point for page calls. Only string messages are taken; other values are dropped without an
// answer. The text is a copy made by jsc_value_to_string and is freed after the bridge has handled
// it.
void script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* t = static_cast<MessageTarget*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    // A page that is not one of the embedded pages gets a connection without rights.
    if (!page_is_local(t->win->view)) {
        auto own = t->win->page;
        auto stranger = std::make_shared<BridgeConnection>(t->win->label, false,
                                                           [own](std::string s) { own->send(std::move(s)); });
        t->impl->bridge->handle(stranger, text);
    } else {
        t->impl->bridge->handle(t->win->page, text);
    }
    g_free(text);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // Closing a window hides it (the main window to the tray); Quit ends the program.
    auto* t = static_cast<MessageTarget*>(data);
    t->impl->app->hide_window(t->win->label);
    // TRUE stops GTK's default action, which would destroy the window and leave the pointers in
    // WebviewWindow dangling.
    return TRUE;
}

// Files dragged from the desktop: their URIs arrive while the drag moves over the view.
void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer d) {
    auto* t = static_cast<MessageTarget*>(d);
    gchar** uris = gtk_selection_data_get_uris(data);
    // A drag without URIs, such as selected text, leaves the list as it was. With URIs the list is
    // rebuilt from empty, because this signal can arrive several times during one drag and would
    // otherwise add the same files again.
    if (!uris) return;
    t->win->dragged.clear();
    for (gchar** u = uris; *u; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
            t->win->dragged.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
}

// On the drop the page hears "window:files-dropped" with the paths; the view then goes
// on with its own handling (the page cancels the navigation to the file).
gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer d) {
    auto* t = static_cast<MessageTarget*>(d);
    // Without collected paths no event is sent. Clearing the list after sending keeps a later drop
    // from reporting these files again.
    if (!t->win->dragged.empty()) {
        nlohmann::json paths = nlohmann::json::array();
        for (const auto& p : t->win->dragged) paths.push_back(p);
        t->impl->bridge->deliver_event(t->win->label, "window:files-dropped",
                                       json::dump(nlohmann::json{{"paths", paths}}, json::Layout::Compact));
        t->win->dragged.clear();
    }
    return FALSE;
}

}  // namespace

// Returns the window for a label, building it hidden on the first call. Widgets and page
// connection are set up first, then the signals, and the page is loaded last, so its first message
// finds a handler and an attached connection. Must run on the desktop loop's thread, after create
// has set context, bridge and icon.
WebviewWindow& WebviewHost::Impl::ensure_window(const std::string& label) {
    if (auto* w = find(label)) return *w;
    auto win = std::make_unique<WebviewWindow>();
    win->label = label;
    const WindowSpec* setup = manifest.window(label);
    auto state = app->window(label);

    win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(win->window);
    gtk_window_set_title(gw, state && !state->title.empty() ? state->title.c_str() : "Brannock");
    // The manifest wins over the app's state, and the state over the fixed size. With no manifest
    // entry and a state width of 0 the window opens 460 wide; a manifest width of 900 is used
    // whatever the state says.
    const int width = setup ? setup->width : (state && state->width ? state->width : 460);
    const int height = setup ? setup->height : (state && state->height ? state->height : 260);
    gtk_window_set_default_size(gw, width, height);
    const int min_w = setup ? setup->min_width : (state ? state->min_width : 0);
    const int min_h = setup ? setup->min_height : (state ? state->min_height : 0);
    // Both limits must be positive: with a minimum of 400 by 0 no hint is set at all, and the
    // window can be made as small as GTK allows.
    if (min_w > 0 && min_h > 0) {
        GdkGeometry hints{};
        hints.min_width = min_w;
        hints.min_height = min_h;
        gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (icon) gtk_window_set_icon(gw, icon);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The name must match the detail in "script-message-received::bnk" below and is the one pages
    // post to, as window.webkit.messageHandlers.bnk.
    webkit_user_content_manager_register_script_message_handler(ucm, "bnk");
    win->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    // The view holds its own reference to the manager, so the one from its creation is given up
    // here.
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(win->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("BRANNOCK_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("BRANNOCK_DEVTOOLS") != nullptr);

    // Taken before `win` moves into the map at the end; the object itself does not move, so
    // handlers holding this pointer stay valid.
    WebviewWindow* raw = win.get();
    WebKitWebView* view = win->view;
    win->page = std::make_shared<BridgeConnection>(label, true, [view](std::string text) {
        // The message travels as a JSON string literal, so no text can become code.
        std::string script = "window.__bnkReceive && window.__bnkReceive(";
        json::append_quoted(script, text);
        script += ")";
        // Keeps the view alive until the queued task has run, even if its window goes away in
        // between. The reference is taken on the sending thread, where GObject's counting is
        // atomic, and released on the desktop loop.
        g_object_ref(view);
        on_main_loop([view, script = std::move(script)] {
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            g_object_unref(view);
        });
    });
    bridge->attach(win->page);

    auto* target = new MessageTarget{this, raw};
    g_signal_connect_data(webkit_web_view_get_user_content_manager(view), "script-message-received::bnk",
                          G_CALLBACK(script_message), target,
                          [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); }, GConnectFlags(0));
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(win->window, "delete-event", G_CALLBACK(on_delete), (new MessageTarget{this, raw}));
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), (new MessageTarget{this, raw}));
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), (new MessageTarget{this, raw}));

    if (label == "main")
        g_signal_connect(win->window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             // GTK sends map-event each time the window is shown again, for
                             // example after it was hidden to the tray; the flag limits the log
                             // line and the hook to the first time.
                             static bool told = false;
                             if (!told) {
                                 told = true;
                                 log::info(kTarget, "shell: the main window is on screen");
                                 // The window is up: now the modules' threads, devices and tray.
                                 schedule_setup_hook(static_cast<Impl*>(data)->app, 0);
                             }
                             return FALSE;
                         }),
                         this);
    gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(view));
    const std::string page = std::string(kOrigin) + (setup ? setup->url : std::string("index.html"));
    webkit_web_view_load_uri(view, page.c_str());
    // Shows only the view inside the still hidden window, so that sync_window needs no more than
    // gtk_widget_show on the window itself.
    gtk_widget_show(GTK_WIDGET(view));
    auto& ref = *win;
    windows.emplace(label, std::move(win));
    return ref;
}

// Brings one window in line with the app's state: reads it afresh, so several queued calls all end
// at the latest state. A label the app does not know is ignored.
void WebviewHost::Impl::sync_window(const std::string& label) {
    auto state = app->window(label);
    if (!state) return;
    if (!state->visible) {
        // A window that was never built is not created just to be hidden.
        if (auto* w = find(label)) gtk_widget_hide(w->window);
        return;
    }
    WebviewWindow& w = ensure_window(label);
    gtk_widget_show(w.window);
    // Showing alone does not restore a minimized window or bring it to the front, so both are
    // requested each time the window is synced as visible.
    gtk_window_deiconify(GTK_WINDOW(w.window));
    gtk_window_present(GTK_WINDOW(w.window));
}

// Ties a menu item to its entry id. Each item owns one, deleted by the signal's destroy callback
// when the handler is disconnected.
struct TrayTarget {
    WebviewHost::Impl* impl;
    std::string entry;
};

// Builds the tray icon and its menu from the app's model. The failures return before `indicator`
// is set, so a later call can try again; after success the set of items is fixed and sync_tray
// only updates them. Runs on the desktop loop's thread.
Status WebviewHost::Impl::make_tray(const std::string& id) {
    auto model = app->tray(id);
    if (!model) return fail("no tray model " + id);
    // Asking again for the same id succeeds and changes nothing; another id is refused while the
    // first icon exists.
    if (indicator) return tray_id == id ? Status{} : fail("the desktop shows one tray icon");
    // The icon file for the tray comes from the embedded brand image.
    std::filesystem::path dir = std::filesystem::path(g_get_user_cache_dir()) / "Brannock" / "icons";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const AssetEntry* e = find_asset(manifest.assets, "/icon.png");
    if (!e) return fail("default window icon");
    auto png = decompress(*e);
    if (!png) return fail("default window icon");
    std::ofstream(dir / "brannock-tray.png", std::ios::binary).write(png->data(), static_cast<std::streamsize>(png->size()));

    indicator = app_indicator_new("brannock", "brannock-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return fail("the tray icon could not be created");
    tray_id = id;
    // The indicator looks up its icon by name, so "brannock-tray" given above is found as
    // brannock-tray.png in this directory.
    app_indicator_set_icon_theme_path(indicator, dir.c_str());
    tray_menu = gtk_menu_new();
    for (const auto& entry : model->menu) {
        GtkWidget* item = nullptr;
        if (entry.kind == TrayEntryKind::Separator) {
            item = gtk_separator_menu_item_new();
            gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), item);
            // Separators get no handler and no place in tray_items, so sync_tray passes over them.
            continue;
        }
        item = entry.kind == TrayEntryKind::Check ? gtk_check_menu_item_new_with_label(entry.label.c_str())
                                                  : gtk_menu_item_new_with_label(entry.label.c_str());
        auto* target = new TrayTarget{this, entry.id};
        const gulong handler = g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                auto* t = static_cast<TrayTarget*>(d);
                t->impl->app->tray_menu_event(t->impl->tray_id, t->entry);
            }),
            target, [](gpointer d, GClosure*) { delete static_cast<TrayTarget*>(d); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), item);
        // The handler number is kept with the item because sync_tray needs it to silence exactly
        // this connection.
        tray_items[entry.id] = {item, handler};
    }
    // The middle click (the indicator's secondary action) brings the window forward, as
    // a left click does where the desktop reports one.
    if (auto it = tray_items.find("show"); it != tray_items.end())
        app_indicator_set_secondary_activate_target(indicator, it->second.first);
    gtk_widget_show_all(tray_menu);
    app_indicator_set_menu(indicator, GTK_MENU(tray_menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The items were created with labels only; this fills in the check marks, enabled states,
    // shortcuts and title from the model.
    sync_tray();
    return {};
}

// Copies the current model onto the existing menu. Entries are matched by id, so an entry added to
// the model after make_tray has no item and is skipped. Does nothing before the tray exists.
void WebviewHost::Impl::sync_tray() {
    if (!indicator) return;
    auto model = app->tray(tray_id);
    if (!model) return;
    // The indicator has no tooltip of its own; its title is what hosts show on hover.
    app_indicator_set_title(indicator, model->tooltip.c_str());
    for (const auto& entry : model->menu) {
        auto it = tray_items.find(entry.id);
        if (entry.id.empty() || it == tray_items.end()) continue;
        auto [item, handler] = it->second;
        gtk_menu_item_set_label(GTK_MENU_ITEM(item), entry.label.c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
        // An entry without an accelerator keeps key 0, which clears a shortcut shown earlier.
        guint key = 0;
        GdkModifierType mods{};
        if (!entry.accelerator.empty()) {
            std::string accel = entry.accelerator;
            // "Ctrl+Shift+M" in GTK's own form: "<Control><Shift>m".
            std::string gtk_form;
            std::size_t start = 0;
            for (;;) {
                // Each part before a "+" becomes a modifier and the last part is the key. For
                // "Ctrl+Q" the plus is at 4, so "Ctrl" gives "<Control>" and start becomes 5; no
                // further plus is found, "Q" is appended, and the result is "<Control>Q".
                auto plus = accel.find('+', start);
                std::string part = accel.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
                if (plus == std::string::npos) {
                    gtk_form += part;
                    break;
                }
                gtk_form += "<" + std::string(part == "Ctrl" ? "Control" : part) + ">";
                start = plus + 1;
            }
            gtk_accelerator_parse(gtk_form.c_str(), &key, &mods);
        }
        // This sets the text beside the label; it does not bind the key combination.
        if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        if (entry.kind == TrayEntryKind::Check) {
            // Setting the active state emits "activate" when the value changes. Unblocked, that
            // would reach tray_menu_event as if the user had clicked.
            g_signal_handler_block(item, handler);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked ? TRUE : FALSE);
            g_signal_handler_unblock(item, handler);
        }
    }
}

// Carries out a page's window or dialog operation. False means the name is not handled here and
// `done` was not used; true means the answer goes through `done`, failures included. Argument
// errors answer on the calling thread, the rest from the desktop loop.
bool WebviewHost::Impl::run_operation(const std::shared_ptr<BridgeConnection>& page, std::string_view op,
                                      const nlohmann::json& args, OperationDone done) {
    std::string label = page->label();
    std::string name(op);
    if (name != "window.start_dragging" && name != "window.inner_size" && name != "window.is_focused" &&
        name != "window.scale_factor" && name != "window.internal_toggle_maximize" && name != "dialog.open" &&
        name != "dialog.save")
        return false;
    // The arguments are read here, off the desktop loop: a wrong one answers an error.
    FileDialogRequest dialog;
    if (name == "dialog.open" || name == "dialog.save") {
        auto r = read_file_dialog_request(name, args);
        if (!r) {
            done(fail(r.error()));
            return true;
        }
        dialog = std::move(*r);
    }
    // The label is captured by value and the window looked up inside the task, since the `windows`
    // map is used on the desktop loop and the page may ask from another thread.
    on_main_loop([this, label, name, dialog = std::move(dialog), done = std::move(done)] {
        WebviewWindow* w = find(label);
        if (!w) return done(fail("The window " + label + " is not open"));
        GtkWindow* gw = GTK_WINDOW(w->window);
        if (name == "window.start_dragging") {
            GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            gint x = 0, y = 0;
            if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
            // The window manager takes over the move from here, as a drag with button 1 starting
            // at the pointer's screen position. Without a pointer device the start is 0, 0.
            gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
            return done(nlohmann::json(nullptr));
        }
        if (name == "window.inner_size") {
            int width = 0, height = 0;
            gtk_window_get_size(gw, &width, &height);
            return done(nlohmann::json{{"width", width}, {"height", height}});
        }
        if (name == "window.is_focused") return done(nlohmann::json(gtk_window_is_active(gw) == TRUE));
        if (name == "window.scale_factor") return done(nlohmann::json(gtk_widget_get_scale_factor(w->window)));
        if (name == "window.internal_toggle_maximize") {
            if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
            else gtk_window_maximize(gw);
            return done(nlohmann::json(nullptr));
        }
        // File dialogs: {title, filters: [{name, extensions}], defaultPath}; the
        // answer is the chosen path or null.
        const bool save = name == "dialog.save";
        const std::string title = dialog.title.value_or(save ? "Save" : "Open");
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.c_str(), gw, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        for (const auto& f : dialog.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            // Extensions come without a dot: "png" becomes the pattern "*.png". A filter with
            // several extensions accepts a file matching one of them.
            for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
            gtk_file_chooser_add_filter(fc, filter);
        }
        // The default path serves only as the suggested file name when saving; dialog.open does
        // not use it.
        if (save && dialog.default_path) gtk_file_chooser_set_current_name(fc, dialog.default_path->c_str());
        // Blocks this task in a nested loop until the user answers. Other queued tasks and window
        // events keep running meanwhile, so state read before this line may have changed after it.
        const gint rc = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
        nlohmann::json chosen = nullptr;
        if (rc == GTK_RESPONSE_ACCEPT) {
            // Gives null when the choice has no local path; the answer then stays null, the same
            // as for a cancelled dialog.
            if (gchar* file = gtk_file_chooser_get_filename(fc)) {
                chosen = std::string(file);
                g_free(file);
            }
        }
        g_object_unref(chooser);
        done(std::move(chosen));
    });
    return true;
}

WebviewHost::WebviewHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes the page connections while Impl still exists, because the bridge refers to it. run also
// closes them on its way out, so this covers a host that was created but never run.
WebviewHost::~WebviewHost() {
    if (impl_ && impl_->bridge) impl_->bridge->close_all();
}

// Prepares everything up to hidden windows, or fails when no display can be opened. The order
// matters: the bridge, the scheme and the icon must be in place before ensure_window, which
// attaches pages, starts loading their addresses and sets the icon.
Result<std::shared_ptr<DesktopHost>> WebviewHost::create(std::shared_ptr<App> app, const AppManifest& manifest) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("No display is available for the desktop window");
    auto impl = std::make_unique<Impl>();
    impl->app = app;
    impl->manifest = manifest;
    impl->csp = content_security_policy(manifest.assets, {}, kScheme);
    impl->bridge = std::make_unique<Bridge>(app, *impl);

    impl->context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(impl->context, kScheme, serve_scheme, impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    // Makes WebKit treat the embedded pages as a secure context, as it would pages over https; the
    // next call lets the scheme take part in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    // 32 x 32 pixels of 4 bytes make 4096 bytes. Other sizes are skipped, because the pixbuf reads
    // exactly that many from the pointer it is given.
    if (manifest.default_icon_rgba.size() == 32 * 32 * 4) {
        // The pixbuf does not copy its pixels, so it gets a vector of its own, deleted by the
        // callback when the last reference goes; the manifest may then disappear earlier.
        auto* copy = new std::vector<std::uint8_t>(manifest.default_icon_rgba);
        impl->icon = gdk_pixbuf_new_from_data(
            copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
            [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
    }
    // The main window is made at once (hidden); the speak box when first shown.
    for (const auto& setup : manifest.windows) impl->ensure_window(setup.label);
    return std::shared_ptr<DesktopHost>(std::make_shared<WebviewHost>(std::move(impl)));
}

// Must be called on the thread that ran create, because GTK is used from the thread that
// initialized it. Returns only after exit was requested and the watcher has ended.
void WebviewHost::run() {
    // Ends the desktop loop once the program is asked to exit (tray Quit, a signal).
    std::thread watcher = crash::start_thread("bnk-exit-watch", [this] {
        impl_->app->wait_for_exit();
        on_main_loop([] { gtk_main_quit(); });
    });
    // Windows that were shown before the loop started.
    for (const auto& label : impl_->app->window_labels()) impl_->sync_window(label);
    // The setup hook (the modules' threads, devices, tray) runs once the main window is on
    // screen, so the window does not wait for it; at once when no window shows at start,
    // and after a few seconds whatever happens (it runs only once).
    const auto main = impl_->app->window("main");
    if (!main || !main->visible) schedule_setup_hook(impl_->app, 0);
    schedule_setup_hook(impl_->app, 3000);
    log::info(kTarget, "shell: the desktop window is ready");
    gtk_main();
    // The watcher captured `this`, so it has to finish before run returns and the host can be
    // destroyed.
    watcher.join();
    impl_->bridge->close_all();
}

void WebviewHost::deliver_event(std::string_view window, std::string_view event, std::string_view payload) {
    impl_->bridge->deliver_event(window, event, payload);
}

Status WebviewHost::show_tray(std::string_view id) {
    // Called from the setup hook, which runs on the desktop loop.
    return impl_->make_tray(std::string(id));
}

void WebviewHost::tray_changed(std::string_view) {
    // Posts to the loop because the change may be reported from another thread. The id is not
    // needed: there is one tray, and sync_tray reads the model by its stored id.
    on_main_loop([impl = impl_.get()] { impl->sync_tray(); });
}

// Answers with the X11 window id, or nothing when the window is unknown, not yet realized or not
// an X11 window, as under Wayland. May be called on any thread: the lookup runs on the desktop
// loop and the caller waits up to two seconds.
std::optional<std::uint64_t> WebviewHost::native_window_handle(std::string_view label) {
    struct Ask {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::optional<std::uint64_t> handle;
    };
    // Shared between caller and task, so a task that runs after the wait has timed out still
    // writes to live memory.
    auto ask = std::make_shared<Ask>();
    on_main_loop([impl = impl_.get(), l = std::string(label), ask] {
        std::optional<std::uint64_t> h;
        if (WebviewWindow* w = impl->find(l); w && gtk_widget_get_realized(w->window)) {
            GdkWindow* gw = gtk_widget_get_window(w->window);
            if (gw && GDK_IS_X11_WINDOW(gw)) h = static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw));
        }
        std::lock_guard g(ask->m);
        ask->handle = h;
        ask->done = true;
        ask->cv.notify_all();
    });
    // Locked only after posting: when the caller is on the desktop loop, the task has already run
    // inside on_main_loop and taken this mutex itself, so locking earlier would deadlock. In that
    // case `done` is already true and the wait ends at once.
    std::unique_lock lk(ask->m);
    ask->cv.wait_for(lk, std::chrono::seconds(2), [&] { return ask->done; });
    return ask->handle;
}

void WebviewHost::window_changed(std::string_view label) {
    // The view may point to text that is gone when the queued task runs, so the label is copied
    // first.
    std::string l(label);
    on_main_loop([impl = impl_.get(), l] { impl->sync_window(l); });
}

}  // namespace bnk::shell

// The loader finds this function by its plain name, which is why it has C linkage and default
// visibility. The returned pointer refers to a static object and stays valid as long as the module
// is loaded.
extern "C" __attribute__((visibility("default"))) const bnk::shell::WebviewModuleEntry* bnk_webview_module_entry() {
    static const bnk::shell::WebviewModuleEntry entry{&bnk::shell::WebviewHost::create};
    return &entry;
}
