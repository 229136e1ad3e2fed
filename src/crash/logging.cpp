/*
 * Filters log records, prints them on standard error, appends them to a day file and keeps the
 * latest in a ring. In the file logger a record passes the filter, goes to the console, then to
 * the file under the logger's mutex, and last into the ring, which has a mutex of its own. The
 * set-up functions read the environment, build a logger and hand it to log::install. A raw pointer
 * to the installed file logger is kept beside it for installed_file_logger().
 */
#include "crash/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <system_error>

#include <fmt/format.h>

#include "crash/local_time.hpp"
#include "settings_files/paths.hpp"

namespace bnk::crash {

namespace {

// Non-owning. The release store after a successful install pairs with the acquire load in
// installed_file_logger, so a thread that sees the pointer also sees the finished object.
std::atomic<FileLogger*> g_file_logger{nullptr};

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Lowers ASCII letters by hand, independent of the locale, so "WARN" and "Warn" both match. `out`
// is left untouched when no name fits.
bool parse_level(std::string_view text, log::Level& out) {
    static constexpr std::pair<std::string_view, log::Level> kNames[] = {
        {"off", log::Level::Off},     {"error", log::Level::Error}, {"warn", log::Level::Warn},
        {"info", log::Level::Info},   {"debug", log::Level::Debug}, {"trace", log::Level::Trace},
    };
    for (const auto& [name, level] : kNames) {
        if (text.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < text.size() && same; ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == name[i];
        }
        if (same) {
            out = level;
            return true;
        }
    }
    return false;
}

// Writes all of `data`, repeating interrupted and short writes; false on any other error.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string day_text(const detail::CivilTime& c) { return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day); }

// The console copy: "[2025-01-31T13:03:07Z INFO  target] message", UTC to the second.
void write_console(ConsoleStyle style, platform::SystemTime t, log::Level level, std::string_view target,
                   std::string_view message) {
    if (style == ConsoleStyle::Off) return;
    const auto c = detail::utc_civil(t);
    // The line is built whole in memory first, so it normally reaches the descriptor in one write
    // call and lines of several threads are less likely to mix.
    fmt::memory_buffer b;
    fmt::format_to(std::back_inserter(b), "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", c.year, c.month, c.day, c.hour,
                   c.minute, c.second);
    const std::string_view name = log::level_name(level);
    if (style == ConsoleStyle::Colour) {
        const char* colour = "";
        switch (level) {
            case log::Level::Error: colour = "\x1b[31m"; break;
            case log::Level::Warn: colour = "\x1b[33m"; break;
            case log::Level::Info: colour = "\x1b[32m"; break;
            case log::Level::Debug: colour = "\x1b[34m"; break;
            default: colour = "\x1b[36m"; break;
        }
        // The padding applies to the name alone; counting the escape bytes in the width would
        // upset the column alignment.
        fmt::format_to(std::back_inserter(b), "{}{:<5}\x1b[0m", colour, name);
    } else {
        fmt::format_to(std::back_inserter(b), "{:<5}", name);
    }
    fmt::format_to(std::back_inserter(b), " {}] {}\n", target, message);
    write_all(STDERR_FILENO, std::string_view(b.data(), b.size()));
}

// An explicit "always" or "never" decides before the terminal is looked at. Any other value,
// "auto" and misspellings included, falls through to detection.
ConsoleStyle style_from_env() {
    const char* v = std::getenv(kLogStyleVar);
    const std::string_view s = v ? trim(v) : std::string_view{};
    if (s == "always") return ConsoleStyle::Colour;
    if (s == "never") return ConsoleStyle::Plain;
    if (::isatty(STDERR_FILENO) != 1) return ConsoleStyle::Plain;
    const char* term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return ConsoleStyle::Plain;
    return ConsoleStyle::Colour;
}

LogFilter filter_from_env(std::string_view default_filter) {
    const char* v = std::getenv(kLogFilterVar);
    // A variable that is set but empty counts as unset, so the default filter applies.
    const std::string_view text = (v && *v) ? std::string_view(v) : default_filter;
    std::vector<std::string> errors;
    LogFilter f = LogFilter::parse(text, &errors);
    // Written straight to the descriptor, since the logger that will use this filter is not built
    // yet.
    for (const auto& e : errors) write_all(STDERR_FILENO, e + "\n");
    return f;
}

// Standard error alone.
class ConsoleLogger final : public log::Logger {
public:
    ConsoleLogger(LogFilter filter, ConsoleStyle style) : filter_(std::move(filter)), style_(style) {}
    bool enabled(log::Level level, std::string_view target) const override { return filter_.enabled(level, target); }
    void log(log::Level level, std::string_view target, std::string_view message) override {
        if (!filter_.accepts(level, target, message)) return;
        write_console(style_, platform::clock().system_now(), level, target, message);
    }
    // Nothing is buffered: log() has handed its line to write() before it returns.
    void flush() override {}

private:
    LogFilter filter_;
    ConsoleStyle style_;
};

}  // namespace

// ---- filter ----

struct LogFilter::Pattern {
    // Defined here rather than in the header, which keeps <regex> out of it; copies of a filter
    // share one compiled expression.
    std::regex re;
};

LogFilter LogFilter::parse(std::string_view text, std::vector<std::string>* errors) {
    const auto reject = [&](std::string what) {
        if (errors) errors->push_back(std::move(what));
    };
    LogFilter f;
    std::string_view specs = text;
    // The first slash ends the directives and later ones belong to the pattern: "info/a/b" gives
    // the directive "info" and the pattern "a/b".
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        specs = text.substr(0, slash);
        const std::string_view pat = text.substr(slash + 1);
        if (!pat.empty()) {
            try {
                auto p = std::make_shared<Pattern>();
                p->re = std::regex(std::string(pat), std::regex::ECMAScript);
                f.pattern_ = std::move(p);
            } catch (const std::regex_error& e) {
                // pattern_ stays null here, so the directives still apply and messages are not
                // judged by their text.
                reject(fmt::format("warning: invalid log message pattern '{}', ignoring it: {}", pat, e.what()));
            }
        }
    }
    while (!specs.empty()) {
        const auto comma = specs.find(',');
        const std::string_view raw = specs.substr(0, comma);
        specs = comma == std::string_view::npos ? std::string_view{} : specs.substr(comma + 1);
        const std::string_view d = trim(raw);
        if (d.empty()) continue;
        Directive dir;
        if (const auto eq = d.find('='); eq != std::string_view::npos) {
            const std::string_view prefix = trim(d.substr(0, eq));
            const std::string_view level = trim(d.substr(eq + 1));
            if (prefix.empty() || !parse_level(level, dir.level)) {
                reject(fmt::format("warning: invalid logging directive '{}', ignoring it", d));
                continue;
            }
            dir.prefix = std::string(prefix);
        } else if (!parse_level(d, dir.level)) {
            // A lone word that names a level has kept the empty prefix and covers every target.
            // Any other word is itself a prefix: "libusb" becomes {"libusb", Trace}. A blank
            // inside it means it is neither, so it is rejected.
            if (d.find_first_of(" \t") != std::string_view::npos) {
                reject(fmt::format("warning: invalid logging directive '{}', ignoring it", d));
                continue;
            }
            dir.prefix = std::string(d);
            dir.level = log::Level::Trace;
        }
        // A later directive for the same prefix replaces the earlier one.
        std::erase_if(f.directives_, [&](const Directive& x) { return x.prefix == dir.prefix; });
        f.directives_.push_back(std::move(dir));
    }
    // Reached when the text was empty or wholly rejected. An explicit "off" is a directive of its
    // own and so still silences everything.
    if (f.directives_.empty()) f.directives_.push_back({std::string(), log::Level::Error});
    // This order lets enabled() stop at its first match. "info,libusb=warn" is sorted to "libusb",
    // then the empty prefix, so "libusb::transfer" meets warn before info.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
    // Takes the most verbose level of all directives, Info for "info,libusb=warn". The init
    // functions pass it to log::install beside the logger.
    for (const auto& d : f.directives_) {
        if (static_cast<std::uint8_t>(d.level) > static_cast<std::uint8_t>(f.max_level_)) f.max_level_ = d.level;
    }
    return f;
}

