/*
 * Runs submitted bodies one after another on a single worker thread and keeps a record of each job
 * for listing. submit adds a record and a pending body, worker_loop takes the oldest body, runs it
 * without the lock and writes the outcome back, and the body reports through its JobContext. m_
 * guards the records, the pending bodies and the running job's cancel flag, while callback_m_
 * guards the change callback alone. State is changed under m_ and notify is called after its
 * release, because the callback may read the list. stop ends the queue for good.
 */
#include "takes/jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "json/writer.hpp"

namespace bnk::takes {

namespace {

constexpr std::string_view kLog = "brannock_lib::takes::jobs";

float clamp01(float v) {
    if (!(v >= 0.0f)) return 0.0f;  // NaN too
    return std::min(v, 1.0f);
}

// Streams the same keys as Job::to_value, so a key added to one belongs in the other too.
void write_job(json::Writer& w, const Job& j) {
    w.begin_object();
    w.key("id").u64(j.id);
    w.key("kind").str(j.kind);
    w.key("take").str(j.take);
    w.key("label").str(j.label);
    w.key("state").str(job_state_name(j.state));
    w.key("progress").f32(j.progress);
    w.key("step").str(j.step);
    w.key("error").opt_str(j.error);
    w.key("result");
    if (j.result) w.value(*j.result);
    else w.null();
    w.key("queuedMs").u64(j.queuedMs);
    w.key("finishedMs");
    if (j.finishedMs) w.u64(*j.finishedMs);
    else w.null();
    w.end_object();
}

}  // namespace

std::string_view job_state_name(JobState s) {
    switch (s) {
        case JobState::queued: return "queued";
        case JobState::running: return "running";
        case JobState::done: return "done";
        case JobState::failed: return "failed";
        case JobState::cancelled: return "cancelled";
    }
    // Reached only by a value outside the five enumerators.
    return "queued";
}

nlohmann::json Job::to_value() const {
    nlohmann::json v = nlohmann::json::object();
    v["id"] = id;
    v["kind"] = kind;
    v["take"] = take;
    v["label"] = label;
    v["state"] = std::string(job_state_name(state));
    // JSON has no NaN or infinity, so such a progress becomes null.
    if (std::isfinite(progress)) v["progress"] = static_cast<double>(progress);
    else v["progress"] = nullptr;
    v["step"] = step;
    v["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
    v["result"] = result ? *result : nlohmann::json(nullptr);
    v["queuedMs"] = queuedMs;
    v["finishedMs"] = finishedMs ? nlohmann::json(*finishedMs) : nlohmann::json(nullptr);
    return v;
}

void write_jobs(json::Writer& w, const std::vector<Job>& jobs) {
    w.begin_array();
    for (const auto& j : jobs) write_job(w, j);
    w.end_array();
}

std::string jobs_json_text(const std::vector<Job>& jobs) {
    json::Writer w(json::Layout::Compact, 64 + jobs.size() * 200);
    write_jobs(w, jobs);
    return w.take();
}

nlohmann::json jobs_to_value(const std::vector<Job>& jobs) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& j : jobs) a.push_back(j.to_value());
    return a;
}

// ---- JobContext ----

Status JobContext::check_cancelled() const {
    if (cancelled()) return fail(std::string(kCancelled));
    return {};
}

JobContext JobContext::narrowed(float a, float b, std::string step) const {
    JobContext c = *this;
    c.fixed_step = std::move(step);
    const float span = range_end - range_start;
    c.range_start = range_start + span * a;
    c.range_end = range_start + span * b;
    return c;
}

// Without a queue the report is dropped, so a body can run outside one.
void JobContext::report(float fraction, std::string_view step) const {
    if (queue) queue->report_progress(*this, fraction, step);
}

// ---- JobQueue ----

std::shared_ptr<JobQueue> JobQueue::create(std::shared_ptr<platform::Clock> clock) {
    // The constructor is private, which rules out make_shared, and shared_from_this needs the
    // queue to be owned by a shared_ptr.
    return std::shared_ptr<JobQueue>(new JobQueue(std::move(clock)));
}

