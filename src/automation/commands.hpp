#pragma once
// The front-end commands of the Automation settings: the local API's status, its
// switch and port, a new token, and the Stream Deck plug-in.
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::automation {

void api_status(shell::App& app, shell::InvokeRequest&& req);
void api_configure(shell::App& app, shell::InvokeRequest&& req);
void api_regenerate(shell::App& app, shell::InvokeRequest&& req);
void streamdeck_available(shell::App& app, shell::InvokeRequest&& req);
void streamdeck_install(shell::App& app, shell::InvokeRequest&& req);

}  // namespace bnk::automation
