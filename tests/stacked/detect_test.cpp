// The detection pass on the simulated machine: which endpoints are the mic and the
// virtual mic, what is probed and how long an effect list is reused, which sessions
// count as recording the virtual mic, and when the producer hears of a change.
#include <gtest/gtest.h>

#include "platform/devices.hpp"
#include "engine/engine_shared.hpp"
#include "engine/params/params.hpp"
#include "harness.hpp"
#include "platform/endpoint_effects.hpp"
#include "platform/sim/sim_platform.hpp"
#include "producer/producer.hpp"
#include "stacked/mod.hpp"

using namespace std::chrono_literals;
using namespace bnk::stacked;
using bnk::platform::DeviceEntry;
namespace sim = bnk::platform::sim;

TEST(StackedDetect, MicAndVirtualMicSelection) {
    const std::vector<DeviceEntry> own = {
        {"{0.0.1.00000000}.{a}", "Brannock Microphone (Input) 2", "capture"},
        {"{0.0.1.00000000}.{b}", "Brannock Microphone (Brannock Virtual Audio)", "capture"},
        {"{0.0.1.00000000}.{c}", "CABLE Output (VB-Audio Virtual Cable)", "capture"},
        {"{0.0.1.00000000}.{d}", "{0.0.1.00000000}.{e}", "capture"},
        {"{0.0.1.00000000}.{e}", "USB Mic", "capture"},
        {"{0.0.0.00000000}.{f}", "CABLE Input (VB-Audio Virtual Cable)", "render"},
    };
    EXPECT_EQ(stacked_find_virtual_mic(own, "Brannock Microphone (Input) (Brannock Virtual Audio)")->name,
              "Brannock Microphone (Brannock Virtual Audio)");
    EXPECT_EQ(stacked_find_virtual_mic(own, "CABLE Input (VB-Audio Virtual Cable)")->id, "{0.0.1.00000000}.{c}");
    EXPECT_EQ(stacked_find_virtual_mic(own, "Speakers (Realtek)"), std::nullopt);
    EXPECT_EQ(stacked_find_virtual_mic(own, std::nullopt), std::nullopt);
    // By name or else id; the earlier entry wins when one's name and a later one's id match.
    EXPECT_EQ(stacked_find_capture(own, "USB Mic")->id, "{0.0.1.00000000}.{e}");
    EXPECT_EQ(stacked_find_capture(own, "{0.0.1.00000000}.{e}")->id, "{0.0.1.00000000}.{d}");
    EXPECT_EQ(stacked_find_capture(own, "{0.0.0.00000000}.{f}"), std::nullopt);
    EXPECT_EQ(counterpart_output_name("CABLE Input (VB-Audio Virtual Cable)"), "CABLE Output (VB-Audio Virtual Cable)");
    EXPECT_EQ(counterpart_output_name("Speakers"), "Speakers");
}

TEST(StackedDetect, ProbesCachesAndSessions) {
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard(home.path());
    auto fx = sim::sim_endpoint_effects();
    fx->reset();
    auto plat = std::make_shared<sim::SimPlatform>(true);
    sim::add_standard_endpoints(plat->sim_audio());
    auto engine = bnk::engine::EngineShared::create(plat, bnk::engine::EngineParams{});
    auto state = std::make_shared<StackedState>(plat, engine, nullptr, nullptr);

    // Neither device chosen: nothing probed; the all-clear.
    auto none = stacked_detect(*state);
    EXPECT_TRUE(none.endpoints.empty());
    ASSERT_EQ(none.detections.size(), 1u);
    EXPECT_EQ(none.detections[0].id, "stackedOk");
    EXPECT_TRUE(none.errors.empty());

    {
        std::lock_guard g(engine->lock);
        engine->core.params.inputDevice = "Microphone (USB Audio Device)";
        engine->core.params.outputDevice = "Brannock Microphone (Input) (Brannock Virtual Audio)";
    }
    const std::string vmic = "{0.0.1.00000000}.{sim-brannock-mic}";
    fx->set_endpoint(vmic, {.effects = std::vector<std::string>{}});
    auto first = stacked_detect(*state);
    ASSERT_EQ(first.endpoints.size(), 2u);
    EXPECT_EQ(first.endpoints[0].role, "mic");
    EXPECT_EQ(first.endpoints[0].effects, std::nullopt);
    EXPECT_EQ(first.endpoints[1].id, vmic);
    EXPECT_EQ(first.endpoints[1].effects, std::vector<std::string>{});
    EXPECT_EQ(fx->effect_queries(), 1u);
    // Within 600 s the list is reused; after, it is listed again.
    plat->sim_clock()->advance(599s);
    EXPECT_EQ(stacked_detect(*state).endpoints[1].effects, std::vector<std::string>{});
    EXPECT_EQ(fx->effect_queries(), 1u);
    plat->sim_clock()->advance(2s);
    (void)stacked_detect(*state);
    EXPECT_EQ(fx->effect_queries(), 2u);

    // Discord playing, or recording the real mic, is not recording the virtual mic; once
    // it records the virtual mic (its settings unread), the likely finding fires.
    auto& audio = plat->sim_audio();
    audio.add_process(4100, "C:\\Apps\\Discord.exe");
    audio.play(4100, sim::silence_source(), "{0.0.0.00000000}.{sim-speakers}");
    auto playing = stacked_detect(*state);
    EXPECT_EQ(playing.detections[0].id, "ducking");
    audio.record(4100, vmic, "Discord");
    auto recording = stacked_detect(*state);
    EXPECT_EQ(recording.detections[0].id, "discord-suppression-unknown");
    EXPECT_EQ(recording.suppressors, std::vector<std::string>{"Discord"});
    EXPECT_EQ(state->last_report(), recording);
}

TEST(StackedDetect, TheProducerHearsOnlyOfChanges) {
    auto p = std::make_shared<bnk::producer::Producer>(bnk::producer::ProducerDeps{});
    EXPECT_FALSE(tell_producer(*p, {}, {}));
    EXPECT_TRUE(tell_producer(*p, {"Discord"}, {"Discord (suppression, confirmed)"}));
    EXPECT_FALSE(tell_producer(*p, {"Discord"}, {"Discord (suppression, confirmed)"}));
    EXPECT_TRUE(tell_producer(*p, {"Discord"}, {"Discord (suppression, likely)"}));
    std::lock_guard g(p->lock);
    EXPECT_EQ(p->stacked_notes, std::vector<std::string>{"Discord (suppression, likely)"});
}

TEST(StackedDetect, JournalMessage) {
    Detection d;
    d.title = "The system is also processing the virtual mic (Dolby)";
    d.fix = "Turn it off.";
    EXPECT_EQ(stacked_journal_message(d), "The system is also processing the virtual mic (Dolby). Turn it off.");
    d.title = "Really?";
    EXPECT_EQ(stacked_journal_message(d), "Really? Turn it off.");
    d.fix.clear();
    EXPECT_EQ(stacked_journal_message(d), "Really?");
}
