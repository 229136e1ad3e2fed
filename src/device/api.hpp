#pragma once
// The mic in the control APIs: "device" (the mic's state) and "profiles" (the saved
// profiles' summaries) in the state object.
#include <memory>

namespace bnk::device {

class DeviceManager;

// Publishes both parts; "device" reads the manager when asked, absent once it is gone.
void publish_api_parts(const std::shared_ptr<DeviceManager>& dm);

}  // namespace bnk::device
