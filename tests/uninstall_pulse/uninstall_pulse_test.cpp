// The clean-up on a private PulseAudio daemon: the remembered app is forgotten, the
// default source goes back from the product's microphone to the recorded one, the start
// entry goes, each step under this desktop's title, and the report is written; apps'
// own streams go back to the defaults; recorded changes this system cannot put back
// are reported and kept.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "anticheat/probe.hpp"
#include "platform/devices.hpp"
#include "defaultmic/defaultmic.hpp"
#include "mixer/apps/apps.hpp"
#include "platform/audio.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "stacked/originals.hpp"
#include "uninstall/uninstall.hpp"

namespace bnk::uninstall {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test an empty settings folder, a new client of the suite's daemon and a platform
// built on that client. The tests write the program's files into the folder, run the clean-up and
// read both the files and the sound server afterwards.
class UninstallOnPulse : public test::DaemonSuite {
protected:
    // The order matters: the server check precedes any use of the daemon's folder, and the
    // settings folder is in the environment before the client and the platform are made.
    void SetUp() override {
        BNK_REQUIRE_SERVER(daemon->failure);
        config = daemon->dir + "/config-uninstall";
        // The folder has the same name in every test, so files left by the previous one have to go
        // first.
        fs::remove_all(config);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        audio = client();
        ASSERT_TRUE(audio->connected());
        // The platform shares the test's client, so both see the same connection.
        platform = std::make_shared<test::PulsePlatform>(audio);
    }

    // Looks up an endpoint id by display name, since ids are known only once the daemon runs. It
    // tries up to 100 times with 50 ms pauses, about five seconds in all, and a failed listing
    // simply counts as one more try.
    std::string capture_id(std::string_view name) {
        for (int i = 0; i < 100; ++i) {
            if (auto list = platform::list_capture_devices(*audio))
                for (const auto& d : *list)
                    if (d.name == name) return d.id;
            std::this_thread::sleep_for(50ms);
        }
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // the caller goes on with an empty id.
        ADD_FAILURE() << "no capture endpoint " << name;
        return {};
    }

    // Puts a file where the program looks for its own data, below the private settings folder. The
    // temporary stream has closed it before the clean-up starts.
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(config) / "Brannock");
        std::ofstream(fs::path(config) / "Brannock" / rel) << text;
    }

    std::string config;
    std::shared_ptr<platform::pulse::PulseAudioSystem> audio;
    std::shared_ptr<platform::Platform> platform;
};

// The program's own sinks and sources carry the driver's device names here, but they are
// the sound server's, so the removal offers no driver to remove.
TEST_F(UninstallOnPulse, OwnDevicesAreNoDriver) {
    (void)capture_id(platform::pulse::kMicName);
    // Establishes the premise: judged by device names alone, a driver seems to be installed.
    // Without this the next check would prove little.
    ASSERT_TRUE(anticheat::virtual_driver_installed(*audio));
    const auto preview = nlohmann::json::parse(uninstall_preview_json(platform));
    EXPECT_EQ(preview["driverInstalled"], false);
    EXPECT_EQ(preview["firewallRule"], false);
}

