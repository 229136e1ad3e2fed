// A reference captured from a real application: paplay playing a tone on a private
// PulseAudio daemon, heard through the per-process loopback and kept as a profile.
#include <gtest/gtest.h>

#include <thread>

#include "assistant/fake_host.hpp"
#include "assistant/host.hpp"
#include "assistant/reference.hpp"
#include "assistant/scratch_home.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "replay/sources.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;

class PulseCaptureHost final : public FakeAssistantHost {
public:
    explicit PulseCaptureHost(std::shared_ptr<platform::AudioSystem> a) : audio(std::move(a)) {}
    Result<std::unique_ptr<engine::LoopbackCapture>> start_app_capture(std::string_view app) override {
        return assistant::start_app_capture_on(audio, app);
    }
    std::shared_ptr<platform::AudioSystem> audio;
};

class AssistantOnPulse : public DaemonSuite {
protected:
    void SetUp() override {
        BNK_REQUIRE_SERVER(daemon->failure);
    }
    bool wait_job_end(assistant::AssistantShared& a, std::chrono::seconds limit) {
        return eventually(
            [&] {
                std::lock_guard g(a.m);
                return !a.job;
            },
            limit);
    }
    ScratchHome home;
};

TEST_F(AssistantOnPulse, CapturesAPlayingApplicationAsAReference) {
    auto audio = client();
    ASSERT_TRUE(audio->connected());
    auto host = std::make_shared<PulseCaptureHost>(audio);
    auto a = std::make_shared<assistant::AssistantShared>(host, assistant::AssistantLibrary{});

    // An application that is not running ends the job with its own sentence.
    ASSERT_TRUE(assistant::reference_capture_action(*a, "nothing-here.exe", 5, std::nullopt));
    ASSERT_TRUE(wait_job_end(*a, 10s));
    EXPECT_EQ(a->job_error, "nothing-here.exe is not running");

    // The capture finds its application by name among every process on the machine, and
    // other runs play through pacat at the same time: this run's player has a name of its
    // own (with "play" in it, so pacat plays).
    const std::string own_player = fmt::format("{}/tone-player-{}", daemon->dir, ::getpid());
    std::filesystem::copy_file(find_program("paplay"), own_player, std::filesystem::copy_options::overwrite_existing);
    pid_t player = spawn({own_player, "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                          "--device=" + std::string(kToneSink), "--client-name=Player",
                          tone_file(*daemon, 30.0, 300.0, 0.4f)});
    ASSERT_GT(player, 0);
    ASSERT_TRUE(eventually([&] { return stream_device_of(player, "sink") == kToneSink; }, 10s));
    const auto table = replay::snapshot_processes(*audio);
    ASSERT_TRUE(table.map.contains(static_cast<std::uint32_t>(player)));
    const std::string exe = table.map.at(static_cast<std::uint32_t>(player)).exe;
    auto started = assistant::reference_capture_action(*a, exe, 5, std::string("Player tone"));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->job->label, "Listening to " + exe + " for 5 s");
    ASSERT_TRUE(wait_job_end(*a, 30s));
    stop(player);
    ASSERT_FALSE(a->job_error) << *a->job_error;
    ASSERT_EQ(a->library.profiles.size(), 1u);
    const auto& p = a->library.profiles[0];
    EXPECT_EQ(p.name, "Player tone");
    EXPECT_EQ(p.kind, "app");
    EXPECT_EQ(p.source, exe);
    EXPECT_NEAR(p.analysis.seconds, 5.0f, 0.01f);
    EXPECT_EQ(a->library.selected, "Player tone");
    a->join_workers();
}

}  // namespace
}  // namespace bnk::test
