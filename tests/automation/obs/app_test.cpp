/*
 * Runs the OBS client inside a whole test back end against a scripted OBS server, and checks it by
 * both ways in: commands called on the back end and remote commands dispatched on the local API
 * hub. The first test follows one connection from off to on, so its steps build on each other and
 * cannot be reordered freely. The second destroys the back end during a crossfade and finds the
 * glide thread by name under /proc, which ties it to Linux.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "automation/localapi.hpp"
#include "automation/obs/fake_obs.hpp"
#include "automation/obs/mod.hpp"
#include "automation/obs/support.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "harness/harness.hpp"
#include "platform/sim/sim_clock.hpp"
#include "remote/dispatch.hpp"
#include "shell/app.hpp"

namespace bnk::automation::obs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;

TEST(ObsApp, RunsInTheBackEndAndAnswersItsCommandsAndActions) {
    test::FakeObs obs;
    // The last answer serves the other request types, the record and stream queries made on
    // connecting included, so both outputs read as stopped.
    obs.set_script([](const std::string& type, const json&) -> std::optional<test::FakeObs::Answer> {
        if (type == "GetSceneList")
            return test::FakeObs::Answer{true, {}, {{"scenes", {{{"sceneName", "Intro"}, {"sceneIndex", 1}}, {{"sceneName", "Game"}, {"sceneIndex", 0}}}}}};
        if (type == "GetCurrentProgramScene") return test::FakeObs::Answer{true, {}, {{"sceneName", "Intro"}}};
        return test::FakeObs::Answer{true, {}, {{"outputActive", false}}};
    });
    test::Backend b;
    auto st = b.call("obs_status");
    ASSERT_TRUE(st.ok) << st.text;
    EXPECT_EQ(st.value["enabled"], false);
    EXPECT_TRUE(st.value["error"].is_null());
    EXPECT_EQ(st.value["port"], 4455);

    auto hub = b.app().try_state<LocalApiState>()->hub;
    EXPECT_EQ(remote::dispatch_command(hub, "obs.scenes", json::object()).error().message,
              "The OBS connection is off. Turn it on in Settings \u203a OBS.");
    EXPECT_EQ(remote::dispatch_command(hub, "obs.scene.set", json::object()).error().status, 400);

    auto conf = b.call("obs_configure", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", obs.port()}});
    ASSERT_TRUE(conf.ok) << conf.text;
    // Configuring does not wait for the connection, so the status is polled. The scene comes with
    // a later answer and needs its own wait.
    ASSERT_TRUE(eventually([&] { return b.call("obs_status").value["connected"] == true; }));
    auto connected = b.call("obs_status").value;
    EXPECT_EQ(connected["obsVersion"], "5.4.2");
    ASSERT_TRUE(eventually([&] { return b.call("obs_status").value["scene"] == "Intro"; }));
    EXPECT_TRUE(b.wait_event("obs:state").has_value());

    // Names come highest sceneIndex first: Intro has 1, Game has 0.
    EXPECT_EQ(b.call("obs_scenes").value, (json{"Intro", "Game"}));
    auto sw = b.call("obs_switch_scene", {{"scene", "Game"}});
    ASSERT_TRUE(sw.ok) << sw.text;
    EXPECT_TRUE(sw.value.is_null());
    // The two ways in answer differently: the command gives null, the remote one echoes the scene.
    EXPECT_EQ(remote::dispatch_command(hub, "obs.scene.set", json{{"scene", "Intro"}}).value(), (json{{"scene", "Intro"}}));
    EXPECT_EQ(remote::dispatch_command(hub, "obs.state", json::object()).value()["connected"], true);
    auto status = remote::dispatch_command(hub, "status", json::object());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["obs"]["connected"], true);

    auto saved = b.call("obs_rules_set", {{"rules", {{"sceneRules", {{{"obsScene", " Game "}, {"profile", "  "}}}}, {"muteSource", "Mic"}}}});
    ASSERT_TRUE(saved.ok) << saved.text;
    // Names are trimmed on saving, and one that is blank after that becomes null, as the profile
    // of two spaces does.
    EXPECT_EQ(saved.value["sceneRules"][0]["obsScene"], "Game");
    EXPECT_TRUE(saved.value["sceneRules"][0]["profile"].is_null());
    EXPECT_TRUE(std::filesystem::exists(b.data_dir() / "obs.json"));
    EXPECT_EQ(b.call("obs_rules_get").value, saved.value);
    // 2.5 is not a whole number of milliseconds, so the entire set is refused as invalid arguments
    // and the rules saved before stay in force.
    auto refused = b.call("obs_rules_set", {{"rules", {{"sceneRules", {{{"obsScene", "A"}, {"crossfadeMs", 2.5}}}}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error().find("invalid args `rules` for command `obs_rules_set`"), std::string::npos) << refused.text;
    EXPECT_EQ(b.call("obs_rules_get").value, saved.value);
    // The mute source follows the mic at once.
    ASSERT_TRUE(obs.wait([&] {
        // The mute goes out under a fixed request id, which tells it apart from the other
        // requests.
        for (const json& r : obs.requests())
            if (r["requestId"] == "mute") return true;
        return false;
    }));

    // A snapshot load with a crossfade now glides instead of answering the OBS 503.
    b.clock().set_auto_advance(true);
    ASSERT_TRUE(remote::dispatch_command(hub, "snapshot.save", json{{"name", "Warm"}}));
    auto glide = remote::dispatch_command(hub, "snapshot.load", json{{"name", "Warm"}, {"crossfadeMs", 20000}});
    ASSERT_TRUE(glide) << glide.error().message;
    // The length asked for is clamped, and the answer reports the one in use: 20000 ms becomes
    // 5000.
    EXPECT_EQ(*glide, (json{{"crossfadeMs", 5000}, {"name", "Warm"}}));
}

// The threads of this process with that name.
int threads_named(std::string_view name) {
    int n = 0;
    std::error_code ec;
    // With the error code given, a directory that cannot be opened yields no entries and a count
    // of 0 instead of a throw.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        // Linux keeps at most 15 characters of a thread's name here, so a longer one would not
        // match; "bnk-fx-glide" has 12. A thread that ended meanwhile has no readable name and is
        // not counted.
        if (std::getline(comm, text) && text == name) ++n;
    }
    return n;
}

// The exit ends a glide under way on a clock that does not move: no glide thread (and
// its hold on the engine) outlives the back end.
TEST(ObsApp, TheExitEndsAGlideUnderWay) {
    // Held by pointer so that the test can destroy the back end midway and still look at the
    // threads afterwards.
    auto b = std::make_unique<test::Backend>();
    auto hub = b->app().try_state<LocalApiState>()->hub;
    ASSERT_TRUE(remote::dispatch_command(hub, "snapshot.save", json{{"name", "Flat"}}));
    {
        auto e = b->app().try_state<engine::EngineShared>();
        ASSERT_TRUE(e);
        // Moves the gain after the snapshot was saved, so the load has a value to glide back from.
        ASSERT_TRUE(engine::engine_set_path(*e, {{"gain.db", json(6.0)}}));
    }
    ASSERT_TRUE(remote::dispatch_command(hub, "snapshot.load", json{{"name", "Flat"}, {"crossfadeMs", 5000}}));
    // The thread has to be seen running first; otherwise the count of 0 after the reset would
    // prove nothing.
    ASSERT_TRUE(eventually([] { return threads_named("bnk-fx-glide") == 1; }));
    b.reset();
    EXPECT_TRUE(eventually([] { return threads_named("bnk-fx-glide") == 0; }));
}

}  // namespace
}  // namespace bnk::automation::obs
