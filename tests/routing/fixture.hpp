#pragma once
// A routing state on a simulated machine with the standard endpoints (own driver,
// cables, a USB microphone), its rules file in a temporary folder, and processes the
// test makes record or play.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "platform/audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "routing/mod.hpp"
#include "support/log_capture.hpp"

namespace bnk::test {

inline constexpr const char* kUsbMic = "{0.0.1.00000000}.{sim-usb-mic}";
inline constexpr const char* kOwnMic = "{0.0.1.00000000}.{sim-brannock-mic}";
inline constexpr const char* kCableAOut = "{0.0.1.00000000}.{sim-cable-a-output}";
inline constexpr const char* kSimSpeakers = "{0.0.0.00000000}.{sim-speakers}";
inline constexpr const char* kSimHeadset = "{0.0.0.00000000}.{sim-headset}";

// An audio system that forwards to another and can refuse every change made through its
// per-application policy, or answer every change as done and make none (a server that
// answers a move before, or instead of, making it).
class FaultyAudio final : public platform::AudioSystem {
public:
    explicit FaultyAudio(std::shared_ptr<platform::AudioSystem> inner) : inner_(std::move(inner)) {}
    bool refuse_changes = false;
    bool ignore_changes = false;

    platform::AudioResult<std::shared_ptr<platform::DeviceEnumerator>> create_enumerator() override {
        return inner_->create_enumerator();
    }
    platform::AudioResult<std::shared_ptr<platform::AudioEvent>> create_event() override { return inner_->create_event(); }
    platform::AudioResult<std::shared_ptr<platform::AppEndpointPolicy>> app_endpoint_policy() override;
    platform::AudioResult<std::shared_ptr<platform::SystemEndpointPolicy>> system_endpoint_policy() override {
        return inner_->system_endpoint_policy();
    }
    platform::AudioResult<std::unique_ptr<platform::AudioClient>> activate_process_loopback(std::uint32_t pid,
                                                                                            bool tree) override {
        return inner_->activate_process_loopback(pid, tree);
    }
    std::optional<std::string> process_image_path(std::uint32_t pid) override { return inner_->process_image_path(pid); }
    std::vector<platform::ProcessEntry> process_snapshot() override { return inner_->process_snapshot(); }
    std::uint32_t own_pid() override { return inner_->own_pid(); }

private:
    std::shared_ptr<platform::AudioSystem> inner_;
};

// A platform over the simulated machine whose audio can be swapped for a FaultyAudio.
class TestPlatform final : public platform::Platform {
public:
    TestPlatform();
    platform::Kind kind() const override { return platform::Kind::Sim; }
    platform::Clock& clock() override { return sim->clock(); }
    platform::AudioSystem& audio() override { return *audio_; }
    std::shared_ptr<platform::AudioSystem> audio_ptr() override { return audio_; }
    platform::Desktop& desktop() override { return sim->desktop(); }
    platform::GlobalShortcuts& shortcuts() override { return sim->shortcuts(); }
    platform::PowerEvents& power() override { return sim->power(); }
    platform::ForegroundWindow& foreground() override { return sim->foreground(); }

    std::shared_ptr<platform::sim::SimPlatform> sim;
    std::shared_ptr<FaultyAudio> faulty;

private:
    std::shared_ptr<platform::AudioSystem> audio_;
};

class RoutingFixture : public ::testing::Test {
protected:
    RoutingFixture();

    platform::sim::SimAudio& sim() { return plat->sim->sim_audio(); }
    // A process recording from `endpoint` (the system default without one), its stream
    // named `name`; its instance id.
    std::string record(std::uint32_t pid, const std::string& image, std::optional<std::string> endpoint = std::nullopt,
                       std::string name = {});
    std::string play(std::uint32_t pid, const std::string& image, std::optional<std::string> endpoint = std::nullopt);
    // The capture endpoint id a process's own choice points at (console role), if any.
    std::optional<std::string> persisted(std::uint32_t pid);
    std::vector<routing::AudioSession> sessions();
    std::string rules_file() const;

    TempDir dir;
    std::shared_ptr<TestPlatform> plat;
    std::shared_ptr<routing::RoutingState> state;
    routing::EngineDevices devices;
    std::optional<std::string> source;
};

}  // namespace bnk::test
