// The fourteen device commands through the running back end on the simulated machine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/thread.hpp"
#include "harness/harness.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "rig.hpp"
#include "shell/app.hpp"

namespace bnk::device {
namespace {

using nlohmann::json;
using testing::EnvGuard;
namespace fs = std::filesystem;

// Sends commands by name to a whole back end and checks the JSON answers, the error texts and the
// events that follow. A test usually looks at the answers without a microphone first, then calls
// plug(), which attaches a simulated one to the bus and waits until the back end reports it.
// Changes then go through device_set or a profile, and the files land in the back end's data
// folder. Hardware writes are enabled through the environment before the back end is built.
class Commands : public ::testing::Test {
protected:
    // No test here moves the simulated clock by hand, so it has to advance on its own for timed
    // work in the back end to proceed.
    Commands() { b.clock().set_auto_advance(true); }

    // Plugs a simulated mic in and waits until the back end holds it.
    void plug(const char* firmware = "1.3.0.0") {
        auto backend = b.app().try_state<DeviceBackend>();
        ASSERT_TRUE(backend && backend->sim_bus);
        backend->sim_bus->attach(make_sim_mic(1, "SIM0001", firmware, plausible_state(firmware)));
        // The event alone is not enough, as commands answer from the state: the poll after it
        // makes sure that device_state already shows the microphone. A failed ASSERT leaves only
        // this helper, not the test that called it.
        ASSERT_TRUE(b.wait_event("device:presence", std::chrono::seconds(10)));
        ASSERT_TRUE(testing::eventually([&] { return b.call("device_state").value["connected"] == true; }));
    }
    std::string error(const std::string& cmd, json args = json::object()) { return b.call(cmd, std::move(args)).error(); }

    // Declared before the back end so that the variable is set before construction and stays set
    // until the back end is gone.
    EnvGuard writes{"BRANNOCK_ALLOW_HW_WRITES", "1"};
    test::Backend b;
};

TEST_F(Commands, DeviceCommandsWithoutAndWithAMic) {
    auto state = b.call("device_state");
    ASSERT_TRUE(state.ok);
    EXPECT_EQ(state.value["connected"], false);
    EXPECT_EQ(state.value["hwWritesEnabled"], true);
    EXPECT_EQ(b.call("device_list").text, "[]");
    EXPECT_EQ(error("device_refresh"), "no BEACN Mic is connected");
    // No microphone is attached yet, but the complaint is about the key: arguments are checked
    // before the device.
    EXPECT_EQ(error("device_set", {{"path", "micGain"}}), "command device_set missing required key value");
    EXPECT_EQ(error("device_set", {{"value", 3}}), "command device_set missing required key path");
    EXPECT_EQ(error("profile_save", {{"name", "Talk"}}), "no BEACN Mic is connected, nothing to save");

    plug();
    auto list = b.call("device_list");
    EXPECT_EQ(list.value, json::parse(R"([{"kind":"BeacnMic","serial":"SIM0001","firmware":"1.3.0.0"}])"));
    // A null value counts as a key that is present, so this gets past the argument check and fails
    // on the type the path expects.
    EXPECT_EQ(error("device_set", {{"path", "suppressor.amount"}, {"value", nullptr}}),
              "suppressor.amount: expected a number, got null");
    // Plugging in may have queued state events of its own. They are cleared so that the wait below
    // finds the one caused by this change.
    b.clear_events();
    auto set = b.call("device_set", {{"path", "lighting.colour1"}, {"value", "#102030"}});
    ASSERT_TRUE(set.ok) << set.text;
    // The text is split into hexadecimal pairs: 10, 20 and 30 become 16, 32 and 48.
    EXPECT_EQ(set.value["lighting"]["colour1"], json::parse(R"({"r":16,"g":32,"b":48})"));
    auto ev = b.wait_event("device:state");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->value()["lighting"]["colour1"]["g"], 32);
    auto refreshed = b.call("device_refresh");
    ASSERT_TRUE(refreshed.ok);
    EXPECT_EQ(refreshed.value["lighting"]["colour1"]["b"], 48);
}

TEST_F(Commands, ProfilesRoundTrip) {
    plug();
    // The name is trimmed before use, so both the answer and the file say "Talk".
    auto saved = b.call("profile_save", {{"name", "  Talk "}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.value["name"], "Talk");
    // A profile describes settings and not a live device, so connected is stored as false although
    // the microphone is attached.
    EXPECT_EQ(saved.value["state"]["connected"], false);
    EXPECT_TRUE(fs::exists(b.data_dir() / "profiles" / "Talk.json"));
    // 81 characters is one more than the limit.
    EXPECT_EQ(error("profile_save", {{"name", std::string(81, 'x')}}), "profile name is too long (80 characters max)");
    EXPECT_EQ(error("profile_save", {{"name", "a|b"}}),
              "profile name contains characters that are not allowed in a file name");

    // The profile was saved with a gain of 12. Moving it to 17 first means that the 12 below can
    // only come from loading.
    ASSERT_TRUE(b.call("device_set", {{"path", "micGain"}, {"value", 17}}).ok);
    b.clear_events();
    auto loaded = b.call("profile_load", {{"name", "Talk"}});
    ASSERT_TRUE(loaded.ok) << loaded.text;
    EXPECT_EQ(loaded.value["micGain"], 12);
    auto current = b.wait_event("automation:current");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->value(), json::parse(R"({"profile":"Talk","scene":null})"));

    ASSERT_TRUE(b.call("profile_rename", {{"name", "Talk"}, {"newName", "Chat"}}).ok);
    auto listed = b.call("profile_list");
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["name"], "Chat");
    EXPECT_EQ(error("profile_load", {{"name", "Talk"}}), "no profile named \"Talk\"");
    EXPECT_EQ(b.call("profile_delete", {{"name", "Chat"}}).text, "null");
    EXPECT_EQ(b.call("profile_list").text, "[]");
}

