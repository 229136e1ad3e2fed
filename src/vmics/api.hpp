#pragma once
// The virtual microphones in the control APIs: "vmics" in the status.
namespace bnk::shell {
class App;
}

namespace bnk::vmics {

// Publishes the module's parts in the control APIs' "status" and "state" objects (and
// its actions), over the app's state; each part reads the module when asked and is
// absent once the module is gone.
void publish_api_parts(shell::App& app);

}  // namespace bnk::vmics
