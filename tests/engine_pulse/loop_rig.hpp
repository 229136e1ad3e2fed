#pragma once
// The engine's side of a loop through a private server's test devices: the program's
// sound server connection for the daemon, and the parameters that run the chain from the
// test microphone to the virtual mic, with hear myself on the test output.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/params/params.hpp"
#include "engine/status.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "engine_pulse/voice_signal.hpp"

namespace bnk::test {

// Connected within 5 s, else null. Its module files go to the daemon's own folder.
inline std::shared_ptr<platform::pulse::PulseAudioSystem> loop_audio(const Daemon& daemon) {
    ::setenv("XDG_CONFIG_HOME", (daemon.dir + "/config").c_str(), 1);
    platform::pulse::PulseOptions o;
    o.server = daemon.server;
    auto audio = std::make_shared<platform::pulse::PulseAudioSystem>(o);
    return audio->wait_connected(std::chrono::seconds(5)) ? audio : nullptr;
}

// `seconds` of the known signal played into the test microphone's sink by a foreign
// player, from now until the object ends.
struct SignalPlayer {
    pid_t pid = -1;
    SignalPlayer(const Daemon& daemon, double seconds) {
        const std::string signal = daemon.dir + "/signal.raw";
        voice::write_raw_stereo(signal, seconds);
        pid = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                     "--device=" + std::string(kToneSink), "--client-name=Player", signal});
    }
    SignalPlayer(const SignalPlayer&) = delete;
    SignalPlayer& operator=(const SignalPlayer&) = delete;
    ~SignalPlayer() { stop(pid); }
};

// Stops the engine when the test's scope ends, whichever assertion ended it.
struct EngineStopper {
    engine::EngineShared& e;
    explicit EngineStopper(engine::EngineShared& engine) : e(engine) {}
    EngineStopper(const EngineStopper&) = delete;
    EngineStopper& operator=(const EngineStopper&) = delete;
    ~EngineStopper() { engine::stop_engine(e); }
};

// Whether the mic's and hear myself's figures were both known within 20 s, and the engine's
// first two seconds from `started_at` over; `each` runs at every look (a test's recorders
// drained).
inline bool figures_known(engine::EngineShared& e, std::chrono::steady_clock::time_point started_at,
                          const std::function<void()>& each = {}) {
    return eventually(
        [&] {
            if (each) each();
            const auto s = engine::engine_build_status(e);
            return s.latencyMs > 0.0f && s.sidetone && s.sidetone->latencyMs > 0.0f &&
                   std::chrono::steady_clock::now() - started_at >= std::chrono::seconds(2);
        },
        std::chrono::seconds(20));
}

// The engine on the test servers' devices: their microphone, the virtual mic's feed and
// their output as the monitor.
inline engine::EngineParams on_test_devices() {
    engine::EngineParams p;
    p.inputDevice = "Test Mic";
    p.outputDevice = std::string(platform::pulse::kMicFeedName);
    p.monitorDevice = "Test Output";
    return p;
}

inline engine::EngineParams loop_params() {
    auto p = on_test_devices();
    p.buffer.autoTune = false;
    return p;
}

// `loop_params` with one stage on that only scales the voice (-6 dB), so that every sample
// of the known signal still tells its place where it arrives.
inline constexpr float kScaledDb = -6.0f;
inline engine::EngineParams scaled_params() {
    engine::EngineParams p = loop_params();
    p.denoise.enabled = p.hpf.enabled = p.gate.enabled = p.compressor.enabled = p.deesser.enabled =
        p.limiter.enabled = false;
    p.gain.mode = "manual";
    p.gain.db = kScaledDb;
    return p;
}

}  // namespace bnk::test
