// The performance module in the full back end on the simulated machine: running with
// its thread, game mode switched by a game in front (the engine's light suppressor, the
// slow meters, the events), the idle unload of the neural voice, the commands and the
// control APIs' actions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "automation/localapi.hpp"
#include "engine/engine.hpp"
#include "engine/dsp/voice/commands.hpp"
#include "engine/neural_load.hpp"
#include "engine/neural_park.hpp"
#include "engine_core/engine_fixture.hpp"
#include "engine/metering/analysis.hpp"
#include "harness.hpp"
#include "perf/gamemode.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_platform.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "shell/app.hpp"
#include "tray/tray.hpp"
#include "support/idle_wait.hpp"

namespace bnk::perf {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct FakeVoice final : engine::NeuralVoice {
    std::uint32_t latency_blocks() const override { return 3; }
    engine::ResourceItem make_stage() override { return engine::ResourceItem{1, nullptr, nullptr}; }
};

struct PerfBackend : ::testing::Test {
    test::Backend b;
    std::shared_ptr<engine::EngineShared> engine = b.app().try_state<engine::EngineShared>();
    std::shared_ptr<PerfState> perf = b.app().try_state<PerfState>();

    // Steps the clock a second at a time until `check` holds (each step is one pass).
    template <class F>
    bool passes_until(F check, int seconds = 30) {
        for (int i = 0; i < seconds; ++i) {
            if (check()) return true;
            b.clock().advance(1s);
            for (int w = 0; w < 100; ++w) {
                std::this_thread::sleep_for(2ms);
                if (check()) return true;
            }
        }
        return check();
    }
    bool light_denoise() {
        std::lock_guard g(engine->lock);
        return engine->core.game_light_denoise;
    }
    std::shared_ptr<remote::ApiHub> hub() { return b.app().try_state<automation::LocalApiState>()->hub; }
    void TearDown() override { engine::SLOW_METERS.store(false); }
};

TEST_F(PerfBackend, AGameInFrontSwitchesTheEngineToTheLightSuppressor) {
    ASSERT_TRUE(perf && engine);
    auto st = b.call("perf_state");
    ASSERT_TRUE(st.ok) << st.text;
    EXPECT_FALSE(st.value["gameMode"]["active"]);
    EXPECT_EQ(st.value["settings"]["idleUnloadMinutes"], 10);
    EXPECT_FALSE(light_denoise());

    b.sim_audio().add_process(777, "/games/doom.exe");
    b.sim_platform().sim_foreground().set_window(777, true);
    b.clear_events();
    ASSERT_TRUE(passes_until([&] { return perf_game_mode_active(*perf); }));
    EXPECT_TRUE(light_denoise());
    EXPECT_TRUE(engine::SLOW_METERS.load());
    auto ev = b.wait_event("perf:state");
    ASSERT_TRUE(ev);
    st = b.call("perf_state");
    EXPECT_EQ(st.value["gameMode"]["game"], "doom.exe");
    EXPECT_EQ(st.value["gameMode"]["reason"], "game");
    auto tray = b.app().try_state<tray::GameModeAccess>();
    ASSERT_TRUE(tray && tray->active);
    EXPECT_TRUE(tray->active());

    // The control API reads the same state; its set and toggle switch it.
    auto status = remote::dispatch_command(hub(), "status", json::object());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["gameMode"], (json{{"active", true}, {"game", "doom.exe"}, {"reason", "game"}}));
    auto off = remote::dispatch_command(hub(), "gamemode.set", json{{"on", false}});
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["gameMode"]["manual"], false);
    EXPECT_FALSE(light_denoise());
    auto back = remote::dispatch_command(hub(), "gamemode.set", json{{"on", nullptr}});
    ASSERT_TRUE(back);
    EXPECT_TRUE((*back)["gameMode"]["active"]);
    auto state = remote::dispatch_command(hub(), "gamemode.state", json::object());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["settings"]["gameModeAuto"], true);

    // The game ends: 15 s later game mode is off and the full suppressor is back.
    b.sim_platform().sim_foreground().set_foreground(std::nullopt);
    ASSERT_TRUE(passes_until([&] { return !perf_game_mode_active(*perf); }));
    EXPECT_FALSE(light_denoise());
    EXPECT_FALSE(engine::SLOW_METERS.load());
}

