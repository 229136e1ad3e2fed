// A long idle run on the simulated machine. Nothing is starved, so no thread may count
// itself late, no device may run dry and the crackle doctor leaves the safety buffer
// where it was. The machine keeps all it rendered, as tests read it, so a step whose
// cost grew with the run (a stall the threads, timed on the real clock, take for their
// own lateness) shows here within minutes.
#include <gtest/gtest.h>

#include <array>

#include "engine/glitch_log.hpp"
#include "engine_fixture.hpp"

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
    run_for(600s);

    for (std::uint8_t s = 0; s < glitch::kSources; ++s)
        for (std::uint8_t k = 0; k < glitch::kKinds; ++k)
            EXPECT_EQ(glitch::glitch_count(s, k) - before[s * glitch::kKinds + k], 0u)
                << glitch::source_label(s) << " " << glitch::kind_label(k);
    EXPECT_EQ(audio->underrun_frames(kMicFeedId), 0u) << "the virtual mic ran dry";
    EXPECT_EQ(audio->underrun_frames(kHeadphonesId), 0u) << "the monitor ran dry";
    const auto s = status();
    EXPECT_TRUE(s["running"].get<bool>());
    EXPECT_EQ(s["xruns"], 0);
    EXPECT_EQ(s["safetyMs"], 0.0) << s["safetyReason"];
    EXPECT_EQ(call("engine_params").value["buffer"]["safetyMs"], 0);
}

}  // namespace
}  // namespace bnk::test
