// The program's own process id, asked for without a system call. libpulse checks for a
// fork on every stream call by asking for the process id, and glibc (since 2.25) makes
// each ask a system call: well over a thousand a second while the voice runs. Linked
// into the program itself, this definition answers those asks from a copy taken once
// and renewed in the child of every fork(); posix_spawn's children only run exec.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<pid_t> g_pid{0};

void forget_pid() noexcept { g_pid.store(0, std::memory_order_relaxed); }

[[maybe_unused]] const int g_forget_in_child = pthread_atfork(nullptr, nullptr, &forget_pid);

}  // namespace

extern "C" pid_t getpid() noexcept {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid > 0) return pid;
    pid = static_cast<pid_t>(::syscall(SYS_getpid));
    g_pid.store(pid, std::memory_order_relaxed);
    return pid;
}
