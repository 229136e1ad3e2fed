#pragma once
// The process-wide copies of two settings that modules below the settings module read
// without the settings lock; the settings module publishes them (Settings::publish_globals).
#include <atomic>
#include <optional>
#include <string>

namespace bnk::settings {

struct ListenDevice {
    std::string id;
    std::string name;
    bool operator==(const ListenDevice&) const = default;
};

// True from process start until the first publication.
extern std::atomic<bool> HW_WRITES_ALLOWED;
// Empty until the first publication; readers take a copy.
std::optional<ListenDevice> current_listen_device();

// The environment's say on hardware writes: nothing when BRANNOCK_ALLOW_HW_WRITES is
// unset or not valid text, else whether it is "1" after trimming.
std::optional<bool> hw_writes_env_override();
// The override when set, else HW_WRITES_ALLOWED.
bool hw_writes_effective();
// Replaces the listen device's copy.
void publish_listen_device(std::optional<ListenDevice> device);

}  // namespace bnk::settings
