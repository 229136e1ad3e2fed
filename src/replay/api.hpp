#pragma once
// The replay buffer and recordings in the control APIs: "replay" and "recording" in the status, "replay" in the state.
namespace bnk::shell {
class App;
}

namespace bnk::replay {

// Publishes the module's parts in the control APIs' "status" and "state" objects (and
// its actions), over the app's state; each part reads the module when asked and is
// absent once the module is gone.
void publish_api_parts(shell::App& app);

}  // namespace bnk::replay
