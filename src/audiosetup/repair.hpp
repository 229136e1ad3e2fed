#pragma once
// Carrying out one repair step the watchdog planned: a device role rebound, a binding
// remembered, the default microphone set, a process routed back, a chain restarted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::platform {
class Platform;
enum class Role : std::uint32_t;
}  // namespace bnk::platform
namespace bnk::engine {
class EngineShared;
}
namespace bnk::engine::output {
class OutputEngine;
}
namespace bnk::routing {
class RoutingState;
}

namespace bnk::audiosetup {

struct EndpointIdentity {
    std::string id;
    std::string name;
    std::string adapter;
    std::optional<std::string> container;
};

struct DeviceBinding {
    EndpointIdentity identity;
    std::optional<EndpointIdentity> preferred;
};

enum class RepairKind { Rebind, Remember, Missing, DefaultMic, ChosenMicMissing, Route, Restart, VirtualMicMissing, SafeModeKept };
enum class RepairChain { Mic, Speakers };

struct RepairStep {
    RepairKind kind = RepairKind::Missing;
    std::string role;  // "input", "output", "monitor", "speakersSource", "speakersOutput", "listen"
    EndpointIdentity endpoint;  // rebind: the new endpoint; defaultMic: id and name
    std::optional<EndpointIdentity> preferred;
    DeviceBinding binding;  // remember
    std::vector<platform::Role> roles;  // defaultMic
    std::uint32_t pid = 0;  // route
    std::string endpoint_id;  // route
    RepairChain chain = RepairChain::Mic;  // restart
};

struct RestartMemory {
    platform::SteadyTime last{};
    std::uint32_t count = 0;
};

// What the steps reach; the watchdog owns one.
struct WatchdogRepairState {
    std::shared_ptr<platform::Platform> platform;
    std::shared_ptr<engine::EngineShared> engine;
    std::shared_ptr<engine::output::OutputEngine> speakers;
    std::shared_ptr<routing::RoutingState> routing;
    // Remembers a role's binding (device-bindings.json belongs to the watchdog).
    std::function<void(const std::string& role, const DeviceBinding& binding)> save_device_bindings;
};

Status apply_repair_step(WatchdogRepairState& state, const RepairStep& step);

}  // namespace bnk::audiosetup
