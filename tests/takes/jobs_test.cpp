// The take job queue: one job at a time in submission order, cancel before and while a
// job runs, the outcome of a body, pruning to 20 finished jobs, and the 250 ms progress
// throttle on the simulated clock.
#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

#include "platform/sim/sim_clock.hpp"
#include "support/idle_wait.hpp"
#include "takes/jobs.hpp"

namespace bnk::takes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Holds job bodies until the test lets them go.
struct Gate {
    // Guards `open` and `waiting`, which the test and the job's thread both touch.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Counts arrivals and is not lowered again, so has_waiter() stays true after the gate has
    // opened.
    int waiting = 0;
    void wait() {
        std::unique_lock lk(m);
        // Counted before blocking: once has_waiter() is true, the body has run as far as the gate.
        ++waiting;
        // The predicate covers spurious wakeups and a release that came before the wait, in which
        // case the body goes straight through.
        cv.wait(lk, [&] { return open; });
    }
    void release() {
        std::lock_guard g(m);
        // Stays open for good, so one release lets through the jobs that reach this gate later.
        open = true;
        cv.notify_all();
    }
    bool has_waiter() {
        std::lock_guard g(m);
        return waiting > 0;
    }
};

class Queue : public ::testing::Test {
protected:
    void SetUp() override {
        // The queue reads the simulated clock, so finish times and the throttle move only when a
        // test advances it.
        queue = JobQueue::create(clock);
        // Counted in an atomic, since notices can come from the job's thread as well as from the
        // test's.
        queue->set_notifier([this] { notices.fetch_add(1); });
    }
    // Stopped here and not left to the destructors: members declared after `queue`, such as `m`
    // and `last_ctx`, are destroyed before it, and a body may still use them.
    void TearDown() override { queue->stop(); }

    std::optional<Job> job(std::uint64_t id) { return queue->job(id); }
    // Polls until the job has reached an end state. An id with no job counts as not finished.
    bool finished(std::uint64_t id) {
        return test::eventually([&] { auto j = job(id); return j && is_finished(j->state); });
    }
    // A body that waits at the gate, then answers `outcome`.
    JobBody gated(Gate& gate, Result<json> outcome, std::vector<std::uint64_t>* order = nullptr) {
        // `outcome` is copied, but `gate` and `order` are only referred to, so they must outlive
        // the job.
        return [&gate, outcome, order, this](JobContext ctx) -> Result<json> {
            {
                // Recorded before the gate, so a test that sees has_waiter() can rely on
                // `last_ctx`. The block ends before the wait, because tests take `m` while the
                // body is held.
                std::lock_guard g(m);
                if (order) order->push_back(ctx.job_id);
                last_ctx = ctx;
            }
            gate.wait();
            return outcome;
        };
    }

    std::shared_ptr<platform::sim::SimClock> clock = std::make_shared<platform::sim::SimClock>();
    std::shared_ptr<JobQueue> queue;
    std::atomic<int> notices{0};
    std::mutex m;
    // A copy of the running job's context. It lets the test look at the cancel flag and report
    // progress in the body's place.
    std::optional<JobContext> last_ctx;
};

