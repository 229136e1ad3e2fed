/*
 * Runs the hotplug watcher on its own thread against a simulated USB bus and a simulated clock. A
 * test changes the bus, waits until the watcher is idle, moves the time by hand and reads the
 * messages that come out: Arrived after a settle delay of 250 ms, Removed, and Stopped as the last
 * one. Since the time stands still between steps, checks at 249 ms and 250 ms are exact. The
 * watcher has to be started before a helper reads its messages, and the teardown ends one that a
 * test left running.
 */
#include <gtest/gtest.h>

#include "beacn/manager.hpp"
#include "beacn/sim/sim_bus.hpp"
#include "beacn/sim/sim_clock.hpp"
#include "log_capture.hpp"

using namespace beacn;
using namespace std::chrono_literals;

namespace {

// A watcher on a simulated bus and a clock that moves only when the test says so.
class HotplugTest : public ::testing::Test {
protected:
    // Members are initialised in this order, and the bus needs the clock.
    std::shared_ptr<sim::SimClock> clock = std::make_shared<sim::SimClock>();
    std::shared_ptr<sim::SimBus> bus = std::make_shared<sim::SimBus>(clock);
    // Stands before the watcher so that it is collecting before the thread starts and is destroyed
    // after the watcher object.
    LogCapture logs;
    std::optional<HotplugWatcher> w;

    // Kept apart from the set-up, so a test can first put devices on the bus or make the watch
    // fail.
    void start() { w.emplace(spawn_hotplug_watcher(bus, clock)); }

    void TearDown() override {
        if (!w) return;
        // The clock has to run by itself from here on, as no test is left to step it while the
        // watcher finishes. A test that has joined the thread itself leaves it not joinable, and
        // the join below is skipped.
        clock->set_auto_advance(true);
        w->stop.try_send(StopMessage{});
        w->stop.reset();
        if (w->thread.joinable()) w->thread.join();
    }

    // Lets the watcher reach its next wait, then steps the time.
    void step(Duration d) {
        // If the time moved while the watcher was still working, it would count its next delay
        // from the later time and the 249 ms and 250 ms checks would be off.
        ASSERT_TRUE(clock->settle(1));
        clock->advance(d);
    }
    std::optional<HotPlugMessage> next() { return w->messages.recv_timeout(3000ms); }
    void expect_quiet() {
        // Without this wait an empty channel would prove nothing, as the watcher might still be
        // about to send.
        ASSERT_TRUE(clock->settle(1));
        auto m = w->messages.try_recv();
        EXPECT_FALSE(m.has_value()) << "unexpected message of kind " << (m ? m->index() : 0);
    }
    Arrived expect_arrived(DeviceType t) {
        auto m = next();
        EXPECT_TRUE(m && std::holds_alternative<Arrived>(*m));
        // The expectation above does not end the function, so a wrong message gives an empty
        // Arrived here instead of an exception from std::get.
        if (!m || !std::holds_alternative<Arrived>(*m)) return Arrived{};
        EXPECT_EQ(std::get<Arrived>(*m).device_type, t);
        // Moved out, because the message carries the health sender that the test goes on to use.
        return std::move(std::get<Arrived>(*m));
    }
    DeviceLocation expect_removed() {
        auto m = next();
        EXPECT_TRUE(m && std::holds_alternative<Removed>(*m));
        if (!m || !std::holds_alternative<Removed>(*m)) return {};
        return std::get<Removed>(*m).location;
    }
    void expect_stopped_and_closed() {
        auto m = next();
        ASSERT_TRUE(m && std::holds_alternative<Stopped>(*m));
        // An empty result may also be a mere timeout, so the channel is asked below whether it is
        // really closed.
        EXPECT_FALSE(w->messages.recv_timeout(3000ms).has_value());
        w->thread.join();
        EXPECT_TRUE(w->messages.disconnected());
    }
};

}  // namespace

