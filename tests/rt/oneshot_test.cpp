/*
 * Exercises a channel that carries at most one answer from a sender to a receiver, first on one
 * thread and then across two. The single-threaded cases pin the error each end reports once the
 * answer is sent, taken or can no longer come. The fixture swaps a simulated clock in for the
 * platform clock, so its timed waits end only by an answer, a drop or a step of that clock. The
 * last case races answers and drops against waits on the clock that was in place before.
 */
#include "platform/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/sim/sim_clock.hpp"
#include "rt/stress.hpp"
#include "support/idle_wait.hpp"

namespace bnk::rt::oneshot {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, AnswerArrivesExactlyOnce) {
    auto [tx, rx] = channel<std::string>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
    EXPECT_FALSE(tx.answered());

    ASSERT_TRUE(tx.send("first").has_value());
    EXPECT_TRUE(tx.answered());
    EXPECT_EQ(tx.send("second").error(), SendError::already_sent);

    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "first");
    // The one answer is taken; nothing else can come.
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
    EXPECT_EQ(rx.recv().error(), RecvError::closed);
}

TEST(Oneshot, AnswerSentBeforeTheSenderDropsIsStillDelivered) {
    auto [tx, rx] = channel<int>();
    ASSERT_TRUE(tx.send(3).has_value());
    // Assigning an empty Sender drops the channel's sending end, so recv has to prefer the stored
    // 3 over reporting closed.
    tx = Sender<int>();
    EXPECT_EQ(rx.recv().value(), 3);
}

TEST(Oneshot, DroppedSenderWakesAWaitingReceiver) {
    auto ch = channel<int>();
    std::thread worker([tx = std::move(ch.sender)]() mutable {
        std::this_thread::sleep_for(20ms);  // let the receiver block first
        tx = Sender<int>();                 // gone without answering
    });
    // The result is closed in either order; the worker's sleep only makes it likely that the
    // receiver is already blocked, which is the path that needs a wake.
    EXPECT_EQ(ch.receiver.recv().error(), RecvError::closed);
    worker.join();
}

TEST(Oneshot, SendToAGoneReceiverIsReportedAndStillCountsAsTheAnswer) {
    auto [tx, rx] = channel<std::unique_ptr<int>>();
    EXPECT_FALSE(tx.receiver_closed());
    rx = Receiver<std::unique_ptr<int>>();
    EXPECT_TRUE(tx.receiver_closed());
    // This send fails but uses up the one answer, so the next one reports already_sent and not
    // receiver_closed again.
    EXPECT_EQ(tx.send(std::make_unique<int>(1)).error(), SendError::receiver_closed);
    EXPECT_EQ(tx.send(std::make_unique<int>(2)).error(), SendError::already_sent);
}

TEST(Oneshot, MovingASenderOverAnotherClosesTheOverwrittenChannel) {
    auto a = channel<int>();
    auto b = channel<int>();
    // The assignment drops a's first sender, which closes a's channel, and takes over b's sending
    // end. From here a.sender answers b.receiver, as the 8 below shows.
    a.sender = std::move(b.sender);
    EXPECT_EQ(a.receiver.try_recv().error(), RecvError::closed);
    ASSERT_TRUE(a.sender.send(8).has_value());
    EXPECT_EQ(b.receiver.try_recv().value(), 8);
}

// Waits on simulated time: the wait ends exactly when the simulated clock says so,
// whatever the real time.
class OneshotSimTime : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = platform::clock_ptr();
        platform::set_clock(sim_);
    }
    void TearDown() override { platform::set_clock(saved_); }

    // Polls until n waits are registered on the simulated clock. Advancing earlier could move time
    // before recv_for has worked out its deadline, and the wait would then outlast the test's
    // steps.
    void wait_for_sleepers(int n) {
        ASSERT_TRUE(bnk::test::eventually([&] { return sim_->sleepers() >= n; }));
    }

    std::shared_ptr<platform::sim::SimClock> sim_ = std::make_shared<platform::sim::SimClock>();
    std::shared_ptr<platform::Clock> saved_;
};

TEST_F(OneshotSimTime, TimesOutOnlyWhenSimulatedTimeReachesTheDeadline) {
    auto [tx, rx] = channel<int>();
    const auto start = sim_->steady_now();
    std::atomic<bool> done{false};
    Receiver<int>::Outcome outcome = std::unexpected(RecvError::empty);
    // outcome is a plain object: the main thread reads it only after join, while done is atomic
    // because it is read during the wait.
    std::thread waiter([&, &rx = rx] {
        outcome = rx.recv_for(10s);
        done = true;
    });
    wait_for_sleepers(1);
    sim_->advance(9s);
    std::this_thread::sleep_for(20ms);  // a spell for an early time-out to show
    EXPECT_FALSE(done.load());
    sim_->advance(1s);
    waiter.join();
    EXPECT_EQ(outcome.error(), RecvError::timed_out);
    EXPECT_EQ(sim_->steady_now() - start, 10s);
    // A timed-out wait leaves the channel open: a late answer can still be taken.
    ASSERT_TRUE(tx.send(1).has_value());
    EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST_F(OneshotSimTime, AnswerOrDropEndsTheWaitWithoutTimeMoving) {
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answer" : "drop");
        auto ch = channel<int>();
        const auto start = sim_->steady_now();
        std::thread worker([&, tx = std::move(ch.sender)]() mutable {
            wait_for_sleepers(1);
            if (answer) (void)tx.send(5);
        });
        // Nothing advances the clock here, so the hour never passes and only the answer, or the
        // sender dying with the worker's closure, can end the wait.
        auto got = ch.receiver.recv_for(1h);
        worker.join();
        if (answer) {
            EXPECT_EQ(got.value(), 5);
        } else {
            EXPECT_EQ(got.error(), RecvError::closed);
        }
        EXPECT_EQ(sim_->steady_now(), start);
    }
}

TEST_F(OneshotSimTime, AutoAdvancingClockEndsTheWaitAtTheDeadline) {
    sim_->set_auto_advance(true);
    auto [tx, rx] = channel<int>();
    const auto start = sim_->steady_now();
    EXPECT_EQ(rx.recv_until(start + 250ms).error(), RecvError::timed_out);
    EXPECT_EQ(sim_->steady_now() - start, 250ms);
}

// Answers and drops racing with timed waits on the real clock: every receiver gets the
// value, or "closed" when the sender dropped, never a time-out and never a lost wake.
TEST(OneshotStress, RacingAnswersAndDrops) {
    const int rounds = static_cast<int>(test::stress_count(4'000));
    const test::StressRun run;
    int wrong = 0;
    // An interval of 1 makes the run check its time allowance before each round, since a round
    // costs a whole thread.
    for (int i = 0; run.more(static_cast<std::size_t>(i), static_cast<std::size_t>(rounds), 1); ++i) {
        auto ch = channel<int>();
        const bool answer = i % 3 != 0;
        std::thread worker([tx = std::move(ch.sender), answer, i]() mutable {
            if (answer) (void)tx.send(i);
        });
        // The limit turns a lost wake into a time-out that counts as wrong, where an endless wait
        // would hang the test.
        auto got = ch.receiver.recv_for(10s);
        worker.join();
        if (answer) wrong += !(got && *got == i);
        else wrong += got.has_value() || got.error() != RecvError::closed;
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace bnk::rt::oneshot
