// Places of a ring's frames: only jumps are kept; the reader counts on from the last one,
// learns where the next comes, and a jump that found no room is not lost.
#include <gtest/gtest.h>

#include "rt/position_marks.hpp"

namespace bnk::rt {
namespace {

TEST(PositionMarks, RunsThatFollowOnAreOneAndJumpsAreToldWhereTheyCome) {
    PositionMarks m(4);
    EXPECT_FALSE(m.position_of(0));
    m.place(0, 1000);
    m.place(480, 1480);  // follows on
    m.place(960, 5000);  // a jump
    EXPECT_EQ(m.position_of(0), 1000);
    EXPECT_EQ(m.position_of(500), 1500);
    EXPECT_EQ(m.next_jump(500), 960u);
    EXPECT_EQ(m.position_of(959), 1959);
    EXPECT_EQ(m.position_of(960), 5000);
    EXPECT_EQ(m.position_of(1000), 5040);
    EXPECT_FALSE(m.next_jump(1000));
}

TEST(PositionMarks, AJumpThatFindsNoRoomWaitsForTheWritersNextRun) {
    PositionMarks m(1);
    m.place(0, 0);
    m.place(100, 900);  // no room: waits with the writer
    EXPECT_EQ(m.position_of(0), 0);
    EXPECT_EQ(m.position_of(50), 50);
    // The reader has taken the first; the waiting jump goes in with the next run.
    m.place(200, 1000);
    EXPECT_EQ(m.position_of(100), 900);
    EXPECT_EQ(m.position_of(200), 1000);
}

}  // namespace
}  // namespace bnk::rt
