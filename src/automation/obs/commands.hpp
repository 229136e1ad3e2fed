#pragma once
// The front-end's OBS commands: status, connection settings, password, rules, scenes
// and inputs, and switching the program scene.
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::automation::obs {

void obs_status(shell::App& app, shell::InvokeRequest&& req);
void obs_configure(shell::App& app, shell::InvokeRequest&& req);
void obs_set_password(shell::App& app, shell::InvokeRequest&& req);
void obs_rules_get(shell::App& app, shell::InvokeRequest&& req);
void obs_rules_set(shell::App& app, shell::InvokeRequest&& req);
void obs_scenes(shell::App& app, shell::InvokeRequest&& req);
void obs_inputs(shell::App& app, shell::InvokeRequest&& req);
void obs_switch_scene(shell::App& app, shell::InvokeRequest&& req);

}  // namespace bnk::automation::obs
