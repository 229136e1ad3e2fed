// The status record's derived figures and texts, and its two written forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cstdint>

#include "engine/engine_shared.hpp"
#include "engine/status.hpp"

namespace bnk::test {
namespace {

using engine::EngineCore;

struct Case {
    const char* name;
    void (*setup)(engine::EngineParams&);
    float path, latency, fast;
    const char* warn;  // nullptr: no warning
};

TEST(EngineStatus, SidetoneFiguresAndWarnings) {
    const Case cases[] = {
        {"raw, low latency, safety 20", [](engine::EngineParams& p) {
             p.sidetone.mode = "raw"; p.buffer.safetyMs = 20; p.monitorDevice = "Phones"; },
         41.0f, 41.0f, 41.0f,
         "You hear yourself 41 ms late, which can sound like an echo. The buffers alone take 41 ms; a lower safety "
         "buffer (Health page) shortens them."},
        {"raw, shared, safety 0", [](engine::EngineParams& p) {
             p.sidetone.mode = "raw"; p.sidetone.deviceMode = "shared"; p.monitorDevice = "Phones"; },
         35.0f, 35.0f, 35.0f,
         "You hear yourself 35 ms late, which sounds like a slap-back echo. Most of it is the monitor device's buffer: "
         "set the monitor to Low latency (or Exclusive)."},
        {"processed, denoise and limiter, safety 10", [](engine::EngineParams& p) {
             p.buffer.safetyMs = 10; p.monitorDevice = "Phones"; },
         31.0f, 31.0f + 599.0f * 1000.0f / 48000.0f, 31.0f,
         "You hear yourself 43 ms late, which sounds like a slap-back echo. Turn on \"Skip the slow stages\" to drop "
         "the noise suppression and limiter look-ahead from what you hear (31 ms); your call still gets the full chain."},
        {"off", [](engine::EngineParams& p) { p.sidetone.mode = "off"; p.monitorDevice = "Phones"; },
         24.0f, 0.0f, 24.0f, nullptr},
        {"bypass", [](engine::EngineParams& p) { p.bypass = true; },
         24.0f, 24.0f, 24.0f, nullptr},
    };
    for (const auto& c : cases) {
        EngineCore core;
        c.setup(core.params);
        const auto s = engine::build_status_locked(core);
        ASSERT_TRUE(s.sidetone) << c.name;
        EXPECT_FALSE(s.running);
        EXPECT_EQ(s.latencyMs, 0.0f);
        EXPECT_TRUE(s.sidetone->estimated) << c.name;
        EXPECT_FLOAT_EQ(s.sidetone->pathMs, c.path) << c.name;
        EXPECT_FLOAT_EQ(s.sidetone->latencyMs, c.latency) << c.name;
        EXPECT_FLOAT_EQ(s.sidetone->fastMs, c.fast) << c.name;
        if (c.warn) EXPECT_EQ(s.sidetone->warn, c.warn) << c.name;
        else EXPECT_FALSE(s.sidetone->warn) << c.name;
    }
}

// On a graph the monitor is the program's own node at the graph's cycle, with the cycle as
// its period, running or stopped after a run on the same devices: Low latency plays it
// right after the microphone's cycle, Shared a cycle later. The advice never offers a mode
// that cannot open (there Exclusive, or where the monitor fell back), and offers Low
// latency where it plays sooner.
TEST(EngineStatus, TheAdviceOffersNoModeThatCannotOpen) {
    struct GraphCase {
        const char* name;
        bool running;
        const char* chosen;
        const char* advice;
    };
    const GraphCase graph_cases[] = {
        {"running, Low latency", true, "lowLatency", "The buffers alone take"},
        {"stopped, Low latency", false, "lowLatency", "The buffers alone take"},
        {"stopped, Shared", false, "shared", "set the monitor to Low latency."},
        {"stopped, Exclusive", false, "exclusive", "The buffers alone take"},
    };
    for (const auto& c : graph_cases) {
        EngineCore core;
        core.params.sidetone.mode = "raw";
        core.params.sidetone.deviceMode = c.chosen;
        core.params.monitorDevice = "Phones";
        core.monitor_graph = true;
        if (c.running) {
            core.running = true;
            core.monitor_report = engine::MonitorReport{"lowLatency", std::nullopt, 5.3f, 30.0f, 16.0f / 3.0f, 0.0f, true};
        } else {
            // What the last run on these devices measured, in the cycle it played at.
            core.monitor_graph_way = EngineCore::GraphWay{32.0f, std::nullopt, "Phones", 16.0f / 3.0f};
        }
        const auto s = engine::build_status_locked(core);
        ASSERT_TRUE(s.sidetone->warn) << c.name;
        EXPECT_EQ(s.sidetone->warn->find("Exclusive"), std::string::npos) << *s.sidetone->warn;
        EXPECT_NE(s.sidetone->warn->find(c.advice), std::string::npos) << *s.sidetone->warn;
        EXPECT_EQ(s.sidetone->graphCycle, std::optional<bool>(true)) << c.name;
        EXPECT_EQ(s.sidetone->estimated, !c.running) << c.name;
        EXPECT_EQ(s.sidetone->periodMs, std::optional<float>(16.0f / 3.0f)) << c.name;
        EXPECT_EQ(s.sidetone->deviceMode, c.running ? std::optional<std::string>("lowLatency") : std::nullopt) << c.name;
        EXPECT_FALSE(s.sidetone->deviceNote) << c.name;
        const auto j = nlohmann::json::parse(s.to_json_compact());
        EXPECT_EQ(j["sidetone"]["graphCycle"], true);
    }
    // Stopped with other devices chosen than the last run's: no cycle it never played at.
    {
        EngineCore core;
        core.params.sidetone.mode = "raw";
        core.params.monitorDevice = "Other phones";
        core.monitor_graph = true;
        core.monitor_graph_way = EngineCore::GraphWay{32.0f, std::nullopt, "Phones", 16.0f / 3.0f};
        EXPECT_FALSE(engine::build_status_locked(core).sidetone->periodMs);
    }
    // Off a graph, a monitor that fell back to Shared from the mode chosen: neither is offered.
    {
        EngineCore core;
        core.params.sidetone.mode = "raw";
        core.params.monitorDevice = "Phones";
        core.running = true;
        core.monitor_report = engine::MonitorReport{"shared", "Low-latency mode is not available", 10.0f, 30.0f, 10.0f,
                                                    0.0f, false};
        const auto s = engine::build_status_locked(core);
        ASSERT_TRUE(s.sidetone->warn);
        EXPECT_EQ(s.sidetone->warn->find("set the monitor to"), std::string::npos) << *s.sidetone->warn;
    }
    // Before any monitor opened the engine does not know: none, and the advice stays.
    EngineCore core;
    core.params.sidetone.mode = "raw";
    core.params.sidetone.deviceMode = "shared";
    core.params.monitorDevice = "Phones";
    const auto s = engine::build_status_locked(core);
    EXPECT_FALSE(s.sidetone->graphCycle);
    EXPECT_TRUE(nlohmann::json::parse(s.to_json_compact())["sidetone"]["graphCycle"].is_null());
    EXPECT_NE(s.sidetone->warn->find("set the monitor to Low latency"), std::string::npos);
}

// The safety buffer in "Hear myself" is the size the status gives, in every device mode
// (a floor the device keeps anyway lies inside it); its reason and lowering time show
// only while the buffer still has the size they explain, the time only while it runs.
TEST(EngineStatus, TheSafetyBufferOnItsOwnWithItsReason) {
    EngineCore core;
    core.params.sidetone.mode = "raw";
    core.params.buffer.safetyMs = 20;
    auto s = engine::build_status_locked(core);
    EXPECT_FLOAT_EQ(s.sidetone->pathMs, 41.0f);
    EXPECT_FLOAT_EQ(s.sidetone->safetyMs, 20.0f);
    EXPECT_FLOAT_EQ(s.sidetone->safetyMs, s.safetyMs);
    EXPECT_FALSE(s.safetyReason);
    core.params.sidetone.deviceMode = "shared";
    EXPECT_FLOAT_EQ(engine::build_status_locked(core).sidetone->safetyMs, 20.0f);

    core.safety_note = {20, "auto-tune raised it from 10 ms after 3 dropouts in a minute", 1'767'227'400'000};
    core.running = true;
    s = engine::build_status_locked(core);
    EXPECT_EQ(s.safetyReason, "auto-tune raised it from 10 ms after 3 dropouts in a minute");
    EXPECT_EQ(s.safetyDownAtMs, 1'767'227'400'000u);
    const auto j = nlohmann::json::parse(s.to_json_compact());
    EXPECT_EQ(j["safetyDownAtMs"], 1'767'227'400'000u);
    // The lowering waits for a running chain: stopped, the reason stays and the time goes.
    core.running = false;
    s = engine::build_status_locked(core);
    EXPECT_TRUE(s.safetyReason);
    EXPECT_FALSE(s.safetyDownAtMs);
    core.running = true;
    core.params.buffer.safetyMs = 30;
    s = engine::build_status_locked(core);
    EXPECT_FALSE(s.safetyReason);
    EXPECT_FALSE(s.safetyDownAtMs);
}

TEST(EngineStatus, MonitorEffectsReport) {
    EngineCore core;
    auto& p = core.params;
    p.monitorDevice = "Phones";
    p.monitorFx.enabled = true;
    p.monitorFx.reverb.enabled = true;
    p.voice.enabled = true;
    p.voice.reverb.enabled = true;
    p.monitorFx.delay.division = "free";
    p.monitorFx.delay.timeMs = 5.0f;
    auto s = engine::build_status_locked(core);
    ASSERT_TRUE(s.monitorFx);
    EXPECT_TRUE(s.monitorFx->reverbPaused);
    EXPECT_FALSE(s.monitorFx->audible);
    EXPECT_TRUE(s.monitorFx->heardOn.empty());
    EXPECT_EQ(s.monitorFx->note, "Paused: the voice preset has its own reverb on, and one is enough.");
    EXPECT_FLOAT_EQ(s.monitorFx->delayMs, 20.0f);

    p.monitorFx.delay.division = "1/16";
    p.music.tempo = 300.0f;
    p.voice.enabled = false;
    p.monitorFx.wetTo = "everything";
    s = engine::build_status_locked(core);
    EXPECT_FLOAT_EQ(s.monitorFx->delayMs, 62.5f);
    EXPECT_EQ(s.monitorFx->heardOn, (std::vector<std::string>{"headphones", "recorder", "virtualMics"}));
}

TEST(EngineStatus, TextAndTreeCarryTheSameKeysInOrder) {
    EngineCore core;
    core.params.inputDevice = "Mic \"1\"";
    const auto s = engine::build_status_locked(core);
    const std::string text = s.to_json_compact();
    EXPECT_TRUE(text.starts_with("{\"running\":false,\"inputDevice\":null,\"outputDevice\":null,\"monitorDevice\":null,"
                                 "\"sampleRate\":48000,\"blockSize\":480,\"latencyMs\":0.0,\"safetyMs\":0.0,\"safetyReason\":null,"
                                 "\"safetyDownAtMs\":null,\"xruns\":0,"
                                 "\"error\":null,\"sidetone\":{\"tap\":\"processed\""))
        << text;
    const auto tree = engine::engine_status_to_value(s);
    // The tree widens floats to doubles; the keys and their kinds are the same.
    const auto parsed = nlohmann::json::parse(text);
    ASSERT_EQ(tree.size(), parsed.size());
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        ASSERT_TRUE(tree.contains(it.key())) << it.key();
        EXPECT_EQ(tree[it.key()].type(), it.value().type()) << it.key();
    }
    EXPECT_EQ(tree["sidetone"].size(), 18u);
    EXPECT_EQ(tree["monitorFx"].size(), 7u);
}

TEST(EngineStatus, AThreadErrorEndsRunningUntilTheNextStart) {
    EngineCore core;
    core.running = true;
    core.engine = std::make_unique<engine::RunningEngine>();
    core.engine->fault.error = std::make_shared<engine::ErrorSlot>();
    core.engine->fault.dropouts = std::make_shared<std::atomic<std::uint64_t>>(3);
    core.engine->fault.error->text = "The output device \"X\" stopped accepting audio (unplugged?)";
    const auto s = engine::build_status_locked(core);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.xruns, 3u);
    EXPECT_EQ(s.error, "The output device \"X\" stopped accepting audio (unplugged?)");
}