TEST_F(Queue, RunsOneAtATimeInSubmissionOrder) {
    // Two gates, so that the first job can be held while the other one shows whether a later body
    // has started.
    Gate first, rest;
    std::vector<std::uint64_t> order;
    const auto a = queue->submit("stems", "replay:a", "Split a into stems", gated(first, json{{"n", 1}}, &order));
    const auto b = queue->submit("stems", "replay:b", "Split b into stems", gated(rest, json{{"n", 2}}, &order));
    const auto c = queue->submit("master", "replay:a", "Master a", gated(rest, json{{"n", 3}}, &order));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    ASSERT_TRUE(test::eventually([&] { return first.has_waiter(); }));
    // The second body waits behind the first, never beside it.
    EXPECT_EQ(job(a)->state, JobState::running);
    EXPECT_EQ(job(a)->step, "Starting…");
    EXPECT_EQ(job(b)->state, JobState::queued);
    EXPECT_EQ(job(b)->step, "Waiting…");
    EXPECT_FALSE(rest.has_waiter());
    // Active means the same kind and the same take: each of the two refusals below changes just
    // one of them.
    EXPECT_TRUE(queue->is_active("stems", "replay:b"));
    EXPECT_FALSE(queue->is_active("stems", "replay:c"));
    EXPECT_FALSE(queue->is_active("master", "replay:b"));
    // Opened while the first job is still held, so the later bodies will not block and the order
    // recorded is the queue's own.
    rest.release();
    first.release();
    // Jobs run one by one, so the end of the last means that all three are over.
    ASSERT_TRUE(finished(c));
    EXPECT_EQ(order, (std::vector<std::uint64_t>{a, b, c}));
    const auto done = job(c);
    EXPECT_EQ(done->state, JobState::done);
    EXPECT_EQ(done->step, "Done");
    EXPECT_EQ(done->progress, 1.0f);
    EXPECT_EQ(done->result, (json{{"n", 3}}));
    // The clock is not advanced in this test, so the finish time can be compared exactly.
    EXPECT_EQ(done->finishedMs, std::chrono::duration_cast<std::chrono::milliseconds>(clock->system_now().time_since_epoch()).count());
    // Finished jobs no longer count as active: the same take may be queued again.
    EXPECT_FALSE(queue->is_active("stems", "replay:b"));

    const json v = done->to_value();
    // Keys are present even when they have no value: `error` is there as null for a job that went
    // well.
    for (const char* key : {"id", "kind", "take", "label", "state", "progress", "step", "error", "result", "queuedMs", "finishedMs"})
        EXPECT_TRUE(v.contains(key)) << key;
    EXPECT_EQ(v["state"], "done");
    EXPECT_TRUE(v["error"].is_null());
    // Whole progress is written as 1.0 and not 1, so the field keeps the look of a fraction.
    EXPECT_THAT(jobs_json_text({*done}), ::testing::HasSubstr("\"progress\":1.0,"));
}

TEST_F(Queue, CancelBeforeItRuns) {
    Gate gate;
    bool ran = false;
    const auto a = queue->submit("stems", "replay:a", "a", gated(gate, json(1)));
    const auto b = queue->submit("stems", "replay:b", "b", [&ran](JobContext) -> Result<json> {
        ran = true;
        return json(2);
    });
    const auto c = queue->submit("stems", "replay:c", "c", [](JobContext) -> Result<json> { return json(3); });
    ASSERT_TRUE(test::eventually([&] { return gate.has_waiter(); }));
    // Read while the first job is held at its gate, so the only notice expected after it is the
    // one from the cancel.
    const int before = notices.load();
    ASSERT_TRUE(queue->cancel(b));
    EXPECT_EQ(notices.load(), before + 1);
    const auto cancelled = job(b);
    // A waiting job is ended inside cancel() itself, so its state can be read at once, without
    // polling.
    EXPECT_EQ(cancelled->state, JobState::cancelled);
    EXPECT_EQ(cancelled->step, "Cancelled");
    EXPECT_TRUE(cancelled->finishedMs.has_value());
    gate.release();
    // The third job stands behind the cancelled one, so its end proves that the queue has passed
    // over it.
    ASSERT_TRUE(finished(c));
    EXPECT_FALSE(ran);
    EXPECT_EQ(job(a)->state, JobState::done);
    EXPECT_EQ(job(c)->state, JobState::done);
}

// A running job is asked to stop; whatever its body then answers, it is not "failed".
TEST_F(Queue, CancelWhileItRuns) {
    struct Case {
        Result<json> outcome;
        JobState state;
        std::string step;
    };
    // A body that still delivers a value keeps it and ends as done. An error after a cancel
    // request counts as cancelled, whatever its text says.
    const std::vector<Case> cases = {
        {json("kept"), JobState::done, "Done"},
        {fail("Cancelled"), JobState::cancelled, "Cancelled"},
        {fail("the disk went away"), JobState::cancelled, "Cancelled"},
    };
    for (const auto& c : cases) {
        Gate gate;
        const auto id = queue->submit("master", "t", "l", gated(gate, c.outcome));
        ASSERT_TRUE(test::eventually([&] { return gate.has_waiter(); }));
        ASSERT_TRUE(queue->cancel(id));
        // cancel() only raises the flag and changes the step text; the job goes on running until
        // its body returns, and the gate does not look at the flag.
        EXPECT_EQ(job(id)->state, JobState::running);
        EXPECT_EQ(job(id)->step, "Cancelling…");
        {
            std::lock_guard g(m);
            ASSERT_TRUE(last_ctx && last_ctx->cancelled());
            EXPECT_EQ(last_ctx->check_cancelled().error(), "Cancelled");
        }
        gate.release();
        ASSERT_TRUE(finished(id));
        const auto j = job(id);
        EXPECT_EQ(j->state, c.state) << c.step;
        EXPECT_EQ(j->step, c.step);
        // "the disk went away" is not kept as an error once a cancel was asked for.
        EXPECT_FALSE(j->error.has_value());
    }
}

