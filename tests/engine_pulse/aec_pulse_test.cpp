// The echo reference on a real sound server: a private PulseAudio daemon, a tone played
// into a null sink, and the echo threads listening to that sink's monitor.
#include <gtest/gtest.h>

#include <vector>

#include "engine/aec.hpp"
#include "engine/status.hpp"
#include "platform/clock.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::engine {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

constexpr const char* kToneSinkName = "Test Tone Sink";

class EchoOnPulse : public test::DaemonSuite {
protected:
    void SetUp() override {
        BNK_REQUIRE_SERVER(daemon->failure);
        audio = client();
        ASSERT_TRUE(audio->connected());
    }

    std::shared_ptr<pulse::PulseAudioSystem> audio;
};

TEST_F(EchoOnPulse, TakesTheReferenceFromANullSinksMonitorWhileATonePlays) {
    AecState state;
    std::lock_guard serial(state.serial);
    auto ends = state.reset_for_start();
    AecInputs in{"on", std::string(kToneSinkName), std::nullopt, true};
    test::TonePlayer tone(*daemon, test::kToneSink, 8.0, 440.0, 0.5f);

    ASSERT_TRUE(state.reconcile(in, *audio, platform::clock()));
    auto s = state.snapshot();
    ASSERT_TRUE(s.active) << s.serialize();
    EXPECT_EQ(s.device, kToneSinkName);
    EXPECT_TRUE(AEC_RUNNING.load());
    // The link reached the ring the capture thread reads.
    EchoLinkEntry link;
    ASSERT_TRUE(ends.links.try_pop(link));
    ASSERT_TRUE(link);

    // The tone reaches the monitor after the idle sink's warm-up; the reference stays live.
    const bool heard = test::eventually(
        [&] {
            // The capture thread's part: a microphone block through the link.
            std::vector<float> blk(480, 0.0f);
            (void)dsp::echo_handover(*link, blk);
            (void)state.reconcile(in, *audio, platform::clock());
            const auto now = state.snapshot();
            return now.referenceLive && now.refDb > -20.0f;
        },
        6s);
    s = state.snapshot();
    EXPECT_TRUE(heard) << s.serialize();
    EXPECT_TRUE(s.active);
    EXPECT_FALSE(s.referenceError) << *s.referenceError;

    state.stop_for_engine();
    EXPECT_FALSE(state.snapshot().active);
    EXPECT_FALSE(AEC_RUNNING.load());
}

// Without a reference of its own and with the speakers chain off, the reference is the
// output the audio set-up plays in, found on the server by its name; one that is not
// plugged in leaves the server's default.
TEST_F(EchoOnPulse, TheAutomaticReferenceIsTheChosenOutputWhilePluggedIn) {
    AecState state;
    std::lock_guard serial(state.serial);
    auto ends = state.reset_for_start();
    AecInputs in{"auto", std::nullopt, std::nullopt, true};
    (void)state.reconcile(in, *audio, platform::clock());
    const auto by_default = state.snapshot().device;
    ASSERT_TRUE(by_default) << state.snapshot().serialize();
    EXPECT_NE(*by_default, kToneSinkName);

    in.listen_choice = AecInputs::ListenChoice{"", kToneSinkName};
    (void)state.reconcile(in, *audio, platform::clock());
    EXPECT_EQ(state.snapshot().device, kToneSinkName) << state.snapshot().serialize();

    in.listen_choice = AecInputs::ListenChoice{"", "Unplugged Headphones"};
    (void)state.reconcile(in, *audio, platform::clock());
    EXPECT_EQ(state.snapshot().device, by_default);
    state.stop_for_engine();
}

TEST_F(EchoOnPulse, ADeviceThatIsNotThereIsReportedOnce) {
    AecState state;
    std::lock_guard serial(state.serial);
    auto ends = state.reset_for_start();
    AecInputs in{"on", std::string("No Such Sink"), std::nullopt, true};
    EXPECT_FALSE(state.reconcile(in, *audio, platform::clock()));
    const auto s = state.snapshot();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.referenceError,
              "Could not listen to \"No Such Sink\": Audio device \"No Such Sink\" was not found. Is it connected and "
              "enabled?");
    ASSERT_TRUE(state.last_warning);
    EXPECT_EQ(state.last_warning->first, "No Such Sink");
    state.stop_for_engine();
}

}  // namespace
}  // namespace bnk::engine
