#pragma once
// Type-to-speak's eight commands and its start-up with the application.
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::speak {

void speak_state(shell::App& app, shell::InvokeRequest&& req);
void speak_settings(shell::App& app, shell::InvokeRequest&& req);
void speak_set(shell::App& app, shell::InvokeRequest&& req);
void speak_voices(shell::App& app, shell::InvokeRequest&& req);
void speak_say(shell::App& app, shell::InvokeRequest&& req);
void speak_stop(shell::App& app, shell::InvokeRequest&& req);
void speak_box_open(shell::App& app, shell::InvokeRequest&& req);
void speak_box_hide(shell::App& app, shell::InvokeRequest&& req);

// Builds the host from speak.json (after the replay module).
void start_module(shell::App& app);
// The setup hook's part: the state listener and the speak box controller, the host
// published for the commands, the tray, automation and the control APIs, then the
// worker "bnk-speak".
void start_workers(shell::App& app);
// Stops what speaks and ends the worker (before the engine stops).
void stop_module(shell::App& app);

}  // namespace bnk::speak
