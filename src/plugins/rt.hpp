#pragma once
// The audio-thread end of one plug-in rack: once per 480-frame block it hands the block
// to the rack's host through the shared mapping, wakes the host, and takes the
// processed block back; when the host is late, down or gone it plays the input delayed
// by exactly the latency the processed path would have, so the timing never jumps.
// Everything is allocated at creation; process() never allocates, locks or waits
// longer than the rack's budget.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "plugins/mod.hpp"

namespace bnk::plugins {

class PluginRackNode {
public:
    static constexpr std::size_t kFrames = 480;
    static constexpr std::size_t kLine = kMaxRackLatency + kFrames + 1;  // 48961
    // How old the heartbeat may get before the host counts as down.
    static constexpr std::uint64_t kHeartbeatLimitMs = 250;

    // A node of the published manager's rack (0 micPre, 1 micPost, 2 speakers); none
    // while plug-in hosting is off. Allocates: never on an audio thread.
    static std::unique_ptr<PluginRackNode> create(std::size_t rack);
    PluginRackNode(std::shared_ptr<RackMapping> mapping, std::shared_ptr<RackShared> shared, unsigned channels);

    // One block: `count` channel slices of at least 480 samples each, replaced in place.
    void process(std::span<float>* slices, std::size_t count) noexcept;

    // The mapping's in-use word: 0 while the rack is out of the signal path.
    const std::uint32_t* in_use_word() const noexcept { return in_use_; }
    // Set while the node holds delay lines from the path; with it clear and the in-use word
    // 0, process() does nothing. Written by process() only.
    const bool* holding_flag() const noexcept { return &active_; }

    std::uint32_t current_delay() const { return delay_; }
    std::uint64_t sequence() const { return seq_; }

private:
    void clear_lines() noexcept;
    bool result_ready(std::uint64_t w) const noexcept;
    void play_dry(std::span<float>* slices, std::size_t n) noexcept;

    std::shared_ptr<RackMapping> mapping_;
    // The mapping's in-use word, read at every block: one load away from the node.
    std::uint32_t* in_use_ = nullptr;
    std::shared_ptr<RackShared> shared_;
    unsigned channels_;
    std::array<std::vector<float>, 2> lines_;
    std::array<std::vector<float>, 2> dry_;
    std::size_t pos_ = 0;
    std::uint64_t seq_ = 0;
    std::uint32_t delay_ = 0;
    bool active_ = false;
};

}  // namespace bnk::plugins
