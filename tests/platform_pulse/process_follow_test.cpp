// Which sink inputs the desktop capture records as views of the server come in: whatever
// order the views arrive in (the capture's own first reading and the supervisor's race),
// what is recorded is the newest view's, so a player that started between two readings
// is not dropped by the older one arriving last; and from one view to the next a
// recording is kept, dropped or made anew as its sink input stays, ends, moves or its
// stream fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/pulse_process_follow.hpp"

namespace bnk::test {
namespace {

using platform::pulse::FollowedInputs;
using platform::pulse::WantedInput;

struct FakeRecording {
    std::uint32_t input = 0;
    std::uint32_t sink = 0;
    std::string monitor;
    bool dead = false;
    int made = 0;  // which recording this is, in the order they were made
};

// A capture's recordings; `made` and `dropped` count what was done to the server.
struct FakeCapture {
    FollowedInputs followed;
    std::vector<std::unique_ptr<FakeRecording>> have;
    int made = 0;
    std::vector<std::uint32_t> dropped;

    bool tell(std::uint64_t seq, const std::vector<WantedInput>& wanted) {
        const auto drop = [&](const FakeRecording& r) { dropped.push_back(r.input); };
        const auto add = [&](const WantedInput& w) {
            have.push_back(std::make_unique<FakeRecording>(w.input, w.sink, w.monitor, false, ++made));
        };
        return followed.apply(seq, have, wanted, drop, add);
    }
    // Sink input -> sink, as recorded.
    std::map<std::uint32_t, std::uint32_t> recorded() const {
        std::map<std::uint32_t, std::uint32_t> out;
        for (auto& r : have) out[r->input] = r->sink;
        return out;
    }
};

WantedInput wanted_on(std::uint32_t input, std::uint32_t sink) {
    return {input, sink, "sink" + std::to_string(sink) + ".monitor"};
}

std::map<std::uint32_t, std::uint32_t> by_input(const std::vector<WantedInput>& v) {
    std::map<std::uint32_t, std::uint32_t> out;
    for (auto& w : v) out[w.input] = w.sink;
    return out;
}

TEST(ProcessFollow, WhateverOrderViewsArriveInTheNewestOnesRecordingsStay) {
    // Read in this order: one player; a second joins; the first moves to another sink.
    const std::array<std::vector<WantedInput>, 3> views{{
        {wanted_on(7, 1)},
        {wanted_on(7, 1), wanted_on(9, 1)},
        {wanted_on(7, 2), wanted_on(9, 1)},
    }};
    std::array<std::uint64_t, 3> order{1, 2, 3};
    do {
        SCOPED_TRACE(::testing::Message() << "told " << order[0] << order[1] << order[2]);
        FakeCapture c;
        std::uint64_t newest = 0;
        std::size_t dropped = 0;
        int made = 0;
        for (const auto seq : order) {
            EXPECT_EQ(c.tell(seq, views[seq - 1]), seq > newest);
            newest = std::max(newest, seq);
            if (newest == 3 && seq != 3) {
                // An older view told after the newest takes nothing off and makes nothing.
                EXPECT_EQ(c.dropped.size(), dropped);
                EXPECT_EQ(c.made, made);
            }
            dropped = c.dropped.size();
            made = c.made;
        }
        EXPECT_EQ(c.recorded(), by_input(views[2]));
        for (auto& r : c.have) EXPECT_EQ(r->monitor, wanted_on(r->input, r->sink).monitor);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(ProcessFollow, FromOneViewToTheNextARecordingIsKeptDroppedOrMadeAnew) {
    struct Case {
        const char* what;
        std::vector<WantedInput> before;
        bool failed;  // the first recording's stream failed meanwhile
        std::vector<WantedInput> after;
        std::vector<std::uint32_t> dropped;
        std::vector<std::uint32_t> made;  // sink inputs recorded anew
    };
    const std::vector<Case> cases{
        {"unchanged", {wanted_on(7, 1)}, false, {wanted_on(7, 1)}, {}, {}},
        {"ended", {wanted_on(7, 1), wanted_on(9, 1)}, false, {wanted_on(9, 1)}, {7}, {}},
        {"moved to another sink", {wanted_on(7, 1)}, false, {wanted_on(7, 2)}, {7}, {7}},
        {"its recording failed", {wanted_on(7, 1)}, true, {wanted_on(7, 1)}, {7}, {7}},
        {"joined", {wanted_on(7, 1)}, false, {wanted_on(7, 1), wanted_on(9, 2)}, {}, {9}},
        {"all gone (the server left)", {wanted_on(7, 1), wanted_on(9, 2)}, false, {}, {7, 9}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        FakeCapture c;
        ASSERT_TRUE(c.tell(1, k.before));
        c.have.front()->dead = k.failed;
        const int before = c.made;
        ASSERT_TRUE(c.tell(2, k.after));
        EXPECT_EQ(c.dropped, k.dropped);
        std::vector<std::uint32_t> made;
        for (auto& r : c.have)
            if (r->made > before) made.push_back(r->input);
        EXPECT_EQ(made, k.made);
        EXPECT_EQ(c.recorded(), by_input(k.after));
        for (auto& r : c.have) EXPECT_EQ(r->monitor, wanted_on(r->input, r->sink).monitor);
    }
}

}  // namespace
}  // namespace bnk::test
