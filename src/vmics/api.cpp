/*
 * Reports each virtual microphone output as one JSON object, rebuilt from the module whenever the
 * status part is read.
 */
#include "vmics/api.hpp"

#include <nlohmann/json.hpp>

#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "vmics/mod.hpp"

namespace bnk::vmics {

using nlohmann::json;

void publish_api_parts(shell::App& app) {
    auto vm = app.try_state<VmicsShared>();
    // Without the module's state no part is registered.
    if (!vm) return;
    // The weak reference means that publishing the part does not keep the module alive.
    shell::set_status_part("vmics", shell::weak_part(vm, [](VmicsShared& v) {
        json out = json::array();
        for (const auto& o : build_vmics_state(v).outputs)
            out.push_back({{"id", o.config.id},
                           {"label", o.label},
                           {"enabled", o.config.enabled},
                           {"running", o.running},
                           {"capture", o.capture ? json(*o.capture) : json(nullptr)}});
        return out;
    }));
}

}  // namespace bnk::vmics
