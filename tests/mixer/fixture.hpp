#pragma once
// A mixer thread's record on a scripted simulated machine: two outputs, processes that
// play tones into sessions, and the clock moved by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "mixer/apps/app_list.hpp"
#include "mixer/audio.hpp"
#include "mixer/mod.hpp"
#include "mixer/scenes/snapshot.hpp"
#include "mixer/state.hpp"
#include "platform/sim/sim_platform.hpp"

namespace bnk::test {

// The log lines of the test process ("WARN target: message"); clear_log starts the
// capture afresh.
std::vector<std::string> log_lines();
void clear_log();
// Whether a captured line contains `text`.
bool logged(const std::string& text);

inline constexpr const char* kSpeakers = "{0.0.0.00000000}.{speakers}";
inline constexpr const char* kHeadset = "{0.0.0.00000000}.{headset}";

class MixerFixture : public ::testing::Test {
protected:
    MixerFixture();

    mixer::MixerPaths paths() const;
    // Builds the thread's record from the files in the folder, refreshes and ticks once
    // (as the thread's start does).
    void load();
    // load(), then ticks for a second: the first classification pass has run.
    void start();
    // Moves the machine's time, rendering what the sessions play.
    void advance(std::chrono::milliseconds d);
    // Runs ticks every 50 ms for `d`, as the loop does when idle.
    void run_ticks(std::chrono::milliseconds d);
    // A process `exe` (pid) playing a tone of peak `amplitude`, its stream named `name`;
    // its instance id.
    std::string play(std::uint32_t pid, const std::string& image_path, float amplitude = 0.5f,
                     std::optional<std::string> endpoint = std::nullopt, std::string name = {});
    // The session volume (or mute) of a pid as the machine holds it.
    float machine_volume(std::uint32_t pid);
    bool machine_mute(std::uint32_t pid);
    // Sets a session volume from outside the mixer.
    void set_machine_volume(std::uint32_t pid, float v);
    mixer::MixerReply request(mixer::MixerRequest r);
    // The error text of a reply, empty for a success.
    std::string error_of(mixer::MixerRequest r);
    const mixer::MixerApp* app(const mixer::MixerSnapshot& s, const std::string& exe);
    mixer::MixerSnapshot snapshot() { return mixer::build_mixer_snapshot(*st); }
    std::shared_ptr<platform::Clock> clock_ptr();

    TempDir dir;
    std::shared_ptr<platform::sim::SimPlatform> plat;
    platform::sim::SimAudio& audio;
    std::vector<mixer::MixerSnapshot> published;
    std::unique_ptr<mixer::MixerState> st;

private:
    std::shared_ptr<platform::AudioSession> session_of(std::uint32_t pid);
};

}  // namespace bnk::test
