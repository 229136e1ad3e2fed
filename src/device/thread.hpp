#pragma once
// The device thread "beacn-device": the only code that talks to the microphone. It
// serves the requests of the channel one after the other, opens, reads, writes and
// closes the microphone, follows hot-plug news and reconnects after a loss.
#include <functional>
#include <memory>

#include "beacn/timers.hpp"
#include "beacn/usb.hpp"
#include "device/manager.hpp"

namespace bnk::platform {
class Platform;
}
namespace beacn::sim {
class SimBus;
}

namespace bnk::device {

class DriverFacility;

// What the device module reaches of the machine: the USB bus and clock the BEACN library
// runs on, and the driver facility of the diagnostics and the repair. Registered with
// the shell as a module state.
struct DeviceBackend {
    std::shared_ptr<beacn::usb::Bus> bus;
    std::shared_ptr<beacn::Clock> clock;
    std::shared_ptr<beacn::sim::SimBus> sim_bus;  // on the simulated machine only
    std::shared_ptr<DriverFacility> driver;
    std::shared_ptr<platform::Platform> platform;
};

// The library's clock over the platform clock (the simulated one in tests).
std::shared_ptr<beacn::Clock> platform_beacn_clock();

// Runs the thread's whole life: start, main loop, stop. Returns after Stop.
void run_device_thread(DeviceThreadArgs args, std::shared_ptr<DeviceBackend> backend);

// The body start-up hands to the device manager.
std::function<void(DeviceThreadArgs)> device_thread_body(std::shared_ptr<DeviceBackend> backend);

}  // namespace bnk::device
