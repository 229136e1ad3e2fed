/*
 * Checks the logging side of the crash library, from the layout of a line through filter parsing
 * and the purge of old day files to the file logger and its global set-up. The FileLogger tests
 * drive one object directly with a scripted clock, so times and file names are exact. The global
 * set-up can take effect once per process, so those tests run in forked children and judge the
 * exit code, the captured standard error and the files left in the child's home. Expected times
 * are in UTC, the zone set for the whole test program, unless a test changes it.
 */
#include "crash/logging.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "test_support.hpp"

namespace fs = std::filesystem;
using bnk::crash::ConsoleStyle;
using bnk::crash::FileLogger;
using bnk::crash::format_log_line;
using bnk::crash::LogFilter;
using bnk::crash::RecentLogLines;
using bnk::log::Level;
namespace t = bnk::crash::test;

// The fraction is cut and not rounded: 26'987'654 ns prints as .026, not .027. Level names are
// padded to five characters so that the targets line up.
TEST(LogLine, LayoutAndLevelPadding) {
    const auto when = t::utc(2025, 1, 31, 14, 3, 7, 26'987'654);
    struct Case {
        Level level;
        const char* line;
    };
    const Case cases[] = {
        {Level::Error, "2025-01-31T14:03:07.026 ERROR brannock_lib::engine::stream: engine: text"},
        {Level::Warn, "2025-01-31T14:03:07.026 WARN  brannock_lib::engine::stream: engine: text"},
        {Level::Info, "2025-01-31T14:03:07.026 INFO  brannock_lib::engine::stream: engine: text"},
        {Level::Debug, "2025-01-31T14:03:07.026 DEBUG brannock_lib::engine::stream: engine: text"},
        {Level::Trace, "2025-01-31T14:03:07.026 TRACE brannock_lib::engine::stream: engine: text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(when, c.level, "brannock_lib::engine::stream", "engine: text"), c.line);
    }
    // Line feeds inside a message stay as they are.
    EXPECT_EQ(format_log_line(when, Level::Info, "brannock_lib::x", "x: a\nb"),
              "2025-01-31T14:03:07.026 INFO  brannock_lib::x: x: a\nb");
}

TEST(LogLine, UsesLocalTime) {
    t::set_time_zone("XYZ-2");  // two hours east of UTC, no daylight saving
    const std::string line = format_log_line(t::utc(2025, 1, 31, 23, 30, 0), Level::Info, "a", "b");
    // The zone belongs to the whole process, so it is put back before the check; later tests
    // expect UTC. 23:30 plus two hours also moves the date on to 1 February.
    t::set_time_zone("UTC");
    EXPECT_EQ(line, "2025-02-01T01:30:00.000 INFO  a: b");
}

// A directive is a level, a target, or target=level, and a text after '/' is a pattern the message
// has to match. Targets match as prefixes, so brannock_lib::engine also covers
// brannock_lib::engine::stream.
TEST(LogFilter, DirectiveTable) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        const char* message;
        bool accepted;
    };
    // With "warn,brannock_lib=info,brannock_lib::engine=error", an Info record from
    // brannock_lib::engine::stream matches two targets. The longer one decides, so error applies
    // and the record is dropped, while brannock_lib::history falls back to info and passes.
    const Case cases[] = {
        {"info", Level::Info, "brannock_lib::engine", "m", true},
        {"info", Level::Debug, "brannock_lib::engine", "m", false},
        {"INFO", Level::Info, "anything", "m", true},
        // Longest matching prefix decides, in both directions.
        {"info,brannock_lib::engine=debug", Level::Debug, "brannock_lib::engine::stream", "m", true},
        {"info,brannock_lib::engine=debug", Level::Debug, "brannock_lib::history", "m", false},
        {"warn,brannock_lib=info,brannock_lib::engine=error", Level::Info, "brannock_lib::engine::stream", "m", false},
        {"warn,brannock_lib=info,brannock_lib::engine=error", Level::Error, "brannock_lib::engine::stream", "m",
         true},
        {"warn,brannock_lib=info,brannock_lib::engine=error", Level::Info, "brannock_lib::history", "m", true},
        {"warn,brannock_lib=info,brannock_lib::engine=error", Level::Info, "other", "m", false},
        // A target no directive covers is dropped.
        {"brannock_lib=trace", Level::Error, "other::thing", "m", false},
        // A bare target lets every level through.
        {"error,brannock_lib::midi", Level::Trace, "brannock_lib::midi::learn", "m", true},
        // A later directive for the same target replaces the earlier one.
        {"info,a=trace,a=error", Level::Warn, "a::b", "m", false},
        // A broken directive is skipped, the rest applies.
        {"info,brannock_lib::engine=loud", Level::Info, "brannock_lib::engine", "m", true},
        {"info,brannock_lib::engine=loud", Level::Debug, "brannock_lib::engine", "m", false},
        // Nothing usable left: errors still pass.
        {"x=loud", Level::Error, "brannock_lib::engine", "m", true},
        {"x=loud", Level::Warn, "brannock_lib::engine", "m", false},
        {"off", Level::Error, "brannock_lib::engine", "m", false},
        // The message pattern.
        {"info/ring", Level::Info, "brannock_lib::engine", "engine: resource ring full", true},
        {"info/ring", Level::Info, "brannock_lib::engine", "engine: started", false},
        {"info/^engine: st", Level::Info, "brannock_lib::engine", "engine: started", true},
        // The normal default: the USB layer only from warn on; the device library keeps info.
        {"info,libusb=warn", Level::Info, "libusb::transfer", "m", false},
        {"info,libusb=warn", Level::Warn, "libusb::transfer", "m", true},
        {"info,libusb=warn", Level::Info, "beacn::audio", "m", true},
        {"info,libusb=warn", Level::Info, "brannock_lib::device", "m", true},
    };
    for (const auto& c : cases) {
        // Parsed without an error list, so broken directives are skipped and the remaining ones
        // still apply.
        const LogFilter f = LogFilter::parse(c.filter);
        EXPECT_EQ(f.accepts(c.level, c.target, c.message), c.accepted)
            << c.filter << " / " << bnk::log::level_name(c.level) << " " << c.target << ": " << c.message;
    }
    // Ties the constant to the text used in the last rows of the table; a new default needs new
    // rows as well.
    EXPECT_EQ(std::string(bnk::crash::kDefaultLogFilter), "info,libusb=warn");
}

