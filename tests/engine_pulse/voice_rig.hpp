#pragma once
// The voice path's rig on a test's own server: the engine with one plain stage (a fixed
// gain, so what arrives can still be read sample by sample), and what its glitch log and
// a recording's analysis count.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/glitch_log.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/machine_stalls.hpp"
#include "engine_pulse/loop_rig.hpp"
#include "engine_pulse/voice_signal.hpp"

namespace bnk::test {

inline engine::EngineParams measured_params() {
    auto p = on_test_devices();
    // One stage that changes the voice without changing its shape: a fixed gain.
    p.denoise.enabled = false;
    p.hpf.enabled = false;
    p.gate.enabled = false;
    p.compressor.enabled = false;
    p.deesser.enabled = false;
    p.limiter.enabled = false;
    p.gain.mode = "manual";
    p.gain.db = -6.0f;
    return p;
}

// The voice path's one stage alone: the virtual mic, no monitor, the buffer fixed.
inline engine::EngineParams one_stage_params() {
    engine::EngineParams p = measured_params();
    p.monitorDevice.reset();
    p.buffer.autoTune = false;
    return p;
}

// The engine on the test's own server, its settings in the server's folder (its virtual
// devices there); null with the reason when the server does not answer. `in_graph` tells
// whether the program's streams are nodes of PipeWire's graph there.
inline std::shared_ptr<engine::EngineShared> engine_on(const Daemon& daemon, const engine::EngineParams& params,
                                                std::string& why, bool* in_graph = nullptr) {
    auto audio = loop_audio(daemon);
    if (!audio) {
        why = "the server did not answer";
        return nullptr;
    }
    if (in_graph) *in_graph = audio->streams_in_graph();
    return engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), params);
}

// The engine started on the test's own server; null with the reason when it does not start.
inline std::shared_ptr<engine::EngineShared> started_engine(const Daemon& daemon, const engine::EngineParams& params,
                                                     std::string& why) {
    auto engine = engine_on(daemon, params, why);
    if (!engine) return nullptr;
    if (auto started = engine::start_engine(*engine); !started) {
        why = started.error();
        return nullptr;
    }
    return engine;
}

// Until `player` has played the whole signal (a player slow to start under load would
// otherwise leave it short), at most `longest`; `player` is -1 once it ended.
inline void wait_until_played(pid_t& player, std::chrono::duration<double> longest) {
    const auto until = std::chrono::steady_clock::now() + longest;
    for (int st = 0; player > 0 && std::chrono::steady_clock::now() < until;) {
        if (::waitpid(player, &st, WNOHANG) == player) player = -1;
        else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The losses the glitch log holds for the microphone's input, the virtual mic's output
// and the monitor's (by glitch source), so far.
inline std::array<std::uint64_t, 3> noted_losses() {
    namespace glitch = engine::glitch;
    std::array<std::uint64_t, 3> out{};
    for (std::uint8_t source : {glitch::kSourceInput, glitch::kSourceOutput, glitch::kSourceMonitor})
        for (std::uint8_t kind : {glitch::kDiscontinuity, glitch::kUnderrun, glitch::kOverflow})
            out[source] += glitch::glitch_count(source, kind);
    return out;
}

// The losses noted for each source since `before` (a reading of `noted_losses`).
inline std::array<std::uint64_t, 3> losses_since(const std::array<std::uint64_t, 3>& before) {
    auto out = noted_losses();
    for (std::size_t source = 0; source < out.size(); ++source) out[source] -= before[source];
    return out;
}

// The losses of `source` and of the microphone's input told within a quarter second of a
// stall of the machine's own (see MachineStalls).
inline std::size_t losses_in_stalls(const std::vector<engine::glitch::GlitchEntry>& events, std::uint8_t source,
                                    const std::vector<std::int64_t>& stalls) {
    namespace glitch = engine::glitch;
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const glitch::GlitchEntry& g) {
        if ((g.source != source && g.source != glitch::kSourceInput) ||
            (g.kind != glitch::kDiscontinuity && g.kind != glitch::kUnderrun && g.kind != glitch::kOverflow))
            return false;
        return std::any_of(stalls.begin(), stalls.end(), [&](std::int64_t at) {
            return std::llabs(static_cast<std::int64_t>(g.unix_ms) - at) < 250;
        });
    }));
}

// The threads of the way for a witness of stalls (see MachineStalls): the server's (on
// PipeWire its graph's too), and the program's that hands its audio to the server (on the
// graph, the data thread that runs its nodes).
inline std::vector<pid_t> way_threads(const Daemon& daemon) {
    auto way = threads_of(daemon.pid);
    if (daemon.graph_pid() > 0)
        for (pid_t t : threads_of(daemon.graph_pid())) way.push_back(t);
    for (const char* name : {"bnk-pulse-loop", "bnk-pw-data"})
        for (pid_t t : threads_named(name)) way.push_back(t);
    return way;
}

// The late wakes of the engine's threads (a stall of the machine), so far.
inline std::uint64_t stalls_so_far() {
    namespace glitch = engine::glitch;
    std::uint64_t n = 0;
    for (std::uint8_t source : {glitch::kSourceInput, glitch::kSourceOutput, glitch::kSourceMonitor})
        n += glitch::glitch_count(source, glitch::kLate);
    return n;
}

// Steps of a recording, in frames.
inline std::vector<std::int64_t> step_frames(const voice::Analysis& a) {
    std::vector<std::int64_t> out;
    for (const auto& st : a.steps) out.push_back(st.frames);
    return out;
}

// The frames of silence and of audio left out or repeated in a recording (a step of one is
// the level keeper's slip, no gap).
inline std::size_t gap_frames(const voice::Analysis& a) {
    std::size_t n = a.silence_frames;
    for (const auto& st : a.steps)
        if (st.frames > 1 || st.frames < -1) n += static_cast<std::size_t>(st.frames < 0 ? -st.frames : st.frames);
    return n;
}

}  // namespace bnk::test
