#pragma once
// The check pass's links to the running program: the machine's endpoints, the chains,
// the settings, routing and default-microphone modules. The repair plan and its steps
// are the watchdog's to add.
#include <memory>

#include "doctor/pass.hpp"

namespace bnk::platform {
class Platform;
}
namespace bnk::shell {
class App;
}

namespace bnk::doctor {

PassLinks make_pass_links(shell::App& app, const std::shared_ptr<platform::Platform>& platform);

}  // namespace bnk::doctor
