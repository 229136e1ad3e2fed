// "bnk-osc-in" on a loopback port: messages run their actions, malformed datagrams and
// unrouted messages are counted as not acted on, a working message clears an earlier
// refusal, a taken port is reported.
#include <gtest/gtest.h>

#include <thread>

#include "lights/actions.hpp"
#include "lights/osc.hpp"
#include "lights/osc_in.hpp"
#include "peers.hpp"
#include "platform/sim/sim_clock.hpp"
#include "support/idle_wait.hpp"

namespace {

using namespace bnk;
using namespace bnk::lights;
using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;

// Gives the shared wait a limit of 20 s. The input runs on its own thread, so the tests wait for a
// condition and not for a fixed time.
template <class F>
bool eventually(F f) {
    return bnk::test::eventually(std::move(f), 20s);
}

// The peer binds port 0, so the kernel picks an unused port. The return value is read before the
// destructor closes the socket, which leaves the number free for the input to bind.
std::uint16_t free_port() {
    test::UdpPeer p;
    return p.port();
}

// The input loop runs on a thread of the module while the test reads its results, so both shared
// records have a lock: calls_m for the recorded actions, osc_in_m for the input's state.
struct OscIn : ::testing::Test {
    std::shared_ptr<LightsModule> m = std::make_shared<LightsModule>(std::nullopt, LightsSettings{}, make_lights_network(), nullptr);
    std::mutex calls_m;
    std::vector<std::string> calls;
    void SetUp() override {
        // Stands in for the program's actions. Only lights.set fails, which lets the tests see a
        // refusal beside actions that succeed.
        m->dispatch_action = [this](const std::string& name, const json& args) -> Result<json> {
            std::lock_guard g(calls_m);
            calls.push_back(name + " " + args.dump());
            if (name == "lights.set") return fail("\"disco\" is not a preset (voiceGlow, beatFlash, keyColours, muteRed)");
            return json::object();
        };
    }
    // Must run before the fixture's members go: dispatch_action points into this object, and the
    // thread's own shared_ptr keeps the module alive without the fixture.
    void TearDown() override { m->stop_threads(); }
    // Returns a copy made under the lock, so that one call gives values that belong together. Two
    // calls may see different states.
    OscInRecord record() {
        std::lock_guard g(m->osc_in_m);
        return m->osc_in;
    }
    std::size_t ncalls() {
        std::lock_guard g(calls_m);
        return calls.size();
    }
};

TEST_F(OscIn, RunsActionsAndCountsTheRest) {
    const std::uint16_t port = free_port();
    ASSERT_TRUE(set_lights_setting(*m, "osc.in.port", port));
    ASSERT_TRUE(set_lights_setting(*m, "osc.in.enabled", true));
    // The lambda copies the shared_ptr and not the fixture pointer, so the module lives at least
    // as long as its thread.
    m->threads.emplace_back([m = m] { osc_in_loop(m); });
    // A datagram sent before the socket is bound would be lost and nothing sends it again, so wait
    // for the listener first.
    ASSERT_TRUE(eventually([&] { return record().listening.has_value(); }));
    EXPECT_EQ(*record().listening, "127.0.0.1:" + std::to_string(port));

    test::UdpPeer controller;
    controller.send_to(port, encode_osc_message({"/brannock/mute", {}}));
    ASSERT_TRUE(eventually([&] { return record().received == 1; }));
    EXPECT_EQ(calls[0], "mute.toggle {}");

    controller.send_to(port, "/brannock/mute\0"s);  // 15 bytes: not OSC, counted as not acted on
    controller.send_to(port, std::string(4100, '/'));  // too long: dropped unread
    // Eight bytes of name and eight of time tag. The tag is all zeros here, where osc_bundle ends
    // it with 1: the input runs the messages either way.
    std::string b("#bundle\0"s "\0\0\0\0\0\0\0\0"s);
    for (const auto& msg : {encode_osc_message({"/brannock/lights", {std::int32_t{1}}}), encode_osc_message({"/elsewhere", {}}),
                            encode_osc_message({"/brannock/lights/preset", {"disco"s}})}) {
        // Each element is preceded by its size as four bytes, highest first.
        const auto n = static_cast<std::uint32_t>(msg.size());
        b += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
        b += msg;
    }
    controller.send_to(port, b);
    ASSERT_TRUE(eventually([&] { return record().received == 3; }));
    const auto r = record();
    // These are the 15-byte datagram and /elsewhere. The refused preset is not among them, because
    // its action was called; it shows up in the error, behind its address.
    EXPECT_EQ(r.ignored, 2u);
    EXPECT_EQ(r.error, "/brannock/lights/preset: \"disco\" is not a preset (voiceGlow, beatFlash, keyColours, muteRed)");
    ASSERT_EQ(ncalls(), 3u);
    EXPECT_EQ(calls[1], R"(lights.toggle {"on":true})");

    // A message that works again: the refusal is no longer the input's state.
    controller.send_to(port, encode_osc_message({"/brannock/mute", {std::int32_t{1}}}));
    ASSERT_TRUE(eventually([&] { return record().received == 4; }));
    EXPECT_EQ(record().error, std::nullopt);
    EXPECT_EQ(record().ignored, 2u);

    // Switched off: the socket closes and nothing listens.
    ASSERT_TRUE(set_lights_setting(*m, "osc.in.enabled", false));
    ASSERT_TRUE(eventually([&] { return !record().listening.has_value(); }));
}

// Off, the thread sleeps on a clock that does not move here: the setting that switches
// the input on wakes it, and it listens.
TEST_F(OscIn, AnIdleThreadIsWokenByTheSetting) {
    // The simulated clock has to be in place before the thread starts, or the thread's first sleep
    // would be on the real one.
    auto clock = std::make_shared<platform::sim::SimClock>();
    const auto saved = platform::clock_ptr();
    platform::set_clock(clock);
    const std::uint16_t port = free_port();
    ASSERT_TRUE(set_lights_setting(*m, "osc.in.port", port));
    m->threads.emplace_back([m = m] { osc_in_loop(m); });
    // Waits until the thread really sleeps. Switched on earlier, the input could find the setting
    // at its first look, and the wake-up would go untested.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
    EXPECT_FALSE(record().listening);
    ASSERT_TRUE(set_lights_setting(*m, "osc.in.enabled", true));
    EXPECT_TRUE(eventually([&] { return record().listening.has_value(); }));
    // The thread stops before the saved clock returns, so it never sleeps across the exchange.
    // TearDown then calls stop_threads a second time.
    m->stop_threads();
    platform::set_clock(saved);
}

TEST_F(OscIn, ATakenPortIsReportedAndRetried) {
    // Unlike free_port, the holder keeps its socket open to the end of the test, so the port stays
    // taken.
    test::UdpPeer holder;
    ASSERT_TRUE(set_lights_setting(*m, "osc.in.port", holder.port()));
    ASSERT_TRUE(set_lights_setting(*m, "osc.in.enabled", true));
    m->threads.emplace_back([m = m] { osc_in_loop(m); });
    ASSERT_TRUE(eventually([&] { return record().error.has_value(); }));
    // rfind with position 0 matches only at the start. The system's reason after the colon is left
    // unchecked.
    EXPECT_EQ(record().error->rfind("Could not listen on UDP " + std::to_string(holder.port()) + ": ", 0), 0u);
    EXPECT_FALSE(record().listening);
}

}  // namespace
