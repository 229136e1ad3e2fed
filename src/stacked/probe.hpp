#pragma once
// The endpoint effects probe: whether the system's enhancements are on for an endpoint
// and may be switched off by this process, which effect modules are registered for it
// (named by vendor), and, when asked, which voice effects are active on it. Never fails:
// what cannot be read is unknown, absent or empty.
#include <string>
#include <string_view>
#include <vector>

#include "stacked/report.hpp"

namespace bnk::platform {
class EndpointEffects;
}

namespace bnk::stacked {

// Effect type id (lower case, braces) to the name shown.
std::string_view stacked_effect_name(std::string_view type_id);

EndpointProbe stacked_probe_endpoint(platform::EndpointEffects& fx, std::string role, const Endpoint& endpoint,
                                     bool list_effects);

// One label per class id that yields one, in the order of the ids.
std::vector<std::string> stacked_enhancement_vendors(platform::EndpointEffects& fx,
                                                     const std::vector<std::string>& class_ids);
// The vendor label of a module path and friendly name; empty when neither names one and
// the trimmed friendly name is empty.
std::string vendor_label(std::string_view module_path, std::string_view friendly_name);

// The class ids registered for an endpoint id, sorted, without repeats.
std::vector<std::string> stacked_apo_class_ids(platform::EndpointEffects& fx, std::string_view endpoint_id);

}  // namespace bnk::stacked
