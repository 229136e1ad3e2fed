/*
 * Holds a device behind a reader-writer lock and a flag in an atomic, so that readers on other
 * threads need no wider lock. The environment variable is read at each call and outranks the flag.
 */
#include "settings_files/published.hpp"

#include <cstdlib>
#include <shared_mutex>
#include <string_view>

#include "settings_files/files.hpp"
#include "settings_files/text.hpp"

namespace bnk::settings {

std::atomic<bool> HW_WRITES_ALLOWED{true};

namespace {
std::shared_mutex g_listen_mutex;
std::optional<ListenDevice> g_listen_device;
}  // namespace

void publish_listen_device(std::optional<ListenDevice> device) {
    std::unique_lock lk(g_listen_mutex);
    g_listen_device = std::move(device);
}

std::optional<ListenDevice> current_listen_device() {
    std::shared_lock lk(g_listen_mutex);
    return g_listen_device;
}

std::optional<bool> hw_writes_env_override() {
    const char* v = std::getenv("BRANNOCK_ALLOW_HW_WRITES");
    if (!v) return std::nullopt;
    const std::string_view text(v);
    if (!is_valid_utf8(text)) return std::nullopt;
    // Any other valid text means false, even "true" or an empty value, and still overrides the
    // flag.
    return trim_unicode(text) == "1";
}

bool hw_writes_effective() {
    if (auto o = hw_writes_env_override()) return *o;
    return HW_WRITES_ALLOWED.load(std::memory_order_relaxed);
}

}  // namespace bnk::settings