TEST(LogFilter, EnabledIgnoresPatternAndMaxLevelIsMostVerbose) {
    // enabled() gets no message, so it can only say that a record may pass. accepts() applies the
    // pattern later and can still refuse it.
    EXPECT_TRUE(LogFilter::parse("info/ring").enabled(Level::Info, "a"));
    struct Case {
        const char* filter;
        Level max;
    };
    // The maximum has to cover the most verbose directive, whatever its target. For
    // "warn,brannock_lib::engine=trace" it is Trace, since a limit of Warn would lose the records
    // that the engine directive asks for.
    const Case cases[] = {
        {"info,libusb=warn", Level::Info},
        {"warn,brannock_lib::engine=trace", Level::Trace},
        {"off", Level::Off},
        {"", Level::Error},
    };
    for (const auto& c : cases) EXPECT_EQ(LogFilter::parse(c.filter).max_level(), c.max) << c.filter;
}

TEST(LogFilter, BadDirectivesAreReported) {
    std::vector<std::string> errors;
    // Four faults in one filter: the pattern "(" is no valid expression, "a=loud" has an unknown
    // level, "=debug" has no target and "b=warn=x" has one '=' too many.
    const LogFilter f = LogFilter::parse("info,a=loud,=debug,b=warn=x/(", &errors);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_NE(errors[0].find("'('"), std::string::npos) << errors[0];  // the pattern is read first
    EXPECT_NE(errors[1].find("a=loud"), std::string::npos);
    // The plain "info" survives and covers target a, and the unusable pattern is dropped instead
    // of blocking each message.
    EXPECT_TRUE(f.accepts(Level::Info, "a", "anything"));
}

