#pragma once
// The co-host stage as the mic chain runs it: rewrites the host's block with the
// automixed microphones and fills the co-host bus that the chain adds after the voice.
#include <span>

namespace bnk::engine::dsp {

class CohostNode {
public:
    virtual ~CohostNode() = default;
    // True while the bus holds signal the chain must add after the voice effects.
    virtual bool process(std::span<float> block, std::span<float> bus) noexcept = 0;
};

// The main chain's one call into the co-host stage: the block is read and replaced by the
// mix; true while the bus holds signal to add after the later stages.
inline bool run_cohost_stage(CohostNode& stage, std::span<float> block, std::span<float> bus) noexcept {
    return stage.process(block, bus);
}

}  // namespace bnk::engine::dsp
