// Brannock Speakers as the default sink of a private PulseAudio daemon: the switch, the
// journal's put-back and the chime of the chain test on a sink's monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/devices.hpp"
#include "audiosetup/mod.hpp"
#include "audiosetup/speakers.hpp"
#include "engine/output/stream.hpp"
#include "engine/stream/stream_endpoint.hpp"
#include "engine/stream/stream_render_runner.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::audiosetup {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

// Fixture that gives each test its own PulseAudio client on the suite's daemon, with the user
// configuration redirected into that daemon's directory.
class SpeakersDefaultOnPulse : public test::DaemonSuite {
protected:
    void SetUp() override {
        // Comes first because the steps below need the daemon's directory and a server that
        // accepts connections.
        BNK_REQUIRE_SERVER(daemon->failure);
        // Anything that resolves XDG_CONFIG_HOME from here on lands below the daemon's directory,
        // not in the configuration of the user running the test.
        config = daemon->dir + "/config";
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        audio = client();
        ASSERT_TRUE(audio->connected());
    }

    // Polls up to 100 times, 50 ms apart, so about 5 s, since a sink may be listed only some time
    // after the client connects. A failed enumeration counts as a miss and is tried again. On
    // timeout the failure is recorded without stopping the test, and the caller goes on with an
    // empty id.
    std::string render_id(std::string_view name) {
        for (int i = 0; i < 100; ++i) {
            if (auto list = platform::enumerate_audio_devices(*audio))
                for (const auto& d : *list)
                    if (d.direction == "render" && d.name == name) return d.id;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no render endpoint " << name;
        return {};
    }

    std::string config;
    std::shared_ptr<pulse::PulseAudioSystem> audio;
};

TEST_F(SpeakersDefaultOnPulse, SwitchesToTheSpeakersAndTheJournalPutsTheOldSinkBack) {
    const std::string out = render_id("Test Output");
    const std::string speakers = render_id(pulse::kSpeakersName);
    // Fixes the starting default, so the previous sink the journal must name is known.
    ASSERT_TRUE(set_default_output(*audio, out, "Test Output"));
    ASSERT_EQ(current_default_output(*audio), out);

    const SpeakersContext ctx = build_speakers_context(*audio, true, true, false);
    ASSERT_EQ(ctx.speakers_id, speakers);
    const auto action = decide_speakers_default(ctx, current_default_output(*audio), load_speakers_journal());
    ASSERT_EQ(action, SpeakersDefaultAction{MakeSpeakersDefault{}});
    auto done = execute_speakers_default(*audio, ctx, action, speakers_journal_path(), "2026-01-01T00:00:00Z");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(current_default_output(*audio), speakers);
    EXPECT_TRUE(speakers_switched());
    const Journal j = load_speakers_journal();
    EXPECT_EQ(j.previousId, out);
    EXPECT_EQ(j.previousName, "Test Output");

    // What a start after a crash does: no module state, only the journal.
    auto msg = restore_speakers_default(*audio);
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, "The system default output is \"Test Output\" again, so you keep hearing your apps.");
    EXPECT_EQ(current_default_output(*audio), out);
    EXPECT_FALSE(load_speakers_journal().switched);
    // The first restore cleared the journal's switched flag, so a second one has nothing to put
    // back and gives no message.
    EXPECT_FALSE(restore_speakers_default(*audio));
}

TEST_F(SpeakersDefaultOnPulse, TheChimeReachesTheSinkMonitor) {
    auto ep = engine::output::output_lookup_endpoint(*audio, "Test Output");
    ASSERT_TRUE(ep) << ep.error();
    auto stream = engine::output::output_open_stream(*audio, *ep, true, 3);
    ASSERT_TRUE(stream) << stream.error();
    auto capture = *stream->client->capture_service();
    // Capturing starts before the player thread exists, so the beginning of the chime is not lost.
    ASSERT_TRUE(stream->client->start());

    std::atomic<bool> stop{false};
    std::thread player([&] {
        auto chime = std::make_shared<const std::vector<float>>(make_test_chime());
        // The stop flag is never set, so the join below depends on this call returning by itself
        // when the buffer is played out.
        EXPECT_TRUE(engine::run_render_stream(*audio, "Test Output", stop, engine::BufferSource{chime}));
    });
    std::vector<float> left(8192), right(8192);
    float peak = 0.0f;
    std::size_t frames = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        stream->event->wait(20ms);
        // Takes every queued packet per wake-up. An empty queue and a read error both leave only
        // this inner loop; the outer one tries again until the 3 s are over.
        for (;;) {
            auto n = capture->next_packet_size();
            if (!n || *n == 0) break;
            auto p = capture->get_buffer();
            if (!p) break;
            const auto got = engine::deinterleave_stereo(p->data, stream->format, p->frames, left, right);
            for (std::size_t i = 0; i < got; ++i) peak = std::max(peak, std::fabs(left[i]));
            frames += got;
            (void)capture->release_buffer(p->frames);
        }
    }
    player.join();
    EXPECT_GT(frames, 48000u);
    // The chime peaks at -20 dBFS.
    EXPECT_GT(peak, 0.07f);
    // -20 dBFS is an amplitude of 0.1, so 0.07 to 0.11 accepts roughly -23.1 to -19.2 dBFS. The
    // upper bound also catches a chime that is played too loud.
    EXPECT_LE(peak, 0.11f);
}

}  // namespace
}  // namespace bnk::audiosetup
