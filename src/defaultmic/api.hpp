#pragma once
// The system default microphone in the control APIs: "defaultmic.get" and "defaultmic.set", the same operations as the front-end's commands, on the machine's audio.
namespace bnk::shell {
class App;
}

namespace bnk::defaultmic {

// Publishes the module's parts in the control APIs' "status" and "state" objects (and
// its actions), over the app's state; each part reads the module when asked and is
// absent once the module is gone.
void publish_api_parts(shell::App& app);

}  // namespace bnk::defaultmic
