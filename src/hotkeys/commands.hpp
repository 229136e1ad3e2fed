#pragma once
// The Voices page's hotkey commands that the manager answers itself, and the control
// API's "action.list" and "action.run".
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::hotkeys {

void hotkey_list(shell::App& app, shell::InvokeRequest&& req);
void hotkey_mode(shell::App& app, shell::InvokeRequest&& req);

// Installs "action.list" and "action.run" and the status part "pushToTalk" into the
// control APIs' dispatcher; they work without a running manager (push-to-talk off).
void publish_api_actions();

}  // namespace bnk::hotkeys
