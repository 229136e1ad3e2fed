/*
 * Trades one block with the neural worker: the unprocessed audio is saved to `dry` and queued for
 * conversion, and `block` is overwritten only when a whole converted block is waiting.
 */
#include "engine/dsp/voice/neural_feed.hpp"

#include <algorithm>

namespace bnk::engine::dsp {

bool run_neural_block(NeuralFeed& feed, std::span<float> block, std::span<float> dry) noexcept {
    const std::size_t n = block.size();
    std::copy(block.begin(), block.end(), dry.begin());
    // Keep the delay at the primed amount once a late worker catches up.
    const std::size_t keep = static_cast<std::size_t>(feed.primed_blocks) * 480;
    const std::size_t backlog = feed.output.size();
    // With 3 primed blocks, keep is 1440; a backlog of 2400 drops its oldest 960 samples.
    if (backlog > keep) feed.output.skip(backlog - keep);
    bool wet = false;
    if (feed.output.size() < n) {
        feed.stats->misses.fetch_add(1, std::memory_order_relaxed);
    } else {
        feed.output.pop(block);
        wet = true;
    }
    if (feed.input.free_space() >= n) feed.input.push(std::span<const float>(dry.data(), n));
    else feed.stats->misses.fetch_add(1, std::memory_order_relaxed);
    feed.wake->unpark();
    return wet;
}

}  // namespace bnk::engine::dsp
