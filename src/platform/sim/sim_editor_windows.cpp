/*
 * Keeps editor windows as plain records under a handle and queues closes and size changes until
 * collect drains them, so a host can run with no real window.
 */
#include "platform/editor_windows.hpp"

namespace bnk::platform {

Result<std::uint64_t> SimEditorWindows::create(const EditorWindowOptions& options) {
    // A refusal is used up by one call: that create takes no handle and is not counted, and the
    // next one succeeds.
    if (refuse_next) {
        std::string why = std::move(*refuse_next);
        refuse_next.reset();
        return fail(why);
    }
    const std::uint64_t w = next_++;
    windows[w] = Window{options, options.width, options.height, 1};
    ++created;
    return w;
}

void SimEditorWindows::destroy(std::uint64_t window) { windows.erase(window); }

void SimEditorWindows::raise(std::uint64_t window) {
    if (auto it = windows.find(window); it != windows.end()) ++it->second.raised;
}

// Like a real window, a size the host sets is reported back as a size change.
void SimEditorWindows::set_client_size(std::uint64_t window, std::uint32_t width, std::uint32_t height) {
    auto it = windows.find(window);
    // An unknown window or an unchanged size queues nothing, so a host that answers a report by
    // setting the same size gets no second report.
    if (it == windows.end() || (it->second.width == width && it->second.height == height)) return;
    it->second.width = width;
    it->second.height = height;
    resized_.push_back({window, width, height});
}

void SimEditorWindows::collect(std::vector<std::uint64_t>& closed, std::vector<ResizedWindow>& resized) {
    // Appends to what the caller's lists already hold.
    closed.insert(closed.end(), closed_.begin(), closed_.end());
    resized.insert(resized.end(), resized_.begin(), resized_.end());
    closed_.clear();
    resized_.clear();
}

// The record stays until destroy, since this only queues the user's wish.
void SimEditorWindows::user_close(std::uint64_t window) { closed_.push_back(window); }

void SimEditorWindows::user_resize(std::uint64_t window, std::uint32_t width, std::uint32_t height) {
    // A minimised window (a zero side) reports nothing.
    if (width == 0 || height == 0) return;
    set_client_size(window, width, height);
}

}  // namespace bnk::platform
