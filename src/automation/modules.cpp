/*
 * Keeps the single table of modules that automation reaches, behind one mutex: readers get a copy,
 * writers change it in place.
 */
#include "automation/modules.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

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

void update_automation_modules(const std::function<void(AutomationModules&)>& change) {
    std::lock_guard g(slots().m);
    // Runs under the lock, so the callback must not call back into this table.
    change(slots().modules);
}

void clear_automation_modules() {
    // Declared outside the locked block, so the old entries are destroyed after the mutex is
    // released.
    AutomationModules old;
    {
        std::lock_guard g(slots().m);
        std::swap(old, slots().modules);
    }
}

}  // namespace bnk::automation
