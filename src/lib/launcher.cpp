// The command a user starts: a small program linked statically, so its first
// instruction runs at once, where the program itself spends tens of milliseconds in the
// dynamic loader (its libraries) before any code of its own can run. It holds SIGINT
// and SIGTERM back and runs the program in its own place; a signal that comes meanwhile
// waits (a blocked signal stays pending across exec) until the program has put its
// handler in place, so it ends the run through the shutdown rather than by the signal.
// Only libc: nothing here may need the loader.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/own_program.hpp"

namespace {

// Where the program lies beside this launcher: P/libexec/brannock/brannock when installed
// into a prefix P (this file is P/bin/brannock); in the build tree one folder up.
constexpr const char* kProgramPlaces[] = {"/../libexec/brannock/brannock", "/../brannock"};

bool runnable_file(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

}  // namespace

int main(int, char** argv) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        fprintf(stderr, "brannock: cannot find its own path in /proc/self/exe: %s\n", strerror(errno));
        return 127;
    }
    self[n] = '\0';
    char dir[PATH_MAX];
    memcpy(dir, self, static_cast<size_t>(n) + 1);
    if (char* slash = strrchr(dir, '/')) *slash = '\0';

    constexpr int kPlaces = sizeof kProgramPlaces / sizeof kProgramPlaces[0];
    char tried[kPlaces][PATH_MAX + 64];
    int i = 0;
    for (const char* place : kProgramPlaces) {
        char* path = tried[i++];
        snprintf(path, sizeof tried[0], "%s%s", dir, place);
        if (!runnable_file(path)) continue;
        // The program writes this file, not its own, into the start commands it makes.
        setenv(bnk::platform::kLauncherVariable, self, 1);
        execv(path, argv);
        fprintf(stderr, "brannock: cannot start %s: %s\n", path, strerror(errno));
        return 126;
    }
    fprintf(stderr, "brannock: the program is not installed beside %s (looked for %s and %s)\n", self, tried[0],
            tried[1]);
    return 127;
}
