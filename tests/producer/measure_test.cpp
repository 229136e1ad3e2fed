// The measure that judges a change, by parameter family and over telemetry windows.
#include <gmock/gmock.h>

#include <cmath>

#include "producer/measure.hpp"
#include "producer/telemetry.hpp"

namespace bnk::producer {
namespace {

// A telemetry sample with enough speech to be judged by default. The noise floor is fixed at -60,
// so that the noise measure has a known answer whatever the other arguments are.
TelemetrySample speech(float lufs, float tilt = -4.5f, float fraction = 0.5f) {
    TelemetrySample s;
    s.lufsShort = lufs;
    s.spectralTilt = tilt;
    s.speechFraction = fraction;
    s.noiseFloorDb = -60.0f;
    return s;
}

// The first part of the path chooses the measure. "gatekeeper.x" begins with the letters of "gate"
// but must not be taken for the gate; it falls to Headroom, as an unknown family does.
TEST(WatchKinds, EachParameterFamilyHasItsMeasure) {
    const std::pair<const char*, WatchKind> cases[] = {
        {"gain.targetDb", WatchKind::Level},       {"compressor.ratio", WatchKind::Level},
        {"limiter.ceiling", WatchKind::Level},     {"gate.threshold", WatchKind::Noise},
        {"denoise.strength", WatchKind::Noise},    {"deesser.amount", WatchKind::Sibilance},
        {"eq.0.gain", WatchKind::Tone},            {"tone.warmth", WatchKind::Tone},
        {"hpf.frequency", WatchKind::Plosives},    {"mic.micGain", WatchKind::Headroom},
        {"voice.pitch", WatchKind::Music},         {"macro.warmth", WatchKind::Assistant},
        {"reference.amount", WatchKind::Assistant}, {"gatekeeper.x", WatchKind::Headroom},
    };
    // Compared by name, so that a failure prints the two kinds in words along with the path.
    for (const auto& [path, kind] : cases) EXPECT_EQ(watch_kind_name(watch_kind_for(path)), watch_kind_name(kind)) << path;
}

TEST(WatchKinds, WindowMetricCountsOnlyWhatTheMeasureReads) {
    const std::vector<TelemetrySample> mixed{speech(-14), speech(-18), speech(-70)};
    // Levels of -14 and -18 each lie 2 away from the -16 target, and their opposite signs must not
    // cancel to 0. A plain mean that took in the -70 sample would be (2 + 2 + 54) / 3, about 19.3.
    EXPECT_FLOAT_EQ(*telemetry_window_metric(WatchKind::Level, mixed, -16), 2.0f);

    // The same two levels with a speech fraction of 0.29 are too little speech for the level
    // measure. The noise measure does not need speech and still reads -60.
    const std::vector<TelemetrySample> quiet{speech(-14, -4.5f, 0.29f), speech(-18, -4.5f, 0.29f)};
    EXPECT_FALSE(telemetry_window_metric(WatchKind::Level, quiet, -16).has_value());
    EXPECT_FLOAT_EQ(*telemetry_window_metric(WatchKind::Noise, quiet, -16), -60.0f);

    // The last sample is NaN in level, tilt and speech fraction. It has to be left out, because
    // one NaN in an average makes the whole result NaN, which matches no expected value.
    const std::vector<TelemetrySample> tilts{speech(-16, -4.5f), speech(-16, -6.5f), speech(NAN, NAN, NAN)};
    EXPECT_FLOAT_EQ(*telemetry_window_metric(WatchKind::Tone, tilts, -16), 1.0f);

    // These kinds give no number even for samples that the level measure accepts, so a caller has
    // to handle an empty result.
    for (WatchKind k : {WatchKind::Headroom, WatchKind::Music, WatchKind::Assistant})
        EXPECT_FALSE(telemetry_window_metric(k, mixed, -16).has_value());
    EXPECT_FALSE(telemetry_window_metric(WatchKind::Noise, {}, -16).has_value());
}

TEST(WatchKinds, MeanBandsSkipFramesOfTheWrongWidth) {
    std::vector<BandFrame> frames{{std::vector<float>(32, -20.0f)}, {std::vector<float>(32, -40.0f)},
                                  {std::vector<float>(24, 0.0f)}};
    // Bands 0 and 31 both average -20 and -40 to -30. Had the 24-band frame of zeros been counted,
    // band 0 would come out at -20, and band 31 does not exist in it.
    auto mean = mean_band_levels(frames);
    EXPECT_FLOAT_EQ(mean[0], -30.0f);
    EXPECT_FLOAT_EQ(mean[31], -30.0f);
    // The function also takes references to frames, which must not outlive the vector they point
    // into. With no frame of the right width left, each band checked reads -100, the silent level,
    // not the result of a division by zero.
    std::vector<std::reference_wrapper<const BandFrame>> narrow{std::cref(frames[2])};
    EXPECT_FLOAT_EQ(mean_band_levels(narrow)[5], -100.0f);
}

TEST(WatchKinds, CalibrationChangesOnlyWhenTheRoundedValueMoves) {
    std::vector<ProposalChange> changes;
    // Both values round to 0.3, so no change is recorded. Without the rounding, float noise would
    // turn up as a proposal that alters nothing.
    push_calibration_change(changes, "deesser.amount", 0.30000001, 0.3, "same");
    EXPECT_TRUE(changes.empty());
    push_calibration_change(changes, "deesser.amount", 0.3, 0.35, "more");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].from, 0.3);
    EXPECT_EQ(changes[0].to, 0.35);
    EXPECT_EQ(changes[0].reason, "more");
}

}  // namespace
}  // namespace bnk::producer

