#pragma once
// The soundboard in the control APIs: its status record (the listing without the sounds, the recorder's fields beside the player's).
namespace bnk::shell {
class App;
}

namespace bnk::soundboard {

// Publishes the module's parts in the control APIs' "status" and "state" objects (and
// its actions), over the app's state; each part reads the module when asked and is
// absent once the module is gone.
void publish_api_parts(shell::App& app);

}  // namespace bnk::soundboard
