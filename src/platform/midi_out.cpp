/*
 * Chooses scripted outputs for a sim platform and ALSA outputs for the others.
 */
#include "platform/midi_out.hpp"

#include "platform/platform.hpp"

namespace bnk::platform {

std::shared_ptr<MidiOutputs> midi_outputs(Platform& platform) {
    if (platform.kind() == Kind::Sim) return sim_midi_outputs();
    return alsa_midi_outputs();
}

}  // namespace bnk::platform
