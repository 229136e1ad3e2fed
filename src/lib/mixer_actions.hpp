#pragma once
// The control APIs' "mixer.", "scene." and "ducking." actions over the mixer module.
#include <memory>

namespace bnk::mixer {
class MixerShared;
}

namespace bnk::lib {

// Lends the dispatcher the runner of the mixer's actions (after its slots were cleared).
void publish_mixer_actions(const std::shared_ptr<mixer::MixerShared>& mx);

}  // namespace bnk::lib
