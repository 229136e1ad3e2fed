/*
 * Gives plug-in tests three views of a running host: the calls its plug-in recorded in a file, the
 * events it sends, and the windows it opens. A CallLog is made before the host, since its env()
 * string has to be in the host's environment at the start, and it should outlive the host because
 * its destructor deletes the folder. VirtualDisplay yields the display name that a Viewer connects
 * to over its own connection. Plug-in and windows act in another process, so tests wait for a
 * result by polling instead of expecting it at once.
 */
#pragma once
// What the tests of plug-in files share: the call record a test plug-in writes, the
// host's events, and a virtual X display with a viewer acting as the user.
#include "plugins_host/host_process.hpp"
#include "support/idle_wait.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bnk::plugins::host::test_support {

namespace fs = std::filesystem;

// A fresh folder with the call record of the plug-in.
struct CallLog {
    explicit CallLog(std::string variable = "BNK_TEST_CLAP_LOG") : var(std::move(variable)) {
        // The pid keeps test processes running side by side apart, and the counter separates
        // several logs within one process.
        dir = fs::temp_directory_path() / ("bnk-plugin-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(dir);
        path = (dir / "calls.log").string();
    }
    ~CallLog() {
        // The error code overload is used so that a failed removal cannot throw out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string env() const { return var + "=" + path; }
    // The file is read anew on each call, so the result covers what has been written up to now. A
    // file that does not exist yet gives an empty list.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The lines whose call (the text before " thread=") starts with `prefix`.
    std::vector<std::string> calls(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            // Only the start of the line is compared, so a prefix of "st" would match both "start"
            // and "stop".
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        }
        return out;
    }
    // Just the calls, without the thread part, in order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // A line without a thread part is kept whole, as find then gives npos.
        for (const auto& l : lines()) out.push_back(l.substr(0, l.find(" thread=")));
        return out;
    }
    // Replaces any earlier command. The temporary stream is closed at the end of the statement, so
    // the text is in the file when this returns.
    void command(const std::string& text) const { std::ofstream(path + ".cmd") << text << "\n"; }
    // Counts from the beginning of the log, calls made before the wait included. To wait for one
    // more call after two have been logged, ask for a count of 3.
    bool wait_for(std::string_view prefix, std::size_t count = 1, std::chrono::milliseconds timeout = 5s) const {
        return bnk::test::eventually([&] { return calls(prefix).size() >= count; }, timeout);
    }
    static inline int counter = 0;
    std::string var;
    fs::path dir;
    std::string path;
};

// Reads lines until the event `name` (or anything that is not an event line).
inline json wait_event(HostProcess& h, const std::string& name, std::vector<json>* seen = nullptr) {
    // The limit keeps a host that never stops sending other events from holding the test forever.
    for (int i = 0; i < 200; ++i) {
        json v = h.value(5s);
        if (seen) seen->push_back(v);
        // Any other object is passed over, a reply included, and can afterwards be found only in
        // `seen`. A string from value(), such as the one for a time-out, ends the wait and is
        // returned in place of the event.
        if (v.is_object() && v.value("event", "") == name) return v;
        if (!v.is_object()) return v;
    }
    return json("<no " + name + " event>");
}

inline std::vector<float> scaled(const std::vector<float>& v, float k) {
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] * k;
    return out;
}

// A virtual X display of the test's own; the test fails when it cannot start.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // With -displayfd the server chooses a free display number itself and writes it to
        // descriptor 3, so parallel tests do not compete for one. -noreset keeps it from resetting
        // when its last client disconnects.
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                         "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // With the parent's copy closed, a server that dies early ends the read below at once
        // instead of using up the whole deadline.
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        auto deadline = Clock::now() + 10s;
        while (pid_ > 0 && Clock::now() < deadline) {
            // Polls in slices of 100 ms so that the deadline is checked even when nothing arrives.
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) != 1) break;
            if (c == '\n') break;
            number += c;
        }
        close(fds[0]);
        // The digits "99" become ":99". The name stays empty when no number came, so test it
        // before connecting.
        if (!number.empty()) name = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            // SIGTERM rather than SIGKILL, so that the server can remove its lock file and socket.
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    std::string name;

private:
    pid_t pid_ = -1;
};

// The test's own look at the display: finds the editor window and acts as the user.
struct Viewer {
    // Needs a running display, because the root window is taken from the setup data the server
    // sends on connecting.
    explicit Viewer(const std::string& display) {
        conn = xcb_connect(display.c_str(), nullptr);
        root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    }
    ~Viewer() { xcb_disconnect(conn); }

    // The length limit counts 4-byte units, so up to 1024 bytes are read. The text is built from
    // the reported length because a property may contain null bytes: WM_CLASS holds two strings,
    // each ended by one.
    std::string property(xcb_window_t w, xcb_atom_t prop) {
        auto* r = xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, prop, XCB_ATOM_ANY, 0, 256), nullptr);
        if (!r) return {};
        std::string out(static_cast<const char*>(xcb_get_property_value(r)),
                        static_cast<std::size_t>(xcb_get_property_value_length(r)));
        std::free(r);
        return out;
    }
    // Top-level windows with the editor class.
    std::vector<xcb_window_t> editors() {
        std::vector<xcb_window_t> out;
        auto* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr);
        if (!tree) return out;
        // The children lie inside the reply, so it is freed only after the loop. A window that
        // vanishes in the meantime gives an empty property and is skipped.
        xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            if (property(kids[i], XCB_ATOM_WM_CLASS).rfind("BrannockPluginEditor", 0) == 0) out.push_back(kids[i]);
        }
        std::free(tree);
        return out;
    }
    std::pair<int, int> size(xcb_window_t w) {
        auto* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr);
        // A window that is gone counts as 0 by 0, so waiting for a real size simply goes on until
        // the time-out.
        if (!g) return {0, 0};
        std::pair<int, int> out{g->width, g->height};
        std::free(g);
        return out;
    }
    bool wait_size(xcb_window_t w, std::pair<int, int> want) {
        return bnk::test::eventually([&] { return size(w) == want; }, std::chrono::seconds(20));
    }
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
        xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        // Freeing a null reply is allowed, so the failure path needs no branch of its own.
        std::free(r);
        return a;
    }
    // Sends the message a window manager sends when the user clicks the close box. It only asks:
    // the window stays until its owner acts on it. With an empty event mask the server delivers it
    // to the client that created the window.
    void close_box(xcb_window_t w) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.window = w;
        ev.type = atom("WM_PROTOCOLS");
        ev.format = 32;
        ev.data.data32[0] = atom("WM_DELETE_WINDOW");
        xcb_send_event(conn, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(conn);
    }
    void resize(xcb_window_t w, std::uint32_t width, std::uint32_t height) {
        // The values must follow the order of the mask bits, width before height. The request is
        // only sent here, so use wait_size() to see it take effect.
        const std::uint32_t v[] = {width, height};
        xcb_configure_window(conn, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
        // Requests are buffered by xcb, and without the flush this one might not leave until a
        // later call.
        xcb_flush(conn);
    }
    xcb_connection_t* conn;
    xcb_window_t root;
};

}  // namespace bnk::plugins::host::test_support
