// The capture loop on the simulated machine, with render sides the test drains itself or
// leaves full: a block that finds its ring full is lost to that render side, and each such
// loss counts as a dropout (what the status shows) with the glitch of that render's source
// (what the doctor reads), whichever ring it is; a ring whose reader has gone loses
// nothing anyone hears.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "engine/capture_loop.hpp"
#include "engine/engine_shared.hpp"
#include "engine/glitch_log.hpp"
#include "engine/vmix.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform_audio/sim_fixture.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace glitch = engine::glitch;

class CaptureLoop : public SimAudioTest {
protected:
    void SetUp() override {
        SimAudioTest::SetUp();
        platform::sim::add_standard_endpoints(*audio);
    }
};

TEST_F(CaptureLoop, ABlockARenderRingHasNoRoomForIsACountedDropout) {
    enum class Ring { Output, Monitor, VirtualMic };
    struct Case {
        const char* what;
        Ring full;           // the ring nobody drains
        bool reader_gone;    // its reader was dropped (its device failed)
        std::uint8_t source;  // the glitch source that loss is noted under
    } cases[] = {
        {"the output", Ring::Output, false, glitch::kSourceOutput},
        {"the monitor", Ring::Monitor, false, glitch::kSourceMonitor},
        {"a virtual mic", Ring::VirtualMic, false, glitch::kSourceOutput},
        {"a monitor whose device stopped", Ring::Monitor, true, glitch::kSourceMonitor},
        {"a virtual mic whose device stopped", Ring::VirtualMic, true, glitch::kSourceOutput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto params = rt::make_triple_buffer<engine::DspParams>();
        auto meters = rt::make_triple_buffer<engine::MeterBlock>();
        auto buses = rt::make_triple_buffer<engine::VmixBuses>();
        auto output = rt::make_sample_ring(engine::kOutputRingSamples);
        auto monitor = rt::make_sample_ring(engine::kOutputRingSamples);
        auto vmic = rt::make_sample_ring(engine::kVmicRingSamples);
        auto resources = rt::make_spsc_ring<engine::ResourceItem>(8);
        auto retired = rt::make_spsc_ring<engine::ResourceItem>(8);
        engine::FaultReporter fault{std::make_shared<std::atomic<bool>>(false),
                                    std::make_shared<std::atomic<std::uint64_t>>(0),
                                    std::make_shared<engine::ErrorSlot>()};
        std::atomic<bool> opened{false}, ended{false};

        engine::CaptureArgs a;
        a.input_device = "Microphone (USB Audio Device)";
        a.params = std::move(params.reader);
        a.meters = std::move(meters.writer);
        a.output = output.producer;
        a.monitor = monitor.producer;
        a.vmics.push_back(engine::VmicRing{vmic.producer, 1, nullptr});
        a.vmix = std::make_unique<engine::VirtualMix>(std::move(buses.reader),
                                                      std::array<rt::SampleReader, engine::VMIX_APPS>{});
        a.resources = std::move(resources.consumer);
        a.retired = std::move(retired.producer);
        a.fault = fault;
        a.report = [&](Result<engine::CaptureOpenReport> r) {
            EXPECT_TRUE(r) << r.error();
            opened = true;
        };
        // Each reader the test keeps is drained after every step of device time; the full
        // one is kept undrained, or dropped.
        std::vector<rt::SampleReader*> drained{&output.consumer, &monitor.consumer, &vmic.consumer};
        rt::SampleReader& full = c.full == Ring::Output ? output.consumer : c.full == Ring::Monitor ? monitor.consumer
                                                                                                  : vmic.consumer;
        std::erase(drained, &full);
        if (c.reader_gone) full = {};
        output.producer = {};
        monitor.producer = {};
        vmic.producer = {};

        const auto noted_before = glitch::glitch_count(c.source, glitch::kOverflow);
        std::thread loop([&] {
            engine::run_capture_loop(*audio, std::move(a));
            ended = true;
        });
        // Device time moves once the stream runs, so each step is one the loop takes part in.
        const bool up = eventually([&] { return opened.load() || ended.load(); });
        EXPECT_TRUE(up && !ended.load());
        std::vector<float> sink(engine::kVmicRingSamples);
        for (int step = 0; up && step < 100; ++step) {  // a second of device time
            audio->advance(10ms);
            for (auto* r : drained) r->pop(std::span<float>(sink));
        }
        const auto dropouts = fault.dropouts->load();
        const auto noted = glitch::glitch_count(c.source, glitch::kOverflow) - noted_before;
        fault.stop->store(true);
        advance_until([&] { return ended.load(); }, 2s);
        loop.join();

        if (c.reader_gone) {
            EXPECT_EQ(dropouts, 0u);
            EXPECT_EQ(noted, 0u);
        } else {
            // The ring holds 160 ms; the loop counts from 300 ms on: most of the second's
            // blocks are lost, each one dropout and one glitch of its source.
            EXPECT_GE(dropouts, 50u);
            EXPECT_EQ(noted, dropouts);
        }
        EXPECT_FALSE(fault.error->text) << fault.error->text.value_or("");
    }
}

}  // namespace
}  // namespace bnk::test