// The Studio is added first but the Mic is announced first, at 250 ms. The second delay begins
// only then, so the Studio follows at 500 ms.
TEST_F(HotplugTest, InitialScanAnnouncesByKindEachAfterItsSettleDelay) {
    auto studio = sim::SimDevice::studio(2, "001", 6);
    // Bus "001" and address 5 appear in the log as 1.5.
    auto mic = sim::SimDevice::mic(1, "001", 5);
    bus->add(studio);
    bus->add(mic);
    start();
    expect_quiet();
    step(249ms);
    expect_quiet();
    step(1ms);
    auto a = expect_arrived(DeviceType::BeacnMic);
    EXPECT_EQ(a.location, location_of(mic->description()));
    expect_quiet();
    step(249ms);
    expect_quiet();
    step(1ms);
    expect_arrived(DeviceType::BeacnStudio);
    EXPECT_TRUE(logs.has("Running Beacn Mic Hot Plug Handler"));
    EXPECT_TRUE(logs.has("Found Beacn Device (type BeacnMic)"));
    EXPECT_TRUE(logs.has("Device Connected at 1.5"));
}

TEST_F(HotplugTest, DevicePresentAtStartAndReportedByTheWatchIsAnnouncedOnce) {
    auto mic = sim::SimDevice::mic();
    bus->add(mic);
    start();
    step(250ms);
    expect_arrived(DeviceType::BeacnMic);
    // The watch reports a device that the initial scan has already announced; the duplicate is
    // logged and dropped.
    bus->emit_attach(mic);
    expect_quiet();
    EXPECT_TRUE(logs.has("Received 'Arrived' Message for already present device!"));
}

TEST_F(HotplugTest, ArrivalsAndRemovals) {
    start();
    expect_quiet();
    // The right vendor is not enough: product 0x0002 is not announced, and so its removal is not
    // reported either.
    auto odd = std::make_shared<sim::SimDevice>(kBeacnVendorId, 0x0002, 30, "1", 30);
    bus->attach(odd);
    expect_quiet();
    bus->detach(30);
    expect_quiet();
    bus->emit_detach(12345);  // never announced
    expect_quiet();

    auto mix = std::make_shared<sim::SimDevice>(kBeacnVendorId, 0x0004, 31, "1", 31);
    bus->attach(mix);
    expect_quiet();
    step(250ms);
    expect_arrived(DeviceType::BeacnMix);
    bus->detach(31);
    EXPECT_EQ(expect_removed(), location_of(mix->description()));
    EXPECT_TRUE(logs.has("Device Removed from 1.31"));
}

// A failed health check on a device that is still on the bus is reported as Removed at once and
// Arrived again after a fresh settle delay.
TEST_F(HotplugTest, HealthSignalOnAnAttachedDeviceGivesAFauxReconnect) {
    auto mic = sim::SimDevice::mic();
    bus->add(mic);
    start();
    step(250ms);
    auto first = expect_arrived(DeviceType::BeacnMic);
    // An empty result means the signal was accepted. The time has not moved, so the watcher has
    // not taken it when the second one is sent.
    EXPECT_FALSE(first.health.try_send(HealthSignal{}).has_value());
    EXPECT_EQ(first.health.try_send(HealthSignal{}), SendError::Full);  // one pending signal at most
    step(100ms);  // the next tick takes the signal
    EXPECT_EQ(expect_removed(), location_of(mic->description()));
    expect_quiet();
    step(249ms);
    expect_quiet();
    step(1ms);
    auto second = expect_arrived(DeviceType::BeacnMic);
    EXPECT_EQ(second.location, first.location);
    EXPECT_TRUE(logs.has("Device 1.5 health failed, but still present, sending faux reconnect"));
    // A health sender belongs to one arrival. After the reconnect the old one is dead and the user
    // has to take the one in the new Arrived.
    EXPECT_EQ(first.health.try_send(HealthSignal{}), SendError::Disconnected);
    EXPECT_FALSE(second.health.try_send(HealthSignal{}).has_value());
    // Only one faux reconnect for the two signals sent before that tick.
    step(100ms);
    expect_removed();
}

