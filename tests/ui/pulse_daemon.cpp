// A private sound server for the browser tests, started as every sound-server test
// starts one (its own runtime folder and socket, null sinks and a test microphone): the
// PulseAudio daemon, or with the argument "pipewire" PipeWire with its PulseAudio server
// and session manager. It prints one line, "server <address>", "missing <why>" (a package is not installed) or
// "failed <why>", and serves until its standard input closes; then the daemon goes.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform_pulse/daemon.hpp"

int main(int argc, char** argv) {
    const bool pipewire = argc > 1 && std::strcmp(argv[1], "pipewire") == 0;
    bnk::test::Daemon daemon(pipewire ? bnk::test::ServerKind::PipeWire : bnk::test::ServerKind::PulseAudio);
    if (const std::string why = daemon.start(); !why.empty()) {
        std::printf("%s %s\n", daemon.failure.missing_package ? "missing" : "failed", why.c_str());
        return daemon.failure.missing_package ? 0 : 1;
    }
    std::printf("server %s\n", daemon.server.c_str());
    std::fflush(stdout);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
