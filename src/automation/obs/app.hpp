#pragma once
// The OBS client in the application's life: loaded last among the module states,
// started by the setup hook with its hooks, closed at exit.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace bnk::shell {
class App;
}
namespace bnk::platform {
class Platform;
}

namespace bnk::automation::obs {

struct ObsHooks;

// obs.json and the shared object, registered with the app.
void load_module(shell::App& app, const std::shared_ptr<platform::Platform>& platform);
// Installs the hooks, starts `bnk-obs`, and offers the control API its OBS actions,
// status part and the snapshot glide. A hook left empty is the module's own: the
// "obs:state" event, the mic's mute and the FX from the engine, the output flags.
void start_module(shell::App& app, ObsHooks hooks);
// What the output rules look at: recording, ducking, game mode (1 = on); 0 for a part
// whose module is not available.
std::function<std::array<std::uint8_t, 3>()> status_flags_probe(std::weak_ptr<shell::App> app);
// At exit: the client closes its connection and ends; a running glide ends (its
// thread joined) and no new one starts.
void stop_module(shell::App& app);

}  // namespace bnk::automation::obs
