/*
 * Fills the slots behind the control APIs' status and state objects in one pass. Old slots are
 * emptied, the modules then publish one after another, and the current profile and scene are
 * followed last. Several modules receive the App itself, device, voice and cohost receive a handle
 * from StartupHandles, and a few take no argument.
 */
#include "lib/api_parts.hpp"

#include "anticheat/module.hpp"
#include "defaultmic/api.hpp"
#include "device/api.hpp"
#include "dmca/api.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/dsp/voice/commands.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/mod.hpp"
#include "hotkeys/commands.hpp"
#include "lib/setup.hpp"
#include "looper/commands.hpp"
#include "mixer/api.hpp"
#include "musicbus/commands.hpp"
#include "perf/commands.hpp"
#include "plugins/api.hpp"
#include "producer/commands.hpp"
#include "producer/producer.hpp"
#include "remote/dispatch.hpp"
#include "replay/api.hpp"
#include "shell/app.hpp"
#include "soundboard/api.hpp"
#include "speak/api.hpp"
#include "takes/mod.hpp"
#include "vmics/api.hpp"

namespace bnk::lib {

void publish_api_parts(shell::App& app, const StartupHandles& h) {
    // This has to stay first: clearing after one of the calls below would drop what it had just
    // published.
    remote::clear_module_slots();
    device::publish_api_parts(h.device);
    engine::voice::publish_api_parts(h.engine);
    soundboard::publish_api_parts(app);
    mixer::publish_api_parts(app);
    engine::output::publish_api_parts(app);
    engine::publish_metering_parts();
    defaultmic::publish_api_parts(app);
    replay::publish_api_parts(app);
    dmca::publish_api_parts(app);
    engine::cohost::publish_api_parts(h.engine);
    vmics::publish_api_parts(app);
    plugins::publish_plugin_api();
    // The hotkey actions need no running manager: without one push-to-talk counts as off.
    hotkeys::publish_api_actions();
    looper::publish_api_parts(app);
    musicbus::publish_api_parts(app);
    anticheat::publish_api_parts(app);
    // The lookup runs once, here, so the tools must be in the App's state before this function is
    // called.
    takes::publish_api_parts(app.try_state<takes::TakeTools>());
    producer::publish_api_parts(app.try_state<producer::Producer>());
    perf::publish_api_parts(app);
    speak::publish_api_parts();
    // The profile loaded last and the scene applied last, as the modules announce them.
    remote::follow_current_selection(app);
}

}  // namespace bnk::lib
