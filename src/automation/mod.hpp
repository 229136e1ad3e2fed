#pragma once
// Automation's start and stop: the modules the actions reach, the event tap on the local
// API's hub, the control APIs' volume and state actions; at exit the action worker.
#include <memory>

namespace bnk::shell {
class App;
}
namespace bnk::remote {
struct ApiHub;
}

namespace bnk::automation {

// Called by the setup hook before the local API server starts.
void start_automation(shell::App& app, const std::shared_ptr<remote::ApiHub>& local_api_hub);
// Before the modules stop: waiting slow actions are dropped, the running one ends.
void stop_automation();

}  // namespace bnk::automation
