#pragma once
// Top-level windows that host plug-in editors: created, sized, raised and destroyed on
// one thread, which also collects what the user did to them (close box, resizing).
#include "result.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bnk::platform {

struct ResizedWindow {
    std::uint64_t window = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct EditorWindowOptions {
    std::string title;
    std::uint32_t width = 640;
    std::uint32_t height = 400;
    std::optional<std::pair<std::int32_t, std::int32_t>> at;  // none: where the system puts it
    std::uint64_t owner = 0;                                  // 0: no owner
};

class EditorWindows {
public:
    virtual ~EditorWindows() = default;
    // The window's handle for the plug-in to draw into, or the system's error text.
    virtual Result<std::uint64_t> create(const EditorWindowOptions& options) = 0;
    virtual void destroy(std::uint64_t window) = 0;
    virtual void raise(std::uint64_t window) = 0;
    // Sets the client area without moving, restacking or activating the window.
    virtual void set_client_size(std::uint64_t window, std::uint32_t width, std::uint32_t height) = 0;
    // Appends what happened since the last call: windows the user asked to close, and
    // every non-empty client size a window took, in order.
    virtual void collect(std::vector<std::uint64_t>& closed, std::vector<ResizedWindow>& resized) = 0;
    // The system's name of the window kind ("x11"), as plug-ins know it.
    virtual const char* api() const = 0;
};

// The simulated machine's windows: records what the host does to them; tests act as the
// user (close box, resizing) and may refuse the next creation.
class SimEditorWindows final : public EditorWindows {
public:
    struct Window {
        EditorWindowOptions options;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        int raised = 0;
    };
    Result<std::uint64_t> create(const EditorWindowOptions& options) override;
    void destroy(std::uint64_t window) override;
    void raise(std::uint64_t window) override;
    void set_client_size(std::uint64_t window, std::uint32_t width, std::uint32_t height) override;
    void collect(std::vector<std::uint64_t>& closed, std::vector<ResizedWindow>& resized) override;
    const char* api() const override { return "x11"; }

    void user_close(std::uint64_t window);
    void user_resize(std::uint64_t window, std::uint32_t width, std::uint32_t height);

    std::map<std::uint64_t, Window> windows;
    std::optional<std::string> refuse_next;
    std::size_t created = 0;

private:
    std::vector<std::uint64_t> closed_;
    std::vector<ResizedWindow> resized_;
    std::uint64_t next_ = 0x400001;
};

// The X11 session's editor windows; fails with `kNoX11Session` without a display.
Result<std::unique_ptr<EditorWindows>> open_x11_editor_windows();
inline constexpr const char* kNoX11Session = "plugin windows need an X11 session";

}  // namespace bnk::platform
