// One `bnk-compare` pass with five open A/Bs: the whole mic chain and the speakers chain
// read and compared (as the real host does, from a fresh copy of the parameters, once the
// records it watches changed), the focus measured and level-matched; and the pass of the
// defaults, nothing open, with the records unchanged or changed before every pass.
// Target: under 5 ms.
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
    // As the real host: the records compared with the ones seen last.
    std::optional<std::uint64_t> block_version(const compare::CompareBlock& b) override {
        if (b.kind == compare::BlockKind::SpeakersChain) return speakers_seen.see(speakers);
        return mic_seen.see(mic);
    }
    compare::ChangeCount<bnk::engine::EngineParams> mic_seen;
    compare::ChangeCount<bnk::engine::output::OutputChainSettings> speakers_seen;
};

void BM_ComparePassFiveOpen(benchmark::State& state) {
    auto shared = std::make_shared<compare::CompareShared>(std::make_shared<ParamsHost>());
    for (const char* id : {"eq", "gate", "compressor", "speakers", "chain"})
        (void)compare::compare_set_slot(*shared, std::string(id), compare::SlotRequest::Toggle);
    for (auto _ : state) compare::compare_pass(*shared);
    state.counters["budget_ms"] = 5.0;
}
BENCHMARK(BM_ComparePassFiveOpen)->Unit(benchmark::kMillisecond);

// Arg 0: nothing changed between passes; arg 1: the mic chain's gain moved before each.
void BM_ComparePassNoneOpen(benchmark::State& state) {
    auto host = std::make_shared<ParamsHost>();
    auto shared = std::make_shared<compare::CompareShared>(host);
    const bool moving = state.range(0) != 0;
    for (auto _ : state) {
        if (moving) host->mic.gain.trimDb = host->mic.gain.trimDb == 0.0f ? 1.0f : 0.0f;
        compare::compare_pass(*shared);
    }
    state.counters["budget_ms"] = 5.0;
}
BENCHMARK(BM_ComparePassNoneOpen)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
