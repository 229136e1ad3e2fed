// In every test program: standard output goes out line by line, so that a test that
// crashes keeps what it printed (to a pipe it would sit in a buffer and die with the
// program), and a crash writes its stack to standard error before the signal ends it.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

namespace {

void on_crash(int sig) {
    static const char head[] = "\n*** the test program crashed; its stack:\n";
    (void)!::write(STDERR_FILENO, head, sizeof head - 1);
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

struct Install {
    Install() {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        void* warm[1];
        (void)::backtrace(warm, 1);  // loads the unwinder now, not in a crashing program
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
            struct sigaction now{};
            if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
            struct sigaction sa{};
            sa.sa_handler = on_crash;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESETHAND | SA_NODEFER;  // a crash in here ends it as it would have
            ::sigaction(sig, &sa, nullptr);
        }
    }
} install;

}  // namespace
