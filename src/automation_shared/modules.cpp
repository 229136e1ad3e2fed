/*
 * Holds the process's one set of module slots behind a mutex. Readers take a copy and call modules
 * after the lock is released, as plugins_status does.
 */
#include "automation_shared/modules.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "automation_shared/status.hpp"

namespace bnk::automation {

namespace {
struct Slots {
    std::mutex m;
    AutomationModules modules;
};
Slots& slots() {
    static Slots s;
    return s;
}
}  // namespace

AutomationModules automation_modules() {
    std::lock_guard g(slots().m);
    return slots().modules;
}

// The change runs under the lock, which is not recursive, so it must not call back into these
// functions.
void update_automation_modules(const std::function<void(AutomationModules&)>& change) {
    std::lock_guard g(slots().m);
    change(slots().modules);
}

void clear_automation_modules() {
    // Declared outside the locked block so the old modules are released after unlocking.
    AutomationModules old;
    {
        std::lock_guard g(slots().m);
        std::swap(old, slots().modules);
    }
}

Result<nlohmann::json> plugins_status() {
    auto plugins = automation_modules().plugins;
    if (!plugins) return fail("Plugin hosting is not available in this process");
    auto state = plugins->snapshot_value();
    if (!state) return fail(state.error());
    return nlohmann::json{{"summary", summarise_racks(*state)}, {"state", *state}, {"meters", plugins->rack_timings()}};
}

}  // namespace bnk::automation
