#include "shell/modules.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

// The decoder module's bytes, linked into the program only.
extern "C" {
extern const unsigned char bnk_decode_module_bytes[] __attribute__((weak));
extern const unsigned char bnk_decode_module_end[] __attribute__((weak));
}

namespace bnk::shell {

Result<const void*> load_embedded_module(const unsigned char* begin, const unsigned char* end, const char* name,
                                         const char* entry) {
    if (!begin || end <= begin) return fail(std::string("The ") + name + " is not part of this build");
    // Handed to the loader through an anonymous in-memory file: the module always
    // matches the program, also after an update replaced the program's file.
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return fail(std::string("The ") + name + " could not be prepared: " + std::strerror(errno));
    const unsigned char* p = begin;
    std::size_t left = static_cast<std::size_t>(end - begin);
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            return fail(std::string("The ") + name + " could not be prepared: " + std::strerror(err));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Never unloaded: the libraries under a module cannot all leave a process again.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ::close(fd);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(std::string("The ") + name + "'s libraries could not be loaded (" + (why ? why : "unknown error") + ")");
    }
    using EntryFn = const void* (*)();
    auto fn = reinterpret_cast<EntryFn>(::dlsym(handle, entry));
    const void* got = fn ? fn() : nullptr;
    if (!got) return fail(std::string("The ") + name + " has no entry point");
    return got;
}

Result<const DecodeModuleEntry*> load_decode_module() {
    static std::once_flag once;
    static Result<const void*> loaded = fail("");
    std::call_once(once, [] {
        loaded = load_embedded_module(bnk_decode_module_bytes, bnk_decode_module_end, "audio decoder",
                                      "bnk_decode_module_entry");
    });
    if (!loaded) return fail(loaded.error());
    return static_cast<const DecodeModuleEntry*>(*loaded);
}

}  // namespace bnk::shell
