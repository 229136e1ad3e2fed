#pragma once
// The routing commands of the front-end.
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::routing {

void routing_sessions(shell::App& app, shell::InvokeRequest&& req);
void routing_get(shell::App& app, shell::InvokeRequest&& req);
void routing_set(shell::App& app, shell::InvokeRequest&& req);
void routing_clear_all(shell::App& app, shell::InvokeRequest&& req);
void routing_rules(shell::App& app, shell::InvokeRequest&& req);
void routing_forget(shell::App& app, shell::InvokeRequest&& req);

}  // namespace bnk::routing
