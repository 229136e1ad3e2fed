#pragma once
// The producer's commands and its place in start-up and shutdown.
#include <memory>

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell
namespace bnk::platform {
class Platform;
}

namespace bnk::producer {

class Producer;

void producer_state(shell::App& app, shell::InvokeRequest&& req);
void producer_ask(shell::App& app, shell::InvokeRequest&& req);
void producer_calibrate_start(shell::App& app, shell::InvokeRequest&& req);
void producer_calibrate_cancel(shell::App& app, shell::InvokeRequest&& req);
void producer_calibrate_apply(shell::App& app, shell::InvokeRequest&& req);
void producer_set(shell::App& app, shell::InvokeRequest&& req);
void producer_log(shell::App& app, shell::InvokeRequest&& req);
void producer_undo(shell::App& app, shell::InvokeRequest&& req);
void producer_api_key_present(shell::App& app, shell::InvokeRequest&& req);
void producer_set_api_key(shell::App& app, shell::InvokeRequest&& req);

// Reads producer.json and the action log and registers the producer (after the
// type-to-speak module, before routing).
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);
// The setup hook's part: the application handle, the "engine:meters" listener feeding
// the meter channel, the thread "producer-fast", the control APIs' state parts.
void start_workers(shell::App& app);
// Installs the change path's targets (the assistant, the plug-in racks) and the
// assistant's way into the change path; after the assistant has started.
void link_modules(shell::App& app);
void unlink_modules(shell::App& app);
// The producer.* actions of the control APIs.
void register_producer_api(const std::shared_ptr<Producer>& p);
// The control APIs' state parts and actions; after the slots are cleared at start-up.
void publish_api_parts(const std::shared_ptr<Producer>& p);
// Stops and joins the producer's threads.
void stop_module(shell::App& app);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"producer_state", producer_state},
    {"producer_set", producer_set},
    {"producer_log", producer_log},
    {"producer_undo", producer_undo},
    {"producer_ask", producer_ask},
    {"producer_calibrate_start", producer_calibrate_start},
    {"producer_calibrate_cancel", producer_calibrate_cancel},
    {"producer_calibrate_apply", producer_calibrate_apply},
    {"producer_set_api_key", producer_set_api_key},
    {"producer_api_key_present", producer_api_key_present},
};

}  // namespace bnk::producer