// A figure a sound server's timing tells is published only once it is known: until the
// output's and the monitor's ways both are, the mic's latency and hear myself's figures read
// 0, never the start's estimate; once they are, the way plus what the chain (the tap) adds.
// With hear myself off, or its device failed, the mic's waits for nothing else. A device the
// program fills keeps the estimate.
TEST(EngineStatus, AServersFiguresAreZeroUntilKnown) {
    struct Case {
        const char* what;
        bool timed;
        std::int32_t out_way, monitor_way;
        float latency, hear;  // hear myself: raw tap, so its path alone
        const char* tap = "raw";
        bool monitor_failed = false;
    } cases[] = {
        {"a device the program fills", false, INT32_MIN, INT32_MIN, 12.0f, 3.0f + 15.0f + 6.0f},
        {"a server, nothing known yet", true, INT32_MIN, INT32_MIN, 0.0f, 0.0f},
        {"a server, the mic known", true, 1440, INT32_MIN, 0.0f, 0.0f},
        {"a server, hear myself known", true, INT32_MIN, 1680, 0.0f, 0.0f},
        {"a server, both known", true, 1440, 1680, 30.0f, 35.0f},
        {"a server, the mic known, hear myself off", true, 1440, INT32_MIN, 30.0f, 0.0f, "off"},
        {"a server, the mic known, the monitor failed", true, 1440, INT32_MIN, 30.0f, 0.0f, "raw", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineCore core;
        core.params.monitorDevice = "Phones";
        core.params.sidetone.mode = c.tap;
        core.params.bypass = true;  // no look-ahead: the figures are the ways alone
        core.running = true;
        core.base_latency_ms = 12.0f;
        core.monitor_report = engine::MonitorReport{"lowLatency", std::nullopt, 10.0f, 6.0f, 3.0f, 3.0f};
        core.engine = std::make_unique<engine::RunningEngine>();
        core.engine->monitor_device = "Phones";
        for (auto* f : {core.engine->output_figures.get(), core.engine->monitor_figures.get()}) f->timed = c.timed;
        core.engine->output_figures->way = c.out_way;
        core.engine->monitor_figures->way = c.monitor_way;
        if (c.monitor_failed) {
            core.engine->monitor_error = std::make_shared<engine::ErrorSlot>();
            core.engine->monitor_error->text = "The output device \"Phones\" stopped accepting audio (unplugged?)";
        }
        const auto s = engine::build_status_locked(core);
        EXPECT_TRUE(s.running);
        EXPECT_FLOAT_EQ(s.latencyMs, c.latency);
        ASSERT_TRUE(s.sidetone);
        EXPECT_FLOAT_EQ(s.sidetone->latencyMs, c.hear);
        EXPECT_FLOAT_EQ(s.sidetone->pathMs, c.hear);
        if (c.hear == 0.0f) {
            EXPECT_FALSE(s.sidetone->warn);
        }
    }
}

// Stopped after a run on the graph, hear myself's estimate is the way that run measured
// (less its safety buffer, plus today's), not another system's buffer sizes; on other
// devices, or before any run there, the defaults.
TEST(EngineStatus, OnAGraphTheEstimateIsTheWayTheLastRunTook) {
    EngineCore core;
    core.params.inputDevice = "Mic";
    core.params.monitorDevice = "Phones";
    core.params.sidetone.mode = "raw";
    core.params.buffer.safetyMs = 10;
    core.running = true;
    core.monitor_report = engine::MonitorReport{"shared", std::nullopt, 5.3f, 30.0f, 5.3f, 0.0f, true};
    core.monitor_graph = true;
    core.engine = std::make_unique<engine::RunningEngine>();
    core.engine->monitor_device = "Phones";
    core.engine->monitor_figures->timed = true;
    core.engine->monitor_figures->way = 1440;  // 30 ms, 10 of them the safety buffer
    EXPECT_FLOAT_EQ(engine::build_status_locked(core).sidetone->pathMs, 30.0f);
    core.running = false;
    core.monitor_report.reset();
    core.engine.reset();
    struct Case {
        const char* what;
        std::optional<std::string> input, monitor;
        std::uint32_t safety;
        float path;
    } cases[] = {
        {"the same devices", "Mic", "Phones", 10, 30.0f},
        {"a larger safety buffer", "Mic", "Phones", 30, 50.0f},
        {"another monitor", "Mic", "Speakers", 10, 10.0f + 15.0f + 6.0f},
        {"another microphone", "Other", "Phones", 10, 10.0f + 15.0f + 6.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core.params.inputDevice = c.input;
        core.params.monitorDevice = c.monitor;
        core.params.buffer.safetyMs = c.safety;
        const auto s = engine::build_status_locked(core);
        EXPECT_TRUE(s.sidetone->estimated);
        EXPECT_FLOAT_EQ(s.sidetone->pathMs, c.path);
        EXPECT_FLOAT_EQ(s.sidetone->latencyMs, c.path);
    }
}

}  // namespace
}  // namespace bnk::test
