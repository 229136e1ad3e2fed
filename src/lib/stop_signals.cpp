#include "lib/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace bnk::lib {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_installed{false};
std::atomic<int> g_first_signal{0};

void on_stop_signal(int sig) {
    const int saved = errno;
    int expected = 0;
    g_first_signal.compare_exchange_strong(expected, sig);
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(g_pipe[1], &b, 1);
    errno = saved;
}

}  // namespace

void install_stop_signals() noexcept {
    if (!g_installed.exchange(true)) {
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            g_installed = false;
            return;
        }
        struct sigaction sa{};
        sa.sa_handler = on_stop_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void restore_default_stop_signals() noexcept {
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
    if (const int sig = g_first_signal.load()) ::raise(sig);
}

int wait_for_stop_signal() noexcept {
    if (!g_installed.load() || g_pipe[0] < 0) return 0;
    for (;;) {
        pollfd p{g_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
        unsigned char b = 0;
        const ssize_t n = ::read(g_pipe[0], &b, 1);
        if (n == 1) return b;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return 0;
    }
}

void wake_stop_waiter() noexcept {
    if (g_pipe[1] < 0) return;
    const unsigned char b = 0;
    (void)!::write(g_pipe[1], &b, 1);
}

}  // namespace bnk::lib