JobQueue::JobQueue(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

JobQueue::~JobQueue() {
    // The worker holds the queue while it lives, so it has ended (or was left behind by
    // a stop that could not wait) when this runs.
    if (worker_.joinable()) {
        // A thread cannot join itself. This case arises when the worker's own reference to the
        // queue was the last one.
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else worker_.join();
    }
}

std::uint64_t JobQueue::now_ms() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count();
    // A system clock set before 1970 reads as 0 instead of wrapping to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The pointer is good only under the lock and until prune_finished, which may erase records.
Job* JobQueue::find(std::uint64_t id) {
    for (auto& j : jobs_)
        if (j.id == id) return &j;
    return nullptr;
}

void JobQueue::notify() {
    // The callback runs with this lock held, which keeps calls from overlapping and makes
    // set_notifier wait for a call in progress. A callback must therefore not call set_notifier or
    // stop, and m_ must not be held here.
    std::lock_guard g(callback_m_);
    if (callback_) callback_();
}

void JobQueue::set_notifier(std::function<void()> callback) {
    // Receives the previous callback so that its captures are destroyed after the lock is
    // released.
    std::function<void()> old;
    {
        std::lock_guard g(callback_m_);
        old = std::exchange(callback_, std::move(callback));
    }
}

std::uint64_t JobQueue::submit(std::string kind, std::string take, std::string label, JobBody body) {
    std::uint64_t id = 0;
    // Declared outside the locked block, so a refused body and its captures are destroyed without
    // the lock.
    JobBody dropped;
    {
        std::lock_guard g(m_);
        id = next_id_++;
        Job j;
        j.id = id;
        j.kind = std::move(kind);
        j.take = std::move(take);
        j.label = std::move(label);
        j.step = "Waiting…";
        j.queuedMs = now_ms();
        if (stopping_) {
            // The program is closing: nothing starts any more.
            j.state = JobState::cancelled;
            j.step = "Cancelled";
            j.finishedMs = j.queuedMs;
            jobs_.push_back(std::move(j));
            dropped = std::move(body);
            prune_finished();
        } else {
            jobs_.push_back(std::move(j));
            pending_.emplace_back(id, std::move(body));
            if (!worker_started_) {
                worker_started_ = true;
                try {
                    // The thread's copy keeps the queue alive until worker_loop returns, so
                    // dropping the outside references does not end the worker; stop does.
                    auto self = shared_from_this();
                    worker_ = crash::start_thread("bnk-takes", [self] { self->worker_loop(); });
                } catch (const std::system_error& e) {
                    // The job stays pending. Once a later submission gets the worker started, it
                    // runs first, in its old place.
                    worker_started_ = false;
                    log::warn(kLog, "takes: could not start the job worker: {}", e.what());
                }
            }
        }
    }
    cv_.notify_one();
    notify();
    return id;
}

bool JobQueue::is_active(std::string_view kind, std::string_view take) const {
    std::lock_guard g(m_);
    return std::any_of(jobs_.begin(), jobs_.end(),
                       [&](const Job& j) { return !is_finished(j.state) && j.kind == kind && j.take == take; });
}

Status JobQueue::cancel(std::uint64_t id) {
    JobBody dropped;  // destroyed after the lock is released
    {
        std::unique_lock lk(m_);
        // running_id_ keeps its value after a job ends, so the presence of running_cancel_ is what
        // tells that something is running. The job's state stays "running" until its body returns.
        if (running_cancel_ && running_id_ == id) {
            running_cancel_->store(true);
            if (auto* j = find(id)) j->step = "Cancelling…";
            lk.unlock();
            notify();
            return {};
        }
        auto it = std::find_if(pending_.begin(), pending_.end(), [id](const auto& p) { return p.first == id; });
        if (it != pending_.end()) {
            dropped = std::move(it->second);
            pending_.erase(it);
            if (auto* j = find(id)) {
                j->state = JobState::cancelled;
                j->step = "Cancelled";
                j->finishedMs = now_ms();
            }
            prune_finished();
            lk.unlock();
            notify();
            return {};
        }
        // A finished job that was already pruned is no longer found and gets the "no job" answer
        // below.
        const Job* j = find(id);
        if (j && is_finished(j->state)) return fail("That job has already finished");
    }
    return fail(fmt::format("There is no job {}", id));
}

std::vector<Job> JobQueue::list() const {
    std::lock_guard g(m_);
    return {jobs_.begin(), jobs_.end()};
}

std::optional<Job> JobQueue::job(std::uint64_t id) const {
    std::lock_guard g(m_);
    for (const auto& j : jobs_)
        if (j.id == id) return j;
    return std::nullopt;
}

void JobQueue::report_progress(const JobContext& ctx, float fraction, std::string_view step) {
    if (ctx.fixed_step) step = *ctx.fixed_step;
    // The fraction is clamped before and after scaling: a report of 1.5 in the range 0.2 to 0.6
    // counts as 1 and stores 0.6.
    const float f = clamp01(fraction);
    const float value = clamp01(ctx.range_start + f * (ctx.range_end - ctx.range_start));
    {
        std::lock_guard g(m_);
        Job* j = find(ctx.job_id);
        // A finished job never changes again, whatever a late report says.
        if (!j || is_finished(j->state)) return;
        // Stored even when the notice below is held back, so a list taken in between shows the
        // latest value.
        j->progress = value;
        bool changed = false;
        if (j->step != step) {
            j->step = std::string(step);
            changed = true;
        }
        const auto now = clock_->steady_now();
        // A new step text skips the gap. With an unchanged step, reports at 0, 100 and 250 ms
        // after a notice at 0 send just the last one. The time of the last notice carries over
        // from one job to the next.
        if (!changed && last_notice_) {
            // A clock that reads earlier than the last notice counts as no time passed.
            const auto passed = now > *last_notice_ ? now - *last_notice_ : platform::Nanos{0};
            if (passed < kProgressNoticeGap) return;
        }
        last_notice_ = now;
    }
    notify();
}

// Removes from the front, so the earliest submitted finished jobs go first, whatever order they
// ended in. With 23 finished records three are dropped; queued and running ones stay.
void JobQueue::prune_finished() {
    std::size_t finished = std::count_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return is_finished(j.state); });
    for (auto it = jobs_.begin(); finished > kKeptFinishedJobs && it != jobs_.end();) {
        if (is_finished(it->state)) {
            it = jobs_.erase(it);
            --finished;
        } else {
            ++it;
        }
    }
}

