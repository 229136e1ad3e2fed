#pragma once
// `bnk-analysis`: the audio thread's non-real-time companion. It takes the raw and the
// processed block in pairs from their rings, hands them to the analysis consumers and,
// every 50 ms (250 ms with slow meters), hands over the newest meter block.
#include <atomic>
#include <memory>

#include "engine/capture_loop.hpp"
#include "engine/engine_shared.hpp"
#include "platform/clock.hpp"

namespace bnk::engine {

// Set by game mode: the analysis thread then ticks every 250 ms.
inline std::atomic<bool> SLOW_METERS{false};

struct AnalysisArgs {
    rt::TripleReader<MeterBlock> meters;
    rt::SampleReader raw;
    rt::SampleReader processed;
    FaultReporter fault;
    // The consumers of this run; may be empty.
    std::shared_ptr<const AnalysisHooks> hooks;
    // The tick's time source; the process clock when null.
    platform::Clock* clock = nullptr;
};

void run_analysis_thread(AnalysisArgs args);

}  // namespace bnk::engine
