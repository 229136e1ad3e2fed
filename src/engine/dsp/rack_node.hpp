#pragma once
// A plug-in rack's real-time end as the mic chain runs it: one mono block of 480
// samples, processed in place. Never allocates, locks or waits past its own budget.
#include <span>

namespace bnk::engine::dsp {

class MicRackNode {
public:
    virtual ~MicRackNode() = default;
    virtual void process(std::span<float> block) noexcept = 0;
};

}  // namespace bnk::engine::dsp