// The light suppressor only replaces DeepFilterNet: the engine's status goes out when
// game mode changes the denoiser in use, not at every switch.
TEST_F(PerfBackend, TheEngineStatusFollowsTheDenoiserInUse) {
    struct Case {
        const char* model;
        bool enabled;
        std::size_t statuses;
    };
    for (const Case& c : {Case{"rnnoise", true, 0}, Case{"deepfilter", false, 0}, Case{"deepfilter", true, 1}}) {
        {
            // Set in place: this build may not carry DeepFilterNet, whose choice engine_set refuses.
            std::lock_guard g(engine->lock);
            engine->core.params.denoise.enabled = c.enabled;
            engine->core.params.denoise.model = c.model;
        }
        b.clear_events();
        ASSERT_TRUE(b.call("game_mode_set", {{"on", true}}).ok);
        EXPECT_TRUE(light_denoise());
        auto statuses = [&] {
            std::size_t n = 0;
            for (const auto& e : b.events()) n += e.name == "engine:status";
            return n;
        };
        EXPECT_EQ(statuses(), c.statuses) << c.model << " enabled " << c.enabled;
        b.clear_events();
        ASSERT_TRUE(b.call("game_mode_set", {{"on", nullptr}}).ok);
        EXPECT_FALSE(light_denoise());
        EXPECT_EQ(statuses(), c.statuses) << c.model << " enabled " << c.enabled << ", back";
    }
}

