#pragma once
// What the built modules show in the control APIs' "status" and "state" objects: each
// publishes its part into the dispatcher's slots, reading its own state when asked.
namespace bnk::shell {
class App;
}

namespace bnk::lib {

struct StartupHandles;

// Publishes the parts of the modules this process has (an earlier run's are cleared) and
// follows the profile and scene announced on "automation:current".
void publish_api_parts(shell::App& app, const StartupHandles& h);

}  // namespace bnk::lib
