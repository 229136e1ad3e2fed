#pragma once
// Crash reports: on an uncaught exception (std::terminate), a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) or fatal_error(), a plain-text report
// "crash-YYYYMMDD-HHMMSS-mmm.txt" goes into the logs folder with the time, version,
// operating system, thread, source position, message, call stack and the last log
// lines. Then the logger is flushed, the restore hook runs and the previous handler
// takes over (the process ends as it would have without us).
//
// Inside a signal handler the report is written with async-signal-safe calls only:
// the logs folder is opened as a directory descriptor at installation, every text
// that needs formatting with allocation is prepared then, and the time offset is
// the one last seen by the logger. The recent log lines are written straight from
// the shared ring under its lock; when the lock stays busy for ~100 ms (another
// thread died holding it, or the failing thread itself holds it) the ring is read
// without it, accepting a possibly torn line over no report at all. Two calls
// outside POSIX's async-signal-safe list are relied on: mutex try-locks (a plain
// atomic exchange in glibc) and backtrace(), whose unwinder is loaded at installation.
// The alternate signal stack (for stack overflows) is set up here for the installing
// thread; every other thread the program starts gets its own from log/threads.hpp.
#include <source_location>
#include <string>
#include <string_view>

namespace bnk::crash {

// Fixed message of a failure that carries no text (an exception of a type that is
// neither std::exception nor a string).
inline constexpr std::string_view kNoTextMessage = "the failure carried a value that is not text";
// Message of std::terminate called with no exception in flight.
inline constexpr std::string_view kNoExceptionMessage = "terminate called without an active exception";

// Installs the handlers for std::terminate and the fatal signals, keeping the
// previous ones to chain to. Only the first call in a process takes effect; it
// should run on the main thread, right after init_file_logging. Returns whether
// this call installed them.
bool install_crash_handler(std::string_view version);

// Called after a report has been written, before the previous handler runs: puts
// back what the program changed system-wide (the user's default speakers). It runs
// on the failing thread; `in_signal_handler` tells it that only async-signal-safe
// work is allowed. None by default; a later set replaces an earlier one.
using RestoreHook = void (*)(bool in_signal_handler);
void set_crash_restore_hook(RestoreHook hook);

// Called after a report has been written, first of all: puts the module files' unsaved
// changes on disk. It must be async-signal-safe. None by default.
using SaveHook = void (*)() noexcept;
void set_crash_save_hook(SaveHook hook);

// The operating-system description of reports and the start record: name, edition
// where known, version, joined by blanks ("Debian GNU/Linux 12"). Computed once.
const std::string& os_description();

// Writes a report for a failure on the calling thread and prints the outcome on
// standard error, without ending the process. Returns the report's path, or an
// empty string when none was written. Uses the installed handler's version and
// folder; before installation, "unknown" and logs_folder().
std::string write_crash_report(std::string_view message, const std::source_location* where);

// An unrecoverable error: writes the report (message, file:line:column), flushes
// the log, runs the restore hook and aborts.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

// The exit code of a start that failed fatally.
inline constexpr int kFatalExitCode = 101;

// Ends the process with `code` after a failure that was already reported: flushes the
// log and the standard streams and runs the restore hook. No destructors run, since
// other threads may still be working.
[[noreturn]] void end_after_failure(int code);

// A fatal error of the start: writes the report like fatal_error, prints
// "fatal error at <file:line:column>: <message>" on standard error, and ends the
// process with kFatalExitCode instead of aborting.
[[noreturn]] void fatal_exit(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace bnk::crash