TEST(LogPurge, KeepsFourteenDaysAndEverythingElse) {
    const fs::path dir = t::fresh_dir("purge");
    struct Case {
        const char* name;
        bool kept;
    };
    // Seen from 31 January, the 17th is exactly 14 days back and stays, while the 16th is 15 days
    // back and goes. A name must fit the day file layout in full to be removed: 2025-1-05 is older
    // than the limit but has a one-digit month, and the .txt files do not count as day files.
    const Case cases[] = {
        {"brannock-2025-01-16.log", false},
        {"brannock-2024-12-01.log", false},
        {"brannock-2025-01-17.log", true},
        {"brannock-2025-01-31.log", true},
        {"brannock-notes.log", true},
        {"brannock-2025-02-30.log", true},
        {"brannock-2025-1-05.log", true},
        {"brannock-2025-01-10.txt", true},
        {"crash-20240101-000000-000.txt", true},
    };
    for (const auto& c : cases) std::ofstream(dir / c.name) << "x\n";
    bnk::crash::purge_old_day_files(dir, t::utc(2025, 1, 31, 12, 0, 0));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
    // A folder that cannot be listed is no failure.
    bnk::crash::purge_old_day_files(dir / "missing", t::utc(2025, 1, 31, 12, 0, 0));
}

// GoogleTest builds a new fixture for each test, so no folder or recent lines carry over from one
// to the next.
class FileLoggerTest : public ::testing::Test {
protected:
    // Only the parent folder exists at this point. The logger has to create "logs" itself.
    fs::path dir = t::fresh_dir("logger") / "logs";
    // Shared with the logger, so a test can read the kept lines while the logger is still alive.
    std::shared_ptr<RecentLogLines> recent = std::make_shared<RecentLogLines>();
};

TEST_F(FileLoggerTest, WritesAcceptedRecordsAndSwitchesDayWithTheSecondReading) {
    // The single reading repeats once it is used up, so the time stays at noon however often the
    // logger asks before the pushes below.
    t::ScriptedClock clock({t::utc(2025, 1, 31, 12, 0, 0)});
    FileLogger logger(LogFilter::parse("info"), dir, recent, ConsoleStyle::Off, &clock);
    logger.log(Level::Info, "brannock_lib::a", "a: noon");
    logger.log(Level::Debug, "brannock_lib::a", "a: dropped");
    // Stamped before midnight, the day file chosen after it.
    clock.push(t::utc(2025, 1, 31, 23, 59, 59, 999'000'000));
    clock.push(t::utc(2025, 2, 1, 0, 0, 0, 1'000'000));
    // One record reads the clock twice: 23:59:59.999 becomes its stamp, then 00:00:00.001 selects
    // the day file. Both readings must be pushed right before this call, as another record in
    // between would use them up.
    logger.log(Level::Warn, "brannock_lib::a", "a: late");
    logger.flush();

    EXPECT_EQ(t::read_lines(dir / "brannock-2025-01-31.log"),
              std::vector<std::string>{"2025-01-31T12:00:00.000 INFO  brannock_lib::a: a: noon"});
    // The line therefore sits in the file for 1 February although its stamp says 31 January.
    EXPECT_EQ(t::read_lines(dir / "brannock-2025-02-01.log"),
              std::vector<std::string>{"2025-01-31T23:59:59.999 WARN  brannock_lib::a: a: late"});
    EXPECT_EQ(recent->snapshot(), (std::vector<std::string>{"2025-01-31T12:00:00.000 INFO  brannock_lib::a: a: noon",
                                                            "2025-01-31T23:59:59.999 WARN  brannock_lib::a: a: late"}));
}

