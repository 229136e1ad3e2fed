#pragma once
// The `webview` front-end host: one GTK window with a WebKit web view per window
// label, the embedded front-end served over the "brannock" scheme, the command
// bridge over script messages, and a tray icon. GTK stays inside the .cpp.
#include <memory>

#include "result.hpp"
#include "shell/app.hpp"

namespace bnk::shell {

struct AppManifest;

class WebviewHost : public FrontendHost {
public:
    // Opens the display and prepares the windows (hidden). Fails when there is no
    // display or the desktop window is not part of this build.
    static Result<std::shared_ptr<WebviewHost>> create(std::shared_ptr<App> app, const AppManifest& manifest);
    ~WebviewHost() override;

    // Runs the desktop loop on the calling thread until the program is asked to exit.
    void run();

    void deliver_event(std::string_view window, std::string_view event, std::string_view payload) override;
    void window_changed(std::string_view label) override;
    Status show_tray(std::string_view id) override;
    void tray_changed(std::string_view id) override;
    std::optional<std::uint64_t> native_window_handle(std::string_view label) override;

    struct Impl;

private:
    explicit WebviewHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether the desktop window was built into this program.
bool webview_built();

}  // namespace bnk::shell
