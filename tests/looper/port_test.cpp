// The engine's looper port: parked objects apply commands at once, a running node gets
// them through its ring (busy when full), and a restart hands the loops back. The node's
// block path allocates nothing.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/looper/node.hpp"
#include "support/alloc_counter.hpp"

namespace {
// Exercises the port between a control side that sends commands and an EngineLooper node that
// processes blocks. Without a node, send() acts on the parked player directly; after attach()
// commands wait in a ring until the node's poll_commands(). Each call on the port here is made
// under port.lock(), while the node's own calls take no lock. The flag on this line is raised only
// around node calls, so the allocation counts cover the block path and not the building of
// commands.
thread_local bool t_counted = false;
// Filter given to the allocation counter; the flag is per thread, so other threads read their own,
// which stays false.
bool this_thread_counted() { return t_counted; }
}  // namespace

namespace bnk::engine::looper {
namespace {

// The player, with its whole buffer pool, is allocated here by the sender, before the command goes
// anywhere near the node.
LooperCommand install(std::uint32_t seconds, std::uint8_t undo) {
    LooperCommand c;
    c.kind = LooperCommand::Kind::InstallLooper;
    c.player = std::make_unique<LoopPlayer>(seconds, undo);
    return c;
}
LooperCommand op(LooperOp o, std::uint8_t track = 0) {
    LooperCommand c;
    c.kind = LooperCommand::Kind::TrackOp;
    c.op = o;
    c.track = track;
    return c;
}
LooperCommand routing(bool enabled) {
    LooperCommand c;
    c.kind = LooperCommand::Kind::Routing;
    c.routing.looper_enabled = enabled;
    c.routing.looper_gain = 1.0f;
    return c;
}

TEST(LooperPort, ParkedPlayerTakesCommandsAtOnce) {
    LooperPort port;
    std::lock_guard g(port.lock());
    ASSERT_TRUE(port.send(install(4, 0)));
    ASSERT_TRUE(port.send(op(LooperOp::Record)));
    // No poll and no block were needed: the command has already taken effect when send() returns.
    EXPECT_EQ(port.parked_player()->track(0).state, TrackState::Recording);
    LooperCommand clear;
    clear.kind = LooperCommand::Kind::ClearAll;
    ASSERT_TRUE(port.send(std::move(clear)));
    EXPECT_EQ(port.parked_player()->track(0).state, TrackState::Empty);
}

TEST(LooperPort, RunningNodeGetsCommandsAndLoopsSurviveARestart) {
    LooperPort port;
    std::unique_ptr<EngineLooper> node;
    {
        std::lock_guard g(port.lock());
        ASSERT_TRUE(port.send(install(4, 0)));
        ASSERT_TRUE(port.send(routing(true)));
        // The player and routing set while parked go along with the node.
        node = port.attach();
        EXPECT_TRUE(port.engine_attached());
        // Sent after attach(), so it waits in the ring and takes effect at the first poll in the
        // loop below.
        ASSERT_TRUE(port.send(op(LooperOp::Record)));
    }
    std::vector<float> voice(kBlock, 0.5f);
    for (int b = 0; b < 100; ++b) {
        // Polling before the block makes Record count from the first sample, so 100 blocks give
        // exactly 48 000.
        node->poll_commands();
        node->process_block(voice, {}, 0, 0, 120.0f, 1000 + b);
    }
    {
        std::lock_guard g(port.lock());
        ASSERT_TRUE(port.send(op(LooperOp::Record)));
    }
    // Closes the take before the next block is processed; that block already plays the loop.
    node->poll_commands();
    node->process_block(voice, {}, 0, 0, 120.0f, 5000);
    EXPECT_TRUE(node->ran());
    EXPECT_EQ(node->player()->track(0).length, 48'000u);
    EXPECT_GT(node->output()[10], 0.0f);
    // The ring refuses the 129th command while the node does not poll.
    {
        std::lock_guard g(port.lock());
        int accepted = 0;
        // The poll above emptied the ring, so all 128 places are free when the 200 attempts begin.
        for (int i = 0; i < 200; ++i)
            if (port.send(op(LooperOp::Play, 3))) ++accepted;
        EXPECT_EQ(accepted, 128);
        // Nothing has polled since, so the ring is still full and the caller gets a message to
        // show.
        auto refused = port.send(op(LooperOp::Play, 3));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "The looper is busy; try again.");
    }
    // Stop: the node's objects come back parked; a new start gets them back.
    node.reset();
    {
        std::lock_guard g(port.lock());
        port.detach();
        EXPECT_FALSE(port.engine_attached());
        ASSERT_NE(port.parked_player(), nullptr);
        EXPECT_EQ(port.parked_player()->track(0).length, 48'000u);
        node = port.attach();
    }
    // The poll comes before player() is read, and the recorded loop must still be there.
    node->poll_commands();
    ASSERT_NE(node->player(), nullptr);
    EXPECT_EQ(node->player()->track(0).length, 48'000u);
}

TEST(LooperPort, ReplacedPlayerIsFreedOffTheAudioThread) {
    LooperPort port;
    std::unique_ptr<EngineLooper> node;
    {
        std::lock_guard g(port.lock());
        node = port.attach();
        // With a node attached both players wait in the ring, so a single poll installs the first
        // and then replaces it with the second.
        ASSERT_TRUE(port.send(install(4, 0)));
        ASSERT_TRUE(port.send(install(4, 0)));
    }
    t_counted = true;
    alloc_count::start_counting(&this_thread_counted);
    node->poll_commands();  // the first player is replaced and goes back through the ring
    alloc_count::stop_counting();
    t_counted = false;
    // Swapping players inside the poll must not touch the heap for new memory.
    EXPECT_EQ(alloc_count::allocations(), 0u);
    std::lock_guard g(port.lock());
    // The replaced player is collected here, on the control side.
    port.drain_looper_returns();
    EXPECT_EQ(port.parked_player(), nullptr);  // replacements are dropped, not parked
}

TEST(LooperPort, BlockPathDoesNotAllocate) {
    LooperPort port;
    std::unique_ptr<EngineLooper> node;
    {
        std::lock_guard g(port.lock());
        ASSERT_TRUE(port.send(install(4, 1)));
        ASSERT_TRUE(port.send(routing(true)));
        node = port.attach();
    }
    std::vector<float> voice(kBlock, 0.5f);
    // The flag goes up just for the node's calls. Commands sent between two runs may allocate
    // freely, even though counting stays on for the whole test.
    auto run = [&](int blocks) {
        t_counted = true;
        for (int b = 0; b < blocks; ++b) {
            node->poll_commands();
            node->process_block(voice, voice, 240, 120, 120.0f, 1 + b);
        }
        t_counted = false;
    };
    // The lock is held for one send at a time and is free again before the node runs.
    auto send = [&](LooperCommand c) {
        std::lock_guard g(port.lock());
        EXPECT_TRUE(port.send(std::move(c)));
    };
    auto all = [&](LooperCommand::Kind k) {
        LooperCommand c;
        c.kind = k;
        send(std::move(c));
    };
    alloc_count::start_counting(&this_thread_counted);
    // Four takes at once, then an overdub, undo and redo on each, with background copies.
    for (std::uint8_t t = 0; t < 4; ++t) send(op(LooperOp::Record, t));
    // 57 600 samples, over half a second, so the takes are long enough to be kept.
    run(120);
    for (std::uint8_t t = 0; t < 4; ++t) send(op(LooperOp::Record, t));
    run(5);
    for (std::uint8_t t = 0; t < 4; ++t) {
        send(op(LooperOp::Overdub, t));
        run(30);
        send(op(LooperOp::Overdub, t));
        run(5);
        // Undo and redo reach the node without a block between them.
        send(op(LooperOp::Undo, t));
        send(op(LooperOp::Redo, t));
        // Longer than one pass of the 120-block loop, which gives the background copy time to work
        // before the next track is overdubbed.
        run(130);
    }
    // Half speed and reverse, all-track commands, then a count-in and a fresh take.
    LooperCommand cfg;
    cfg.kind = LooperCommand::Kind::Config;
    cfg.config.half[2] = true;
    cfg.config.reverse[1] = true;
    send(std::move(cfg));
    run(50);
    all(LooperCommand::Kind::StopAll);
    all(LooperCommand::Kind::PlayAll);
    run(20);
    // These commands, the settings and the Record below wait in the ring together until the first
    // poll of the last run.
    all(LooperCommand::Kind::UndoAll);
    all(LooperCommand::Kind::RedoAll);
    all(LooperCommand::Kind::ClearAll);
    LooperCommand bars;
    bars.kind = LooperCommand::Kind::Config;
    bars.config.bars = true;
    send(std::move(bars));
    send(op(LooperOp::Record, 3));
    // A count-in of one bar of 96 000 samples takes 200 blocks, so the run covers it and goes on
    // into the take.
    run(250);
    alloc_count::stop_counting();
    EXPECT_EQ(alloc_count::allocations(), 0u);
    // Shows that the count-in really ended and the fresh take was part of what was counted.
    EXPECT_EQ(node->player()->track(3).state, TrackState::Recording);
}

}  // namespace
}  // namespace bnk::engine::looper
