#pragma once
// The mic in the control APIs: "device" (the mic's state) and "profiles" (the saved
// profiles' summaries) in the state object.
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace bnk::device {

class DeviceManager;
struct MicState;

// The "device" part: the tree the state's compact text parses to.
nlohmann::json device_state_value(const MicState& s);

// Publishes both parts; "device" reads the manager when asked, absent once it is gone.
void publish_api_parts(const std::shared_ptr<DeviceManager>& dm);

}  // namespace bnk::device
