#include "shell/webview/webview_host.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

// The module's bytes, linked into the program only (tests go without them).
extern "C" {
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

// The module travels inside the program, so an update that replaces the program file
// brings the matching module with it. It is handed to the loader through an anonymous
// in-memory file.
void load(Loaded& l) {
    if (!webview_built()) {
        l.error = "The desktop window is not part of this build (WebKitGTK was not found when it was built)";
        return;
    }
    const int fd = ::memfd_create("brannock-webview", MFD_CLOEXEC);
    if (fd < 0) {
        l.error = std::string("The desktop window could not be prepared: ") + std::strerror(errno);
        return;
    }
    const auto* p = bnk_webview_module_bytes;
    std::size_t left = static_cast<std::size_t>(bnk_webview_module_end - bnk_webview_module_bytes);
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            l.error = std::string("The desktop window could not be prepared: ") + std::strerror(errno);
            ::close(fd);
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Never unloaded: GTK cannot be taken out of a process once it ran.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ::close(fd);
    if (!handle) {
        const char* why = ::dlerror();
        l.error = std::string("The desktop window's libraries could not be loaded (") + (why ? why : "unknown error") + ")";
        return;
    }
    using EntryFn = const WebviewModuleEntry* (*)();
    auto fn = reinterpret_cast<EntryFn>(::dlsym(handle, "bnk_webview_module_entry"));
    if (!fn || !fn()) {
        l.error = "The desktop window's module has no entry point";
        return;
    }
    l.entry = fn();
}

}  // namespace

bool webview_built() {
    const unsigned char* begin = bnk_webview_module_bytes;
    const unsigned char* end = bnk_webview_module_end;
    return begin && end > begin;
}

Result<const WebviewModuleEntry*> load_webview_module() {
    Loaded& l = loaded();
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