TEST_F(Commands, RestoreCommands) {
    EXPECT_EQ(b.call("device_restore_status").text, "null");
    EXPECT_EQ(b.call("device_restore_dismiss").text, "null");
    EXPECT_EQ(error("device_restore_last_known_good"), "there is no last-known-good file yet");
    plug();
    // The file is written some time after the microphone arrives, not as part of a command, so the
    // test has to wait for it.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(b.data_dir() / "last-known-good.json"); }));
    ASSERT_TRUE(b.call("device_set", {{"path", "micGain"}, {"value", 5}}).ok);
    auto restored = b.call("device_restore_last_known_good");
    ASSERT_TRUE(restored.ok) << restored.text;
    // The gain was 12 when the microphone was plugged in. Getting 5 back shows that the
    // last-known-good file follows successful changes and is not frozen at the first connection.
    EXPECT_EQ(restored.value["micGain"], 5);
    {
        // The back end is already running, so this refusal shows that the variable is read when a
        // command needs it and not once at the start.
        EnvGuard off("BRANNOCK_ALLOW_HW_WRITES", "0");
        EXPECT_EQ(error("device_restore_last_known_good"),
                  "hardware writes disabled (turn on \"Allow hardware writes\" in Settings, or set "
                  "BRANNOCK_ALLOW_HW_WRITES=1 in the environment)");
    }
}

TEST_F(Commands, DiagnosticsAndRepairOnTheSimulatedMachine) {
    b.sim_audio().add_process(4100, "C:\\Program Files\\BEACN\\BEACN.exe");
    auto backend = b.app().try_state<DeviceBackend>();
    // The cast is unchecked and holds only because a back end on the simulated machine has the
    // simulated driver facility.
    auto sim = std::static_pointer_cast<SimDriverFacility>(backend->driver);
    {
        // The back end may use the facility from its own thread, so its fields are changed under
        // its mutex. The block ends the lock before the next command, which may need the same
        // mutex.
        std::lock_guard g(sim->mutex);
        sim->instances.push_back({"USB\\VID_33AE&PID_8001&MI_03\\6&1", true, true, std::nullopt, {}, true});
        sim->prompt_declined = true;
    }
    auto d = b.call("device_diagnostics");
    ASSERT_TRUE(d.ok) << d.text;
    EXPECT_EQ(d.value["needsRepair"], true);
    EXPECT_EQ(d.value["connected"], false);
    EXPECT_EQ(d.value["openResult"], "not attempted");
    // The process was added with its full path, but a holder is shown by file name in lower case.
    EXPECT_EQ(d.value["holders"], json::parse(R"([{"pid":4100,"exe":"beacn.exe"}])"));
    // Declining must leave the instance as it was, and the second repair below still finds that
    // one instance to register and restart.
    EXPECT_EQ(error("device_repair"), "the administrator prompt was cancelled; nothing was changed");
    {
        std::lock_guard g(sim->mutex);
        sim->prompt_declined = false;
    }
    auto repaired = b.call("device_repair");
    ASSERT_TRUE(repaired.ok) << repaired.text;
    EXPECT_EQ(repaired.value["message"], "registered the interface GUID on 1 instance(s) and restarted 1");
    EXPECT_EQ(b.call("device_diagnostics").value["needsRepair"], false);
}

}  // namespace
}  // namespace bnk::device
