/*
 * Crashes a forked child process in several ways and checks from the parent what the crash handler
 * left behind. A test body runs inside t::run_child, which hands back the wait status and the
 * captured standard error. The parent then finds the report with reports(), splits it with parse()
 * and compares the parts, mostly through expect_header. A body returns a number only when the
 * expected crash did not happen, and the WIFSIGNALED check then fails. Inside a child the handler
 * has to be installed before the crash is provoked.
 */
#include "log/threads.hpp"
#include "crash/crash_report.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "crash/logging.hpp"
#include "platform/sim/sim_clock.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace t = bnk::crash::test;

namespace {

// Every crash-*.txt in the logs folder of `home`.
std::vector<fs::path> reports(const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty range instead of an
    // exception. A child that wrote nothing therefore yields an empty vector, and the caller's
    // size check reports it.
    for (const auto& e : fs::directory_iterator(home / "Brannock" / "logs", ec)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with("crash-") && n.ends_with(".txt")) out.push_back(e.path());
    }
    return out;
}

struct Report {
    std::vector<std::string> header;     // lines up to and including "---- backtrace ----"
    std::vector<std::string> backtrace;  // between the two markers
    std::string count_line;              // "---- last N log lines ----"
    std::vector<std::string> log_lines;
};

// Accepts a cut-off report too: parts that are not there stay empty, so callers check sizes before
// they index.
Report parse(const fs::path& file) {
    Report r;
    const auto lines = t::read_lines(file);
    std::size_t i = 0;
    for (; i < lines.size(); ++i) {
        r.header.push_back(lines[i]);
        // Leaves before i moves on, so the marker is the last header line and the ++i below steps
        // past it. Without a marker i already equals the size, ++i goes one beyond it, and the
        // later bounds tests leave the other parts empty.
        if (lines[i] == "---- backtrace ----") break;
    }
    for (++i; i < lines.size() && !lines[i].starts_with("---- last "); ++i) r.backtrace.push_back(lines[i]);
    if (i < lines.size()) r.count_line = lines[i++];
    for (; i < lines.size(); ++i) r.log_lines.push_back(lines[i]);
    return r;
}

