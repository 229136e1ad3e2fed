// Lights and data out in the running back end on the simulated machine: the module and
// its three threads are up from start-up, the commands and the API actions answer, a
// preview keeps the reactive loop sampling, OSC goes to a peer on this machine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "automation/localapi.hpp"
#include "engine/capture_loop.hpp"
#include "engine/output/cells.hpp"
#include "harness.hpp"
#include "lights/module.hpp"
#include "lights/osc.hpp"
#include "peers.hpp"
#include "platform/sim/sim_clock.hpp"
#include "remote/dispatch.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
using nlohmann::json;

// The steps share one back end and run in order, so a setting made early, such as the OSC target,
// still holds for the later ones.
TEST(LightsInTheProgram, RunsFromStartUpAndAnswersCommandsAndActions) {
    test::Backend be;
    auto m = be.app().try_state<lights::LightsModule>();
    ASSERT_TRUE(m);
    EXPECT_EQ(lights::lights_module(), m);
    EXPECT_EQ(m->threads.size(), 3u);

    auto state = be.call("lights_state");
    ASSERT_TRUE(state.ok) << state.text;
    EXPECT_EQ(state.value["presets"].size(), 4u);
    EXPECT_EQ(state.value["addresses"].size(), 19u);
    EXPECT_EQ(state.value["inAddresses"].size(), 5u);
    EXPECT_EQ(state.value["settings"]["lights"]["hue"]["paired"], false);

    // Both changes are refused, one for a rate just above the upper bound of 60 and one for
    // leaving the value out. The missing file afterwards shows that a refused change writes
    // nothing to disk, and that starting up does not create the file either.
    auto refused = be.call("lights_set", {{"path", "reactive.rateHz"}, {"value", 61}});
    EXPECT_EQ(refused.error(), "reactive.rateHz must be between 10 and 60");
    auto no_value = be.call("lights_set", {{"path", "lights.enabled"}});
    EXPECT_FALSE(no_value.ok);
    EXPECT_FALSE(std::filesystem::exists(be.data_dir() / "lights.json"));

    test::UdpPeer desk;
    // Earlier events are dropped first, so the lights:state awaited below is not one left over
    // from before the change.
    be.clear_events();
    auto set = be.call("lights_set", {{"path", "osc.targets"}, {"value", json::array({"127.0.0.1:" + std::to_string(desk.port())})}});
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_TRUE(be.wait_event("lights:state"));
    EXPECT_TRUE(std::filesystem::exists(be.data_dir() / "lights.json"));
    auto test = be.call("lights_osc_test");
    ASSERT_TRUE(test.ok) << test.text;
    EXPECT_EQ(test.value["sent"], json::array({"127.0.0.1:" + std::to_string(desk.port())}));
    // The answer only lists the targets; reading the datagram back from the peer's own port shows
    // that the packet went out and decodes as OSC.
    auto got = desk.receive();
    ASSERT_TRUE(got);
    std::vector<lights::OscMessage> msgs;
    ASSERT_TRUE(lights::decode_osc_packet(got->first, 0, msgs));
    EXPECT_EQ(msgs[0].address, "/brannock/test");

    // The control API's actions.
    auto api = be.app().try_state<automation::LocalApiState>();
    ASSERT_TRUE(api);
    // Actions go straight to the hub's dispatcher, with no connection in between, and a refusal
    // comes back as an ApiError holding a text and a status.
    auto action = [&](const char* name, const json& args) { return remote::dispatch_command(api->hub, name, args); };
    auto st = action("lights.state", json::object());
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_FALSE((*st)["settings"]["lights"]["hue"].contains("username"));
    // A path of the wrong type gets the same answer as an absent one: the number 5 is reported as
    // missing.
    EXPECT_EQ(action("lights.set", {{"path", 5}, {"value", true}}).error(),
              (remote::ApiError{"missing \"path\" (e.g. lights.preset, osc.targets, reactive.rateHz)", 400}));
    EXPECT_EQ(action("lights.set", {{"path", "lights.enabled"}}).error(), (remote::ApiError{"missing \"value\"", 400}));
    EXPECT_EQ(action("lights.toggle", {{"on", "yes"}}).error(), (remote::ApiError{"\"on\" must be true or false", 400}));
    EXPECT_EQ(action("lights.hue.pair", json::object()).error().status, 400);
    // Without "on" the action flips the current state. The lights are still off here, because the
    // earlier tries at lights.enabled carried no value, so one toggle gives true.
    auto toggled = action("lights.toggle", json::object());
    ASSERT_TRUE(toggled);
    EXPECT_EQ((*toggled)["settings"]["lights"]["enabled"], true);
    auto frame = action("reactive.frame", json::object());
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->contains("frame"));

    // The preview keeps the loop sampling: frames come while the simulated time runs.
    ASSERT_TRUE(be.call("lights_preview").ok);
    EXPECT_TRUE(test::eventually([&] {
        be.clock().advance(50ms);
        auto p = be.call("lights_preview");
        return p.ok && p.value["frame"].is_object() && p.value["out"].is_object();
    }, 20s));
    auto now = be.call("lights_state");
    EXPECT_EQ(now.value["running"]["preview"], true);

    // The snapshot reads the audio thread's voice meter while it is fresh.
    EXPECT_TRUE(test::eventually([&] {
        // The meter is written again on each try because advancing the clock ages its stamp, and a
        // single write could go stale before it is sampled. -20 is exact in both float and double,
        // so comparing with == works.
        engine::MIC_PEAK_DB.store(-20.0f);
        engine::MIC_VOICE_ACTIVE.store(true);
        engine::MIC_HEARTBEAT_MS.store(engine::output::process_stamp_ms());
        be.clock().advance(50ms);
        auto p = be.call("lights_preview");
        return p.ok && p.value["frame"].is_object() && p.value["frame"]["voice"]["db"] == -20.0 &&
               p.value["frame"]["voice"]["active"] == true;
    }, 20s));
    // These meters are globals that outlive the back end; clearing the stamp keeps this reading
    // from looking fresh to a later test in the same process.
    engine::MIC_HEARTBEAT_MS.store(0);
}

}  // namespace
