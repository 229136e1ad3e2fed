/*
 * Runs the real device thread against a simulated bus, clock and driver facility, so tests need no
 * hardware and no real waiting. The constructor installs the simulated clock for the whole process
 * and wires the backend; start() moves the manager's pending receiver into the thread, after which
 * requests reach it through dm.sender. Events come back through the app listener into a list
 * guarded by a mutex, because the device thread appends while the test reads. Call start() at most
 * once per rig, as the receiver can be taken only once.
 */
#pragma once
// A device thread on a simulated USB bus and clock, with its events collected.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "beacn/sim/sim_bus.hpp"
#include "device/manager.hpp"
#include "device/repair.hpp"
#include "device/sim_mic.hpp"
#include "device/thread.hpp"
#include "harness/harness.hpp"
#include "log_capture.hpp"
#include "platform/sim/sim_clock.hpp"
#include "shell/app.hpp"
#include "support/env_var.hpp"
#include "support/idle_wait.hpp"

namespace bnk::device::testing {

using namespace std::chrono_literals;

using EnvGuard = bnk::test::EnvVar;

struct Seen {
    std::string name;
    nlohmann::json value;
};

using bnk::test::eventually;

class Rig {
public:
    Rig() {
        test::capture_logs();
        // Simulated waits pass without the test stepping the clock. A test that must hold time
        // still turns this off after connecting.
        clock->set_auto_advance(true);
        old_clock_ = platform::clock_ptr();
        platform::set_clock(clock);
        backend->clock = platform_beacn_clock();
        bus = std::make_shared<beacn::sim::SimBus>(backend->clock);
        backend->bus = bus;
        backend->sim_bus = bus;
        backend->driver = driver;
        app->listen("", [this](std::string_view name, const std::string& payload) {
            std::lock_guard g(m_);
            seen_.push_back({std::string(name), nlohmann::json::parse(payload)});
        });
        // The device thread shares the restore record, so its fields are accessed under its mutex,
        // even here before the thread exists.
        std::lock_guard g(dm.restore->mutex);
        dm.restore->folder = data();
    }
    ~Rig() {
        // The thread must be joined first: it uses the simulated clock, and the listener it calls
        // writes to members of this object.
        stop();
        platform::set_clock(old_clock_);
    }

    std::filesystem::path data() const { return home.path() / ".config" / "Brannock"; }

    // The returned device stays shared with the bus, so a test can make its transfers fail or
    // count its writes while the thread holds it.
    std::shared_ptr<beacn::sim::SimDevice> add_mic(const char* firmware = "1.3.0.0", const char* serial = "SIM0001",
                                                   std::uint32_t id = 1) {
        auto dev = make_sim_mic(id, serial, firmware, plausible_state(firmware));
        bus->add(dev);
        return dev;
    }

    void start() {
        std::optional<DeviceReceiver> rx;
        {
            std::lock_guard g(dm.pending_mutex);
            rx.swap(dm.pending);
        }
        DeviceThreadArgs args{std::move(*rx), dm.sender, dm.persist, dm.restore, dm.published, app, [] {}};
        thread_ = std::thread([args = std::make_shared<DeviceThreadArgs>(std::move(args)), b = backend]() mutable {
            run_device_thread(std::move(*args), b);
        });
    }
    void stop() {
        // Nothing to join before start() or after an earlier stop(), so a test may stop the rig
        // itself and the destructor can call this again.
        if (!thread_.joinable()) return;
        (void)dm.sender->send(req::Stop{});
        thread_.join();
    }
    bool running() const { return thread_.joinable(); }

    std::vector<Seen> events(const std::string& name = "") const {
        std::lock_guard g(m_);
        std::vector<Seen> out;
        for (const auto& e : seen_)
            if (name.empty() || e.name == name) out.push_back(e);
        return out;
    }
    void clear_events() {
        std::lock_guard g(m_);
        seen_.clear();
    }
    // Counts all matching events since the last clear_events(). A second connection therefore
    // needs count = 2 unless the list was cleared in between.
    bool wait_presence(bool connected, std::size_t count = 1) {
        return eventually([&] {
            std::size_t n = 0;
            for (const auto& e : events("device:presence")) n += e.value["connected"] == connected;
            return n >= count;
        });
    }
    MicState published() { return device_state_snapshot(dm); }

    // Value requests the device answered since the last call.
    static std::size_t value_requests(const beacn::sim::SimDevice& d) {
        // A value request is a 4-byte write whose last byte is 0xA3. A value write has 8 bytes
        // with 0xA4 in the same place.
        std::size_t n = 0;
        for (const auto& w : d.writes()) n += w.size() == 4 && w[3] == 0xA3;
        return n;
    }
    static std::size_t value_writes(const beacn::sim::SimDevice& d) {
        std::size_t n = 0;
        for (const auto& w : d.writes()) n += w.size() == 8 && w[3] == 0xA4;
        return n;
    }

    test::TempDir home;
    test::HomeGuard guard{home.path()};
    EnvGuard writes{"BRANNOCK_ALLOW_HW_WRITES", "1"};
    std::shared_ptr<platform::sim::SimClock> clock = std::make_shared<platform::sim::SimClock>();
    std::shared_ptr<DeviceBackend> backend = std::make_shared<DeviceBackend>();
    std::shared_ptr<beacn::sim::SimBus> bus;
    std::shared_ptr<SimDriverFacility> driver = std::make_shared<SimDriverFacility>();
    std::shared_ptr<shell::App> app = std::make_shared<shell::App>();
    DeviceManager dm;

private:
    std::shared_ptr<platform::Clock> old_clock_;
    std::thread thread_;
    // Mutable so that the const events() can lock it.
    mutable std::mutex m_;
    std::vector<Seen> seen_;
};

}  // namespace bnk::device::testing