TEST_F(Queue, BodyOutcomes) {
    // Nobody asked for a cancel here: the error text "Cancelled" from the body is enough to end
    // the job as cancelled.
    const auto cancelled = queue->submit("k", "t", "l", [](JobContext) -> Result<json> { return fail("Cancelled"); });
    const auto failed = queue->submit("k", "t", "l", [](JobContext ctx) -> Result<json> {
        ctx.report(0.4f, "Measuring the take…");
        return fail("Could not open x.wav: No such file");
    });
    // An exception does not end the queue's thread; it becomes the job's error, with a prefix
    // before its text.
    const auto thrown = queue->submit("k", "t", "l", [](JobContext) -> Result<json> { throw std::runtime_error("boom"); });
    // The last of the three, so the other two are over as well.
    ASSERT_TRUE(finished(thrown));
    EXPECT_EQ(job(cancelled)->state, JobState::cancelled);
    EXPECT_FALSE(job(cancelled)->error.has_value());
    const auto f = job(failed);
    EXPECT_EQ(f->state, JobState::failed);
    EXPECT_EQ(f->step, "Failed");
    EXPECT_EQ(f->error, "Could not open x.wav: No such file");
    EXPECT_FLOAT_EQ(f->progress, 0.4f);  // kept at its last value
    EXPECT_EQ(job(thrown)->state, JobState::failed);
    EXPECT_EQ(job(thrown)->error, "takes task failed: boom");
}

TEST_F(Queue, CancelRefusals) {
    const auto id = queue->submit("k", "t", "l", [](JobContext) -> Result<json> { return json(nullptr); });
    ASSERT_TRUE(finished(id));
    const int before = notices.load();
    EXPECT_EQ(queue->cancel(id).error(), "That job has already finished");
    EXPECT_EQ(queue->cancel(99).error(), "There is no job 99");
    // Neither refusal changed a job, so no notice went out.
    EXPECT_EQ(notices.load(), before);
}

TEST_F(Queue, KeepsTheTwentyNewestFinishedJobs) {
    std::uint64_t last = 0;
    // Ids 1 to 25 are given out; with 20 finished jobs kept, 1 to 5 drop out and 6 is the oldest
    // left.
    for (int i = 0; i < 25; ++i) last = queue->submit("k", "t", "l", [](JobContext) -> Result<json> { return json(1); });
    ASSERT_TRUE(finished(last));
    Gate gate;
    const auto running = queue->submit("k", "t", "running", gated(gate, json(2)));
    const auto waiting = queue->submit("k", "t", "waiting", gated(gate, json(3)));
    ASSERT_TRUE(test::eventually([&] { return gate.has_waiter(); }));
    auto list = queue->list();
    // 20 finished, one running and one waiting: jobs that are not finished do not count towards
    // the limit.
    ASSERT_EQ(list.size(), 22u);
    EXPECT_EQ(list.front().id, 6u);
    EXPECT_EQ(list[19].id, 25u);
    EXPECT_EQ(list[20].id, running);
    EXPECT_EQ(list[21].id, waiting);
    // Ids keep growing after pruning.
    EXPECT_EQ(waiting, 27u);
    gate.release();
    ASSERT_TRUE(finished(waiting));
    list = queue->list();
    ASSERT_EQ(list.size(), 20u);
    // Jobs 26 and 27 have now finished as well, which pushes out 6 and 7.
    EXPECT_EQ(list.front().id, 8u);
}