TEST_F(FileLoggerTest, RecentLinesKeepTheLast200AndTheFileKeepsAll) {
    t::ScriptedClock clock({t::utc(2025, 1, 31, 12, 0, 0)});
    FileLogger logger(LogFilter::parse("info"), dir, recent, ConsoleStyle::Off, &clock);
    for (int i = 1; i <= 201; ++i) logger.log(Level::Info, "t", "line " + std::to_string(i));
    const auto lines = recent->snapshot();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "2025-01-31T12:00:00.000 INFO  t: line 2");
    EXPECT_EQ(lines.back(), "2025-01-31T12:00:00.000 INFO  t: line 201");
    // Read without a flush, so the records must have reached the file by the time log() returns.
    const auto file = t::read_lines(dir / "brannock-2025-01-31.log");
    ASSERT_EQ(file.size(), 201u);
    EXPECT_EQ(file.front(), "2025-01-31T12:00:00.000 INFO  t: line 1");
}

TEST_F(FileLoggerTest, UncreatableFolderWritesNothingButRingFills) {
    const fs::path base = t::fresh_dir("blocked");
    std::ofstream(base / "file") << "not a folder\n";
    t::ScriptedClock clock({t::utc(2025, 1, 31, 12, 0, 0)});
    // The log folder would lie beneath a regular file, so it cannot be created.
    FileLogger logger(LogFilter::parse("info"), base / "file" / "logs", recent, ConsoleStyle::Off, &clock);
    for (int i = 0; i < 3; ++i) logger.log(Level::Info, "t", "x");
    logger.flush();
    // The recent lines do not depend on the file, so a crash report can still show them when the
    // disk cannot be used.
    EXPECT_EQ(recent->size(), 3u);
    std::vector<fs::path> entries(fs::directory_iterator(base), fs::directory_iterator{});
    // Nothing but the blocking file may be there, which shows that the logger picked no other
    // place inside this folder.
    EXPECT_EQ(entries, std::vector<fs::path>{base / "file"});
    EXPECT_TRUE(fs::is_regular_file(base / "file"));
}

TEST_F(FileLoggerTest, ReopensAfterTheFolderWasRemovedOnlyAtDayChange) {
    t::ScriptedClock clock({t::utc(2025, 1, 31, 12, 0, 0)});
    FileLogger logger(LogFilter::parse("info"), dir, recent, ConsoleStyle::Off, &clock);
    logger.log(Level::Info, "t", "one");
    // On a POSIX system an open file stays writable after its name is gone. "two" goes into that
    // nameless file, and the folder must not come back for it.
    fs::remove_all(dir);
    logger.log(Level::Info, "t", "two");  // the open handle still takes it
    EXPECT_FALSE(fs::exists(dir));
    // One reading is enough: the first clock read takes it and the second gets the same value
    // again. The new day makes the logger create the folder and open a file.
    clock.push(t::utc(2025, 2, 1, 0, 0, 1));
    logger.log(Level::Info, "t", "three");
    EXPECT_EQ(t::read_lines(dir / "brannock-2025-02-01.log"),
              std::vector<std::string>{"2025-02-01T00:00:01.000 INFO  t: three"});
}

TEST_F(FileLoggerTest, ConsoleCopyGoesToStandardError) {
    t::ScriptedClock clock({t::utc(2025, 1, 31, 12, 0, 0)});
    FileLogger logger(LogFilter::parse("info"), dir, recent, ConsoleStyle::Plain, &clock);
    // Capturing has to start before the record is logged, and reading the captured text ends it.
    testing::internal::CaptureStderr();
    logger.log(Level::Warn, "brannock_lib::tray", "tray: no icon");
    const std::string err = testing::internal::GetCapturedStderr();
    // The console layout differs from the file layout: brackets around time, level and target,
    // whole seconds, and a Z. The exact comparison also shows that Plain adds no colour codes.
    EXPECT_EQ(err, "[2025-01-31T12:00:00Z WARN  brannock_lib::tray] tray: no icon\n");
}

