/*
 * Runs the hot-plug loop, which turns bus events and health signals into Arrived, Removed and
 * Stopped messages. hotplug_watcher() waits on the stop channel and the bus's event channel
 * through one shared waker, and wakes at a timed tick for health checks. Watcher keeps the table
 * of known devices, keyed by device id; each entry holds the receiving end of the health channel
 * whose sender goes out with Arrived. Each pass looks at stop first, then at one bus event, then
 * at the tick.
 */
#include "beacn/manager.hpp"

#include <algorithm>

#include "beacn/common.hpp"
#include "beacn/log.hpp"
#include "beacn/threads.hpp"

namespace beacn {

namespace {
constexpr std::string_view kManagerTarget = "beacn_lib::manager";

struct Entry {
    DeviceLocation location;
    Receiver<HealthSignal> health;
    DeviceType type;
};

class Watcher {
public:
    Watcher(usb::Bus& bus, Clock& clock, Sender<HotPlugMessage> out) : bus_(bus), clock_(clock), out_(std::move(out)) {}

    // A refused send (the user dropped its end) is dropped; the watcher carries on.
    void send(HotPlugMessage m) { out_.try_send(std::move(m)); }

    void arrival(const UsbDeviceDescription& d, DeviceType type) {
        const auto location = location_of(d);
        // The initial scan and the watch can both report a device, so a location already in the
        // table is not announced twice.
        for (const auto& [id, e] : table_) {
            if (e.location == location) {
                log(LogLevel::Warn, kManagerTarget, "Received 'Arrived' Message for already present device!");
                return;
            }
        }
        log(LogLevel::Debug, kManagerTarget, "Device Connected at " + location.to_string());
        auto [tx, rx] = make_channel<HealthSignal>(1);
        // emplace() leaves an existing key alone, so an old entry under this id has to go first.
        table_.erase(d.device_id);
        table_.emplace(d.device_id, Entry{location, std::move(rx), type});
        // This blocks the watcher's thread; bus events arriving meanwhile wait in their unlimited
        // channel.
        clock_.sleep_for(kSettleDelay);
        send(Arrived{location, std::move(tx), type});
    }

    void detached(std::uint32_t id) {
        auto it = table_.find(id);
        if (it == table_.end()) return;
        const auto location = it->second.location;
        table_.erase(it);
        log(LogLevel::Debug, kManagerTarget, "Device Removed from " + location.to_string());
        send(Removed{location});
    }

    void health_check() {
        std::vector<std::pair<DeviceLocation, DeviceType>> noted;
        for (auto& [id, e] : table_) {
            // The channel holds one signal, so repeated try_send() calls between two checks lead
            // to a single reconnect.
            if (e.health.try_recv()) noted.emplace_back(e.location, e.type);
        }
        for (const auto& [location, type] : noted) {
            const auto listed = list_usb_devices(bus_);
            const bool present = std::any_of(listed.begin(), listed.end(),
                                             [&](const UsbDeviceDescription& d) { return location_of(d) == location; });
            // The signal is used up, and announcing the removal is left to the detach event.
            if (!present) continue;
            log(LogLevel::Warn, kManagerTarget,
                "Device " + location.to_string() + " health failed, but still present, sending faux reconnect");
            auto [tx, rx] = make_channel<HealthSignal>(1);
            for (auto& [id, e] : table_) {
                // Replacing the receiver disconnects the sender from the earlier Arrived; the one
                // sent below takes over. arrival() keeps locations unique in the table, so rx is
                // moved once.
                if (e.location == location) e.health = std::move(rx);
            }
            send(Removed{location});
            clock_.sleep_for(kSettleDelay);
            send(Arrived{location, std::move(tx), type});
        }
    }

