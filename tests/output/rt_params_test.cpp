// The real-time block: what the settings become, the headphone filters and their preamp,
// and the level-match trim.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/engine.hpp"
#include "engine/output/cells.hpp"
#include "engine/output/mod.hpp"
#include "engine/output/rt_params.hpp"

namespace bnk::engine::output {
namespace {

TEST(OutputRtBlock, BandsFlagsAndNumbers) {
    OutputParams p;
    p.chain.eq.bands.resize(12, OutputEqBand{true, "notch", 300.0f, 2.0f, 3.0f});
    p.chain.eq.bands[1].kind = "LowPass";  // wrong case: a bell
    p.chain.eq.bands[2].kind = "lowPass";
    p.chain.limiter = {true, -3.0f, 80.0f};
    p.voices.enabled = true;
    speakers_rack_latency_frames = 960;
    OutputRtParams b = build_output_rt_params(p, false, 1.5f);
    speakers_rack_latency_frames = 0;
    EXPECT_EQ(b.eqBands[0], (OutputRtBand{60.0f, 0.0f, 0.7f, 1, false}));
    EXPECT_EQ(b.eqBands[1].kind, 0);
    EXPECT_EQ(b.eqBands[2].kind, 3);
    EXPECT_EQ(b.eqBands[9].kind, 2);
    EXPECT_TRUE(b.limiterEnabled);
    EXPECT_EQ(b.limiter, (RtLimiter{-3.0f, 80.0f}));
    EXPECT_FALSE(b.voicesActive);  // no call app is live
    EXPECT_TRUE(build_output_rt_params(p, true, 0.0f).voicesActive);
    EXPECT_EQ(b.compareTrimDb, 1.5f);
    EXPECT_EQ(b.rackLatencyFrames, 960u);

    p.chain.eq.bands.resize(3);
    b = build_output_rt_params(p, false, 0.0f);
    EXPECT_EQ(b.eqBands[2].frequency, 250.0f);
    for (std::size_t i = 3; i < 10; ++i) EXPECT_EQ(b.eqBands[i], (OutputRtBand{1000.0f, 0.0f, 1.0f, 0, false})) << i;
}

HpProfile profile(std::string device, std::vector<HpFilter> filters, std::optional<float> preamp = std::nullopt) {
    return HpProfile{std::move(device), "p", preamp, std::move(filters)};
}

TEST(OutputRtBlock, HeadphoneProfileMatchAndPreamp) {
    OutputParams p;
    p.outputDevice = "Headphones (USB)";
    p.hpcal.enabled = true;
    const std::vector<HpFilter> cuts{{"peak", 1000.0f, -4.0f, 1.0f}, {"lowShelf", 100.0f, -2.0f, 0.7f}};
    p.hpcal.profiles = {profile("speakers", cuts), profile("HEADPHONES (usb)", cuts)};
    OutputRtParams b = build_output_rt_params(p, false, 0.0f);
    EXPECT_TRUE(b.hpEnabled);
    EXPECT_EQ(b.hpFilterCount, 2u);
    EXPECT_EQ(b.hpPreampDb, 0.0f);  // only cuts: nothing to take back
    EXPECT_EQ(b.hpFilters[1], dsp::design_biquad(1, 100.0f, -2.0f, 0.7f, 48000.0f));
    EXPECT_EQ(b.hpFilters[2], dsp::BiquadCoeffs{});

    // A shelf of +6.2 dB peaks at about +6.2 dB: the preamp takes it back; a lower stored
    // preamp wins, a higher one does not.
    const std::vector<HpFilter> boost{{"highShelf", 1000.0f, 6.2f, 0.7071f}};
    const float automatic = effective_hp_preamp(profile("x", boost));
    EXPECT_NEAR(automatic, -6.2f, 0.05f);
    EXPECT_EQ(effective_hp_preamp(profile("x", boost, -3.0f)), automatic);
    EXPECT_EQ(effective_hp_preamp(profile("x", boost, -9.0f)), -9.0f);
    EXPECT_EQ(effective_hp_preamp(profile("x", {}, 3.0f)), 0.0f);
    EXPECT_NEAR(hp_response_db(boost, 20000.0), 6.2, 0.05);
    EXPECT_EQ(hp_response_db({}, 1000.0), 0.0);

    // No matching profile: calibration stays off whatever the switch says.
    p.outputDevice = "Headphones (USB) ";
    b = build_output_rt_params(p, false, 0.0f);
    EXPECT_FALSE(b.hpEnabled);
    EXPECT_EQ(b.hpFilterCount, 0u);
    // Without an output device only a profile for the empty device matches.
    p.outputDevice.reset();
    p.hpcal.profiles.push_back(profile("", boost));
    p.hpcal.enabled = false;
    b = build_output_rt_params(p, false, 0.0f);
    EXPECT_FALSE(b.hpEnabled);
    EXPECT_EQ(b.hpFilterCount, 1u);
    EXPECT_NEAR(b.hpPreampDb, automatic, 1e-6f);
}

TEST(OutputRtBlock, LevelMatchTrimIsClampedAndDebounced) {
    OutputEngine e(OutputParams{});
    set_compare_trim(&e, nullptr, Chain::Speakers, 20.0f);
    EXPECT_EQ(e.compare_trim_db, 12.0f);
    set_compare_trim(&e, nullptr, Chain::Speakers, std::nanf(""));
    EXPECT_EQ(e.compare_trim_db, 0.0f);
    set_compare_trim(&e, nullptr, Chain::Speakers, 3.0f);
    set_compare_trim(&e, nullptr, Chain::Speakers, 3.04f);
    EXPECT_EQ(e.compare_trim_db, 3.0f);
    set_compare_trim(&e, nullptr, Chain::Speakers, -3.0f);
    EXPECT_EQ(e.compare_trim_db, -3.0f);
    set_compare_trim(&e, nullptr, Chain::Mic, 5.0f);  // no mic engine: nothing happens
    EXPECT_EQ(e.compare_trim_db, -3.0f);

    // A stopped chain publishes nothing; the status is still announced.
    int emitted = 0;
    e.status_emitter = [&] { ++emitted; };
    EXPECT_FALSE(publish_locked(e));
    publish_output_rt_params(e);
    EXPECT_EQ(emitted, 1);
}

}  // namespace
}  // namespace bnk::engine::output
