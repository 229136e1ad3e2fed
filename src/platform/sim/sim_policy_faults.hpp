#pragma once
// Refusals a test can script for the simulated machine's system endpoint policy: the
// default of one role, and writing endpoint names.
#include "platform/audio.hpp"

namespace bnk::platform::sim {

class SimAudio;

void refuse_default_role(SimAudio& audio, Role role, bool on);
void refuse_renames(SimAudio& audio, bool on);

}  // namespace bnk::platform::sim
