#pragma once
// The process's logger: filter, console copy on standard error, one file a day in
// the logs folder ("brannock-YYYY-MM-DD.log") and the last 200 lines in memory for
// crash reports.
//
// Filter text (environment variable BRANNOCK_LOG overrides the caller's default):
//   directives[/pattern]
//   directives = comma-separated; each is
//     LEVEL            every target (error, warn, info, debug, trace, off; any case)
//     PREFIX=LEVEL     targets beginning with PREFIX (plain text prefix)
//     PREFIX           targets beginning with PREFIX, every level
//   pattern    = an ECMAScript regular expression that the message must contain
//                (searched, not anchored); applies to every directive.
// A record is judged by the directive with the longest prefix that begins its
// target; a target no directive covers is dropped. A directive that does not parse
// is reported on standard error and skipped. When no directive is left at all,
// errors of every target still pass, so a mistyped variable never silences them.
// Example: BRANNOCK_LOG="info,brannock_lib::engine=debug/resource ring"
//
// BRANNOCK_LOG_STYLE=auto|always|never colours the console copy (auto: only when
// standard error is a terminal).
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_core.hpp"
#include "platform/clock.hpp"

namespace bnk::crash {

// Normal start: info everywhere, the USB access layer at warn. Our libusb wrapper
// (and libusb's own messages routed into the log) use targets beginning "libusb"
// ("libusb::transfer", ...); the BEACN device library above it keeps info.
inline constexpr std::string_view kDefaultLogFilter = "info,libusb=warn";

inline constexpr const char* kLogFilterVar = "BRANNOCK_LOG";
inline constexpr const char* kLogStyleVar = "BRANNOCK_LOG_STYLE";

class LogFilter {
public:
    // Parses filter text; each rejected piece is described in `errors` when given.
    static LogFilter parse(std::string_view text, std::vector<std::string>* errors = nullptr);

    // The decision on level and target alone.
    bool enabled(log::Level level, std::string_view target) const;
    // enabled() and the message pattern.
    bool accepts(log::Level level, std::string_view target, std::string_view message) const;
    // The most verbose level any directive lets through.
    log::Level max_level() const { return max_level_; }

private:
    struct Directive {
        std::string prefix;  // empty: every target
        log::Level level;
    };
    struct Pattern;
    std::vector<Directive> directives_;  // longest prefix first
    std::shared_ptr<const Pattern> pattern_;
    log::Level max_level_ = log::Level::Off;
};

// The last lines the logger wrote, oldest first; shared with the crash report.
class RecentLogLines {
public:
    static constexpr std::size_t kCapacity = 200;

    void push(std::string line);
    std::vector<std::string> snapshot() const;
    std::size_t size() const;

    // For the crash report inside a signal handler, where nothing may allocate:
    // try_lock/unlock around count_unlocked/line_unlocked. i = 0 is the oldest.
    bool try_lock() const { return m_.try_lock(); }
    void unlock() const { m_.unlock(); }
    std::size_t count_unlocked() const { return count_; }
    std::string_view line_unlocked(std::size_t i) const { return slots_[(start_ + i) % kCapacity]; }

private:
    mutable std::mutex m_;
    std::array<std::string, kCapacity> slots_;
    std::size_t start_ = 0;
    std::size_t count_ = 0;
};

// The process's one RecentLogLines, created empty on first use.
std::shared_ptr<RecentLogLines> recent_log_lines();

enum class ConsoleStyle : std::uint8_t { Off, Plain, Colour };

// "2025-01-31T14:03:07.026 WARN  brannock_lib::engine: engine: text" (local time).
std::string format_log_line(platform::SystemTime t, log::Level level, std::string_view target,
                            std::string_view message);

// The logs folder: logs_dir(), else <temp>/Brannock/logs.
std::filesystem::path logs_folder();

// Deletes "brannock-YYYY-MM-DD.log" files in `folder` whose date is more than 14
// days before `today_local` (local date). Everything else stays; failures are ignored.
void purge_old_day_files(const std::filesystem::path& folder, platform::SystemTime today_local);

// The installed logger. Unused parts of it are injectable for tests: `clock` null
// means the process clock at each reading.
class FileLogger final : public log::Logger {
public:
    FileLogger(LogFilter filter, std::filesystem::path folder, std::shared_ptr<RecentLogLines> recent,
               ConsoleStyle console, platform::Clock* clock = nullptr);
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    bool enabled(log::Level level, std::string_view target) const override;
    void log(log::Level level, std::string_view target, std::string_view message) override;
    void flush() override;

    // flush() for a signal handler: gives up after `attempts` tries 1 ms apart.
    // Returns whether the lock was taken.
    bool try_flush(int attempts) noexcept;

    const LogFilter& filter() const { return filter_; }

private:
    platform::SystemTime now() const;

    LogFilter filter_;
    ConsoleStyle console_;
    platform::Clock* clock_;
    std::shared_ptr<RecentLogLines> recent_;
    std::mutex m_;  // guards the fields below
    std::filesystem::path folder_;
    std::string day_;  // the open file's date, empty when none is open
    int fd_ = -1;
};

// Installs the process's logger with BRANNOCK_LOG or else `default_filter`, after
// creating the logs folder and deleting old day files. The first installation in a
// process wins; later calls change nothing. Reports no failure.
void init_file_logging(std::string_view default_filter);

// Standard error only (windowless modes that must not touch the logs folder).
void init_console_logging(std::string_view default_filter);

// The FileLogger installed by init_file_logging, or null.
FileLogger* installed_file_logger();

}  // namespace bnk::crash
