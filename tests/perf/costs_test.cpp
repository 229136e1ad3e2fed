// The cost readings: processor time against the previous reading, memory, the GPU by
// engine type or its absence, on the simulated machine; and this process's own readers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <vector>

#include "perf/costs.hpp"
#include "perf/gamemode.hpp"
#include "platform/costs.hpp"
#include "platform/sim/sim_platform.hpp"

namespace bnk::perf {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Costs : ::testing::Test {
    std::shared_ptr<platform::sim::SimPlatform> platform = std::make_shared<platform::sim::SimPlatform>(true);
    platform::sim::SimProcessCosts& sim() { return platform->sim_costs(); }
    std::unique_ptr<PerfState> state;
    void SetUp() override { state = std::make_unique<PerfState>(platform, std::nullopt, PerfSettings{}, PerfLinks{}); }
    json sample() { return json::parse(perf_costs_sample(*state)); }
    static std::string mine(const std::string& rest) { return "pid_" + std::to_string(getpid()) + "_" + rest; }
};

TEST_F(Costs, ProcessorAgainstThePreviousReadingAndMemory) {
    auto first = sample();
    EXPECT_EQ(first["process"]["cpuPercent"], 0.0);
    EXPECT_EQ(first["process"]["cpuCorePercent"], 0.0);
    EXPECT_EQ(first["process"]["cores"], 8);
    EXPECT_EQ(first["process"]["workingSetMb"], 64.0);
    EXPECT_EQ(first["process"]["privateMb"], 48.0);
    EXPECT_TRUE(first["neural"].is_null());
    EXPECT_EQ(first["neuralState"], "off");
    EXPECT_EQ(first["gameMode"], false);

    // One core busy for a second of eight.
    platform->sim_clock()->advance(1s);
    sim().add_cpu_time_100ns(10'000'000);
    auto busy = sample();
    EXPECT_NEAR(busy["process"]["cpuCorePercent"].get<double>(), 100.0, 0.01);
    EXPECT_NEAR(busy["process"]["cpuPercent"].get<double>(), 12.5, 0.01);

    // Unreadable times and memory read as 0; the previous reading stays.
    sim().set_cpu_time_100ns(std::nullopt);
    sim().set_memory(std::nullopt);
    platform->sim_clock()->advance(1s);
    auto blind = sample();
    EXPECT_EQ(blind["process"]["cpuPercent"], 0.0);
    EXPECT_EQ(blind["process"]["workingSetMb"], 0.0);
    sim().set_cpu_time_100ns(10'000'000 + 5'000'000);
    platform->sim_clock()->advance(1s);
    EXPECT_NEAR(sample()["process"]["cpuCorePercent"].get<double>(), 25.0, 0.01);  // half a second over two
}

TEST_F(Costs, MissingGpuIsReportedAtEveryCallWithoutARetry) {
    for (int i = 0; i < 3; ++i) {
        auto p = sample()["process"];
        EXPECT_TRUE(p["gpuPercent"].is_null());
        EXPECT_TRUE(p["gpuEngine"].is_null());
        EXPECT_TRUE(p["gpuDedicatedMb"].is_null());
        EXPECT_EQ(p["gpuError"], "GPU use is not available: this machine has no GPU device (simulated)");
    }
    EXPECT_EQ(sim().gpu_opens(), 1u);
}

TEST_F(Costs, GpuByEngineType) {
    sim().set_gpu_missing("");
    struct Case {
        platform::GpuCollection gpu;
        json percent, engine;
    };
    const std::string other = "pid_1_luid_0x0_engtype_3D";  // another process
    const Case cases[] = {
        {{true, {}, {}, {}}, 0.0, nullptr},
        {{false, {}, {}, {}}, nullptr, nullptr},
        {{true, {{other, 90.0}}, {}, {}}, 0.0, nullptr},
        // Equal sums: the type that appeared later wins.
        {{true, {{mine("a_engtype_3D"), 10.0}, {mine("b_engtype_VideoDecode"), 4.0}, {mine("c_engtype_VideoDecode"), 6.0}},
          {}, {}},
         10.0, "VideoDecode"},
        {{true, {{mine("a_engtype_Compute"), 70.0}, {mine("b_engtype_Compute"), 60.0}, {mine("c"), 5.0}}, {}, {}},
         100.0, "Compute"},
        {{true, {{mine("noengine"), 5.0}}, {}, {}}, 5.0, "other"},
    };
    for (const auto& c : cases) {
        sim().set_gpu(c.gpu);
        auto p = sample()["process"];
        EXPECT_EQ(p["gpuPercent"], c.percent) << p.dump();
        EXPECT_EQ(p["gpuEngine"], c.engine) << p.dump();
        EXPECT_TRUE(p["gpuError"].is_null());
    }
    sim().set_gpu({true, {}, 3.0 * 1048576, 1048576.0 / 2});
    auto p = sample()["process"];
    EXPECT_EQ(p["gpuDedicatedMb"], 3.0);
    EXPECT_EQ(p["gpuSharedMb"], 0.5);
}

TEST(ProcCosts, ReadsThisProcess) {
    auto costs = platform::make_proc_costs();
    auto before = costs->cpu_time_100ns();
    ASSERT_TRUE(before) << before.error();
    // Work until the kernel's tick counts some of it.
    volatile std::uint64_t sink = 0;
    for (int round = 0; round < 200; ++round) {
        for (std::uint64_t i = 0; i < 2'000'000; ++i) sink = sink + i;
        if (*costs->cpu_time_100ns() > *before) break;
    }
    EXPECT_GT(*costs->cpu_time_100ns(), *before);
    auto m = costs->memory();
    ASSERT_TRUE(m) << m.error();
    EXPECT_GT(m->working_set_bytes, 0u);
    EXPECT_GE(costs->logical_processors(), 1u);
    // Either a GPU device or the reason there is none.
    if (auto open = costs->open_gpu(); !open) EXPECT_FALSE(open.error().empty());
    else EXPECT_TRUE(costs->collect_gpu().any_engine);
}

}  // namespace
}  // namespace bnk::perf
