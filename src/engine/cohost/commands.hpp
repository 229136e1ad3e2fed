#pragma once
// The co-host commands: cohost_status, cohost_meters and cohost_check.
namespace bnk::shell {
class App;
struct InvokeRequest;
}  // namespace bnk::shell

namespace bnk::engine::cohost {

void cohost_status(shell::App& app, shell::InvokeRequest&& req);
void cohost_meters(shell::App& app, shell::InvokeRequest&& req);
void cohost_check(shell::App& app, shell::InvokeRequest&& req);

}  // namespace bnk::engine::cohost