// The first matching directive decides even when it refuses; shorter prefixes are not tried after
// it. With "info,libusb=warn" an info record of "libusb::transfer" is dropped although the general
// directive would let it through.
bool LogFilter::enabled(log::Level level, std::string_view target) const {
    for (const auto& d : directives_) {
        if (target.starts_with(d.prefix)) {
            return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(d.level) && level != log::Level::Off;
        }
    }
    return false;
}

// The cheap level and prefix test runs first, so the regex search is spent only on records that
// would otherwise pass.
bool LogFilter::accepts(log::Level level, std::string_view target, std::string_view message) const {
    if (!enabled(level, target)) return false;
    if (!pattern_) return true;
    return std::regex_search(message.begin(), message.end(), pattern_->re);
}

// ---- recent lines ----

void RecentLogLines::push(std::string line) {
    std::lock_guard g(m_);
    // While the ring fills, start_ stays 0 and new lines go behind the last one. Once full, start_
    // names the oldest slot, which is overwritten before start_ moves on: the 201st line lands in
    // slot 0 and start_ becomes 1.
    if (count_ < kCapacity) {
        slots_[(start_ + count_) % kCapacity] = std::move(line);
        ++count_;
    } else {
        slots_[start_] = std::move(line);
        start_ = (start_ + 1) % kCapacity;
    }
}