TEST_F(PerfBackend, CommandsAndTheirErrors) {
    auto bad = b.call("perf_set", {{"path", "idleUnloadMinutes"}, {"value", 0}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error(), "idleUnloadMinutes must be between 1 and 240 minutes");
    EXPECT_FALSE(std::filesystem::exists(b.data_dir() / "performance.json"));
    auto missing = b.call("perf_set", {{"path", "idleUnload"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error(), "command perf_set missing required key value");
    auto ok = b.call("perf_set", {{"path", "gameSlowMeters"}, {"value", false}});
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_FALSE(ok.value["settings"]["gameSlowMeters"]);
    EXPECT_TRUE(std::filesystem::exists(b.data_dir() / "performance.json"));

    auto on = b.call("game_mode_toggle");
    ASSERT_TRUE(on.ok) << on.text;
    EXPECT_EQ(on.value["gameMode"]["reason"], "manual");
    EXPECT_EQ(on.value["gameMode"]["changes"].back(), "Your mic keeps flowing; nothing is muted");
    // Slow meters are off in the settings: game mode leaves the meters alone.
    EXPECT_FALSE(engine::SLOW_METERS.load());
    auto wrong = b.call("game_mode_set", {{"on", "yes"}});
    EXPECT_FALSE(wrong.ok);
    auto automatic = b.call("game_mode_set", json::object());
    ASSERT_TRUE(automatic.ok);
    EXPECT_FALSE(automatic.value["gameMode"]["active"]);

    auto costs = b.call("perf_costs");
    ASSERT_TRUE(costs.ok) << costs.text;
    EXPECT_EQ(costs.value["process"]["cores"], 8);
    EXPECT_FALSE(costs.value["deepfilter"]);
    EXPECT_TRUE(costs.value["process"]["gpuError"].is_string());
}

TEST_F(PerfBackend, AnUnusedNeuralVoiceIsParkedAndComesBack) {
    engine::VoiceLoaders loaders;
    loaders.load_neural = [](const engine::NeuralVoiceConfig&) -> Result<std::shared_ptr<engine::NeuralVoice>> {
        return std::make_shared<FakeVoice>();
    };
    engine::set_voice_loaders(*engine, std::move(loaders));
    // Selected, but the voice effects are off: nobody wants it.
    ASSERT_TRUE(engine::engine_set_path(*engine, {{"voice.neural.model", "alto"}, {"voice.neural.enabled", true}}));
    auto loaded = [&] {
        std::lock_guard g(engine->lock);
        return engine->core.neural_voice != nullptr;
    };
    ASSERT_TRUE(passes_until(loaded, 5));
    ASSERT_TRUE(b.call("perf_set", {{"path", "gameUnloadMinutes"}, {"value", 0}}).ok);
    ASSERT_TRUE(b.call("game_mode_set", {{"on", true}}).ok);
    // Parked, and the pass that parked it has told the state.
    ASSERT_TRUE(passes_until(
        [&] {
            const auto f = perf->fields();
            return !loaded() && !f.changes.empty() &&
                   f.changes[0] == "Neural voice unloaded while unused (it reloads when you use it)";
        },
        5));
    auto st = b.call("perf_state");
    EXPECT_EQ(st.value["neuralState"], "parked");
    EXPECT_EQ(st.value["neuralParkedReason"], "game mode: not in use");
    EXPECT_EQ(st.value["gameMode"]["changes"][0], "Neural voice unloaded while unused (it reloads when you use it)");
    EXPECT_EQ(b.call("perf_costs").value["neuralParkedReason"], "game mode: not in use");

    // Game mode ends: the voice parked by it comes back, wanted or not.
    ASSERT_TRUE(b.call("game_mode_set", {{"on", nullptr}}).ok);
    ASSERT_TRUE(passes_until(loaded, 5));
    {
        std::lock_guard g(engine->lock);
        EXPECT_FALSE(engine->core.neural_parked);
    }
    // Outside game mode the idle time is the setting's own.
    auto r = b.call("perf_set", {{"path", "idleUnloadMinutes"}, {"value", 1}});
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(passes_until([&] { return !loaded() && b.call("perf_state").value["neuralState"] == "parked"; }, 90));
    EXPECT_EQ(b.call("perf_state").value["neuralParkedReason"], "not used for 1 min");
    // Wanted again (the voice effects on): a pass reloads it.
    {
        std::lock_guard g(engine->lock);
        engine->core.params.voice.enabled = true;
    }
    ASSERT_TRUE(passes_until(loaded, 5));
    EXPECT_EQ(b.call("perf_state").value["neuralState"], "loaded");
}


// While the engine runs, the audio thread learns of a park through the resource ring:
// when that is full the voice stays loaded (and says so), and a later pass parks it.
TEST(PerfPark, AFullResourceRingLeavesTheVoiceLoaded) {
    test::Backend b;
    auto engine = b.app().try_state<engine::EngineShared>();
    auto& audio = b.sim_audio();
    platform::sim::add_standard_endpoints(audio);
    engine::VoiceLoaders loaders;
    loaders.load_neural = [](const engine::NeuralVoiceConfig&) -> Result<std::shared_ptr<engine::NeuralVoice>> {
        return std::make_shared<FakeVoice>();
    };
    engine::set_voice_loaders(*engine, std::move(loaders));
    ASSERT_TRUE(engine::engine_set_path(*engine, {{"voice.neural.model", "alto"}, {"voice.neural.enabled", true}}));
    auto loaded = [&] {
        std::lock_guard g(engine->lock);
        return engine->core.neural_voice != nullptr && !engine::neural_loading(engine->core);
    };
    ASSERT_TRUE(test::eventually(loaded, 20s));
    auto started = test::while_time_moves(audio, [&] { return b.call("engine_start", json::object(), 20s); });
    ASSERT_TRUE(started.ok) << started.text;
    for (int i = 0; i < 20; ++i) audio.advance(10ms);
    {
        std::lock_guard g(engine->lock);
        ASSERT_TRUE(engine->core.engine);
        while (engine::push_engine_resource_checked(*engine->core.engine, engine::ResourceItem{0, nullptr, nullptr})) {
        }
    }
    EXPECT_FALSE(engine::engine_park_neural_voice(*engine, "not used for 10 min"));
    EXPECT_TRUE(loaded());
    EXPECT_EQ(json::parse(engine::voice::voice_status_json(*engine))["neuralState"], "loaded");
    // The audio thread drains the ring; the next try parks.
    for (int i = 0; i < 20; ++i) audio.advance(10ms);
    EXPECT_TRUE(engine::engine_park_neural_voice(*engine, "not used for 10 min"));
    EXPECT_FALSE(loaded());
    EXPECT_EQ(json::parse(engine::voice::voice_status_json(*engine))["neuralParkedReason"], "not used for 10 min");
    test::while_time_moves(audio, [&] { return b.call("engine_stop", json::object(), 20s); });
}

}  // namespace
}  // namespace bnk::perf