void JobQueue::worker_loop() {
    for (;;) {
        std::uint64_t id = 0;
        JobBody body;
        // A new flag for each job, so a cancel meant for one cannot reach the next.
        std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
        {
            std::unique_lock lk(m_);
            cv_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
            // Tested before the pending list, so a stop wins over waiting work.
            if (stopping_) return;
            id = pending_.front().first;
            body = std::move(pending_.front().second);
            pending_.pop_front();
            running_cancel_ = flag;
            running_id_ = id;
            if (auto* j = find(id)) {
                j->state = JobState::running;
                j->step = "Starting…";
            }
        }
        notify();

        Result<nlohmann::json> outcome = fail(std::string(kCancelled));
        // An exception leaving a thread function would terminate the program, so it becomes a
        // failed outcome and the worker goes on to the next job.
        try {
            outcome = body(JobContext{std::nullopt, flag, shared_from_this(), id, 0.0f, 1.0f});
        } catch (const std::exception& e) {
            outcome = fail(fmt::format("takes task failed: {}", e.what()));
        } catch (...) {
            outcome = fail("takes task failed: unknown failure");
        }
        // Frees the body's captures before the job is shown as finished, and outside the lock.
        body = nullptr;

        {
            std::lock_guard g(m_);
            // Cleared under the same lock that sets the final state, so a later cancel finds a
            // finished job and not a running one.
            running_cancel_.reset();
            if (auto* j = find(id)) {
                j->finishedMs = now_ms();
                // A body that succeeds counts as done even if a cancel was requested meanwhile.
                // With an error, a raised flag makes the job cancelled whatever the error text
                // says, and the error is stored only for a failed job.
                if (outcome) {
                    j->state = JobState::done;
                    j->progress = 1.0f;
                    j->step = "Done";
                    j->result = std::move(*outcome);
                } else if (flag->load() || outcome.error() == kCancelled) {
                    j->state = JobState::cancelled;
                    j->step = "Cancelled";
                } else {
                    j->state = JobState::failed;
                    j->step = "Failed";
                    j->error = std::move(outcome.error());
                }
            }
            prune_finished();
        }
        notify();
    }
}

void JobQueue::stop() {
    std::deque<std::pair<std::uint64_t, JobBody>> dropped;
    std::thread worker;
    {
        std::lock_guard g(m_);
        if (stopping_) return;
        stopping_ = true;
        const auto now = now_ms();
        // Takes the bodies out under the lock so that they can be destroyed after it is released.
        dropped.swap(pending_);
        for (const auto& [id, body] : dropped)
            if (auto* j = find(id)) {
                j->state = JobState::cancelled;
                j->step = "Cancelled";
                j->finishedMs = now;
            }
        if (running_cancel_) {
            running_cancel_->store(true);
            if (auto* j = find(running_id_)) j->step = "Cancelling…";
        }
        prune_finished();
        // The worker needs m_ to record its last outcome, so joining it under the lock would
        // deadlock. Moving the handle out also leaves the destructor nothing to join.
        worker = std::move(worker_);
    }
    cv_.notify_all();
    dropped.clear();
    // Nothing is told any more: the program is closing.
    set_notifier(nullptr);
    if (worker.joinable()) {
        // Taken when stop is called from the worker itself, for example by a job body.
        if (worker.get_id() == std::this_thread::get_id()) worker.detach();
        else worker.join();
    }
}

}  // namespace bnk::takes
