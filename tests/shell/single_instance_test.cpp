/*
 * Checks that one start at a time holds a named instance and that later starts pass their
 * arguments and working folder to it over a Unix socket. A claim either returns a primary, which
 * owns the socket, or reports that it handed over. All claims here come from the same process,
 * each test with a runtime folder of its own. Handlers are heard through a condition variable, so
 * the tests wait for a delivery instead of assuming it has happened.
 */
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

using namespace bnk::shell;
namespace fs = std::filesystem;

namespace {

// A private runtime folder for this test, restored afterwards.
class RuntimeDir : public ::testing::Test {
protected:
    RuntimeDir() {
        // The process id and a random number keep parallel runs out of each other's folder.
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("bnk-run-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        ::mkdir(dir_.c_str(), 0700);
        // Copied into a string before the variable is changed, since setenv may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    ~RuntimeDir() override {
        if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        // With an error code, remove_all reports a failed removal without throwing, which would
        // end the process from a destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::optional<std::string> old_;
};

// Shared between the test and the handler, which fills it under the mutex and then notifies.
struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> args;
    std::vector<std::string> cwds;
    bool wait_for(std::size_t n) {
        std::unique_lock lk(m);
        // Tests the count before sleeping, so deliveries that came earlier are not missed. Gives
        // false after five seconds.
        return cv.wait_for(lk, std::chrono::seconds(5), [&] { return args.size() >= n; });
    }
};

TEST_F(RuntimeDir, SecondStartHandsItsArgumentsToTheFirst) {
    const std::vector<std::string> mine = {"/usr/bin/brannock"};
    auto first = SingleInstance::claim("bnk-test", mine, "/home/a");
    ASSERT_TRUE(first.primary) << first.note;
    EXPECT_FALSE(first.handed_over);
    EXPECT_EQ(first.primary->socket_path(), dir_ / "bnk-test-instance.sock");
    struct stat st{};
    ASSERT_EQ(::stat(first.primary->socket_path().c_str(), &st), 0);
    // The mask keeps the group and other bits: mode 0600 leaves 0, while 0644 would leave 044.
    EXPECT_EQ(st.st_mode & 077, 0u);

    // A hand-over before the handler is set waits for it.
    const std::vector<std::string> early = {"/usr/bin/brannock", "--minimized"};
    auto second = SingleInstance::claim("bnk-test", early, "/tmp");
    EXPECT_TRUE(second.handed_over);
    EXPECT_FALSE(second.primary);
    auto got = std::make_shared<Received>();
    first.primary->set_handler([got](const std::vector<std::string>& a, const std::string& cwd) {
        std::lock_guard g(got->m);
        got->args.push_back(a);
        got->cwds.push_back(cwd);
        got->cv.notify_all();
    });
    ASSERT_TRUE(got->wait_for(1));
    // A two-byte UTF-8 letter, a space and quotes have to arrive unchanged, as one argument.
    const std::vector<std::string> later = {"/usr/bin/brannock", "caf\xc3\xa9 \"quoted\""};
    EXPECT_TRUE(SingleInstance::claim("bnk-test", later, "/srv").handed_over);
    ASSERT_TRUE(got->wait_for(2));
    {
        std::lock_guard g(got->m);
        EXPECT_EQ(got->args[0], early);
        EXPECT_EQ(got->cwds[0], "/tmp");
        EXPECT_EQ(got->args[1], later);
    }
    // Gone with the first instance: the next start runs on its own.
    const fs::path sock = first.primary->socket_path();
    // The path was copied first because it is read through the primary, which ends here and takes
    // its socket file with it.
    first.primary.reset();
    EXPECT_FALSE(fs::exists(sock));
    auto third = SingleInstance::claim("bnk-test", mine, "/");
    EXPECT_TRUE(third.primary);
}

TEST_F(RuntimeDir, ALeftOverSocketIsTakenOverAndGarbageIsIgnored) {
    // A socket file nobody listens on, as a crash leaves it.
    {
        // Bound but never listened on, then closed: the file stays behind, and connecting to it is
        // refused.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = (dir_ / "bnk-test-instance.sock").string();
        // The extra byte copies the terminating null.
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto first = SingleInstance::claim("bnk-test", std::vector<std::string>{"b"}, "/");
    ASSERT_TRUE(first.primary) << first.note;
    auto got = std::make_shared<Received>();
    first.primary->set_handler([got](const std::vector<std::string>& a, const std::string&) {
        std::lock_guard g(got->m);
        got->args.push_back(a);
        got->cv.notify_all();
    });
    // A peer that sends something else is dropped without an answer; the next one is heard.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = first.primary->socket_path().string();
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Valid JSON of the wrong shape: the arguments are numbers, not strings.
        const char junk[] = "{\"args\":[1,2]}\n";
        ASSERT_EQ(::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof junk - 1));
        char buf[8];
        // Zero bytes means the other side closed the connection without sending anything.
        EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
        ::close(fd);
    }
    EXPECT_TRUE(SingleInstance::claim("bnk-test", std::vector<std::string>{"b", "c"}, "/").handed_over);
    ASSERT_TRUE(got->wait_for(1));
    std::lock_guard g(got->m);
    // Only the proper hand-over got through to the handler.
    EXPECT_EQ(got->args.size(), 1u);
}

TEST_F(RuntimeDir, ARuntimeFolderOthersCanEnterIsNotUsed) {
    ::chmod(dir_.c_str(), 0755);
    auto dir = SingleInstance::runtime_dir();
    ASSERT_TRUE(dir);
    // Mode 0755 lets other users enter, so the folder is passed over for one under the temp folder
    // named after the user id, such as brannock-1000 for user 1000.
    EXPECT_NE(*dir, dir_);
    EXPECT_EQ(*dir, fs::temp_directory_path() / ("brannock-" + std::to_string(::getuid())));
}

}  // namespace