TEST_F(Queue, ProgressNoticesAreThrottled) {
    Gate gate;
    const auto id = queue->submit("k", "t", "l", gated(gate, json(1)));
    ASSERT_TRUE(test::eventually([&] { return gate.has_waiter(); }));
    JobContext ctx;
    {
        std::lock_guard g(m);
        // Copied out under the lock. The body stays at its gate, so the reports below are the only
        // ones for this job.
        ctx = *last_ctx;
    }
    struct Step {
        std::chrono::milliseconds advance;
        float fraction;
        const char* step;
        bool notice;
    };
    // The clock stands at 0, 0, 249, 250, 251 and 261 ms in turn. A notice starts the 250 ms anew:
    // the last row comes 10 ms after the one at 251 and stays silent.
    const std::vector<Step> steps = {
        {0ms, 0.1f, "Measuring…", true},     // a new step text
        {0ms, 0.2f, "Measuring…", false},    // same text at once
        {249ms, 0.3f, "Measuring…", false},  // still under 250 ms
        {1ms, 0.4f, "Measuring…", true},     // 250 ms since the last notice
        {1ms, 0.5f, "Limiting…", true},      // a new text is told at once
        {10ms, 0.6f, "Limiting…", false},
    };
    for (const auto& s : steps) {
        clock->advance(s.advance);
        const int before = notices.load();
        ctx.report(s.fraction, s.step);
        // report() notifies before it returns, so the count can be read directly after it.
        EXPECT_EQ(notices.load() - before, s.notice ? 1 : 0) << s.step << " " << s.fraction;
        // The throttle holds back notices only: the job's progress and text are up to date after
        // each report.
        EXPECT_FLOAT_EQ(job(id)->progress, s.fraction);
        EXPECT_EQ(job(id)->step, s.step);
    }
    // A stage maps its fractions into its share and shows its own text.
    const JobContext stage = ctx.narrowed(0.5f, 0.75f, "Cleaning…");
    // Progress is 0.5 + fraction × 0.25, so 0.5 gives 0.625. Fractions outside 0 to 1 are held at
    // the ends of the share: -0.5 gives 0.5 and 2.0 gives 0.75.
    const std::vector<std::pair<float, float>> mapped = {{-0.5f, 0.5f}, {0.5f, 0.625f}, {2.0f, 0.75f}};
    for (const auto& [fraction, progress] : mapped) {
        stage.report(fraction, "inner text");
        EXPECT_FLOAT_EQ(job(id)->progress, progress);
        EXPECT_EQ(job(id)->step, "Cleaning…");
    }
    gate.release();
    ASSERT_TRUE(finished(id));
    // A report for a job no longer running changes nothing.
    ctx.report(0.1f, "late");
    EXPECT_EQ(job(id)->step, "Done");
}

TEST_F(Queue, StopCancelsTheRunningJobAndWhatWaits) {
    std::atomic<bool> saw_cancel{false};
    // This body ends only when it sees the cancel, so stop() has to raise the flag before it waits
    // for the job.
    const auto running = queue->submit("k", "t", "l", [&](JobContext ctx) -> Result<json> {
        while (!ctx.cancelled()) std::this_thread::sleep_for(1ms);
        saw_cancel = true;
        return fail("Cancelled");
    });
    const auto waiting = queue->submit("k", "t", "l", [](JobContext) -> Result<json> { return json(1); });
    // Makes sure that stop() meets a body that is running and not one that still waits.
    ASSERT_TRUE(test::eventually([&] { return job(running)->state == JobState::running; }));
    queue->stop();
    // Read without polling: by the time stop() returns, the body has ended. TearDown calls stop()
    // once more, so a second call has to be harmless.
    EXPECT_TRUE(saw_cancel);
    EXPECT_EQ(job(running)->state, JobState::cancelled);
    EXPECT_EQ(job(waiting)->state, JobState::cancelled);
    // Nothing starts once the queue stopped.
    const auto late = queue->submit("k", "t", "l", [](JobContext) -> Result<json> { return json(1); });
    EXPECT_EQ(job(late)->state, JobState::cancelled);
}

}  // namespace
}  // namespace bnk::takes
