/*
 * Runs the co-host mixer block by block on generated voices and noise and checks the gains, spill
 * detection, delayed bus and taps it produces. Rig joins the parts: guest signals enter through
 * FIFOs whose reading ends sit in the mixer's strips, the host signal is handed over directly, and
 * results are read from the shared meters or from the mixer itself. The mixer keeps a pointer to
 * the rig's block of settings, so tests change those fields between runs. Levels move gradually,
 * which is why most tests run many blocks before they measure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/cohost/automix.hpp"
#include "engine/handover.hpp"
#include "engine/vmix.hpp"
#include "fixtures.hpp"

namespace bnk::engine::cohost {
namespace {

// A stage with guests on plain strips, fed block by block from given signals.
struct Rig {
    // Must be declared before stage, which is built from it; members are initialised in
    // declaration order.
    std::shared_ptr<CohostMeters> meters = std::make_shared<CohostMeters>();
    CohostMixer stage{meters};
    CohostBlock block{};
    // An empty producer marks a guest that was not installed, and run skips it.
    std::array<CaptureFifo::Producer, kGuests> feeds{};
    std::vector<float> main = std::vector<float>(kBlock), side = std::vector<float>(kBlock);
    // Samples played so far. It carries on across run calls, so signals continue where the last
    // call stopped.
    std::size_t pos = 0;

    explicit Rig(std::size_t guests) {
        for (std::size_t g = 0; g < guests; ++g) {
            auto fifo = CaptureFifo::make();
            auto strip = std::make_unique<CohostStrip>(strip_dsp_params(cohost_test::plain_mic()));
            // The strip takes the reading end before install, because ownership of the strip moves
            // into the stage there; the writing end stays with the rig.
            strip->fifo = std::move(fifo.consumer);
            feeds[g] = std::move(fifo.producer);
            stage.install(g, std::move(strip));
            block.mics[g].strip = strip_dsp_params(cohost_test::plain_mic());
        }
        // The stage gets the address, not a copy, so the rig must stay where it was built.
        stage.set_block(&block);
    }
    // Runs `blocks` blocks; host and guest signals are read at the same positions. The
    // guest FIFOs are primed ahead by two blocks so they lock at once.
    bool run(std::size_t blocks, const std::vector<float>& host, const std::array<const std::vector<float>*, kGuests>& g,
             bool muted = false) {
        // Holds the answer of the last block only, and stays false when no block is run.
        bool bus = false;
        for (std::size_t b = 0; b < blocks; ++b) {
            for (std::size_t k = 0; k < kGuests; ++k) {
                if (!feeds[k]) continue;
                std::vector<float> chunk(kBlock, 0.0f);
                // True once in a rig's life, so later run calls do not prime the FIFOs again.
                const bool first = pos == 0;
                for (int rep = 0; rep < (first ? 3 : 1); ++rep) {
                    // Signals loop when they are shorter than the run. A guest without a signal
                    // still sends zeros, which keeps its FIFO supplied; a signal that is given
                    // must not be empty, as its size is the divisor.
                    for (std::size_t i = 0; i < kBlock; ++i)
                        chunk[i] = g[k] ? (*g[k])[(pos + rep * kBlock + i) % g[k]->size()] : 0.0f;
                    feeds[k].push_whole(chunk);
                }
            }
            for (std::size_t i = 0; i < kBlock; ++i) main[i] = host.empty() ? 0.0f : host[(pos + i) % host.size()];
            // The host's input and mute state have to be set before process works on the same
            // block.
            stage.set_host_input(main, muted);
            bus = stage.process(main, side);
            pos += kBlock;
        }
        return bus;
    }
    // Channel 0 is the host and guest g is channel g + 1, so block.mics[0] is metered in
    // channels[1].
    float gain(std::size_t c) const { return meters->channels[c].gainDb.get(); }
};

const std::vector<float> kSilence(48000, 0.0f);

TEST(Automix, TalkerGetsTheLevelAndTheIdleGuestIsPulledDown) {
    Rig rig(1);
    const auto host = cohost_test::talker(96000, -20.0, 1);
    const auto room = cohost_test::noise(48000, -75.0, 2);
    rig.run(300, host, {&room});
    // Measured while a syllable sounds.
    for (int i = 0; i < 60 && !rig.meters->channels[0].active.get(); ++i) rig.run(1, host, {&room});
    // The talker keeps full level while the idle mic rests 15 dB down.
    EXPECT_NEAR(rig.gain(0), 0.0f, 0.5f);
    EXPECT_NEAR(rig.gain(1), -15.0f, 0.5f);
    EXPECT_TRUE(rig.meters->channels[0].active.get());
    EXPECT_FALSE(rig.meters->channels[1].active.get());
    EXPECT_EQ(rig.stage.last_dominant(), 0);
}

TEST(Automix, EqualTalkersShareTheLevel) {
    Rig rig(1);
    const auto a = cohost_test::talker(96000, -20.0, 3);
    // Same seed as the host, hence the identical signal. The bleed gate is turned off below, since
    // an exact copy could otherwise pass for spill.
    const auto b = cohost_test::talker(96000, -20.0, 3);
    rig.block.bleedGate = false;
    rig.run(300, a, {&b});
    // The level is shared by power: two equal mics get 10 * log10(1/2), about -3 dB each.
    EXPECT_NEAR(rig.gain(0), -3.0f, 1.0f);
    EXPECT_NEAR(rig.gain(1), -3.0f, 1.0f);
}

TEST(Automix, SilenceHoldsTheLastTalkerOrSharesEqually) {
    for (const bool hold : {true, false}) {
        Rig rig(3);
        rig.block.lastMicHold = hold;
        const auto talk = cohost_test::talker(96000, -20.0, 5);
        // Guest 1 talks first so that there is a last talker, channel 1, for the silence to hold
        // on to.
        rig.run(100, kSilence, {&talk, nullptr, nullptr});
        EXPECT_EQ(rig.stage.last_dominant(), 1);
        rig.run(300, kSilence, {nullptr, nullptr, nullptr});
        if (hold) {
            EXPECT_NEAR(rig.gain(1), 0.0f, 0.2f);
            EXPECT_NEAR(rig.gain(0), -15.0f, 0.2f);
        } else {
            // Host and three guests share equally: 10 * log10(1/4) = -6.02 dB.
            for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(rig.gain(c), -6.02f, 0.2f) << c;
        }
    }
}

TEST(Automix, SpillOfTheHostIsPulledDownFurther) {
    const auto host = cohost_test::talker(96000, -20.0, 6);
    std::vector<float> spill(host.size());
    // The guest's mic hears nothing but the host, 15 dB quieter, a factor of about 0.18.
    for (std::size_t i = 0; i < host.size(); ++i) spill[i] = host[i] * std::pow(10.0f, -15.0f / 20.0f);
    // Spill must be found both with and without the correlation check.
    for (const bool correlate : {true, false}) {
        Rig rig(1);
        rig.block.correlate = correlate;
        rig.run(400, host, {&spill});
        // Spill needs the talker speaking; measure while a syllable sounds.
        bool seen_bleed = false;
        for (int i = 0; i < 60 && !seen_bleed; ++i) {
            rig.run(1, host, {&spill});
            seen_bleed = rig.meters->channels[1].bleed.get();
        }
        EXPECT_TRUE(seen_bleed) << "correlate " << correlate;
        // Lower than the -15 dB an ordinary idle mic gets in the first test.
        EXPECT_LT(rig.gain(1), -15.0f);
    }
}

TEST(Automix, HostPriorityLowersEveryGuest) {
    Rig rig(1);
    rig.block.hostPriorityDb = 6.0f;
    rig.block.bleedGate = false;
    const auto a = cohost_test::talker(96000, -20.0, 3);
    // Both mics carry the same signal with the gate off, so the priority alone accounts for the 6
    // dB. The gains are compared with each other because their common level moves with the
    // syllables.
    rig.run(300, a, {&a});
    for (int i = 0; i < 60 && !rig.meters->channels[0].active.get(); ++i) rig.run(1, a, {&a});
    EXPECT_NEAR(rig.gain(1), rig.gain(0) - 6.0f, 1.0f);
}

TEST(Automix, GuestOutsideTheVoiceGoesToTheDelayedBusAndItsTailIsKept) {
    Rig rig(1);
    rig.block.bus_delay = 960;
    const auto b = cohost_test::noise(48000, -20.0, 4);
    EXPECT_TRUE(rig.run(50, kSilence, {&b}));
    double side = 0.0;
    for (float v : rig.side) side += std::fabs(v);
    EXPECT_GT(side, 0.0);
    // Muting the guest: 960/480 + 2 = 4 more blocks with the bus still added.
    rig.block.mics[0].muted = true;
    // Counts the blocks in which the bus was still in use. The block that first reports false is
    // not counted, and the limit of 10 ends the loop should the bus stay on.
    int tail = 0;
    while (rig.run(1, kSilence, {&b}) && tail < 10) ++tail;
    EXPECT_EQ(tail, 3);
    EXPECT_EQ(rig.gain(1), -100.0f);
}

TEST(Automix, OffAutomixLeavesEveryoneAtUnity) {
    Rig rig(1);
    rig.block.enabled = false;
    const auto a = cohost_test::noise(48000, -20.0, 3);
    rig.run(50, a, {&kSilence});
    EXPECT_EQ(rig.gain(0), 0.0f);
    EXPECT_EQ(rig.gain(1), 0.0f);
    // Meters are still updated while the automix is off.
    EXPECT_GT(rig.meters->updates.load(), 0u);
}

TEST(Automix, MeterSnapshotShowsGuestsThatAreNotLiveAsSilent) {
    Rig rig(1);
    const auto a = cohost_test::noise(48000, -20.0, 3);
    rig.run(20, a, {&a});
    const auto live = cohost_meters_snapshot(*rig.meters, {true, false, false, false});
    // The host and four guests, whether or not a guest is installed.
    ASSERT_EQ(live["channels"].size(), 5u);
    EXPECT_TRUE(live["channels"][1]["live"].get<bool>());
    EXPECT_NEAR(live["channels"][0]["inRms"].get<double>(), -20.0, 1.0);
    // The same meters are read again with only the flags changed: the stored level is replaced by
    // -100 for a guest that is not live, while the host needs no flag.
    const auto off = cohost_meters_snapshot(*rig.meters, {false, false, false, false});
    EXPECT_FALSE(off["channels"][1]["live"].get<bool>());
    EXPECT_EQ(off["channels"][1]["inRms"].get<double>(), -100.0);
    EXPECT_TRUE(off["channels"][0]["live"].get<bool>());
}

TEST(Automix, EnvelopeCorrelationNeedsTwentyBlocksOfHistory) {
    Rig rig(1);
    const auto host = cohost_test::talker(96000, -20.0, 9);
    rig.run(19, host, {&host});
    // Exactly zero, not merely small: with 19 blocks no estimate is given, even for identical
    // signals.
    EXPECT_EQ(rig.stage.envelope_correlation(0, 1), 0.0);
    rig.run(40, host, {&host});
    EXPECT_GT(rig.stage.envelope_correlation(0, 1), 0.6);
}

// The virtual mix picks one mic's lined-up tap: a guest's processed or raw block, the
// host's; a muted mic gives silence, never the whole mix.
TEST(Automix, VirtualMixTapsPickOneMic) {
    Rig rig(2);
    rig.block.mics[0].delay = 96;
    // The two sources differ by 10 dB, so the level alone tells which mic a tap came from.
    const auto host = cohost_test::noise(48000, -20.0, 3);
    const auto guest = cohost_test::noise(48000, -30.0, 4);
    rig.run(20, host, {&guest, nullptr});
    VmixSources src;
    fill_vmix_taps(rig.stage, src);
    std::vector<float> out(kBlock);
    auto level = [&](std::uint8_t mic, std::uint8_t voice) {
        VmixBus bus;
        bus.mic = mic;
        bus.voice_source = voice;
        mix_bus(bus, src, out.data(), kBlock, 1);
        double s = 0.0;
        for (float v : out) s += double(v) * v;
        // Mean power in dB. The tiny constant keeps the logarithm finite, so pure silence reads
        // -200, well under the -150 limit used below.
        return 10.0 * std::log10(s / kBlock + 1e-20);
    };
    // Guest 1 processed (plain strip) and raw; the drift corrector's interpolation
    // takes a little off white noise.
    EXPECT_NEAR(level(2, 1), -30.0, 2.0);
    EXPECT_NEAR(level(2, 3), -30.0, 2.0);
    EXPECT_LT(level(3, 1), -150.0);        // guest 2 hears silence

    rig.block.mics[0].muted = true;
    rig.run(1, host, {&guest, nullptr}, true);
    // The taps are filled again after the muted run so that they describe the new block.
    fill_vmix_taps(rig.stage, src);
    EXPECT_LT(level(2, 1), -150.0);
    EXPECT_LT(level(1, 1), -150.0);  // the muted host
    auto item = std::make_unique<CohostRecBlock>();
    fill_track_block(rig.stage, *item);
    // Recorded tracks must be exact zeros, not just quiet; the assert stops at the first sample
    // that is not.
    for (float v : item->planes) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace bnk::engine::cohost
