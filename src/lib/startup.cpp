#include "lib/startup.hpp"

#include <cstdlib>

#include "crash/crash_report.hpp"
#include "crash/log.hpp"
#include "engine/commands.hpp"
#include "lib/commands.hpp"
#include "lib/version.hpp"
#include "mixer/mod.hpp"
#include "platform/platform.hpp"
#include "settings/start.hpp"
#include "shell/app.hpp"

namespace bnk::lib {

namespace {
constexpr std::string_view kTarget = "brannock_lib";
}

Backend start_backend(StartOptions options) {
    Backend b;
    log::info(kTarget, "Brannock {} starting (release, {})", kVersion, crash::os_description());

    if (options.platform) {
        b.platform = std::move(options.platform);
    } else {
        const char* env = std::getenv("BRANNOCK_PLATFORM");
        auto choice = platform::choose_kind(env ? std::optional<std::string_view>(env) : std::nullopt,
                                            platform::sound_server_reachable);
        log::info(kTarget, "{}", choice.reason);
        b.platform = platform::make_platform(choice.kind);
    }

    b.app = std::make_shared<shell::App>();
    // Module start-up, in the fixed order: each module loads its file and registers
    // its state object with the app here.
    settings::start(*b.app, b.platform);
    engine::start_module(*b.app, b.platform);
    mixer::start_module(*b.app, b.platform);
    b.app->add_window({.label = kMainWindow, .title = "Brannock", .width = 1180, .height = 760,
                       .min_width = 900, .min_height = 600});
    b.app->add_window({.label = kSpeakWindow, .title = "Type to speak"});
    b.app->set_invoke_handler(&dispatch_invoke);
    return b;
}

void stop_backend(Backend& backend) {
    if (backend.app) {
        // Ducked applications get their volume back before anything else stops.
        mixer::stop_module(*backend.app);
        engine::stop_module(*backend.app);
        backend.app->shutdown();
    }
}

}  // namespace bnk::lib
