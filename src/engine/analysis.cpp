/*
 * Polls on one thread until the stop flag is raised: each pass empties the sample rings, ticks if
 * the period is over, then naps. Hooks run on this thread, so a slow one holds up the next drain.
 */
#include "engine/analysis.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/clock.hpp"

namespace bnk::engine {

void run_analysis_thread(AnalysisArgs args) {
    auto& clock = args.clock ? *args.clock : platform::clock();
    // Must not be null, unlike the clock, the hooks and the dropout counter.
    auto& stop = *args.fault.stop;
    std::array<float, ENGINE_BLOCK_FRAMES> raw{}, processed{};
    std::mutex m;
    std::condition_variable cv;
    auto last_tick = clock.steady_now();
    const AnalysisHooks* hooks = args.hooks.get();

    while (!stop.load()) {
        // Blocks leave their rings only in pairs.
        while (args.raw.size() >= raw.size() && args.processed.size() >= processed.size()) {
            args.raw.pop(raw);
            args.processed.pop(processed);
            if (hooks && hooks->on_block) hooks->on_block(raw, processed);
        }
        const auto now = clock.steady_now();
        const auto period = SLOW_METERS.load() ? std::chrono::milliseconds(250) : std::chrono::milliseconds(50);
        // Counted from the last tick's actual time: one at 52 ms makes the next due at 102, with
        // no catch-up burst.
        if (now - last_tick >= period) {
            last_tick = now;
            args.meters.update();
            if (hooks && hooks->on_tick)
                hooks->on_tick(args.meters.front(), args.fault.dropouts ? args.fault.dropouts->load() : 0);
        }
        std::unique_lock lk(m);
        // Nothing here signals `cv`; the 5 ms deadline paces the polling.
        clock.wait_until(lk, cv, clock.steady_now() + std::chrono::milliseconds(5), [&] { return stop.load(); });
    }
}

}  // namespace bnk::engine