// The global installation is process-wide, so these run in children.
TEST(InitFileLogging, FirstInstallationWinsAndFilterComesFromTheEnvironment) {
    const fs::path home = t::fresh_dir("init");
    // Each failed check returns its own number from 10 to 14, which the parent prints through
    // WEXITSTATUS, as a GoogleTest failure inside the child would not reach it.
    const auto r = t::run_child(home, [] {
        ::setenv("BRANNOCK_LOG", "warn,brannock_lib::engine=debug", 1);
        bnk::crash::init_file_logging(bnk::crash::kDefaultLogFilter);
        bnk::log::Logger* first = bnk::log::installed();
        if (!first || bnk::crash::installed_file_logger() != first) return 10;
        // The environment value wins over the argument, and its most verbose directive is debug.
        // With kDefaultLogFilter the limit would be Info.
        if (bnk::log::g_max_level.load() != static_cast<std::uint8_t>(Level::Debug)) return 11;
        ::unsetenv("BRANNOCK_LOG");
        // The variable is gone and the filter is stricter, yet neither the logger nor the limit
        // may change: the first installation stays.
        bnk::crash::init_file_logging("error");
        if (bnk::log::installed() != first) return 12;
        if (bnk::log::g_max_level.load() != static_cast<std::uint8_t>(Level::Debug)) return 13;
        // Only warn applies to this target, so the record is dropped. The two below pass, one
        // through warn and one through the engine directive, which gives the count of 2.
        bnk::log::info("brannock_lib::history", "history: dropped");
        bnk::log::warn("brannock_lib::history", "history: {} kept", 1);
        bnk::log::debug("brannock_lib::engine::stream", "engine: kept too");
        // Needed before the child leaves through _exit, which runs no destructors or exit
        // handlers.
        bnk::log::flush();
        return bnk::crash::recent_log_lines()->size() == 2 ? 0 : 14;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    const fs::path logs = home / "Brannock" / "logs";
    std::vector<fs::path> files(fs::directory_iterator(logs), fs::directory_iterator{});
    // Both records share one day file. The check also protects files[0] below.
    ASSERT_EQ(files.size(), 1u);
    const auto lines = t::read_lines(files[0]);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" WARN  brannock_lib::history: history: 1 kept")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" DEBUG brannock_lib::engine::stream: engine: kept too")) << lines[1];
    // The console copy reached standard error too.
    EXPECT_NE(r.err.find("brannock_lib::history] history: 1 kept"), std::string::npos) << r.err;
}

TEST(InitFileLogging, PurgesOldDayFilesAtSetUp) {
    const fs::path home = t::fresh_dir("init-purge");
    const fs::path logs = home / "Brannock" / "logs";
    // Created by the parent before the fork, so the old files are already there when the child
    // sets up logging.
    fs::create_directories(logs);
    std::ofstream(logs / "brannock-2000-01-01.log") << "old\n";
    std::ofstream(logs / "crash-20000101-000000-000.txt") << "old\n";
    const auto r = t::run_child(home, [] {
        bnk::crash::init_file_logging("info");
        return 0;
    });
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_FALSE(fs::exists(logs / "brannock-2000-01-01.log"));
    // The purge covers day files only; a crash report stays however old it is.
    EXPECT_TRUE(fs::exists(logs / "crash-20000101-000000-000.txt"));
}

TEST(InitConsoleLogging, WritesOnlyToStandardError) {
    const fs::path home = t::fresh_dir("console");
    const auto r = t::run_child(home, [] {
        bnk::crash::init_console_logging("info");
        bnk::log::info("brannock_lib::device", "device: repair started");
        bnk::log::debug("brannock_lib::device", "device: hidden");
        // Console logging must not install a file logger, so the lookup has to give null. Exit
        // code 20 marks the failure.
        return bnk::crash::installed_file_logger() == nullptr ? 0 : 20;
    });
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_NE(r.err.find("INFO  brannock_lib::device] device: repair started"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hidden"), std::string::npos);
    // The missing folder shows that not even an empty log directory was created.
    EXPECT_FALSE(fs::exists(home / "Brannock"));
}
