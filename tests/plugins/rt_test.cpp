// The rack node against a mapping whose host side the test plays by hand: the dry path
// and its delay, the down and miss rules, the ring tags.
#include "alloc_counter.hpp"
#include "engine/glitch_log.hpp"
#include "plugins/rt.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace bnk::plugins {
namespace {

namespace L = host::layout;
// Samples per channel in a block, and so also the extra delay of next mode.
constexpr std::size_t N = 480;

// Runs the node against a mapping with no host process. One thread plays both sides, so a test
// decides exactly which blocks have been answered when the node looks.
class Node : public ::testing::Test {
protected:
    void SetUp() override { make(1); }

    // Starts over with new counters and a new mapping; a test that needs two channels calls it
    // again. The node goes first, since it was built on the mapping and shared state about to be
    // replaced.
    void make(unsigned channels) {
        node.reset();
        auto m = RackMapping::create("test", channels);
        ASSERT_TRUE(m) << m.error();
        mapping = *m;
        shared = std::make_shared<RackShared>();
        node = std::make_unique<PluginRackNode>(mapping, shared, channels);
    }
    // The rack in the path with a live host (processing, fresh heartbeat).
    void live(std::uint32_t latency = 0) {
        mapping->u32(L::kRackInUseOff).store(1);
        mapping->u32(L::kRackActiveOff).store(1);
        mapping->u32(L::kTotalLatencyOff).store(latency);
        // Stamped once and not refreshed, so blocks have to be run soon after: at 250 ms of age
        // the node counts the host as down.
        mapping->u64(L::kHeartbeatOff).store(host::heartbeat_now_ms());
        shared->loaded.store(true);
    }
    // The host's side: block `seq` processed as input × gain.
    void host_process(std::uint64_t seq, float gain, unsigned channels = 1) {
        // Reads the samples from the input ring, so a block must be there before this is called.
        for (unsigned c = 0; c < channels; ++c) {
            const float* in = mapping->input_channel(seq, c);
            float* out = mapping->output_channel(seq, c);
            for (std::size_t i = 0; i < N; ++i) out[i] = in[i] * gain;
        }
        // Samples first, then the tag, then the processed count: a reader that sees the count
        // finds the block finished and tagged.
        mapping->output_tag(seq).store(seq);
        mapping->u64(L::kProcessedSeqOff).store(seq);
    }
    // Sample i is from + i, so any output value tells which input sample it came from.
    std::vector<float> ramp(float from) {
        std::vector<float> v(N);
        std::iota(v.begin(), v.end(), from);
        return v;
    }
    // The node works in place, so the block holds the output afterwards.
    void run(std::vector<float>& block) {
        std::span<float> s(block);
        node->process(&s, 1);
    }

