// The repair steps carried out on the full back end over the simulated machine: each
// kind of step reaches the module that owns what it changes, remembers the binding it
// made, and answers the owner's error where there is one.
#include <gtest/gtest.h>

#include "audiosetup/repair.hpp"
#include "engine_core/engine_fixture.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/mod.hpp"
#include "harness.hpp"
#include "platform/audio.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/app.hpp"
#include "routing/mod.hpp"
#include "watchdog/mod.hpp"

using namespace std::chrono_literals;
using bnk::audiosetup::DeviceBinding;
using bnk::audiosetup::EndpointIdentity;
using bnk::audiosetup::RepairChain;
using bnk::audiosetup::RepairKind;
using bnk::audiosetup::RepairStep;
using bnk::platform::Flow;
using bnk::platform::Role;

namespace {

// The capture default that the simulated machine starts with: one test checks that it stays the
// Multimedia default, another unplugs it by this id and brings it back. It must match the id that
// add_standard_endpoints uses.
constexpr const char* kUsbMicId = "{0.0.1.00000000}.{sim-usb-mic}";
const EndpointIdentity kCableAOut{"{0.0.1.00000000}.{sim-cable-a-output}", "CABLE-A Output (VB-Audio Cable A)", "", {}};
const EndpointIdentity kCableAIn{"{0.0.0.00000000}.{sim-cable-a-input}", "CABLE-A Input (VB-Audio Cable A)", "", {}};
const EndpointIdentity kPhones{"{0.0.0.00000000}.{sim-headset}", "Headphones (Sim Headset)", "", {}};
const EndpointIdentity kOwnMic{"{0.0.1.00000000}.{sim-brannock-mic}", "Brannock Microphone (Brannock Virtual Audio)",
                               "Brannock Virtual Audio", {}};

// Fixture that hands the repair steps the back end's own state objects, so a step's effect can be
// read back through the same commands the program answers. Only the storing of bindings is
// replaced, by the list in saved.
class RepairSteps : public ::testing::Test {
protected:
    void SetUp() override {
        // The test applies the steps itself: no pass of the watchdog's own in between.
        bnk::watchdog::stop_module(b.app());
        // Comes after the watchdog is stopped, so the endpoints appearing here cannot set off a
        // pass.
        bnk::platform::sim::add_standard_endpoints(b.sim_audio());
        auto& app = b.app();
        // Sharing an empty shared_ptr<void> gives a pointer that owns nothing: releasing it never
        // deletes the platform, which belongs to b. It is valid only while b lives.
        st.platform = std::shared_ptr<bnk::platform::Platform>(std::shared_ptr<void>{}, &b.sim_platform());
        st.engine = app.try_state<bnk::engine::EngineShared>();
        st.speakers = app.try_state<bnk::engine::output::OutputEngine>();
        st.routing = app.try_state<bnk::routing::RoutingState>();
        // Stands in for the settings store: it records each call in order, so a test can tell one
        // save from none or two.
        st.save_device_bindings = [this](const std::string& role, const DeviceBinding& binding) {
            saved.emplace_back(role, binding);
        };
    }

    // A failed enumerator, lookup or id gives nullopt, which equals no id, so a comparison with an
    // expected id then fails as a plain test failure.
    std::optional<std::string> capture_default(Role role) {
        auto e = b.sim_audio().create_enumerator();
        if (!e) return std::nullopt;
        auto d = (*e)->default_endpoint(Flow::Capture, role);
        if (!d) return std::nullopt;
        auto id = (*d)->id();
        return id ? std::optional(*id) : std::nullopt;
    }

    void TearDown() override {
        // Chains a failed case left running stop while time moves.
        call("engine_stop");
        // The results of both stops are ignored, since the chains may well be off already. b is
        // still whole here, because members are destroyed only after TearDown.
        call("output_stop");
    }

    // Commands and steps that start or stop a chain need device time to move.
    bnk::test::CallResult call(const std::string& cmd) {
        return bnk::test::while_time_moves(b.sim_audio(), [&] { return b.call(cmd, nlohmann::json::object(), 20s); });
    }
    // For Restart steps, and for others mixed in with them. Tests that start no chain call
    // apply_repair_step directly.
    bnk::Status apply(const RepairStep& step) {
        return bnk::test::while_time_moves(b.sim_audio(), [&] { return bnk::audiosetup::apply_repair_step(st, step); });
    }

