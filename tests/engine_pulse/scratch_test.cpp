/*
 * Runs the engine for about six seconds on a private PipeWire, its monitor on a mono sink remapped
 * onto the front right of bnk_test_tone, and prints the graph's nodes, the figures second by
 * second and the glitches noted. Nothing it prints is asserted.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/glitch_log.hpp"
#include "engine/status.hpp"
#include "platform_pulse/daemon.hpp"
#include "engine_pulse/kept.hpp"
#include "engine_pulse/loop_rig.hpp"
#include "engine_pulse/voice_rig.hpp"

namespace bnk::test {
namespace {
using namespace std::chrono_literals;
namespace glitch = engine::glitch;

TEST(Scratch, Loop) {
    Daemon daemon(ServerKind::PipeWire);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    // Nothing after "load: " means the module loaded; otherwise the reason follows.
    std::printf("load: %s\n", daemon.load_module("module-remap-sink sink_name=bnk_test_loop master=bnk_test_tone channels=1 master_channel_map=front-right channel_map=mono sink_properties='device.description=\"Test Loop\"'").c_str());
    std::this_thread::sleep_for(1s);
    if (auto all = daemon.graph_objects({"Node"}))
        for (auto& o : *all) {
            std::printf("node %u:", o.id);
            for (auto& [k, v] : o.props) std::printf(" %s=%s", k.c_str(), v.c_str());
            std::printf("\n");
        }
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    auto p = loop_params();
    // Must equal the device.description given to the remapped sink above.
    p.monitorDevice = "Test Loop";
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    // Taken before the start, so that glitches of the start itself are listed too.
    const auto from = glitch::glitch_writes();
    auto r = engine::start_engine(*engine);
    std::printf("start: %s\n", r ? "ok" : r.error().c_str());
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(1s);
        const auto s = engine::engine_build_status(*engine);
        // Hear myself reads -1.00 where the status holds no sidetone, 0.00 while its figure is not
        // known.
        std::printf("  %d: xruns %llu latency %.2f hear %.2f\n", i, (unsigned long long)s.xruns, s.latencyMs,
                    s.sidetone ? s.sidetone->latencyMs : -1.0f);
    }
    std::size_t n = 0;
    // The count runs on past the ten printed: 25 events give ten lines, then "glitches 25".
    for (const auto& g : glitch::read_glitches_since(from).events)
        if (n++ < 10) std::printf("  %s %s\n", std::string(glitch::source_label(g.source)).c_str(), std::string(glitch::kind_label(g.kind)).c_str());
    std::printf("glitches %zu\n", n);
    engine::stop_engine(*engine);
}
}
}
