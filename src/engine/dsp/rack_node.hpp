#pragma once
// A plug-in rack's real-time end as the mic chain runs it: one mono block of 480
// samples, processed in place. Never allocates, locks or waits past its own budget.
#include <cstdint>
#include <span>

namespace bnk::engine::dsp {

class MicRackNode {
public:
    virtual ~MicRackNode() = default;
    virtual void process(std::span<float> block) noexcept = 0;
    // What says whether process() would do anything, for a node that can tell: its rack's
    // in-use word (read atomically; 0 while the rack is out of the signal path) and the
    // node's own flag that it still holds something from the path (written only by
    // process()). With both 0 a call leaves the block alone and changes nothing, so the
    // chain may skip it. Valid while the node lives.
    struct IdleWords {
        const std::uint32_t* in_use = nullptr;
        const bool* holding = nullptr;
    };
    virtual IdleWords idle_words() const noexcept { return {}; }
};

// The chain's hold of a rack node: the block goes to the node unless both of its words say
// the call would do nothing.
struct RackSlot {
    MicRackNode* node = nullptr;
    MicRackNode::IdleWords words;

    void set(MicRackNode* n) noexcept {
        node = n;
        words = n ? n->idle_words() : MicRackNode::IdleWords{};
        if (!words.in_use || !words.holding) words = {};
    }
    // Whether this block goes to the node.
    bool wanted() const noexcept {
        if (!node) return false;
        if (!words.in_use) return true;
        return *words.holding || __atomic_load_n(words.in_use, __ATOMIC_ACQUIRE) != 0;
    }
};

}  // namespace bnk::engine::dsp
