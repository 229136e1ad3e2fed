#pragma once
// The virtual microphones' commands of the front-end.
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::vmics {

void vmics_state(shell::App& app, shell::InvokeRequest&& req);
void vmics_set(shell::App& app, shell::InvokeRequest&& req);
void vmics_set_app(shell::App& app, shell::InvokeRequest&& req);
void vmics_set_mix_minus(shell::App& app, shell::InvokeRequest&& req);
void vmics_presets(shell::App& app, shell::InvokeRequest&& req);
void vmics_apply_preset(shell::App& app, shell::InvokeRequest&& req);
void vmics_send_app(shell::App& app, shell::InvokeRequest&& req);

}  // namespace bnk::vmics
