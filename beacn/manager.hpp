#pragma once
// The hot-plug watcher: announces the BEACN devices present at its start, then
// follows arrivals and removals; a health signal from the user on a device still
// attached leads to a faux reconnect (Removed, 250 ms, Arrived).
#include <map>
#include <memory>
#include <thread>
#include <variant>

#include "beacn/channel.hpp"
#include "beacn/timers.hpp"
#include "beacn/types.hpp"
#include "beacn/usb.hpp"

namespace beacn {

struct HealthSignal {};
using HealthSender = Sender<HealthSignal>;

struct Arrived {
    DeviceLocation location;
    HealthSender health;
    DeviceType device_type;
};
struct Removed {
    DeviceLocation location;
};
struct Stopped {};
using HotPlugMessage = std::variant<Arrived, Removed, Stopped>;

struct StopMessage {};

inline constexpr Duration kSettleDelay = std::chrono::milliseconds(250);
inline constexpr Duration kHealthInterval = std::chrono::milliseconds(100);

struct HotplugWatcher {
    Receiver<HotPlugMessage> messages;
    Sender<StopMessage> stop;
    std::thread thread;
};

// Starts the watcher on a thread of its own and returns at once.
HotplugWatcher spawn_hotplug_watcher(std::shared_ptr<usb::Bus> bus, std::shared_ptr<Clock> clock);
// The same on the libusb bus and the machine's clock.
HotplugWatcher spawn_hotplug_watcher();

// The watcher's body; runs until stopped.
void hotplug_watcher(usb::Bus& bus, Clock& clock, Sender<HotPlugMessage> out, Receiver<StopMessage> stop);

}  // namespace beacn
