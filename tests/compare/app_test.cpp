// The eight commands against the back end on the simulated machine, the measuring
// thread's sleeping and waking, one level match measured by the running engine's own
// meters, the trims of a program without a speakers chain, and a rack write that never
// waits for a plug-in host to start.
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "../engine_core/engine_fixture.hpp"
#include "compare/mod.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/mod.hpp"
#include "plugins/mod.hpp"
#include "shell/app.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";

class CompareApp : public EngineOnSim {
protected:
    json block(const json& state, const std::string& id) {
        for (const auto& b : state["blocks"])
            if (b["id"] == id) return b;
        return nullptr;
    }
};

TEST_F(CompareApp, CommandsDecodeTheirArgumentsAndAnswerTheWholeState) {
    auto s = call("compare_state", {{"anything", 1}});
    ASSERT_TRUE(s.ok) << s.text;
    EXPECT_EQ(s.value["available"].size(), 20u);
    EXPECT_TRUE(s.value["focus"].is_null());
    EXPECT_THAT(s.text, ::testing::StartsWith(R"({"focus":null,"blocks":[],"available":[["hpf","High-pass filter"])"));

    const struct {
        const char* command;
        json args;
        std::string error;
    } refused[] = {
        {"compare_toggle", {{"slot", ""}}, "slot must be \"a\" or \"b\""},
        {"compare_toggle", {{"slot", "ab"}}, "slot must be \"a\" or \"b\""},
        {"compare_toggle", {{"block", 3}}, "invalid args `block` for command `compare_toggle`"},
        {"compare_toggle", json::object(), "No A/B open yet: press A/B on a block first"},
        {"compare_copy", {{"block", "eq"}}, "command compare_copy missing required key from"},
        {"compare_copy", {{"block", "eq"}, {"from", "x"}}, "from must be \"a\" or \"b\""},
        {"compare_copy", {{"block", "eq"}, {"from", "A"}}, "Parametric EQ has no A/B open"},
        {"compare_keep", json::object(), "No A/B open"},
        {"snapshot_load", {{"name", "x"}}, "No snapshot called \"x\""},
        {"snapshot_save", json::object(), "command snapshot_save missing required key name"},
    };
    for (const auto& r : refused) {
        auto c = call(r.command, r.args);
        ASSERT_FALSE(c.ok) << r.command << " " << r.args.dump();
        EXPECT_THAT(c.error(), ::testing::StartsWith(r.error)) << r.command << " " << r.args.dump();
    }

    backend->clear_events();
    auto t = call("compare_toggle", {{"block", "eq"}, {"slot", nullptr}});
    ASSERT_TRUE(t.ok) << t.text;
    EXPECT_EQ(block(t.value, "eq")["active"], "b");
    EXPECT_TRUE(backend->wait_event("compare:state"));
    auto back = call("compare_toggle", {{"slot", "A"}});
    ASSERT_TRUE(back.ok) << back.text;
    EXPECT_EQ(block(back.value, "eq")["active"], "a");

    auto saved = call("snapshot_save", {{"name", "Podcast"}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.value["snapshots"][0]["name"], "Podcast");
    EXPECT_TRUE(block(saved.value, "eq").is_object());
    // The live chain written back through the engine's setters changes nothing.
    auto loaded = call("snapshot_load", {{"name", "podcast"}});
    ASSERT_TRUE(loaded.ok) << loaded.text;
    auto compared = call("snapshot_compare", {{"name", "Podcast"}});
    ASSERT_TRUE(compared.ok) << compared.text;
    EXPECT_EQ(compared.value["focus"], "chain");
    EXPECT_FALSE(block(compared.value, "chain")["differs"].get<bool>());
    auto kept = call("compare_keep", {{"block", "chain"}});
    ASSERT_TRUE(kept.ok) << kept.text;
    auto deleted = call("snapshot_delete", {{"name", "Podcast"}});
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_TRUE(deleted.value["snapshots"].empty());
    // Plug-in racks read as values (hosting is on in this process).
    auto rack = call("compare_toggle", {{"block", "pluginsMicPost"}});
    ASSERT_TRUE(rack.ok) << rack.text;
}

// The measuring thread sleeps while no chain runs and no A/B settles; an operation or a
// chain starting wakes it.
TEST_F(CompareApp, ThreadSleepsUntilThereIsSomethingToMeasure) {
    auto shared = backend->app().try_state<compare::CompareShared>();
    ASSERT_TRUE(shared);
    const auto& passes = shared->passes;
    EXPECT_TRUE(stays_flat(passes));
    // An A/B opened: passes while it settles (twelve of them), then asleep again.
    auto before = passes.load();
    ASSERT_TRUE(call("compare_toggle", {{"block", "eq"}}).ok);
    EXPECT_TRUE(eventually([&] { return passes.load() > before; }));
    EXPECT_TRUE(eventually([&] {
        const auto v = compare::read_compare_view(*shared);
        return v.blocks.size() == 1 && !v.blocks[0].settling;
    }));
    EXPECT_TRUE(stays_flat(passes));
    // The mic chain running: a pass every 250 ms until it stops.
    ASSERT_TRUE(call("engine_start").ok);
    before = passes.load();
    EXPECT_TRUE(eventually([&] { return passes.load() >= before + 4; }));
    ASSERT_TRUE(call("engine_stop").ok);
    EXPECT_TRUE(stays_flat(passes));
}

TEST_F(CompareApp, LevelMatchFollowsTheEnginesOwnMeters) {
    audio->set_source(kMicId, platform::sim::sine_source(440.0, 0.1f));
    for (const auto& [path, value] : {std::pair<const char*, json>{"aec.mode", "off"}, {"denoise.enabled", false},
                                      {"gate.enabled", false}, {"compressor.enabled", false},
                                      {"limiter.enabled", false}, {"gain.mode", "manual"}})
        (void)call("engine_set", {{"path", path}, {"value", value}});
    ASSERT_TRUE(call("engine_start").ok);
    auto shared = backend->app().try_state<compare::CompareShared>();
    ASSERT_TRUE(shared);

    // Moves device time until `done` holds, at most `limit` of real time: the A/B's passes
    // run on the machine's clock, which the device blocks do not drive.
    auto run_until = [&](std::chrono::milliseconds limit, const std::function<bool(const compare::CompareState&)>& done) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 5; ++i) audio->advance(10ms);
            std::this_thread::sleep_for(1ms);
            if (done(compare::read_compare_view(*shared))) return true;
        }
        return false;
    };
    auto gain = [](const compare::CompareState& s, bool a) -> std::optional<float> {
        for (const auto& b : s.blocks)
            if (b.id == "gain") return a ? b.gainA : b.gainB;
        return std::nullopt;
    };
    // A heard first: its gain is measured from the meters.
    auto opened = call("compare_toggle", {{"block", "gain"}, {"slot", "a"}});
    ASSERT_TRUE(opened.ok) << opened.text;
    ASSERT_TRUE(run_until(30000ms, [&](const compare::CompareState& s) { return gain(s, true).has_value(); }))
        << compare::read_compare_view(*shared).write_json();
    // B, 6 dB louder: settles, is measured, and then trimmed to A.
    ASSERT_TRUE(call("compare_toggle", {{"slot", "b"}}).ok);
    ASSERT_TRUE(call("engine_set", {{"path", "gain.trimDb"}, {"value", 6.0}}).ok);
    ASSERT_TRUE(run_until(30000ms, [&](const compare::CompareState& s) { return gain(s, true) && gain(s, false); }))
        << compare::read_compare_view(*shared).write_json();
    // Let the average follow the whole change, then B is trimmed down to A.
    run_until(4000ms, [](const compare::CompareState&) { return false; });
    const auto view = compare::read_compare_view(*shared);
    const float a = *gain(view, true), b = *gain(view, false);
    EXPECT_NEAR(b - a, 6.0f, 1.0f) << view.write_json();
    EXPECT_NEAR(view.blocks[0].trimDb, a - b, 0.11f);
    EXPECT_FLOAT_EQ(view.blocks[0].trimDb * 10.0f, std::round(view.blocks[0].trimDb * 10.0f));
    EXPECT_NEAR(engine->core.live_trim, view.blocks[0].trimDb, 0.06f);
    ASSERT_TRUE(call("compare_keep").ok);
    EXPECT_EQ(engine->core.live_trim, 0.0f);
}

