// Editor windows on the X11 session, over xcb. A fixed-size top-level window (the user
// cannot resize it; the plug-in can ask for another size), transient for its owner.
#include "platform/editor_windows.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

namespace bnk::platform {

namespace {

using Reply = std::unique_ptr<void, decltype(&std::free)>;

class X11EditorWindows final : public EditorWindows {
public:
    X11EditorWindows(xcb_connection_t* conn, xcb_screen_t* screen) : conn_(conn), screen_(screen) {
        protocols_ = atom("WM_PROTOCOLS");
        delete_ = atom("WM_DELETE_WINDOW");
        net_name_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
    }
    ~X11EditorWindows() override {
        for (const auto& [w, size] : windows_) xcb_destroy_window(conn_, w);
        xcb_disconnect(conn_);
    }

    Result<std::uint64_t> create(const EditorWindowOptions& options) override {
        if (xcb_connection_has_error(conn_)) return fail("the X11 connection was lost");
        const xcb_window_t w = xcb_generate_id(conn_);
        const std::uint32_t mask = XCB_CW_EVENT_MASK;
        const std::uint32_t values[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        const std::int16_t x = options.at ? static_cast<std::int16_t>(options.at->first) : 0;
        const std::int16_t y = options.at ? static_cast<std::int16_t>(options.at->second) : 0;
        auto cookie = xcb_create_window_checked(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, x, y,
                                                static_cast<std::uint16_t>(options.width),
                                                static_cast<std::uint16_t>(options.height), 0,
                                                XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, mask, values);
        if (xcb_generic_error_t* err = xcb_request_check(conn_, cookie)) {
            const int code = err->error_code;
            std::free(err);
            return fail("the X server refused the window (X error " + std::to_string(code) + ")");
        }
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(options.title.size()), options.title.data());
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, net_name_, utf8_, 8,
                            static_cast<std::uint32_t>(options.title.size()), options.title.data());
        static constexpr char kClass[] = "BrannockPluginEditor\0BrannockPluginEditor";
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass,
                            kClass);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, protocols_, XCB_ATOM_ATOM, 32, 1, &delete_);
        if (options.owner != 0) {
            const auto owner = static_cast<xcb_window_t>(options.owner);
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1,
                                &owner);
        }
        size_hints(w, options.width, options.height, options.at);
        windows_[w] = {options.width, options.height};
        xcb_map_window(conn_, w);
        raise(w);
        sync();
        return static_cast<std::uint64_t>(w);
    }

    void destroy(std::uint64_t window) override {
        const auto w = static_cast<xcb_window_t>(window);
        if (windows_.erase(w) == 0) return;
        xcb_destroy_window(conn_, w);
        sync();
    }

    void raise(std::uint64_t window) override {
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        xcb_configure_window(conn_, static_cast<xcb_window_t>(window), XCB_CONFIG_WINDOW_STACK_MODE, above);
        xcb_flush(conn_);
    }

    void set_client_size(std::uint64_t window, std::uint32_t width, std::uint32_t height) override {
        const auto w = static_cast<xcb_window_t>(window);
        if (!windows_.count(w) || width == 0 || height == 0) return;
        // The hints first: a window manager holds a fixed-size window to its old hints.
        size_hints(w, width, height, std::nullopt);
        const std::uint32_t size[] = {width, height};
        xcb_configure_window(conn_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_flush(conn_);
    }

    void collect(std::vector<std::uint64_t>& closed, std::vector<ResizedWindow>& resized) override {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
            const std::uint8_t type = ev->response_type & 0x7f;
            if (type == XCB_CONFIGURE_NOTIFY) {
                const auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
                auto it = windows_.find(c->window);
                if (c->event == c->window && it != windows_.end() && c->width != 0 && c->height != 0 &&
                    (it->second.first != c->width || it->second.second != c->height)) {
                    // Moves also notify; only a change of size counts as one.
                    it->second = {c->width, c->height};
                    resized.push_back({c->window, c->width, c->height});
                }
            } else if (type == XCB_CLIENT_MESSAGE) {
                const auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
                if (m->type == protocols_ && m->format == 32 && m->data.data32[0] == delete_ && windows_.count(m->window))
                    closed.push_back(m->window);
            }
            std::free(ev);
        }
    }

    const char* api() const override { return "x11"; }

private:
    // A round trip: what was sent is in force before the caller answers anyone.
    void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    xcb_atom_t atom(std::string_view name) {
        auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data());
        Reply reply(xcb_intern_atom_reply(conn_, cookie, nullptr), &std::free);
        return reply ? static_cast<xcb_intern_atom_reply_t*>(reply.get())->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    // WM_NORMAL_HINTS: minimum and maximum at the client size (no sizing border), and the
    // position as the user's when one was asked for.
    void size_hints(xcb_window_t w, std::uint32_t width, std::uint32_t height,
                    const std::optional<std::pair<std::int32_t, std::int32_t>>& at) {
        std::uint32_t hints[18] = {};
        hints[0] = 16u | 32u | (at ? 1u : 0u);
        if (at) {
            hints[1] = static_cast<std::uint32_t>(at->first);
            hints[2] = static_cast<std::uint32_t>(at->second);
        }
        hints[5] = hints[7] = width;
        hints[6] = hints[8] = height;
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            hints);
    }

    xcb_connection_t* conn_;
    xcb_screen_t* screen_;
    xcb_atom_t protocols_ = XCB_ATOM_NONE, delete_ = XCB_ATOM_NONE, net_name_ = XCB_ATOM_NONE, utf8_ = XCB_ATOM_NONE;
    std::map<xcb_window_t, std::pair<std::uint32_t, std::uint32_t>> windows_;
};

}  // namespace

Result<std::unique_ptr<EditorWindows>> open_x11_editor_windows() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return fail(kNoX11Session);
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return fail(kNoX11Session);
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return fail(kNoX11Session);
    }
    return std::unique_ptr<EditorWindows>(new X11EditorWindows(c, it.data));
}

}  // namespace bnk::platform
