// The program's getpid answers from a copy; a fork's child must still get its own id.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

pid_t kernel_pid() { return static_cast<pid_t>(::syscall(SYS_getpid)); }

// Exit status of a child that checks its own id, forking `depth` more levels below it.
int child_checks(int depth) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        bool ok = getpid() == kernel_pid() && getpid() != parent && getppid() == parent;
        if (ok && depth > 0) ok = child_checks(depth - 1) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ProcessId, TheCopyIsTheKernelsInTheProcessItsThreadsAndEveryForkedChild) {
    EXPECT_EQ(getpid(), kernel_pid());
    EXPECT_EQ(getpid(), kernel_pid());
    pid_t in_thread = 0;
    std::thread([&] { in_thread = getpid(); }).join();
    EXPECT_EQ(in_thread, kernel_pid());
    // A child, and the child's own children, each see their own id (the copy taken in the
    // parent is dropped at the fork).
    EXPECT_EQ(child_checks(0), 0);
    EXPECT_EQ(child_checks(2), 0);
    EXPECT_EQ(getpid(), kernel_pid());
}

}  // namespace