// Copies the strings under the lock, so later pushes cannot change the result. It allocates and
// may block, which rules it out inside a signal handler.
std::vector<std::string> RecentLogLines::snapshot() const {
    std::lock_guard g(m_);
    std::vector<std::string> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.emplace_back(slots_[(start_ + i) % kCapacity]);
    return out;
}

std::size_t RecentLogLines::size() const {
    std::lock_guard g(m_);
    return count_;
}

// The local static is initialised once even when several threads make the first call together, and
// its own reference keeps the ring alive after a logger sharing it is gone.
std::shared_ptr<RecentLogLines> recent_log_lines() {
    static const std::shared_ptr<RecentLogLines> lines = std::make_shared<RecentLogLines>();
    return lines;
}

// ---- lines, folder, purge ----

std::string format_log_line(platform::SystemTime t, log::Level level, std::string_view target,
                            std::string_view message) {
    // local_civil rather than the cached variant: besides converting, it refreshes the offset that
    // local_civil_cached relies on. The milliseconds below are cut, not rounded, so 26,999,999 ns
    // prints as .026.
    const auto c = detail::local_civil(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03} {:<5} {}: {}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second, c.nanos / 1'000'000, log::level_name(level), target, message);
}

// Just names the folder; creating it is left to the callers. The error_code overload keeps a
// missing temporary directory from throwing, with "/tmp" as the last resort.
std::filesystem::path logs_folder() {
    if (auto dir = settings::logs_dir()) return *dir;
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec || tmp.empty()) tmp = "/tmp";
    return tmp / "Brannock" / "logs";
}

void purge_old_day_files(const std::filesystem::path& folder, platform::SystemTime today_local) {
    using namespace std::chrono;
    const auto c = detail::local_civil(today_local);
    const sys_days today{year{c.year} / month{c.month} / day{c.day}};
    // Whole calendar days are compared, so the time of day has no effect. On 2025-01-31 the cutoff
    // is 2025-01-17: the file of the 17th stays and that of the 16th goes.
    const sys_days cutoff = today - days{14};

    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    constexpr std::string_view kPrefix = "brannock-", kSuffix = ".log";
    for (; it != std::filesystem::directory_iterator{}; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        const std::string_view n = name;
        if (!n.starts_with(kPrefix) || !n.ends_with(kSuffix)) continue;
        // The prefix ends in '-' and the suffix begins with '.', so the two cannot overlap in a
        // short name and the length cannot wrap below zero.
        const std::string_view mid = n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size());
        if (mid.size() != 10 || mid[4] != '-' || mid[7] != '-') continue;
        bool digits = true;
        for (std::size_t i = 0; i < mid.size(); ++i) {
            if (i != 4 && i != 7 && (mid[i] < '0' || mid[i] > '9')) digits = false;
        }
        if (!digits) continue;
        const auto num = [&](std::size_t pos, std::size_t len) {
            int v = 0;
            for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (mid[i] - '0');
            return v;
        };
        const year_month_day date{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                                  day{static_cast<unsigned>(num(8, 2))}};
        // ok() screens out well-formed but impossible dates such as 2025-02-30; files named that
        // way are kept.
        if (!date.ok() || sys_days{date} >= cutoff) continue;
        std::error_code rm;
        std::filesystem::remove(it->path(), rm);
    }
}

