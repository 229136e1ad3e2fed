/*
 * Loads the desktop window's module out of the program's own bytes on first use and keeps the
 * outcome for the life of the process. create_desktop_host goes through load_webview_module, which
 * runs load once and then hands out the stored entry or the stored error.
 */
#include "shell/webview/webview_host.hpp"

#include <mutex>
#include <string>

#include "shell/modules.hpp"

// The module's bytes, linked into the program only (tests go without them).
extern "C" {
// Weak, so the program still links without the module; both addresses are then null and
// webview_built returns false.
extern const unsigned char bnk_webview_module_bytes[] __attribute__((weak));
extern const unsigned char bnk_webview_module_end[] __attribute__((weak));
}

namespace bnk::shell {

namespace {

struct Loaded {
    std::once_flag once;
    const WebviewModuleEntry* entry = nullptr;
    std::string error;
};

Loaded& loaded() {
    static Loaded l;
    return l;
}

void load(Loaded& l) {
    if (!webview_built()) {
        l.error = "The desktop window is not part of this build (WebKitGTK was not found when it was built)";
        return;
    }
    auto got = load_embedded_module(bnk_webview_module_bytes, bnk_webview_module_end, "desktop window",
                                    "bnk_webview_module_entry");
    if (!got) {
        l.error = got.error();
        return;
    }
    l.entry = static_cast<const WebviewModuleEntry*>(*got);
}

}  // namespace

bool webview_built() {
    const unsigned char* begin = bnk_webview_module_bytes;
    const unsigned char* end = bnk_webview_module_end;
    return begin && end > begin;
}

Result<const WebviewModuleEntry*> load_webview_module() {
    Loaded& l = loaded();
    // Concurrent first callers wait here for one load. A failure is remembered too: later calls
    // return the same error without trying again.
    std::call_once(l.once, [&] { load(l); });
    if (!l.entry) return fail(l.error);
    return l.entry;
}

Result<std::shared_ptr<DesktopHost>> create_desktop_host(std::shared_ptr<App> app, const AppManifest& manifest) {
    auto entry = load_webview_module();
    if (!entry) return fail(entry.error());
    return (*entry)->create(std::move(app), manifest);
}

}  // namespace bnk::shell