    // Moves simulated time in 10 ms steps on the test's own thread, rounding up: 200ms makes 20
    // steps, 25ms would make 3 and so move 30 ms. Zero moves nothing.
    void run_for(std::chrono::milliseconds d) {
        for (auto t = 0ms; t < d; t += 10ms) b.sim_audio().advance(10ms);
    }

    // Declared before st so that it is destroyed after it: st points into this back end.
    bnk::test::Backend b;
    bnk::audiosetup::WatchdogRepairState st;
    std::vector<std::pair<std::string, DeviceBinding>> saved;
};

// Builds a Rebind step. carry travels as the step's preferred device and should come back in the
// saved binding; without it, the binding has none.
RepairStep rebind(std::string role, EndpointIdentity to, std::optional<EndpointIdentity> carry = std::nullopt) {
    RepairStep s;
    s.kind = RepairKind::Rebind;
    s.role = std::move(role);
    s.endpoint = std::move(to);
    s.preferred = std::move(carry);
    return s;
}

// Compares all four fields, so a binding that kept the id but lost the name or adapter does not
// pass.
bool same(const EndpointIdentity& a, const EndpointIdentity& b) {
    return a.id == b.id && a.name == b.name && a.adapter == b.adapter && a.container == b.container;
}

TEST_F(RepairSteps, RebindEachRoleWhereItsOwnerKeepsIt) {
    struct Case {
        const char* role;
        EndpointIdentity to;
        const char* command;  // where the choice shows
        const char* key;
    };
    const std::vector<Case> cases = {
        {"input", kCableAOut, "engine_params", "inputDevice"},
        {"output", kCableAIn, "engine_params", "outputDevice"},
        {"monitor", kPhones, "engine_params", "monitorDevice"},
        {"speakersSource", kCableAIn, "output_params", "sourceDevice"},
        {"speakersOutput", kPhones, "output_params", "outputDevice"},
    };
    // A device known by name only, with an empty id. It differs from each target, so mixing up
    // identity and preferred in the saved binding would show.
    const EndpointIdentity carry{"", "Microphone (Gone)", "", {}};
    for (const auto& c : cases) {
        // Cleared for each role, so the size check below counts this step's save alone.
        saved.clear();
        auto r = bnk::audiosetup::apply_repair_step(st, rebind(c.role, c.to, carry));
        ASSERT_TRUE(r) << c.role << ": " << r.error();
        auto shown = b.call(c.command);
        ASSERT_TRUE(shown.ok) << shown.text;
        // The params commands show the bare device name; the full identity is checked in the saved
        // binding.
        EXPECT_EQ(shown.value[c.key], c.to.name) << c.role;
        ASSERT_EQ(saved.size(), 1u) << c.role;
        EXPECT_EQ(saved[0].first, c.role);
        EXPECT_TRUE(same(saved[0].second.identity, c.to)) << c.role;
        ASSERT_TRUE(saved[0].second.preferred) << c.role;
        EXPECT_TRUE(same(*saved[0].second.preferred, carry)) << c.role;
    }

    // The headphones are the audio set-up's listening device, kept with its id.
    saved.clear();
    ASSERT_TRUE(bnk::audiosetup::apply_repair_step(st, rebind("listen", kPhones)));
    auto s = b.call("settings_get");
    ASSERT_TRUE(s.ok) << s.text;
    EXPECT_EQ(s.value["listenDevice"]["id"], kPhones.id);
    EXPECT_EQ(s.value["listenDevice"]["name"], kPhones.name);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_FALSE(saved[0].second.preferred);

    // A role nobody owns changes nothing and remembers nothing.
    saved.clear();
    auto bad = bnk::audiosetup::apply_repair_step(st, rebind("sidechain", kPhones));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "unknown device role sidechain");
    EXPECT_TRUE(saved.empty());
}

