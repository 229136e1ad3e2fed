#pragma once
// A private PulseAudio daemon for tests: its own runtime folder and socket, null sinks
// only, started by the test and stopped at the end; and the small process helpers the
// tests around it share.
#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bnk::test {

// The daemon's devices: a sink for tones and a microphone over its monitor, and an output.
inline constexpr const char* kToneSink = "bnk_test_in";
inline constexpr const char* kTestMic = "Test Mic";
inline constexpr const char* kTestOutput = "Test Output";
inline constexpr const char* kToneSinkName = "Test Tone Sink";

// The program's full path from PATH, empty when missing.
std::string find_program(const char* name);
// Runs a program without a shell; returns its pid (or -1). Output goes to `log` when given.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log = {});
// Signals a child and reaps it.
void stop(pid_t& pid, int sig = SIGTERM);
// What a shell command prints.
std::string run_output(const std::string& command);
// Polls `pred` every 5 ms (real time) up to `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The private daemon: started once per suite, restartable on the same socket. start()
// and launch() answer why it could not run (empty when it runs); PULSE_SERVER is set.
struct Daemon {
    std::string dir;
    std::string socket;
    std::string server;
    std::string log;
    pid_t pid = -1;
    std::string binary;
    bool drop_root = false;

    std::string start();
    std::string launch();
    void shut();
    ~Daemon();
};

}  // namespace bnk::test