namespace bnk::producer {
namespace {

using std::chrono::milliseconds;

engine::Meters frame(bool speech, float lufs, float floor, float peak, std::uint64_t clips, bool gate = false) {
    engine::Meters m;
    m.speechActive = speech;
    m.lufsShort = lufs;
    m.noiseFloorDb = floor;
    m.peakIn = peak;
    m.clipCount = clips;
    m.gateOpen = gate;
    // Speech and non-speech frames get clearly different sibilance, so the summary shows which of
    // them it used.
    m.sibilance = speech ? 0.2f : 0.9f;
    return m;
}

TEST(TelemetrySummaries, OneSamplePerSecondFromTheWindowsFrames) {
    TelemetryWindow w(milliseconds(0));
    // The window runs from 0 to 1000 ms. Frames inside it return nothing, and the one that reaches
    // the full second closes it and counts in the sample.
    EXPECT_FALSE(w.add(frame(true, -20, -60, -10, 5, true), milliseconds(100)));
    EXPECT_FALSE(w.add(frame(false, -40, NAN, NAN, 6), milliseconds(500)));
    auto s = w.add(frame(true, -10, -70, -3, 7), milliseconds(1000));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->t, 1u);
    // (-20 - 10) / 2 = -15. Counting the non-speech frame at -40 would give about -23.3.
    EXPECT_FLOAT_EQ(s->lufsShort, -15.0f);  // speech frames only
    EXPECT_FLOAT_EQ(s->sibilance, 0.2f);
    EXPECT_FLOAT_EQ(s->noiseFloorDb, -70.0f);  // NaN ignored
    EXPECT_FLOAT_EQ(s->peakIn, -3.0f);
    EXPECT_FLOAT_EQ(s->speechFraction, 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(s->gateOpenFraction, 1.0f / 3.0f);
    // The counter rose from 5 to 7 inside this window, but the increase is taken between samples,
    // and the first one has nothing to compare with.
    EXPECT_EQ(s->clipCount, 0u);  // no earlier sample

    // A window without speech takes its last frame; clips count the increase, 0 after a reset.
    auto quiet = w.add(frame(false, -45, -65, -20, 10), milliseconds(2000));
    ASSERT_TRUE(quiet.has_value());
    EXPECT_FLOAT_EQ(quiet->lufsShort, -45.0f);
    EXPECT_FLOAT_EQ(quiet->sibilance, 0.9f);
    // The counter stood at 7 when the last window closed, so 10 - 7 = 3.
    EXPECT_EQ(quiet->clipCount, 3u);
    auto reset = w.add(frame(false, -45, -65, -20, 1), milliseconds(3000));
    // The counter fell from 10 to 1. A plain unsigned subtraction would wrap to a huge count, so a
    // fall has to read as 0.
    EXPECT_EQ(reset->clipCount, 0u);

    std::deque<TelemetrySample> history;
    // The history keeps 180 samples, which is three minutes at one a second. Of 200 pushed, the 20
    // oldest (0 to 19) drop off the front.
    for (int i = 0; i < 200; ++i) push_sample(history, TelemetrySample{.t = static_cast<std::uint64_t>(i)});
    EXPECT_EQ(history.size(), 180u);
    EXPECT_EQ(history.front().t, 20u);
}

}  // namespace
}  // namespace bnk::producer