    void clear() { table_.clear(); }
    bool empty() const { return table_.empty(); }

private:
    usb::Bus& bus_;
    Clock& clock_;
    Sender<HotPlugMessage> out_;
    std::map<std::uint32_t, Entry> table_;
};

}  // namespace

void hotplug_watcher(usb::Bus& bus, Clock& clock, Sender<HotPlugMessage> out, Receiver<StopMessage> stop) {
    auto waker = std::make_shared<Waker>();
    stop.attach_waker(waker);
    auto [watch_tx, watch_rx] = make_channel<usb::WatchEvent>();
    watch_rx.attach_waker(waker);
    Watcher w(bus, clock, out);

    // Started before the scan so that a device plugged in between the two is not missed.
    auto watch = bus.start_watch(std::move(watch_tx));
    if (!watch) {
        log(LogLevel::Error, kManagerTarget, "Unable to start USB hotplug watch: " + watch.error().text);
        w.send(Stopped{});
        return;
    }

    // Initial scan, announced in the order of the kinds.
    std::vector<std::pair<UsbDeviceDescription, DeviceType>> found;
    for (const auto& d : list_usb_devices(bus)) {
        if (auto t = classify(d.vendor_id, d.product_id)) found.emplace_back(d, *t);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [d, t] : found) {
        log(LogLevel::Debug, kManagerTarget, "Found Beacn Device (type " + std::string(to_string(t)) + ")");
        w.arrival(d, t);
    }

    TimePoint next_tick = clock.now() + kHealthInterval;
    for (;;) {
        {
            // The health tick runs only while a device is known; with none, the watcher
            // sleeps until the bus reports an arrival or it is told to stop.
            std::unique_lock lock(waker->m);
            // Runs with waker->m held; notify() needs the same mutex, so a message cannot slip in
            // unnoticed between this check and the sleep.
            const auto woken = [&] { return stop.ready() || watch_rx.ready(); };
            clock.wait_until(lock, waker->cv, w.empty() ? TimePoint::max() : next_tick, woken);
        }
        if (stop.ready()) {
            // An empty result here means the last stop sender was dropped, which ends the loop
            // just as a StopMessage does.
            if (!stop.try_recv()) log(LogLevel::Error, kManagerTarget, "Receiver has Disconnected, terminating hot plug watcher");
            break;
        }
        if (watch_rx.ready()) {
            auto ev = watch_rx.try_recv();
            if (!ev) {
                log(LogLevel::Error, kManagerTarget, "Hotplug watch stream ended, terminating hot plug watcher");
                break;
            }
            if (const auto* a = std::get_if<usb::Attached>(&*ev)) {
                if (auto t = classify(a->device.vendor_id, a->device.product_id)) {
                    log(LogLevel::Debug, kManagerTarget, "Found Beacn Device (type " + std::string(to_string(*t)) + ")");
                    // A first device starts the health tick a full period from now.
                    if (w.empty()) next_tick = clock.now() + kHealthInterval;
                    w.arrival(a->device, *t);
                }
            } else {
                w.detached(std::get<usb::Detached>(*ev).device_id);
            }
            // Back to the wait, so a pending stop is seen before the next event, and events go
            // ahead of the tick.
            continue;
        }
        if (clock.now() >= next_tick) {
            // Counted from now, so ticks missed during a long delay are not made up.
            next_tick = clock.now() + kHealthInterval;
            w.health_check();
        }
    }
    w.send(Stopped{});
    watch->reset();
    w.clear();
}

HotplugWatcher spawn_hotplug_watcher(std::shared_ptr<usb::Bus> bus, std::shared_ptr<Clock> clock) {
    auto [out_tx, out_rx] = make_channel<HotPlugMessage>();
    auto [stop_tx, stop_rx] = make_channel<StopMessage>();
    log(LogLevel::Debug, kManagerTarget, "Running Beacn Mic Hot Plug Handler");
    // The thread owns the bus and clock through the captured pointers, which keeps the references
    // passed below valid; mutable lets the channel ends be moved out.
    std::thread t = start_library_thread("beacn-hotplug", [bus = std::move(bus), clock = std::move(clock), out = std::move(out_tx),
                   stop = std::move(stop_rx)]() mutable {
        hotplug_watcher(*bus, *clock, std::move(out), std::move(stop));
    });
    // The caller takes over the thread and must join or detach it, since destroying a joinable
    // std::thread terminates the program.
    return HotplugWatcher{std::move(out_rx), std::move(stop_tx), std::move(t)};
}

HotplugWatcher spawn_hotplug_watcher() { return spawn_hotplug_watcher(default_bus(), steady_clock()); }

}  // namespace beacn