// Plants one change of each kind, runs the clean-up once and then compares the step titles, the
// server's default source and each file.
TEST_F(UninstallOnPulse, PutsTheDefaultSourceBackAndForgetsTheRest) {
    const std::string mic = capture_id("Test Mic");
    const std::string ours = capture_id(platform::pulse::kMicName);
    // Only the console role is moved, matching the single console entry recorded in
    // system-defaults.json below.
    ASSERT_TRUE(mixer::set_system_default_endpoint(*audio, ours, platform::pulse::kMicName,
                                                   {platform::Role::Console}));
    write("routing.json", R"({"apps":[{"exe":"discord.exe","target":"brannock","addedAt":"x"}]})");
    // Kept outputs would send their apps back at the next launch; a kept volume is no device choice.
    write("mixer.json", R"({"output":null,"pinned":[],"apps":{"notes":{"volume":0.5,"output":"x"},"vlc":{"output":"y"}}})");
    // The microphone's id is spliced into the JSON because it comes from the running daemon.
    write("system-defaults.json", R"({"originals":{"recordedAt":"x","console":{"id":")" + mic +
                                      R"(","name":"Test Mic"}}})");
    ASSERT_TRUE(platform->desktop().set_autostart(true));

    const auto report = uninstall_restore_audio(platform);
    std::vector<std::string> titles;
    for (const auto& s : report.steps) {
        titles.push_back(s.what);
        EXPECT_TRUE(s.ok) << s.what << ": " << s.detail;
    }
    // Comparing the whole list checks the order as well as the titles, and it makes index 3 below
    // the microphone step.
    EXPECT_EQ(titles, (std::vector<std::string>{"Per-app microphone and speaker choices", "Remembered apps",
                                                "System default output", "System default microphone",
                                                "Settings Brannock changed for other audio", "Start at login"}));
    EXPECT_NE(report.steps[3].detail.find("\"Test Mic\" again."), std::string::npos) << report.steps[3].detail;
    auto status = defaultmic::default_mic_status(*audio);
    ASSERT_TRUE(status) << status.error();
    // The console entry is optional, so it is checked before it is dereferenced.
    ASSERT_TRUE(status->console);
    EXPECT_EQ(status->console->id, mic);
    EXPECT_FALSE(*platform->desktop().autostart_registered());

    std::ifstream rules(fs::path(config) / "Brannock" / "routing.json");
    EXPECT_TRUE(nlohmann::json::parse(rules)["apps"].empty());
    std::ifstream mixer(fs::path(config) / "Brannock" / "mixer.json");
    // Only the device choice is dropped: notes keeps its volume of 0.5 with a null output, while
    // vlc had nothing but an output and disappears entirely.
    EXPECT_EQ(nlohmann::json::parse(mixer)["apps"], nlohmann::json::parse(R"({"notes":{"volume":0.5,"output":null}})"));
    std::ifstream saved(fs::path(config) / "Brannock" / "uninstall-report.json");
    EXPECT_EQ(nlohmann::json::parse(saved)["steps"].size(), 6u);

    // Run again: nothing left to do, and every step says so.
    for (const auto& s : uninstall_restore_audio(platform).steps) EXPECT_TRUE(s.ok) << s.what << ": " << s.detail;
}