// A pass reads a block again only once the host sees it changed. Whichever way a value
// was set between two passes (a command, a quiet knob change that sends no event, a batch,
// the A/B's own paths, a write under the lock), the next pass compares it: the side's
// measurement starts over, and a focused A/B settles again.
TEST_F(CompareApp, AValueSetBetweenTwoPassesIsComparedOnTheNext) {
    auto shared = backend->app().try_state<compare::CompareShared>();
    auto speakers = backend->app().try_state<engine::output::OutputEngine>();
    ASSERT_TRUE(shared);
    ASSERT_TRUE(speakers);
    using compare::Side;
    // The side's last value, and whether its measurement waits to settle again.
    auto side = [&](Side which) {
        std::lock_guard g(shared->m);
        const auto& sg = shared->data.sides.at(which);
        return std::pair(sg.lastValue, sg.deadline > shared->data.tick);
    };
    auto settle = [&] {
        for (int i = 0; i < 13; ++i) compare::compare_pass(*shared);
    };

    const struct {
        const char* how;
        Side side;
        std::function<void(float)> set;
    } setters[] = {
        {"engine_set", Side::Mic,
         [&](float v) { ASSERT_TRUE(call("engine_set", {{"path", "gain.trimDb"}, {"value", v}}).ok); }},
        {"a quiet change", Side::Mic,
         [&](float v) { ASSERT_TRUE(engine::set_engine_param(*engine, "gain.trimDb", v, true)); }},
        {"a deferred batch", Side::Mic,
         [&](float v) { engine::set_engine_params_deferred(*engine, {{"gain.trimDb", v}}); }},
        {"the A/B's paths", Side::Mic,
         [&](float v) { ASSERT_TRUE(engine::engine_set_path(*engine, {{"gain.trimDb", v}})); }},
        {"the engine lock", Side::Mic,
         [&](float v) {
             std::lock_guard g(engine->lock);
             engine->core.params.gain.trimDb = v;
         }},
        {"output_set", Side::Speakers,
         [&](float v) { ASSERT_TRUE(call("output_set", {{"path", "chain.trimDb"}, {"value", v}}).ok); }},
        {"the speakers lock", Side::Speakers,
         [&](float v) {
             std::lock_guard g(speakers->lock);
             speakers->params.chain.trimDb = v;
         }},
    };
    float v = 0.0f;  // each setter moves it on from the last
    for (const auto& s : setters) {
        settle();
        ASSERT_FALSE(side(s.side).second) << s.how;
        v += 1.0f;
        s.set(v);
        compare::compare_pass(*shared);
        const auto [seen, settling] = side(s.side);
        EXPECT_EQ(s.side == Side::Mic ? seen["gain"]["trimDb"] : seen["trimDb"], v) << s.how;
        EXPECT_TRUE(settling) << s.how;
    }

    // The focused A/B, A heard: steady, then a quiet change to what it plays.
    ASSERT_TRUE(call("compare_toggle", {{"block", "eq"}, {"slot", "a"}}).ok);
    compare::compare_pass(*shared);
    ASSERT_FALSE(compare::read_compare_view(*shared).blocks.at(0).settling);
    ASSERT_TRUE(engine::set_engine_param(*engine, "eq.0.gain", 3.0f, true));
    compare::compare_pass(*shared);
    EXPECT_TRUE(compare::read_compare_view(*shared).blocks.at(0).settling);
}

