#pragma once
// Saves of one module file written off the caller's thread and merged: the first change of
// a burst waits a short moment, counted from that change, for those that follow; then the
// newest text is written once through the module's own writer. flush() and stop() cut the
// wait short, so nothing queued is lost on the way out.
//
// Until a text is on disk it is also kept where the crash path finds it:
// write_unsaved_files() puts each such text in place with system calls alone, so a fatal
// signal does not lose a change that was already answered.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "log/threads.hpp"
#include "platform/clock.hpp"
#include "result.hpp"
#include "settings_files/files.hpp"

namespace bnk::settings {

// A module file's newest text while it is not on disk yet, kept where the crash path
// finds it. For modules that time their own saves; GatheredSaver keeps one itself.
class UnsavedCopy {
public:
    explicit UnsavedCopy(const std::filesystem::path& path, AtomicOptions options = {});
    ~UnsavedCopy();
    UnsavedCopy(const UnsavedCopy&) = delete;
    UnsavedCopy& operator=(const UnsavedCopy&) = delete;
    // The text a save would write now (the file's unknown entries are added here); one
    // thread at a time.
    void keep(std::string text);
    // The kept text reached the disk.
    void written();

private:
    int slot_ = -1;  // in the crash path's table; -1 when it has none
};

class GatheredSaver {
public:
    // The file's text from a copy of the record, made at once on the caller's thread so
    // that the crash path holds it before the change is answered.
    using MakeText = std::function<Result<std::string>()>;
    // Puts a text on disk and reports its own failures (the module's words).
    using WriteFn = std::function<Status(std::string_view text)>;
    // Short enough that a change is on disk well within 300 ms of its answer, long enough
    // to merge the changes of a dragged slider.
    static constexpr platform::Nanos kGather = std::chrono::milliseconds(100);

    // `path` is where the crash path writes a text that did not reach the disk (none: it
    // is not written there); `clock` times the wait (none: each change is written at once).
    GatheredSaver(crash::ThreadName thread_name, std::optional<std::filesystem::path> path, AtomicOptions options,
                  WriteFn write, std::shared_ptr<platform::Clock> clock, platform::Nanos gather = kGather);
    ~GatheredSaver();
    GatheredSaver(const GatheredSaver&) = delete;
    GatheredSaver& operator=(const GatheredSaver&) = delete;

    // Queues the newest content (its text kept for the crash path); never blocks on the file.
    void request(MakeText make);
    // Waits until every queued content is on disk (or its write failed).
    void flush();
    // Flushes and ends the writer thread.
    void stop();
    std::uint64_t writes() const { return writes_.load(); }

private:
    void run();
    // Takes the newest queued text for the next write; with the lock held.
    void take_newest(std::unique_lock<std::mutex>& lk);
    bool write_made(std::unique_lock<std::mutex>& lk);

    WriteFn write_;
    std::shared_ptr<platform::Clock> clock_;
    platform::Nanos gather_;
    std::optional<UnsavedCopy> unsaved_;
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Result<std::string>> pending_;  // the newest text, not yet taken
    std::optional<std::string> made_;  // the newest text, not yet on disk
    std::optional<std::string> made_error_;  // why the newest record gave no text
    std::optional<platform::SteadyTime> first_at_;
    std::uint64_t requested_ = 0, taken_ = 0, done_ = 0;
    int flushing_ = 0;  // callers waiting in flush(): no gathering while they wait
    bool stopping_ = false;
    std::atomic<std::uint64_t> writes_{0};
    std::thread thread_;
};

// Writes every text that a saver holds and has not written yet (through a sibling named
// like "engine.json.crash-tmp", synced, then renamed over the file). Uses only
// async-signal-safe calls: for the crash handler. Afterwards no saver touches those texts.
void write_unsaved_files() noexcept;

}  // namespace bnk::settings
