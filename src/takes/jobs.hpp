#pragma once
// The queue of long take jobs (mastering, stems, transcripts, downloads, DAWproject
// exports, song renders): one job at a time in submission order on "bnk-takes", with
// progress, cancel and the outcome of the last 20 finished jobs. Every change is told
// to one change callback, which start-up points at the "takes:state" event.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::json {
class Writer;
}

namespace bnk::takes {

inline constexpr std::size_t kKeptFinishedJobs = 20;
// Progress notices with an unchanged step go out at most this often.
inline constexpr platform::Nanos kProgressNoticeGap = std::chrono::milliseconds(250);
inline constexpr std::string_view kCancelled = "Cancelled";

enum class JobState : std::uint8_t { queued = 0, running = 1, done = 2, failed = 3, cancelled = 4 };

std::string_view job_state_name(JobState s);
inline bool is_finished(JobState s) { return static_cast<std::uint8_t>(s) >= 2; }

struct Job {
    std::uint64_t id = 0;
    std::string kind;
    std::string take;
    std::string label;
    JobState state = JobState::queued;
    float progress = 0.0f;
    std::string step;
    std::optional<std::string> error;
    std::optional<nlohmann::json> result;
    std::uint64_t queuedMs = 0;
    std::optional<std::uint64_t> finishedMs;

    // The jobs JSON of one job (every key present).
    nlohmann::json to_value() const;
};

// The jobs JSON of a list, as compact text (the single-precision progress written in
// its shortest form).
std::string jobs_json_text(const std::vector<Job>& jobs);
void write_jobs(json::Writer& w, const std::vector<Job>& jobs);
nlohmann::json jobs_to_value(const std::vector<Job>& jobs);

class JobQueue;

// What a job body gets: its share of the job's progress, the cancel flag and the id.
struct JobContext {
    std::optional<std::string> fixed_step;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<JobQueue> queue;
    std::uint64_t job_id = 0;
    float range_start = 0.0f;
    float range_end = 1.0f;

    bool cancelled() const { return cancel && cancel->load(); }
    // "Cancelled" once the job was asked to stop; bodies call it between units of work.
    Status check_cancelled() const;
    // A copy for one stage: the stage's share a..b of this range, its text shown for
    // every report made through it.
    JobContext narrowed(float a, float b, std::string step) const;
    // Reports a fraction of this context's range (see JobQueue::report_progress).
    void report(float fraction, std::string_view step) const;
};

using JobBody = std::function<Result<nlohmann::json>(JobContext)>;

class JobQueue : public std::enable_shared_from_this<JobQueue> {
public:
    // Times come from `clock` (the platform clock unless a test passes its own).
    static std::shared_ptr<JobQueue> create(std::shared_ptr<platform::Clock> clock = platform::clock_ptr());
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // The new job's id. Never fails; a worker that cannot start is tried again at the
    // next submission.
    std::uint64_t submit(std::string kind, std::string take, std::string label, JobBody body);
    // A queued or running job of exactly this kind and take.
    bool is_active(std::string_view kind, std::string_view take) const;
    // Cancels a queued job at once, or asks the running one to stop.
    Status cancel(std::uint64_t id);
    std::vector<Job> list() const;
    std::optional<Job> job(std::uint64_t id) const;
    void report_progress(const JobContext& ctx, float fraction, std::string_view step);
    // Replaces the change callback; it runs after the state lock is released, one call at
    // a time, and may call list().
    void set_notifier(std::function<void()> callback);

    // Stops the queue for the program's exit: pending jobs are cancelled, the running
    // body is asked to stop (so a child process it started ends) and the worker is
    // joined. Later submissions are recorded as cancelled and never run.
    void stop();

private:
    explicit JobQueue(std::shared_ptr<platform::Clock> clock);
    void worker_loop();
    void prune_finished();  // state lock held
    void notify();
    Job* find(std::uint64_t id);  // state lock held
    std::uint64_t now_ms() const;

    std::shared_ptr<platform::Clock> clock_;
    mutable std::mutex m_;  // the state lock
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::deque<std::pair<std::uint64_t, JobBody>> pending_;
    std::optional<platform::SteadyTime> last_notice_;
    std::uint64_t running_id_ = 0;
    std::shared_ptr<std::atomic<bool>> running_cancel_;
    std::uint64_t next_id_ = 1;
    bool worker_started_ = false;
    bool stopping_ = false;
    std::thread worker_;

    std::mutex callback_m_;  // the callback lock
    std::function<void()> callback_;
};

}  // namespace bnk::takes
