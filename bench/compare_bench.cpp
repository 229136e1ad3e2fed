// One `bnk-compare` pass with five open A/Bs: the whole mic chain and the speakers chain
// read and compared (as the real host does, from a fresh copy of the parameters), the
// focus measured and level-matched. Target: under 5 ms.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "compare/mod.hpp"
#include "engine/output/chain.hpp"
#include "engine/params/params.hpp"

namespace {

namespace compare = bnk::compare;
using nlohmann::json;

struct ParamsHost : compare::CompareHost {
    bnk::engine::EngineParams mic = bnk::engine::EngineParams::defaults();
    bnk::engine::output::OutputChainSettings speakers;

    bnk::Result<json> read_block(const compare::CompareBlock& b) override {
        if (b.kind == compare::BlockKind::SpeakersChain) return speakers.to_value();
        const json all = mic.to_value();
        json out = json::object();
        for (auto s : b.sections)
            if (auto it = all.find(s); it != all.end()) out[std::string(s)] = *it;
        return out;
    }
    bnk::Status write_block(const compare::CompareBlock&, const json&) override { return {}; }
    std::optional<float> read_loudness(compare::MeterSource s) override {
        return s == compare::MeterSource::MicRaw || s == compare::MeterSource::SpeakersIn ? -30.0f : -24.0f;
    }
    void set_trim(compare::Side, float) override {}
};

void BM_ComparePassFiveOpen(benchmark::State& state) {
    auto shared = std::make_shared<compare::CompareShared>(std::make_shared<ParamsHost>());
    for (const char* id : {"eq", "gate", "compressor", "speakers", "chain"})
        (void)compare::compare_set_slot(*shared, std::string(id), compare::SlotRequest::Toggle);
    for (auto _ : state) compare::compare_pass(*shared);
    state.counters["budget_ms"] = 5.0;
}
BENCHMARK(BM_ComparePassFiveOpen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