// ---- file logger ----

FileLogger::FileLogger(LogFilter filter, std::filesystem::path folder, std::shared_ptr<RecentLogLines> recent,
                       ConsoleStyle console, platform::Clock* clock)
    : filter_(std::move(filter)),
      console_(console),
      clock_(clock),
      recent_(recent ? std::move(recent) : recent_log_lines()),
      folder_(std::move(folder)) {}

FileLogger::~FileLogger() {
    if (fd_ >= 0) ::close(fd_);
}

platform::SystemTime FileLogger::now() const { return clock_ ? clock_->system_now() : platform::clock().system_now(); }

bool FileLogger::enabled(log::Level level, std::string_view target) const { return filter_.enabled(level, target); }

void FileLogger::log(log::Level level, std::string_view target, std::string_view message) {
    if (!filter_.accepts(level, target, message)) return;
    // The stamp is read before the lock; the day file is chosen by a second reading
    // under it, so a record stamped just before midnight may open the next day's file.
    const platform::SystemTime stamp = now();
    // Printed before the lock is taken, so a slow terminal does not hold up other threads' file
    // writes.
    write_console(console_, stamp, level, target, message);
    std::string line = format_log_line(stamp, level, target, message);
    {
        std::lock_guard g(m_);
        const std::string day = day_text(detail::local_civil(now()));
        // True for the first record, after a failed open and when the local date has changed. The
        // folder is created again at that point in case it has disappeared since the start.
        if (fd_ < 0 || day != day_) {
            std::error_code ec;
            std::filesystem::create_directories(folder_, ec);
            const std::filesystem::path file = folder_ / ("brannock-" + day + ".log");
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd_ >= 0) ::close(fd_);
            fd_ = fd;
            // A failed open leaves fd_ negative and day_ empty, so the next record tries again.
            day_ = fd >= 0 ? day : std::string();
        }
        if (fd_ >= 0) {
            // The newline goes out together with the text, then comes off again because the ring
            // stores lines without it.
            line.push_back('\n');
            write_all(fd_, line);
            line.pop_back();
        }
    }
    // Runs whether or not the file could be written, so crash reports still get the line. m_ is
    // already released, so the two mutexes are not held together; lines of concurrent threads may
    // therefore stand in the ring in another order than in the file.
    recent_->push(std::move(line));
}

// log() writes to the descriptor inside the lock and keeps no buffer, so taking the lock merely
// waits for a record in progress. It does not force the data onto the disk.
void FileLogger::flush() { std::lock_guard g(m_); }

// The bounded form of flush(): with `attempts` 100 and a lock that stays busy it returns false
// after roughly 100 ms instead of blocking.
bool FileLogger::try_flush(int attempts) noexcept {
    for (int i = 0; i < attempts; ++i) {
        if (m_.try_lock()) {
            m_.unlock();
            return true;
        }
        timespec ts{0, 1'000'000};
        ::nanosleep(&ts, nullptr);
    }
    return false;
}

// ---- set-up ----

void init_file_logging(std::string_view default_filter) {
    LogFilter filter = filter_from_env(default_filter);
    // Must be read before the filter is moved into the logger below.
    const log::Level max = filter.max_level();
    const ConsoleStyle style = style_from_env();

    std::filesystem::path folder = logs_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    purge_old_day_files(folder, platform::clock().system_now());

    auto logger = std::make_unique<FileLogger>(std::move(filter), std::move(folder), recent_log_lines(), style);
    // Taken before ownership moves away, and published only when log::install reports success, so
    // a refused logger never ends up in g_file_logger.
    FileLogger* raw = logger.get();
    if (log::install(std::move(logger), max)) g_file_logger.store(raw, std::memory_order_release);
}

// Its records go neither to a file nor into the ring, and g_file_logger is left as it was.
void init_console_logging(std::string_view default_filter) {
    LogFilter filter = filter_from_env(default_filter);
    const log::Level max = filter.max_level();
    log::install(std::make_unique<ConsoleLogger>(std::move(filter), style_from_env()), max);
}

FileLogger* installed_file_logger() { return g_file_logger.load(std::memory_order_acquire); }

}  // namespace bnk::crash