// The fixed header of every report, given the variable values.
void expect_header(const Report& r, const std::string& thread, const std::string& location,
                   const std::string& message) {
    // Guards the indexing below. A failed ASSERT returns from this helper only, so the calling
    // test carries on with its own checks.
    ASSERT_EQ(r.header.size(), 9u);
    EXPECT_EQ(r.header[0], "Brannock crash report");
    // The fraction may be missing or have 3, 6 or 9 digits, because most tests run on the real
    // clock. The offset is required.
    EXPECT_TRUE(std::regex_match(r.header[1],
                                 std::regex(R"(time:     \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
        << r.header[1];
    EXPECT_EQ(r.header[2], "version:  1.2.3-test");
    EXPECT_EQ(r.header[3], "os:       " + bnk::crash::os_description());
    EXPECT_EQ(r.header[4], "thread:   " + thread);
    EXPECT_EQ(r.header[5], "location: " + location);
    EXPECT_EQ(r.header[6], "message:  " + message);
    EXPECT_EQ(r.header[7], "");
    EXPECT_EQ(r.header[8], "---- backtrace ----");
    EXPECT_FALSE(r.backtrace.empty());
}

void log_lines(int n) {
    // Numbering starts at 1, so the text of a surviving line tells which records a report kept.
    for (int i = 1; i <= n; ++i) bnk::log::info("brannock_lib::engine", "engine: line {}", i);
}

// Can run inside a signal handler, so it uses only write and strlen and allocates nothing. The
// line feed matters to the checks: "restore hook ran\n" is not contained in the longer text, so
// the two cases cannot be confused.
void restore_hook(bool in_signal) {
    const char* text = in_signal ? "restore hook ran in a signal handler\n" : "restore hook ran\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text, std::strlen(text));
}

[[gnu::noinline]] void throw_text() { throw std::runtime_error("engine: the device vanished"); }
// An exception that tries to leave a noexcept function ends in std::terminate, which gives an
// uncaught exception on the main thread without unwinding into the caller.
void throw_text_noexcept() noexcept { throw_text(); }

// Volatile, so the compiler cannot see that the address is a constant and drop or replace the
// faulting write. The value comes back in the expected message as 0x8.
volatile std::uintptr_t g_bad_address = 8;

}  // namespace

TEST(CrashReport, UncaughtExceptionOnTheMainThread) {
    const fs::path home = t::fresh_dir("terminate");
    const auto r = t::run_child(home, [] {
        // POSIX zone strings count westwards, so "XYZ-2" lies two hours east of UTC.
        t::set_time_zone("XYZ-2");
        // Set before logging starts, so the log lines and the report share one frozen time and can
        // be compared as exact text.
        bnk::platform::set_clock(
            std::make_shared<bnk::platform::sim::SimClock>(t::utc(2025, 1, 31, 14, 3, 7, 26'123'000)));
        bnk::crash::init_file_logging("info");
        log_lines(3);
        // Below the "info" filter, so it must not raise the count of 3 checked further down.
        bnk::log::debug("brannock_lib::engine", "engine: not logged");
        bnk::crash::install_crash_handler("1.2.3-test");
        bnk::crash::set_crash_restore_hook(restore_hook);
        throw_text_noexcept();
        return 1;
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);

    const auto files = reports(home);
    ASSERT_EQ(files.size(), 1u) << r.err;
    // 14:03:07.026 UTC is 16:03:07.026 two hours east.
    EXPECT_EQ(files[0].filename(), "crash-20250131-160307-026.txt");
    const Report rep = parse(files[0]);
    expect_header(rep, "main", "unknown", "engine: the device vanished");
    // The header keeps the microseconds of the 26'123'000 ns reading, while the file name and the
    // log lines stop at milliseconds.
    EXPECT_EQ(rep.header[1], "time:     2025-01-31T16:03:07.026123+02:00");
    EXPECT_EQ(rep.count_line, "---- last 3 log lines ----");
    ASSERT_EQ(rep.log_lines.size(), 3u);
    EXPECT_EQ(rep.log_lines[0], "2025-01-31T16:03:07.026 INFO  brannock_lib::engine: engine: line 1");
    EXPECT_EQ(rep.log_lines[2], "2025-01-31T16:03:07.026 INFO  brannock_lib::engine: engine: line 3");

    EXPECT_NE(r.err.find("crash report written to " + files[0].string() + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("restore hook ran\n"), std::string::npos) << r.err;
    // The runtime's own handler still ran afterwards.
    EXPECT_NE(r.err.find("terminate called after throwing an instance of 'std::runtime_error'"), std::string::npos)
        << r.err;
    // The report has to come first, because the runtime's own handler ends the process with abort.
    EXPECT_LT(r.err.find("crash report written to"), r.err.find("terminate called"));
}

TEST(CrashReport, SegmentationFaultOnANamedThread) {
    const fs::path home = t::fresh_dir("segv");
    const auto r = t::run_child(home, [] {
        bnk::crash::init_file_logging("info");
        log_lines(2);
        bnk::crash::install_crash_handler("1.2.3-test");
        bnk::crash::set_crash_restore_hook(restore_hook);
        // A plain std::thread that names itself, so the report has to pick up the name that was
        // set through pthread.
        std::thread worker([] {
            ::pthread_setname_np(::pthread_self(), "bnk-capture");
            *reinterpret_cast<volatile int*>(g_bad_address) = 1;
        });
        worker.join();
        return 1;
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    const auto files = reports(home);
    ASSERT_EQ(files.size(), 1u) << r.err;
    // The real clock is in use here, so only the shape of the name can be checked.
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(crash-\d{8}-\d{6}-\d{3}\.txt)")));
    const Report rep = parse(files[0]);
    expect_header(rep, "bnk-capture", "unknown", "fatal signal SIGSEGV (invalid memory access at 0x8)");
    EXPECT_EQ(rep.count_line, "---- last 2 log lines ----");
    ASSERT_EQ(rep.log_lines.size(), 2u);
    EXPECT_TRUE(rep.log_lines[1].ends_with(" INFO  brannock_lib::engine: engine: line 2"));
    EXPECT_NE(r.err.find("crash report written to " + files[0].string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("restore hook ran in a signal handler\n"), std::string::npos) << r.err;
}

// Recurses until the stack runs out.
int overflow(int depth) {
    // Not reached in practice when starting from 0, but it gives the recursion a formal way out.
    if (depth == -1) return 0;
    volatile char frame[1024];
    // The volatile access and the addition after the recursive call keep the frame in use, so the
    // call cannot be turned into a loop that uses no stack.
    frame[0] = static_cast<char>(depth);
    return overflow(depth + 1) + frame[0];
}

TEST(CrashReport, StackOverflowOnAWorkerStillWritesItsReport) {
    const fs::path home = t::fresh_dir("overflow");
    const auto r = t::run_child(home, [] {
        bnk::crash::install_crash_handler("1.2.3-test");
        // A signal handler cannot run on a stack that is used up, so a report from this thread
        // shows that it had another stack for signals.
        auto worker = bnk::crash::start_thread("bnk-worker", [] { (void)overflow(0); });
        worker.join();
        return 1;
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    const auto files = reports(home);
    ASSERT_EQ(files.size(), 1u) << r.err;
    const Report rep = parse(files[0]);
    ASSERT_GE(rep.header.size(), 7u);
    EXPECT_EQ(rep.header[4], "thread:   bnk-worker");
    // Only the beginning is compared, since the fault address depends on where the stack ended.
    EXPECT_TRUE(rep.header[6].starts_with("message:  fatal signal SIGSEGV")) << rep.header[6];
}

TEST(CrashReport, NonTextFailureOnAnUnnamedWorker) {
    const fs::path home = t::fresh_dir("unnamed");
    const auto r = t::run_child(home, [] {
        bnk::crash::install_crash_handler("1.2.3-test");
        // An exception leaving a thread's function calls std::terminate. An int has no what()
        // text, so the report falls back to kNoTextMessage.
        std::thread worker([] { throw 42; });
        worker.join();
        return 1;
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    const auto files = reports(home);
    ASSERT_EQ(files.size(), 1u) << r.err;
    const Report rep = parse(files[0]);
    expect_header(rep, "unnamed", "unknown", std::string(bnk::crash::kNoTextMessage));
    // Nothing logged: the count is 0 and nothing follows.
    EXPECT_EQ(rep.count_line, "---- last 0 log lines ----");
    EXPECT_TRUE(rep.log_lines.empty());
    // Checked on the raw text because read_lines drops line feeds and could not show whether the
    // last line is terminated.
    EXPECT_TRUE(t::read_text(files[0]).ends_with("---- last 0 log lines ----\n"));
}

TEST(CrashReport, FatalErrorCarriesItsPositionAndTheLast200Lines) {
    const fs::path home = t::fresh_dir("fatal");
    // The return type is spelled out because the body has no return statement and would otherwise
    // be deduced as void, which does not convert to std::function<int()>.
    const auto r = t::run_child(home, []() -> int {
        bnk::crash::init_file_logging("info");
        log_lines(250);
        bnk::crash::install_crash_handler("1.2.3-test");
        bnk::crash::fatal_error("mixer: could not start its thread");
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    const auto files = reports(home);
    ASSERT_EQ(files.size(), 1u) << r.err;  // the abort afterwards writes no second report
    const Report rep = parse(files[0]);
    ASSERT_EQ(rep.header.size(), 9u);
    const std::regex loc(R"(location: (.*crash_report_test\.cpp):(\d+):(\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rep.header[5], m, loc)) << rep.header[5];
    EXPECT_NE(std::stoi(m[2].str()), 0);
    EXPECT_NE(std::stoi(m[3].str()), 0);
    // The position shifts with every edit of this source, so the text found by the regex is passed
    // back as the expected value. substr(10) cuts off the ten characters of "location: ".
    expect_header(rep, "main", m[0].str().substr(10), "mixer: could not start its thread");
    EXPECT_EQ(rep.count_line, "---- last 200 log lines ----");
    ASSERT_EQ(rep.log_lines.size(), 200u);
    // 250 records with the last 200 kept leaves 51 to 250.
    EXPECT_TRUE(rep.log_lines.front().ends_with("engine: line 51")) << rep.log_lines.front();
    EXPECT_TRUE(rep.log_lines.back().ends_with("engine: line 250"));
    EXPECT_NE(r.err.find("fatal error at "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": mixer: could not start its thread"), std::string::npos) << r.err;
}

TEST(CrashReport, UncreatableFolderIsReportedAndThePreviousHandlerStillRuns) {
    const fs::path base = t::fresh_dir("nofolder");
    // A regular file where a folder is needed makes creating anything beneath it fail with "Not a
    // directory", even for root, which permission bits would not stop.
    std::ofstream(base / "config") << "a file where the folder should be\n";
    const auto r = t::run_child(base, [&base] {
        ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
        bnk::crash::install_crash_handler("1.2.3-test");
        // An empty path is how a failed write is returned. Exit code 2 would mean that a path came
        // back.
        if (!bnk::crash::write_crash_report("direct", nullptr).empty()) return 2;
        ::raise(SIGABRT);
        return 1;
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    // Once for the direct call, once from the signal handler.
    const std::string line = "could not write crash report: Not a directory\n";
    const auto first = r.err.find(line);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(line, first + 1), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_regular_file(base / "config"));
}

TEST(CrashReport, AbortSignalAndSecondInstallation) {
    const fs::path home = t::fresh_dir("abort");
    const auto r = t::run_child(home, [] {
        if (!bnk::crash::install_crash_handler("1.2.3-test")) return 2;
        // The second call must return false and change nothing: expect_header still looks for
        // version 1.2.3-test, so a report with "other" would fail.
        if (bnk::crash::install_crash_handler("other")) return 3;
        ::raise(SIGABRT);
        return 1;
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    const auto files = reports(home);
    ASSERT_EQ(files.size(), 1u) << r.err;
    expect_header(parse(files[0]), "main", "unknown", "fatal signal SIGABRT (aborted)");
}

TEST(OsDescription, NamesTheSystem) {
    const std::string& os = bnk::crash::os_description();
    EXPECT_FALSE(os.empty());
    EXPECT_EQ(os.find('\n'), std::string::npos);
    // The same address twice shows that the text is kept in one place and not built again for each
    // call.
    EXPECT_EQ(&os, &bnk::crash::os_description());
}
