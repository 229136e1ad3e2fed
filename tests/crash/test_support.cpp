/*
 * Gives the crash and logging tests a private temporary folder tree, a clock with scripted
 * readings and a way to run code in a forked child. The registered environment creates the root
 * folder before the first test and removes it after the last, so fresh_dir works only while tests
 * are running.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace bnk::crash::test {

namespace {

std::filesystem::path& root() {
    static std::filesystem::path r;
    return r;
}

// Every test runs with its own HOME/XDG_CONFIG_HOME and in UTC.
class Environment final : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only
        // after the call.
        std::string tmpl = (std::filesystem::temp_directory_path() / "bnk-crash-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root() = tmpl;
        ::setenv("HOME", tmpl.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
        ::unsetenv("BRANNOCK_LOG");
        ::unsetenv("BRANNOCK_LOG_STYLE");
        set_time_zone("UTC");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root(), ec);
    }
};

// Registered during static initialisation, so no main function has to do it. GoogleTest owns the
// object and deletes it.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// Keeps folders apart when a name is used again, as the fixture does with "logger".
int g_counter = 0;

}  // namespace

std::filesystem::path fresh_dir(const std::string& name) {
    auto p = root() / (name + "-" + std::to_string(++g_counter));
    std::filesystem::create_directories(p);
    return p;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

platform::SystemTime utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, long ns) {
    using namespace std::chrono;
    const sys_days day{year{y} / month{mo} / std::chrono::day{d}};
    return platform::SystemTime{duration_cast<nanoseconds>(day.time_since_epoch()) + hours{h} + minutes{mi} +
                                seconds{s} + nanoseconds{ns}};
}

// Hands out the readings in order, then repeats the last one.
platform::SystemTime ScriptedClock::system_now() const {
    if (!readings_.empty()) {
        last_ = readings_.front();
        readings_.pop_front();
    }
    return last_;
}

ChildResult run_child(const std::filesystem::path& home, const std::function<int()>& body) {
    const auto err_file = home.parent_path() / (home.filename().string() + ".stderr");
    // Empties the stdio buffers first, or the child would inherit pending output and could print
    // it a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        ::_exit(body());
    }
    // Waiting comes before reading, so the file holds all that the child wrote.
    ChildResult r;
    ::waitpid(pid, &r.status, 0);
    r.err = read_text(err_file);
    return r;
}

void set_time_zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

}  // namespace bnk::crash::test
