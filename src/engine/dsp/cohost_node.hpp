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

}  // namespace bnk::engine::dsp
