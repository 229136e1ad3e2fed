// A long idle run on the simulated machine. Nothing of the program's is starved, so no
// thread may count itself late but for what the machine itself did (witnesses at the
// highest real-time priority that the program has no part in see each stall of the whole
// machine, of a processor an engine thread was on, and each hold-up of an engine thread
// by other work), no device may run dry without such a stall, and the crackle doctor
// leaves the safety buffer where it was: only outputs running dry for the program's own
// lateness raise it. The machine keeps all it rendered, as tests read it, so a step whose
// cost grew with the run (a stall the threads, timed on the real clock, take for their
// own lateness) shows here within minutes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/glitch_log.hpp"
#include "engine/stream/stream_endpoint.hpp"
#include "engine_fixture.hpp"
#include "platform/clock.hpp"
#include "platform_pulse/machine_stalls.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace glitch = engine::glitch;

constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kHeadphones = "Headphones (Sim Headset)";
constexpr const char* kHeadphonesId = "{0.0.0.00000000}.{sim-headset}";
constexpr const char* kMicFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";

class IdleRun : public EngineOnSim {};

TEST_F(IdleRun, TenMinutesWithHearMyselfNeitherRunDryNorRaiseTheSafetyBuffer) {
    // Only the two endpoints the run plays on keep what they render: the memory stays a
    // few hundred megabytes, and each still grows for the whole run.
    for (const char* id : {"{0.0.0.00000000}.{sim-speakers}", "{0.0.0.00000000}.{sim-brannock-stream-feed}",
                           "{0.0.0.00000000}.{sim-brannock-chat-feed}", "{0.0.0.00000000}.{sim-cable-input}",
                           "{0.0.0.00000000}.{sim-cable-a-input}", "{0.0.0.00000000}.{sim-brannock-speakers}"})
        audio->remove_endpoint(id);
    audio->set_source(kMicId, platform::sim::silence_source());
    ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", kHeadphones}}).ok);
    const auto params = call("engine_params").value;
    ASSERT_EQ(params["buffer"]["safetyMs"], 0);
    ASSERT_TRUE(params["buffer"]["autoTune"].get<bool>());
    auto r = call("engine_start");
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_EQ(r.value["monitorDevice"], kHeadphones);

    std::array<std::uint64_t, glitch::kSources * glitch::kKinds> before{};
    for (std::uint8_t s = 0; s < glitch::kSources; ++s)
        for (std::uint8_t k = 0; k < glitch::kKinds; ++k) before[s * glitch::kKinds + k] = glitch::glitch_count(s, k);
    // The engine's threads are watched too: one held up by other work of the machine (another
    // test's real-time thread on its processor) is the machine's doing.
    MachineStalls machine(threads_named("bnk-"));
    run_for(600s);
    const std::uint64_t stalls = machine.stop().size();

    // Each lateness the engine counts must have a stall of the machine's beside it; with
    // none, none may be counted and nothing may run dry.
    std::uint64_t counted = 0;
    for (std::uint8_t s = 0; s < glitch::kSources; ++s)
        for (std::uint8_t k = 0; k < glitch::kKinds; ++k) {
            const std::uint64_t n = glitch::glitch_count(s, k) - before[s * glitch::kKinds + k];
            counted += n;
            EXPECT_LE(n, stalls) << glitch::source_label(s) << " " << glitch::kind_label(k)
                                 << ": more than the machine's own stalls";
        }
    if (counted == 0) {
        EXPECT_EQ(audio->underrun_frames(kMicFeedId), 0u) << "the virtual mic ran dry";
        EXPECT_EQ(audio->underrun_frames(kHeadphonesId), 0u) << "the monitor ran dry";
    }
    const auto s = status();
    EXPECT_TRUE(s["running"].get<bool>());
    EXPECT_LE(s["xruns"].get<std::uint64_t>(), counted);
    // The doctor raises only for the program's own outputs running dry: whatever the
    // machine did, the buffer stays.
    EXPECT_EQ(s["safetyMs"], 0.0) << s["safetyReason"];
    EXPECT_EQ(call("engine_params").value["buffer"]["safetyMs"], 0);
    std::printf("idle run: %llu stalls of the machine beside it, %llu glitches counted, safety %s ms\n",
                static_cast<unsigned long long>(stalls), static_cast<unsigned long long>(counted),
                s["safetyMs"].dump().c_str());
}

// A signal whose every 40th piece takes 100 ms to make: the driver that mixes it comes
// back late, as on a busy machine.
class StallingSilence final : public platform::sim::SignalSource {
public:
    void fill(std::span<float> out, std::uint32_t, std::uint32_t, std::uint64_t) override {
        std::fill(out.begin(), out.end(), 0.0f);
        if (++calls_ % 40 == 0) {
            std::this_thread::sleep_for(100ms);
            stalls.fetch_add(1);
        }
    }
    std::atomic<int> stalls{0};

private:
    int calls_ = 0;
};

// The program's embedded machine runs on real time; a late driver is its own lateness,
// not its streams': a render stream whose thread fills it at each wake never runs dry.
TEST(SimOnRealTime, ADriverWokenLateDoesNotRunARenderStreamDry) {
    auto audio = std::make_shared<platform::sim::SimAudio>(platform::clock_ptr());
    platform::sim::add_standard_endpoints(*audio);
    auto speakers = engine::find_endpoint(*audio, platform::Flow::Render, "Speakers (Realtek(R) Audio)");
    ASSERT_TRUE(speakers);
    auto stream = engine::open_shared_stream(*audio, *speakers, platform::Flow::Render, false, 4);
    ASSERT_TRUE(stream) << stream.error();
    auto render = stream->client->render_service();
    ASSERT_TRUE(render);
    const std::uint32_t buffer = stream->buffer_frames;
    auto fill_up = [&] {
        const auto pad = stream->client->current_padding();
        if (!pad || *pad >= buffer) return;
        auto span = (*render)->get_buffer(buffer - *pad);
        if (!span) return;
        std::fill(span->begin(), span->end(), std::byte{0});
        (void)(*render)->release_buffer(buffer - *pad, 0);
    };
    fill_up();
    auto source = std::make_shared<StallingSilence>();
    audio->add_process(51, "C:\\Apps\\player.exe");
    audio->play(51, source, std::string("{0.0.0.00000000}.{sim-speakers}"));
    std::atomic<bool> stop{false};
    ASSERT_TRUE(stream->client->start());
    std::thread writer([&] {
        while (!stop.load())
            if (stream->event->wait(100ms)) fill_up();
    });
    audio->start_driver();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (source->stalls.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    audio->stop_driver();
    stop.store(true);
    writer.join();
    (void)stream->client->stop();
    EXPECT_GE(source->stalls.load(), 3);
    EXPECT_EQ(audio->underrun_frames("{0.0.0.00000000}.{sim-speakers}"), 0u);
}

}  // namespace
}  // namespace bnk::test