    std::shared_ptr<RackMapping> mapping;
    std::shared_ptr<RackShared> shared;
    std::unique_ptr<PluginRackNode> node;
};

TEST_F(Node, OutOfThePathLeavesTheBlockAlone) {
    auto b = ramp(1.0f);
    const auto in = b;
    for (int k = 0; k < 3; ++k) run(b);
    EXPECT_EQ(b, in);
    // The counters are unsigned, so a sum of zero means that each is zero.
    EXPECT_EQ(shared->blocks.load() + shared->misses.load() + shared->down.load(), 0u);
    EXPECT_EQ(mapping->u64(L::kWriteSeqOff).load(), 0u);
}

TEST_F(Node, NotLoadedPlaysDryAtZeroDelay) {
    live();
    // The heartbeat and flags are good here; the missing load alone makes the node count the block
    // as down.
    shared->loaded.store(false);
    auto b = ramp(1.0f);
    const auto in = b;
    run(b);
    run(b);
    EXPECT_EQ(b, in);
    EXPECT_EQ(shared->down.load(), 2u);
}

TEST_F(Node, DryDelayFollowsTheLatencyAndIsCapped) {
    struct Case {
        std::uint32_t latency;
        bool next;
        std::uint32_t want;
    };
    // In next mode the delay is the latency plus one block, 100 + 480 = 580. In same mode it is
    // the latency itself, and 60000 is cut to 48480, which is 101 blocks.
    for (const Case k : {Case{100, true, 580}, Case{60000, false, 48480}, Case{0, false, 0}, Case{300, false, 300}}) {
        make(1);
        live(k.latency);
        shared->loaded.store(false);
        shared->modeNext.store(k.next);
        // A continuous ramp over enough blocks to fill the delay.
        const std::size_t blocks = k.want / N + 2;
        std::vector<float> b;
        for (std::size_t j = 0; j < blocks; ++j) {
            // Block j starts at 480j + 1, so the ramp runs on across blocks.
            b = ramp(static_cast<float>(j * N + 1));
            run(b);
        }
        EXPECT_EQ(node->current_delay(), k.want);
        const float first_in = static_cast<float>((blocks - 1) * N + 1);
        // For a delay of 580 three blocks run: the last starts at 961, so its first output must be
        // 961 - 580 = 381.
        EXPECT_EQ(b[0], first_in - static_cast<float>(k.want)) << k.latency;
    }
}

TEST_F(Node, ALatencyChangeClearsTheLine) {
    live(100);
    shared->loaded.store(false);
    auto b = ramp(1.0f);
    run(b);
    mapping->u32(L::kTotalLatencyOff).store(200);
    b = ramp(1000.0f);
    run(b);
    // Had the line kept the first ramp, its tail would come out here, starting with 281.
    for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(b[i], 0.0f) << i;
    EXPECT_EQ(b[200], 1000.0f);
}

TEST_F(Node, HeartbeatAge) {
    live();
    // With no wait budget an unanswered block returns at once.
    shared->budgetUs.store(0);
    // 250 ms old: down; 240 ms old: the block is sent (and missed: nobody answers).
    mapping->u64(L::kHeartbeatOff).store(host::heartbeat_now_ms() - 250);
    auto b = ramp(1.0f);
    run(b);
    EXPECT_EQ(shared->down.load(), 1u);
    // A block that is down is not sent, so it uses up no sequence number.
    EXPECT_EQ(node->sequence(), 0u);
    mapping->u64(L::kHeartbeatOff).store(host::heartbeat_now_ms() - 240);
    run(b);
    EXPECT_EQ(shared->down.load(), 1u);
    EXPECT_EQ(node->sequence(), 1u);
    // The processing flag must be exactly 1.
    mapping->u32(L::kRackActiveOff).store(2);
    run(b);
    EXPECT_EQ(shared->down.load(), 2u);
}

TEST_F(Node, SameModeTakesTheBlockJustSent) {
    live();
    shared->budgetUs.store(0);
    // The host answers sequence 1 before the node looks (played by hand beforehand).
    auto b = ramp(1.0f);
    // host_process() reads the ring, so the block is put there first; the node then sends the same
    // samples as sequence 1.
    std::copy(b.begin(), b.end(), mapping->input_channel(1, 0));
    host_process(1, 2.0f);
    run(b);
    // Input sample 10 is 11, doubled to 22.
    EXPECT_EQ(b[10], 22.0f);
    EXPECT_EQ(shared->blocks.load(), 1u);
    EXPECT_EQ(shared->misses.load(), 0u);
}

TEST_F(Node, SameModeWithoutAnAnswerWaitsTheBudgetThenPlaysDry) {
    live();
    shared->budgetUs.store(1500);
    // The glitch counter outlives a single test, so the increase is checked and not the total.
    const auto glitches = engine::glitch::glitch_count(0, engine::glitch::kPluginMiss);
    auto b = ramp(1.0f);
    const auto in = b;
    run(b);
    EXPECT_EQ(b, in);
    EXPECT_GE(shared->waitUs.load(), 1500u);
    // After a single wait the longest and the sum are the same.
    EXPECT_EQ(shared->maxWaitUs.load(), shared->waitUs.load());
    // A missed block still counts as a block, so blocks include the misses.
    EXPECT_EQ(shared->blocks.load(), 1u);
    EXPECT_EQ(shared->misses.load(), 1u);
    EXPECT_EQ(engine::glitch::glitch_count(0, engine::glitch::kPluginMiss), glitches + 1);
}

TEST_F(Node, NextModeTakesThePreviousBlockWithoutWaiting) {
    live();
    shared->modeNext.store(true);
    // A large budget, so that any wait would show in waitUs.
    shared->budgetUs.store(5000);
    auto b1 = ramp(1.0f);
    run(b1);  // sequence 1: nothing before it, a miss
    EXPECT_EQ(shared->misses.load(), 1u);
    EXPECT_EQ(shared->waitUs.load(), 0u);
    host_process(1, 3.0f);
    auto b2 = ramp(5000.0f);
    run(b2);  // sequence 2 gets block 1's result
    // Block 1 began with 1, tripled to 3; the 5000 just sent is not due until the next block.
    EXPECT_EQ(b2[0], 3.0f);
    EXPECT_EQ(shared->misses.load(), 1u);
    // The host skipped 3 and answered 4: block 3's ring slot still holds an older tag.
    auto b3 = ramp(1.0f);
    run(b3);
    auto b4 = ramp(1.0f);
    std::copy(b4.begin(), b4.end(), mapping->input_channel(4, 0));
    host_process(4, 1.0f);
    mapping->output_tag(3).store(0);
    auto b4_sent = ramp(9.0f);
    run(b4_sent);  // sequence 4 wants 3: processed is past it, the tag is not 3
    // The three misses: sequence 1 had no predecessor, 3 wanted the unanswered 2, and 4 wanted 3,
    // whose tag is 0. The processed count alone would have accepted the last one.
    EXPECT_EQ(shared->misses.load(), 3u);
}

TEST_F(Node, NewNodesContinueTheSequence) {
    live();
    shared->budgetUs.store(0);
    auto b = ramp(1.0f);
    run(b);
    run(b);
    // The start value comes from the shared mapping, so a rebuilt node does not reuse numbers
    // whose old answers may still be in the ring.
    PluginRackNode second(mapping, shared, 1);
    EXPECT_EQ(second.sequence(), 2u);
}

TEST_F(Node, SpeakersNodeWithOneSliceUsesOneChannel) {
    make(2);
    live();
    shared->budgetUs.store(0);
    auto left = ramp(1.0f);
    // A marker value, to show whether the node writes the second channel.
    std::fill(mapping->input_channel(1, 1), mapping->input_channel(1, 1) + N, -7.0f);
    std::span<float> s(left);
    node->process(&s, 1);
    EXPECT_EQ(mapping->input_channel(1, 0)[5], 6.0f);
    EXPECT_EQ(mapping->input_channel(1, 1)[5], -7.0f);  // channel 1 untouched
}

TEST_F(Node, StereoExchangeAndNoAllocations) {
    make(2);
    live();
    shared->budgetUs.store(0);
    auto l = ramp(1.0f), r = ramp(-500.0f);
    // Both channels are answered in advance, since a zero budget leaves no time for it later.
    std::copy(l.begin(), l.end(), mapping->input_channel(1, 0));
    std::copy(r.begin(), r.end(), mapping->input_channel(1, 1));
    host_process(1, 0.5f, 2);
    std::span<float> s[2] = {l, r};
    // The count covers process() alone; the vectors and spans are set up before it starts.
    alloc_count::start_counting();
    node->process(s, 2);
    alloc_count::stop_counting();
    EXPECT_EQ(alloc_count::allocations(), 0u);
    // Left sample 1 is 2, halved to 1; right sample 0 is -500, halved to -250.
    EXPECT_EQ(l[1], 1.0f);
    EXPECT_EQ(r[0], -250.0f);
}

}  // namespace
}  // namespace bnk::plugins
