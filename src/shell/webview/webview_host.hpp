#pragma once
// The `webview` front-end host: one GTK window with a WebKit web view per window
// label, the embedded front-end served over the "brannock" scheme, the command
// bridge over script messages, and a tray icon.
//
// GTK and WebKitGTK load a few hundred shared libraries. They live in a module of
// our own (built from webview_host.cpp) that the program carries inside itself and
// loads only when it shows the desktop window, so the browser host starts without
// them and the stop signals are in place before any of them load.
#include <memory>

#include "result.hpp"
#include "shell/app.hpp"

namespace bnk::shell {

struct AppManifest;

class DesktopHost : public FrontendHost {
public:
    // Runs the desktop loop on the calling thread until the program is asked to exit.
    virtual void run() = 0;
};

using DesktopHostFactory = Result<std::shared_ptr<DesktopHost>> (*)(std::shared_ptr<App> app,
                                                                     const AppManifest& manifest);

// What the module hands the program.
struct WebviewModuleEntry {
    // Opens the display and prepares the windows (hidden); fails without a display.
    DesktopHostFactory create;
};

// Loads the module (once) and returns its entry; fails when the module is not part
// of this program or cannot be loaded, with the reason.
Result<const WebviewModuleEntry*> load_webview_module();

// Whether the program carries the module.
bool webview_built();

// Opens the desktop window through the module.
Result<std::shared_ptr<DesktopHost>> create_desktop_host(std::shared_ptr<App> app, const AppManifest& manifest);

}  // namespace bnk::shell

// The module's one exported entry point.
extern "C" const bnk::shell::WebviewModuleEntry* bnk_webview_module_entry();
