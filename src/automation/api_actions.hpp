#pragma once
// The control APIs' actions that automation serves for the modules of this process,
// registered once at start-up (an action whose module is absent keeps its 503).
namespace bnk::shell {
class App;
}

namespace bnk::automation {

// Live Tune, music, harmony, doubler, echo, modulators, the wet monitor, unmask, the
// loudness meters and the voice presets.
void register_engine_api_actions();
// The hardware microphone and its profiles, output modes, headphone calibration, the
// virtual mics, the DMCA guard, the soundboard and the replay buffer.
void register_module_api_actions(shell::App& app);

}  // namespace bnk::automation
