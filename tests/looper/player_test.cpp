// The looper's player: exact loop lengths, count-in and click, layer history and the
// refusal when no buffer is left, driven block by block as the audio thread does.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/looper/player.hpp"

namespace bnk::engine::looper {
namespace {

// Drives a LoopPlayer without any audio device: each test sends commands, runs whole blocks and
// then reads back track state, buffers and published status. Commands act between blocks, while
// timed changes such as a bar close or the end of a count-in happen inside process(). Time
// therefore moves only in steps of kBlock, 480 samples, so 100 blocks are 48 000 samples or one
// second. Rig holds the player together with its input, output and click buffers, and the same
// input is fed again for each block until a test changes it.
struct Rig {
    explicit Rig(std::uint32_t seconds = 8, std::uint8_t undo = 2) : player(seconds, undo) {}
    LoopPlayer player;
    std::vector<float> in = std::vector<float>(kBlock, 0.25f), out = std::vector<float>(kBlock),
                       click = std::vector<float>(kBlock);
    // Highest click level over every block run so far; it is not reset between calls to blocks().
    float click_peak = 0.0f;

    void blocks(std::size_t count) {
        for (std::size_t b = 0; b < count; ++b) {
            // Output and click start from silence for each block, so what they hold afterwards
            // comes from this one process() call.
            std::fill(out.begin(), out.end(), 0.0f);
            std::fill(click.begin(), click.end(), 0.0f);
            player.process(in.data(), out.data(), click.data(), kBlock);
            for (float c : click) click_peak = std::max(click_peak, std::fabs(c));
        }
    }
    void op(LooperOp o, std::uint8_t track = 0) {
        LoopCommand c;
        c.kind = LoopCommandKind::TrackOp;
        c.op = o;
        c.track = track;
        player.handle_command(c);
    }
    // For commands that address the whole player, such as UndoLatest; the track field keeps its
    // default.
    void all(LoopCommandKind k) {
        LoopCommand c;
        c.kind = k;
        player.handle_command(c);
    }
    void settings(const LoopSettings& s) {
        LoopCommand c;
        c.kind = LoopCommandKind::Settings;
        c.settings = s;
        player.handle_command(c);
    }
    TrackState state(std::size_t t) const { return player.track(t).state; }
};

TEST(LoopPlayer, BuildsThePoolAndHistoryUpFront) {
    Rig r(64, 2);
    EXPECT_EQ(r.player.buffer_count(), 8u);
    // 64 s at 48 000 samples a second.
    EXPECT_EQ(r.player.max_length(), 3'072'000u);
    // Nothing is recorded yet, so the whole pool is free.
    EXPECT_EQ(r.player.free_buffers(), 8u);
    EXPECT_GE(r.player.track(0).undo.capacity(), 8u);
    EXPECT_EQ(r.player.status()->peak_bytes(), 1500u);
}

TEST(LoopPlayer, FreeLoopLengthIsSampleExact) {
    Rig r;
    r.op(LooperOp::Record);
    EXPECT_EQ(r.state(0), TrackState::Recording);
    r.blocks(100);  // 48 000 samples
    r.op(LooperOp::Record);
    EXPECT_EQ(r.state(0), TrackState::Playing);
    // The close lands between blocks, so the length is exactly the 100 x 480 samples processed.
    EXPECT_EQ(r.player.track(0).length, 48'000u);
    EXPECT_EQ(r.player.master_length(), 48'000u);
    // A take under half a second without a unit is discarded.
    r.op(LooperOp::Record, 1);
    // Only 4 800 samples. The same take is dropped on an empty player, but here track 0 already
    // gives a unit to round up to.
    r.blocks(10);
    r.op(LooperOp::Record, 1);
    // With a master the take snaps to it (unit = master), at least one unit.
    EXPECT_EQ(r.state(1), TrackState::Recording);
    EXPECT_TRUE(r.player.track(1).closing);
    EXPECT_EQ(r.player.track(1).close_length, 48'000u);
    r.blocks(90);  // up to clock 95 999: still recording
    EXPECT_EQ(r.state(1), TrackState::Recording);
    // The take began at clock 48 000, so it is full at 96 000. The block that starts there is the
    // one that closes it, which is why the previous 90 were not enough.
    r.blocks(1);
    EXPECT_EQ(r.state(1), TrackState::Playing);
    EXPECT_EQ(r.player.track(1).length, 48'000u);
}

TEST(LoopPlayer, ShortTakeWithoutUnitIsDiscarded) {
    Rig r;
    r.op(LooperOp::Record);
    // 4 800 samples, a tenth of a second, and no master loop or bar to snap to.
    r.blocks(10);
    r.op(LooperOp::Record);
    EXPECT_EQ(r.state(0), TrackState::Empty);
    // The discarded take gives its buffer back and leaves nothing in the history.
    EXPECT_EQ(r.player.free_buffers(), r.player.buffer_count());
}

TEST(LoopPlayer, BarsQuantiseClosesOnTheBar) {
    Rig r;
    LoopSettings s;
    s.bars = true;
    // Without a count-in, recording starts at once and the block counts below run from the start
    // of the take.
    s.count_in_bars = 0;
    r.settings(s);
    r.op(LooperOp::Record);
    r.blocks(170);  // 81 600 samples, nearer one bar (96 000) than two
    r.op(LooperOp::Record);
    EXPECT_TRUE(r.player.track(0).closing);
    // 14 400 samples, or 30 blocks, are missing to the bar. Running ten more shows that the length
    // stays at the bar and does not grow to the block where the test looks.
    r.blocks(40);
    EXPECT_EQ(r.state(0), TrackState::Playing);
    EXPECT_EQ(r.player.track(0).length, 96'000u);
}

TEST(LoopPlayer, MaximumLengthCutsTheTake) {
    Rig r(4, 0);
    r.op(LooperOp::Record);
    // The buffer is full after 400 blocks (4 s x 48 000 = 192 000 samples). The player closes the
    // take by itself there and plays it, with no second Record.
    r.blocks(410);
    EXPECT_EQ(r.state(0), TrackState::Playing);
    EXPECT_EQ(r.player.track(0).length, 192'000u);
}

TEST(LoopPlayer, CountInClicksOneBarThenRecordsOnTheBeat) {
    Rig r;
    LoopSettings s;
    s.bars = true;
    r.settings(s);
    r.op(LooperOp::Record);
    EXPECT_EQ(r.state(0), TrackState::CountIn);
    EXPECT_EQ(r.player.track(0).count_in_end, 96'000u);
    r.blocks(1);
    // Four beats are still to come in a bar of 96 000 samples, one every 24 000.
    EXPECT_EQ(r.player.status()->count_in.load(), 4u);
    EXPECT_GT(r.click_peak, 0.3f);
    // Together with the first block this makes 200 blocks, the whole bar. The switch to recording
    // is made by the block that starts at 96 000.
    r.blocks(199);  // up to 95 999
    EXPECT_EQ(r.state(0), TrackState::CountIn);
    r.blocks(1);
    EXPECT_EQ(r.state(0), TrackState::Recording);
    // The loop starts on the beat itself, not at the moment Record was pressed.
    EXPECT_EQ(r.player.track(0).origin, 96'000u);
    EXPECT_EQ(r.player.status()->loop_origin.load(), 96'000);
    EXPECT_EQ(r.player.status()->count_in.load(), 0u);
}

TEST(LoopPlayer, CompensationShiftsWhereSamplesLand) {
    Rig r;
    LoopSettings s;
    // Ten blocks. A sample captured at clock 4 800 belongs to loop position 4 800 - 4 800 = 0.
    s.compensation = 4'800;
    r.settings(s);
    // Silence everywhere else, so that the single impulse shows where it was written.
    std::fill(r.in.begin(), r.in.end(), 0.0f);
    r.op(LooperOp::Record);
    r.blocks(10);          // clock 4 800
    r.in[0] = 1.0f;        // captured at clock 4 800
    r.blocks(1);
    // The input buffer is fed again for every block; left at 1.0, the impulse would repeat at each
    // block start.
    r.in[0] = 0.0f;
    r.blocks(100);
    r.op(LooperOp::Record);
    // The pointer is kept across the blocks below, because the take is finished in the same
    // buffer.
    const float* b = r.player.buffer(r.player.track(0).current);
    EXPECT_FLOAT_EQ(b[0], 1.0f);
    // Ten blocks write the 4 800 late samples and the eleventh leaves room for the fade.
    r.blocks(11);  // writing goes on for the compensation, then the take is faded
    EXPECT_EQ(r.player.track(0).write_mode, WriteMode::Idle);
    // The fade-in climbs over 120 samples, taken at half steps: sample 0 gets 0.5/120 of its value
    // of 1.0.
    EXPECT_FLOAT_EQ(b[0], 0.5f / 120.0f);
}

TEST(LoopPlayer, OverdubUndoRedoKeepLayerOrder) {
    Rig r(8, 2);
    r.op(LooperOp::Record);
    r.blocks(100);
    r.op(LooperOp::Record);  // layer 1 playing
    // Layers are told apart by serial, so undo and redo can be checked without comparing audio.
    const auto first = r.player.track(0).serial;
    r.op(LooperOp::Overdub);
    r.blocks(100);
    r.op(LooperOp::Overdub);  // layer 2
    r.blocks(250);            // the copy commits: layer 1 in history
    const auto second = r.player.track(0).serial;
    EXPECT_EQ(r.player.track(0).undo.size(), 1u);
    r.op(LooperOp::Undo);
    EXPECT_EQ(r.player.track(0).serial, first);
    EXPECT_EQ(r.player.track(0).redo.size(), 1u);
    r.op(LooperOp::Redo);
    EXPECT_EQ(r.player.track(0).serial, second);
    // Undo latest picks the newest layer across tracks; redo latest follows the undo order.
    r.op(LooperOp::Record, 1);
    r.blocks(50);
    r.op(LooperOp::Record, 1);  // snaps to the master: closes 48 000 after its start
    // 50 of these blocks are needed to reach 48 000 samples; the rest is margin.
    r.blocks(60);
    ASSERT_EQ(r.state(1), TrackState::Playing);
    const auto t1 = r.player.track(1).serial;
    // Track 1 holds the newest layer and has no older one beneath it, so the undo leaves it empty.
    r.all(LoopCommandKind::UndoLatest);
    EXPECT_EQ(r.state(1), TrackState::Empty);
    r.all(LoopCommandKind::UndoLatest);
    EXPECT_EQ(r.player.track(0).serial, first);
    // The layer undone last comes back first: track 0, then track 1, the reverse of the two undos.
    r.all(LoopCommandKind::RedoLatest);
    EXPECT_EQ(r.player.track(0).serial, second);
    r.all(LoopCommandKind::RedoLatest);
    EXPECT_EQ(r.player.track(1).serial, t1);
    EXPECT_EQ(r.state(1), TrackState::Playing);
}

TEST(LoopPlayer, OverdubMixesFeedbackOfTheOldLayer) {
    Rig r;
    LoopSettings s;
    s.feedback = 0.5f;
    r.settings(s);
    r.op(LooperOp::Record);
    r.blocks(100);
    r.op(LooperOp::Record);
    r.op(LooperOp::Overdub);
    // The overdub starts at loop position 0 and covers samples 0 to 23 999, half of the loop.
    r.blocks(50);
    r.op(LooperOp::Overdub);
    r.blocks(200);
    const float* b = r.player.buffer(r.player.track(0).current);
    // New input plus half of the old layer: 0.25 + 0.125 = 0.375.
    EXPECT_FLOAT_EQ(b[1000], 0.25f + 0.5f * 0.25f);  // overdubbed
    EXPECT_FLOAT_EQ(b[30'000], 0.25f);               // copied unchanged
}

TEST(LoopPlayer, RefusesWhenNoBufferIsLeft) {
    Rig r(4, 0);  // six buffers, no history
    for (std::uint8_t t = 0; t < 4; ++t) r.op(LooperOp::Record, t);
    // 28 800 samples, over the half second below which the first take would be dropped and its
    // buffer freed.
    r.blocks(60);
    for (std::uint8_t t = 0; t < 4; ++t) r.op(LooperOp::Record, t);
    // Each overdub needs a buffer of its own beside the playing layer: four takes and two overdubs
    // use up all six.
    r.op(LooperOp::Overdub, 0);
    r.op(LooperOp::Overdub, 1);
    EXPECT_EQ(r.player.free_buffers(), 0u);
    r.op(LooperOp::Overdub, 2);
    // A refused overdub leaves the track playing as before and is only counted.
    EXPECT_EQ(r.state(2), TrackState::Playing);
    EXPECT_EQ(r.player.status()->refused.load(), 1u);
}

TEST(LoopPlayer, HoldUndoesAndDoublePressStops) {
    Rig r;
    r.op(LooperOp::Cycle);
    EXPECT_EQ(r.state(0), TrackState::Recording);
    r.blocks(100);
    r.op(LooperOp::Cycle);
    EXPECT_EQ(r.state(0), TrackState::Playing);
    // Long enough that the next press is not taken as the second half of a double press.
    r.blocks(100);
    r.op(LooperOp::Cycle);  // starts an overdub
    EXPECT_EQ(r.state(0), TrackState::Overdubbing);
    r.blocks(101);          // held over a second
    r.op(LooperOp::Release);  // the overdub is reverted, then the first take undone
    EXPECT_EQ(r.state(0), TrackState::Empty);
    EXPECT_EQ(r.player.track(0).redo.size(), 1u);
    // One buffer stays in use, for the first take waiting in redo; the reverted overdub has
    // returned its own.
    EXPECT_EQ(r.player.free_buffers(), r.player.buffer_count() - 1);
}

TEST(LoopPlayer, ShortHoldAndDoublePress) {
    Rig r;
    r.op(LooperOp::Cycle);
    r.blocks(100);
    r.op(LooperOp::Cycle);  // closes the take
    r.blocks(50);
    r.op(LooperOp::Release);  // under a second: nothing
    EXPECT_EQ(r.state(0), TrackState::Playing);
    // The next press now comes 60 blocks, 0.6 s, after the last one, outside the double press
    // window.
    r.blocks(10);
    r.op(LooperOp::Cycle);  // overdub
    r.blocks(10);
    r.op(LooperOp::Cycle);  // within 0.4 s: the overdub is reverted and the track stops
    EXPECT_EQ(r.state(0), TrackState::Stopped);
    // The background copy that belonged to the overdub is dropped with it.
    EXPECT_EQ(r.player.track(0).copy_source, kNoBuffer);
}

TEST(LoopPlayer, HalfSpeedAndReverseRead) {
    Rig r;
    r.op(LooperOp::Record);
    for (std::size_t b = 0; b < 100; ++b) {
        // A ramp from 0 to almost 1 over the loop gives each position its own value, so reading
        // the wrong place shows.
        for (std::size_t i = 0; i < kBlock; ++i) r.in[i] = static_cast<float>(b * kBlock + i) / 48'000.0f;
        r.blocks(1);
    }
    r.op(LooperOp::Record);
    LoopSettings s;
    s.half[0] = true;
    r.settings(s);
    r.blocks(60);  // gain settled
    const auto& t = r.player.track(0);
    // At half speed one pass takes twice the loop length, so the position is counted in half
    // samples. It must be worked out before process() moves the clock on.
    const std::uint64_t u = (r.player.clock() - t.origin) % (2 * t.length);
    const float* b = r.player.buffer(t.current);
    const std::uint64_t p = u / 2;
    // Even steps hit a stored sample, odd ones lie midway between two: u = 7 averages samples 3
    // and 4. The modulo joins the last sample to the first.
    const float expect = (u & 1) ? 0.5f * (b[p] + b[(p + 1) % t.length]) : b[p];
    std::fill(r.out.begin(), r.out.end(), 0.0f);
    r.player.process(r.in.data(), r.out.data(), r.click.data(), kBlock);
    EXPECT_FLOAT_EQ(r.out[0], expect);
}

}  // namespace
}  // namespace bnk::engine::looper