// The level match trims the side it measures: the mic side needs only the mic engine.
TEST(CompareHostAlone, TrimsTheMicWithoutASpeakersChain) {
    auto plat = std::make_shared<platform::sim::SimPlatform>(true);
    auto engine = engine::EngineShared::create(plat, engine::EngineParams{});
    auto app = std::make_shared<shell::App>();
    app->manage(engine);
    auto host = compare::make_app_compare_host(*app);
    host->set_trim(compare::Side::Mic, 3.0f);
    host->set_trim(compare::Side::Speakers, 5.0f);  // nothing to trim there
    std::lock_guard g(engine->lock);
    EXPECT_EQ(engine->core.live_trim, 3.0f);
}

// Switching an A/B on a rack hands the rack to its host without waiting for it: a host
// that cannot start yet leaves the switch answered and the rack starting.
class CompareRackApp : public CompareApp {
protected:
    void SetUp() override {
        setenv("BNK_PLUGINHOST_INTERNAL", "1", 1);
        CompareApp::SetUp();
    }
    json rack(std::size_t i) { return call("plugins_state").value["racks"][i]; }
};

TEST_F(CompareRackApp, ARackWriteNeverWaitsForItsHostToStart) {
    auto m = plugins::plugin_manager();
    ASSERT_TRUE(m);
    ASSERT_TRUE(call("plugins_scan_retry", {{"path", "internal:gain"}}).ok);
    ASSERT_TRUE(eventually([&] { return call("plugins_catalog").value.size() == 1; }, 30s));
    ASSERT_TRUE(call("plugins_add", {{"rackId", "micPost"}, {"uid", "gain"}}).ok);
    ASSERT_TRUE(eventually([&] { return rack(1)["status"] == "running"; }, 30s)) << rack(1).dump();

    // B heard: a copy of the rack. The rack is then emptied (its host stops) and A, with
    // the plug-in, is switched back while the host is held at its start.
    ASSERT_TRUE(call("compare_toggle", {{"block", "pluginsMicPost"}}).ok);
    const auto key = rack(1)["slots"][0]["key"];
    ASSERT_TRUE(call("plugins_remove", {{"rackId", "micPost"}, {"key", key}}).ok);
    ASSERT_TRUE(eventually([&] { return rack(1)["status"] == "off"; }, 30s)) << rack(1).dump();
    const auto gate = backend->home() / "host-may-start";
    const auto script = backend->home() / "held-host";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\nwhile [ ! -e '" << gate.string() << "' ]; do sleep 0.05; done\nexec '" << m->host_exe.string()
          << "' \"$@\"\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    m->host_exe = script;

    auto back = call("compare_toggle", {{"slot", "a"}});
    ASSERT_TRUE(back.ok) << back.text;
    EXPECT_EQ(block(back.value, "pluginsMicPost")["active"], "a");
    const json held = rack(1);
    ASSERT_EQ(held["slots"].size(), 1u);
    EXPECT_NE(held["status"], "running") << held.dump();
    std::ofstream(gate).put('\n');
    EXPECT_TRUE(eventually([&] { return rack(1)["status"] == "running"; }, 30s)) << rack(1).dump();
}

}  // namespace
}  // namespace bnk::test
