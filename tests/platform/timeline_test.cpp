// The places a connection's streams give their cycles: the driver's positions with what the
// graph did not run folded away, and a cycle one of ours runs late, after the driver moved
// on, kept at the place the others ran it at.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/linux/pipewire/timeline.hpp"

namespace bnk::platform::pipewire {
namespace {

constexpr std::uint64_t kDuration = 256;

// One stream's run of a cycle: which stream, the driver and position it read, and what the
// timeline must give it.
struct CycleRun {
    char stream;
    std::uint64_t position;
    std::int64_t at;
    bool ahead = false;
    bool waited = false;
    std::uint32_t driver = 7;
    bool soon = true;  // in the same wake as the last cycle's first node
};

struct Case {
    std::string name;
    std::vector<CycleRun> runs;
};

TEST(Timeline, PlacesEachStreamsCycleWhereTheOthersRanIt) {
    const std::vector<Case> cases = {
        {"two playbacks and a capture, each cycle in order",
         {{'p', 1000, 1000}, {'q', 1000, 1000}, {'c', 1000, 1000}, {'p', 1256, 1256}, {'q', 1256, 1256},
          {'c', 1256, 1256}}},
        {"the graph waited two cycles: every stream goes on where it was, the wait told once",
         {{'p', 1000, 1000}, {'c', 1000, 1000}, {'p', 1768, 1256, false, true}, {'c', 1768, 1256, false, true},
          {'p', 2024, 1512}, {'c', 2024, 1512}}},
        {"the driver moved on while the capture's cycle waited behind the playbacks'",
         {{'p', 1000, 1000}, {'c', 1000, 1000}, {'p', 1512, 1256, false, true}, {'c', 1768, 1256, true, true},
          {'p', 1768, 1512}, {'c', 1768, 1512}, {'p', 2024, 1768}, {'c', 2024, 1768}}},
        {"one playback read the driver's next cycle while the other had not run this one",
         {{'p', 1000, 1000}, {'q', 1000, 1000}, {'p', 1256, 1256}, {'q', 1512, 1256, true}, {'p', 1512, 1512},
          {'q', 1512, 1512}}},
        {"a stream that owes the last cycle and reads a later position than the next: its wakes came as one",
         {{'p', 1000, 1000}, {'q', 1000, 1000}, {'p', 1256, 1256}, {'q', 1768, 1512, false, true},
          {'p', 1768, 1512, false, true}, {'q', 2024, 1768}}},
        {"a stream that owes the last cycle and reads the next position a cycle after the others ran it missed it: "
         "it is in the next one, not a cycle behind them from then on",
         {{'p', 1000, 1000}, {'q', 1000, 1000}, {'p', 1256, 1256}, {'q', 1512, 1512, false, false, 7, false},
          {'p', 1512, 1512}, {'q', 1768, 1768}, {'p', 1768, 1768}}},
        {"a stream that ran the last cycle and reads a later position is in the next one",
         {{'p', 1000, 1000}, {'p', 1256, 1256}, {'p', 1512, 1512}}},
        {"a stream new to the timeline takes the cycle it reads",
         {{'p', 1000, 1000}, {'p', 1256, 1256}, {'c', 1512, 1512}, {'p', 1512, 1512}}},
        {"another driver's first cycle follows on from the last one's",
         {{'p', 1000, 1000}, {'c', 1000, 1000}, {'p', 90000, 1256, false, false, 9},
          {'c', 90000, 1256, false, false, 9}, {'p', 90256, 1512, false, false, 9}}},
        {"a driver made anew under the last one's id, its position from the start, follows on alike",
         {{'p', 100000, 100000}, {'c', 100000, 100000}, {'p', 512, 100256}, {'c', 512, 100256}, {'p', 768, 100512},
          {'c', 768, 100512}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        std::map<char, std::pair<std::uint32_t, std::int64_t>> owed;  // driver, next place
        for (std::size_t k = 0; k < c.runs.size(); ++k) {
            const CycleRun& r = c.runs[k];
            SCOPED_TRACE("run " + std::to_string(k));
            std::optional<std::int64_t> mine;
            if (auto it = owed.find(r.stream); it != owed.end() && it->second.first == r.driver)
                mine = it->second.second;
            const auto placed = t.place(r.driver, r.position, kDuration, mine, r.soon);
            EXPECT_EQ(placed.at, r.at);
            EXPECT_EQ(placed.ahead, r.ahead);
            EXPECT_EQ(t.waited(placed.at, placed.at), r.waited);
            owed[r.stream] = {r.driver, placed.at + static_cast<std::int64_t>(kDuration)};
        }
    }
}

// Who held the graph at a wait, from the data thread's watch (set for a quarter cycle after
// the next cycle was due, from the last cycle's start), and whether a cycle runs behind the
// driver's own time.
TEST(Timeline, TellsAWaitForTheProgramsOwnThreadFromAnother) {
    constexpr std::int64_t kCycle = 5'333'333, kMs = 1'000'000;
    struct WaitCase {
        const char* name;
        std::int64_t rang;  // when the watch went off after the last cycle began (0: not yet)
        std::int64_t now;   // when the cycle after the wait ran
        std::optional<std::int64_t> driver_behind;  // how far the driver ran behind its time then
        bool ours;
    };
    const std::vector<WaitCase> cases = {
        {"the watch went off on time: the thread was free while another node held the graph", 6 * kMs + 700'000,
         12 * kMs, std::nullopt, false},
        {"the watch went off late: the thread itself stood still", 12 * kMs, 12 * kMs + 100'000, std::nullopt, true},
        {"the watch was due and has not gone off: the thread only runs now", 0, 12 * kMs, std::nullopt, true},
        {"a wait shorter than the watch's time tells nobody", 0, 7 * kMs, std::nullopt, false},
        {"the driver stood still as long as the wait (the server, or the machine): the server's, whatever the watch", 0,
         80 * kMs, 80 * kMs - kCycle, false},
        {"the driver stood still for most of a long wait: the server's", 12 * kMs, 150 * kMs, 150 * kMs - 2 * kCycle,
         false},
        {"one of a burst of cycles owed: the server's", 0, 80 * kMs, INT64_MAX / 2, false},
        {"the thread held 150 ms, the driver a cycle late only as it came back: the program's", 0, 150 * kMs, kMs,
         true},
        {"the thread held 150 ms while the watch rang late, the driver just due: the program's", 150 * kMs,
         150 * kMs + 50'000, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        const std::int64_t start = 1'000 * kMs;
        const std::int64_t due = t.watch_for(start, kCycle);
        EXPECT_EQ(due, start + kCycle * 5 / 4);
        if (c.rang) {
            t.watch_rang = start + c.rang;
            t.watch_late = t.watch_rang - due;
        }
        t.tell_wait(start + c.now, c.driver_behind, kCycle);
        EXPECT_EQ(t.waited_ours, c.ours);
    }
    Timeline t;
    t.began = 0;
    EXPECT_FALSE(t.behind(100 * kMs, 100 * kMs + kCycle, kCycle)) << "a cycle on time";
    EXPECT_TRUE(t.behind(100 * kMs, 99 * kMs, kCycle)) << "its next cycle due already";
    t.began = 100 * kMs;
    EXPECT_TRUE(t.behind(100 * kMs + kCycle / 4, 100 * kMs + 2 * kCycle, kCycle)) << "one of a burst owed";
    EXPECT_FALSE(t.behind(100 * kMs + kCycle, 100 * kMs + 2 * kCycle, kCycle)) << "a cycle after the last";
}

}  // namespace
}  // namespace bnk::platform::pipewire
