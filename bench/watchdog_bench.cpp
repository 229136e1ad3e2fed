// The watchdog's repair plan for six roles over 64 endpoints (target under 1 ms), and one
// whole check pass over 40 endpoints of the simulated machine (target under 20 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "alloc_counter.hpp"
#include "doctor/journal.hpp"
#include "doctor/pass.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "watchdog/plan.hpp"

namespace {

using bnk::doctor::ScannedEndpoint;

// Names that look alike, as a machine with many USB devices shows them: duplicates
// numbered by the system, shared adapters and containers.
std::vector<ScannedEndpoint> endpoints(int n) {
    std::vector<ScannedEndpoint> out;
    for (int i = 0; i < n; ++i) {
        const bool render = i % 2 == 1;
        const std::string base = render ? "Speakers" : "Microphone";
        // Doubled braces print as single ones. For i = 9 this gives id {0.0.0.00000000}.{dev-9},
        // name "Speakers (2- USB Audio Device 1)" and a container starting 00000002. Eight
        // neighbours share an adapter and four share a container, so i and i + 4 within one block
        // of eight have the same name and differ only in id and container.
        out.push_back({fmt::format("{{0.0.{}.00000000}}.{{dev-{}}}", render ? 0 : 1, i),
                       fmt::format("{} ({}- USB Audio Device {})", base, i % 4 + 1, i / 8), render ? "render" : "capture",
                       "", fmt::format("USB Audio Device {}", i / 8), fmt::format("0000{:04X}-0000-0000-0000-000000000000", i / 4)});
    }
    return out;
}

bnk::doctor::PlanInputs worst_inputs(int n) {
    bnk::doctor::PlanInputs in;
    in.endpoints = endpoints(n);
    // Every role lost its device: each one is matched through all the steps.
    for (auto role : bnk::doctor::kRoles) {
        const std::string r(role);
        in.configured[r] = "Gone " + r;
        // No generated id or name equals these, but the other two fields do occur when n is 64:
        // adapter 2 belongs to endpoints 16 to 23, container 9 to endpoints 36 to 39. The two
        // clues therefore point at different devices.
        bnk::audiosetup::EndpointIdentity id{"gone-" + r, "Gone " + r, "USB Audio Device 2",
                                             std::string("00000009-0000-0000-0000-000000000000")};
        in.bindings[r] = bnk::audiosetup::DeviceBinding{id, id};
    }
    // This name lacks the "1- " style number that each generated name carries, so it equals none
    // of them exactly.
    in.systemDefaults.chosen = bnk::defaultmic::ChosenMic{"usb", "gone", "Microphone (USB Audio Device 3)", ""};
    for (std::uint32_t pid = 1; pid <= 8; ++pid) in.routes.push_back({"app.exe", pid % 2 ? "brannock" : "vmic:stream", pid, {}});
    in.mic = {std::string("device lost"), true, false, true};
    return in;
}

void BM_PlanSixRoles64Endpoints(benchmark::State& state) {
    const auto in = worst_inputs(64);
    // The inputs are built once, outside the timed loop. DoNotOptimize keeps the compiler from
    // dropping a plan nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(bnk::watchdog::plan_repairs(in));
}
BENCHMARK(BM_PlanSixRoles64Endpoints)->Unit(benchmark::kMicrosecond);

void BM_PassOnSim40Endpoints(benchmark::State& state) {
    auto platform = std::make_shared<bnk::platform::sim::SimPlatform>(true);
    // The scan callback below holds this reference, so the platform has to outlive the pass.
    // Declared first, it is destroyed last.
    auto& audio = platform->sim_audio();
    for (const auto& e : endpoints(40)) {
        auto setup = e.flow == "render" ? bnk::platform::sim::SimEndpointSetup::speakers(e.id, e.name)
                                        : bnk::platform::sim::SimEndpointSetup::microphone(e.id, e.name);
        audio.add_endpoint(setup);
    }
    auto journal = std::make_shared<bnk::doctor::Journal>(std::nullopt, std::vector<bnk::doctor::RepairRecord>{});
    bnk::doctor::PassLinks links;
    links.scan = [&audio] { return bnk::doctor::scan_endpoints(audio); };
    links.configured = [] {
        std::map<std::string, std::optional<std::string>> c;
        for (auto role : bnk::doctor::kRoles) c[std::string(role)] = "Gone " + std::string(role);
        return c;
    };
    links.auto_repair = [] { return false; };
    links.plan = [](const bnk::doctor::PlanInputs& in) { return bnk::watchdog::plan_repairs(in); };
    // One pass and one journal serve all iterations, so whatever state they keep carries over from
    // one run to the next.
    bnk::doctor::CheckPass pass(journal, links, platform->clock());
    for (auto _ : state) benchmark::DoNotOptimize(pass.run(bnk::doctor::Trigger::Periodic, false));
}
BENCHMARK(BM_PassOnSim40Endpoints)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