TEST_F(HotplugTest, HealthSignalForAVanishedDeviceWaitsForItsDetach) {
    auto mic = sim::SimDevice::mic();
    bus->add(mic);
    start();
    step(250ms);
    auto a = expect_arrived(DeviceType::BeacnMic);
    // The device leaves the bus without a detach event. The health signal then finds nothing to
    // reconnect, and Removed is held back until the event comes, so it is sent once.
    bus->hide(1);
    a.health.try_send(HealthSignal{});
    step(100ms);
    expect_quiet();
    bus->emit_detach(1);
    EXPECT_EQ(expect_removed(), a.location);
}

TEST_F(HotplugTest, StopMessageEndsWithoutAnErrorLine) {
    start();
    expect_quiet();
    w->stop.try_send(StopMessage{});
    expect_stopped_and_closed();
    EXPECT_TRUE(logs.texts(LogLevel::Error).empty());
}

TEST_F(HotplugTest, DroppedStopSenderEndsWithAnErrorLine) {
    start();
    expect_quiet();
    // Dropping the sender ends the watcher just as a message does, but leaves a line in the log.
    w->stop.reset();
    expect_stopped_and_closed();
    EXPECT_TRUE(logs.has("Receiver has Disconnected, terminating hot plug watcher"));
}

TEST_F(HotplugTest, WatchThatCannotStartOrEndsStopsTheWatcher) {
    // Has to be set before the start, since the watch is opened as the watcher comes up.
    bus->fail_watch_start("failed to initialize hotplug notifications");
    start();
    expect_stopped_and_closed();
    EXPECT_TRUE(logs.has("Unable to start USB hotplug watch: failed to initialize hotplug notifications"));
}

TEST_F(HotplugTest, EndOfTheWatchStreamStopsTheWatcher) {
    start();
    expect_quiet();
    bus->end_watch();
    expect_stopped_and_closed();
    EXPECT_TRUE(logs.has("Hotplug watch stream ended, terminating hot plug watcher"));
}

TEST_F(HotplugTest, AUserThatDroppedItsReceiverDoesNotStopTheWatcher) {
    start();
    expect_quiet();
    // From here on the watcher has nobody to send to, yet it must go on tracking devices.
    w->messages.reset();
    auto mic = sim::SimDevice::mic();
    bus->attach(mic);
    step(250ms);
    // Lets the arrival be handled before the device goes; a device not yet announced would leave
    // no removal line to check.
    ASSERT_TRUE(clock->settle(1));
    bus->detach(1);
    ASSERT_TRUE(clock->settle(1));
    w->stop.try_send(StopMessage{});
    w->thread.join();
    EXPECT_TRUE(logs.has("Device Removed from 1.5"));
}

TEST_F(HotplugTest, WithoutADeviceTheHealthTickSleepsAndAnArrivalStillComesAtOnce) {
    start();
    TimePoint due;
    ASSERT_TRUE(clock->settle(1));
    // With the watcher settled, the earliest deadline is the one it is waiting for.
    ASSERT_TRUE(clock->earliest_deadline(due));
    EXPECT_EQ(due, TimePoint::max());  // nothing to check: no tick
    auto mic = sim::SimDevice::mic();
    bus->attach(mic);
    step(250ms);
    expect_arrived(DeviceType::BeacnMic);
    ASSERT_TRUE(clock->settle(1));
    ASSERT_TRUE(clock->earliest_deadline(due));
    EXPECT_LE(due, clock->now() + 100ms);  // a device: the health tick again
    bus->detach(1);
    expect_removed();
    ASSERT_TRUE(clock->settle(1));
    ASSERT_TRUE(clock->earliest_deadline(due));
    EXPECT_EQ(due, TimePoint::max());
}
