#pragma once
// The engine's side of a loop through a private server's test devices: the program's
// sound server connection for the daemon, and the parameters that run the chain from the
// test microphone to the virtual mic, with hear myself on the test output.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/params/params.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::test {

// Connected within 5 s, else null. Its module files go to the daemon's own folder.
inline std::shared_ptr<platform::pulse::PulseAudioSystem> loop_audio(const Daemon& daemon) {
    ::setenv("XDG_CONFIG_HOME", (daemon.dir + "/config").c_str(), 1);
    platform::pulse::PulseOptions o;
    o.server = daemon.server;
    auto audio = std::make_shared<platform::pulse::PulseAudioSystem>(o);
    return audio->wait_connected(std::chrono::seconds(5)) ? audio : nullptr;
}

inline engine::EngineParams loop_params() {
    engine::EngineParams p;
    p.inputDevice = "Test Mic";
    p.outputDevice = std::string(platform::pulse::kMicFeedName);
    p.monitorDevice = "Test Output";
    p.buffer.autoTune = false;
    return p;
}

}  // namespace bnk::test
