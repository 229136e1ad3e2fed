#pragma once
// The desktop front-end's commands of the phone remote.
namespace bnk::shell {
class App;
struct InvokeRequest;
}  // namespace bnk::shell

namespace bnk::remote {

void remote_status(shell::App& app, shell::InvokeRequest&& req);
void remote_configure(shell::App& app, shell::InvokeRequest&& req);
void remote_regenerate(shell::App& app, shell::InvokeRequest&& req);
void remote_disconnect(shell::App& app, shell::InvokeRequest&& req);
void remote_add_firewall_rule(shell::App& app, shell::InvokeRequest&& req);

}  // namespace bnk::remote