TEST_F(RepairSteps, RememberDefaultMicRouteAndNotices) {
    // Remember only stores the binding.
    const auto before = b.call("engine_params").value["inputDevice"];
    RepairStep remember;
    remember.kind = RepairKind::Remember;
    remember.role = "input";
    // The first field is the identity, the second the preferred device. Were the step to rebind as
    // well, inputDevice would turn into the cable's name.
    remember.binding = DeviceBinding{kCableAOut, kOwnMic};
    ASSERT_TRUE(bnk::audiosetup::apply_repair_step(st, remember));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(same(saved[0].second.identity, kCableAOut));
    EXPECT_EQ(b.call("engine_params").value["inputDevice"], before);

    // The default microphone is set for the listed roles only.
    RepairStep dm;
    dm.kind = RepairKind::DefaultMic;
    dm.endpoint = kOwnMic;
    dm.roles = {Role::Console, Role::Communications};
    ASSERT_TRUE(bnk::audiosetup::apply_repair_step(st, dm));
    EXPECT_EQ(capture_default(Role::Console), kOwnMic.id);
    EXPECT_EQ(capture_default(Role::Communications), kOwnMic.id);
    // Multimedia was not in dm.roles, so it still has the USB microphone.
    EXPECT_EQ(capture_default(Role::Multimedia), kUsbMicId);

    // A process records from the endpoint again; the system sounds session cannot.
    b.sim_audio().add_process(4242, "C:\\Games\\game.exe");
    RepairStep route;
    route.kind = RepairKind::Route;
    route.pid = 4242;
    route.endpoint = kOwnMic;
    route.endpoint_id = kOwnMic.id;
    auto routed = bnk::audiosetup::apply_repair_step(st, route);
    ASSERT_TRUE(routed) << routed.error();
    auto policy = b.sim_audio().app_endpoint_policy();
    ASSERT_TRUE(policy);
    for (auto role : {Role::Console, Role::Multimedia, Role::Communications}) {
        auto p = (*policy)->persisted_default_endpoint(4242, Flow::Capture, role);
        // Both the call and the optional inside it must hold a value before the next line reads
        // it.
        ASSERT_TRUE(p && *p);
        // Looks for part of the id only, so the policy may keep it inside a longer string.
        EXPECT_NE(p->value().find("sim-brannock-mic"), std::string::npos) << p->value();
    }
    // The same step with only the pid changed, so the refusal can come from nothing else.
    route.pid = 0;
    auto refused = bnk::audiosetup::apply_repair_step(st, route);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "process id 0 is the system sounds session; it cannot be routed");

    // Notices change nothing.
    saved.clear();
    // saved still holds the Remember step's binding until it is cleared above. Role and endpoint
    // are filled in below so that a notice wrongly handled as a rebind would have something to
    // save.
    for (auto k : {RepairKind::Missing, RepairKind::ChosenMicMissing, RepairKind::VirtualMicMissing,
                   RepairKind::SafeModeKept}) {
        RepairStep n;
        n.kind = k;
        n.role = "input";
        n.endpoint = kPhones;
        EXPECT_TRUE(bnk::audiosetup::apply_repair_step(st, n));
    }
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(capture_default(Role::Multimedia), kUsbMicId);
}

TEST_F(RepairSteps, RestartBringsBackOnlyAChainStillWanted) {
    RepairStep mic;
    mic.kind = RepairKind::Restart;
    mic.chain = RepairChain::Mic;
    // Never started: the restart leaves it off.
    ASSERT_TRUE(apply(mic));
    EXPECT_FALSE(call("engine_status").value["running"].get<bool>());

    // Started, then its microphone went away and came back: the restart runs it again.
    ASSERT_TRUE(call("engine_start").ok);
    run_for(200ms);
    b.sim_audio().unplug(kUsbMicId);
    // 350 steps of 10 ms without the microphone, after which the engine must report itself
    // stopped.
    run_for(3500ms);
    ASSERT_FALSE(call("engine_status").value["running"].get<bool>());
    // The same id becomes active again before the step runs, so the restart finds the device it
    // was bound to.
    b.sim_audio().set_state(kUsbMicId, bnk::platform::EndpointState::Active);
    auto r = apply(mic);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(call("engine_status").value["running"].get<bool>());

    // Stopped by the user: not brought back.
    ASSERT_TRUE(call("engine_stop").ok);
    ASSERT_TRUE(apply(mic));
    EXPECT_FALSE(call("engine_status").value["running"].get<bool>());

    // The speakers chain starts again.
    ASSERT_TRUE(apply(rebind("speakersOutput", kPhones)));
    RepairStep speakers;
    speakers.kind = RepairKind::Restart;
    speakers.chain = RepairChain::Speakers;
    auto s = apply(speakers);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(call("output_status").value["running"].get<bool>());
    ASSERT_TRUE(call("output_stop").ok);
}

}  // namespace