// Moves two live streams onto the product's devices, cleans up, and expects both the streams and
// the stored choices to be back at the defaults.
TEST_F(UninstallOnPulse, AppsOwnStreamsGoBackToTheDefaults) {
    auto policy = audio->app_endpoint_policy();
    ASSERT_TRUE(policy);
    // A player and a recorder, each sent by its own choice to one of the product's devices.
    test::TonePlayer player(*daemon, "bnk_test_out", 30.0);
    // Records from the test microphone and discards the sound; all that is needed is an open
    // capture stream with a known process id.
    pid_t recorder = test::spawn({test::find_program("pacat"), "--record", "--raw", "--device=bnk_test_mic",
                                  "--client-name=Recorder", "/dev/null"});
    // One stream to follow: its process, its direction, the product device it is sent to, the path
    // ending for that direction, and the word pactl uses for that kind of device.
    struct Moved {
        pid_t pid;
        platform::Flow flow;
        std::string_view device;
        std::string_view suffix;
        std::string_view kind;
    };
    const Moved moved[] = {
        {player.pid, platform::Flow::Render, platform::pulse::kSpeakersSink, platform::kRenderInterfaceSuffix, "sink"},
        {recorder, platform::Flow::Capture, platform::pulse::kMicSource, platform::kCaptureInterfaceSuffix, "source"},
    };
    for (const auto& m : moved) {
        // A stream shows up on the server some time after its process starts, and it can only be
        // followed once it is there.
        ASSERT_TRUE(test::eventually([&] { return !test::stream_device_of(m.pid, m.kind).empty(); }, 5s)) << m.kind;
        // The policy is given a device interface path, so the endpoint id is wrapped in the common
        // prefix and the suffix for its direction.
        const std::string path = std::string(platform::kDeviceInterfacePrefix) +
                                 platform::pulse::pulse_endpoint_id(m.flow, m.device) + std::string(m.suffix);
        ASSERT_TRUE((*policy)->set_persisted_default_endpoint(static_cast<std::uint32_t>(m.pid), m.flow,
                                                              platform::Role::Console, path));
        // Waits until the move has really happened. Otherwise the check after the clean-up could
        // pass for a stream that had not left the default.
        EXPECT_TRUE(test::eventually([&] { return test::stream_device_of(m.pid, m.kind) == m.device; }, 5s))
            << m.kind << " on " << test::stream_device_of(m.pid, m.kind);
    }

    const auto report = uninstall_restore_audio(platform);
    ASSERT_FALSE(report.steps.empty());
    EXPECT_TRUE(report.steps[0].ok) << report.steps[0].detail;
    for (const auto& m : moved) {
        // The kind completes the command, giving get-default-sink for the player and
        // get-default-source for the recorder.
        const std::string def = test::run_output(std::string("pactl get-default-") + std::string(m.kind));
        // Cuts the output at the first newline to leave the bare device name; if there is no
        // newline, substr keeps the whole text.
        const std::string want = def.substr(0, def.find('\n'));
        ASSERT_FALSE(want.empty());
        // If the default were the product's own device, a stream still stuck there would look as
        // if it had gone back.
        EXPECT_NE(want, m.device);
        EXPECT_TRUE(test::eventually([&] { return test::stream_device_of(m.pid, m.kind) == want; }, 5s))
            << m.kind << " still on " << test::stream_device_of(m.pid, m.kind) << ", default " << want;
        // Moving the stream is not enough: the stored choice must be cleared too, so no per-app
        // device remains recorded for that process.
        EXPECT_EQ(*(*policy)->persisted_default_endpoint(static_cast<std::uint32_t>(m.pid), m.flow,
                                                          platform::Role::Console),
                  std::nullopt);
    }
    test::stop(recorder);
}

TEST_F(UninstallOnPulse, RecordedChangesThisSystemCannotPutBackAreReportedAndKept) {
    // One change with a recorded earlier value and one without, so both forms have to survive
    // being saved and loaded.
    const std::vector<stacked::Change> changes = {
        {"ducking", "Communications ducking", 3u, "2026-01-02T10:00:00Z"},
        {"sysfx:{0.0.1.00000000}.{abc}", "Audio enhancements on \"Test Mic\"", std::nullopt, "2026-01-02T10:01:00Z"},
    };
    // The text comes from the program's own writer, so the file has the layout its loader reads.
    write(std::string(stacked::kOriginalsFile), stacked::stacked_originals_text(changes));

    const auto report = uninstall_restore_audio(platform);
    // Found by title, so the test does not depend on how many steps come before it.
    auto step_it = std::find_if(report.steps.begin(), report.steps.end(),
                                [](const auto& s) { return s.what == "Settings Brannock changed for other audio"; });
    ASSERT_NE(step_it, report.steps.end());
    const auto& step = *step_it;
    EXPECT_FALSE(step.ok);
    // Each change contributes its label, a colon and the reason, in the order they were recorded.
    EXPECT_EQ(step.detail,
              "Communications ducking: This system has no setting that turns other sounds down during calls, so there "
              "is nothing to change here. Audio enhancements on \"Test Mic\": This system has no enhancements switch "
              "on its sound devices, so there is nothing to change here.");
    // Kept for the system they were made on: nothing forgotten.
    EXPECT_EQ(stacked::load_stacked_originals(), changes);
}

}  // namespace
}  // namespace bnk::uninstall
