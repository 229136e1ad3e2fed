/*
 * Adds a "dmca" part to the status that condenses the guard's current state whenever it is asked
 * for; without a guard nothing is added.
 */
#include "dmca/api.hpp"

#include <nlohmann/json.hpp>

#include "dmca/guard.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"

namespace bnk::dmca {

using nlohmann::json;

void publish_api_parts(shell::App& app) {
    auto guard = app.try_state<DmcaGuard>();
    if (!guard) return;
    shell::set_status_part("dmca", shell::weak_part(guard, [](DmcaGuard& g) -> std::optional<json> {
        return dmca_status_summary(dmca_state_value(dmca_guard_state(g)));
    }));
}

}  // namespace bnk::dmca
