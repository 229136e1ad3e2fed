#pragma once
// The mixer in the control APIs: the "mixer.", "scene." and "ducking." actions and the
// "mixer", "scenes" and "ducking" parts of their status and state objects.
#include <memory>

namespace bnk::shell {
class App;
}

namespace bnk::mixer {

class MixerShared;

// Lends the dispatcher the runner of the mixer's actions (after its slots were cleared).
void publish_mixer_actions(const std::shared_ptr<MixerShared>& mx);
// The actions and the parts, over the app's mixer (the actions also without one).
void publish_api_parts(shell::App& app);

}  // namespace bnk::mixer
