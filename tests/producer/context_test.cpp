// The context text: its lines by condition, the telemetry statistics and the cuts.
#include <gmock/gmock.h>

#include "producer/context.hpp"
#include "producer/producer.hpp"

namespace bnk::producer {
namespace {

// Keeps empty pieces: "a\nb\n" gives "a", "b" and "", and an empty text gives one empty line. The
// line counts and lines.back() checks below therefore also fail if the context gains a trailing
// line feed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (true) {
        const auto nl = text.find('\n', at);
        out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) return out;
        at = nl + 1;
    }
}

// One telemetry reading in which only speech, loudness and noise floor vary. The fixed values
// reappear in the expected texts, such as gain +3.0, peak -8.0 and gate open 50%, so changing one
// here means changing those strings too.
TelemetrySample sample(float speech, float lufs = -20.0f, float floor = -65.0f) {
    TelemetrySample s;
    s.speechFraction = speech;
    s.lufsShort = lufs;
    s.lufsIntegrated = -19.0f;
    s.noiseFloorDb = floor;
    s.sibilance = 0.1f;
    s.gainDb = 3.0f;
    s.peakIn = -8.0f;
    s.speechRmsDb = -22.0f;
    s.gateOpenFraction = 0.5f;
    s.clipCount = 1;
    return s;
}

// Returns the first line with this prefix, or null if there is none. The pointer refers into the
// caller's vector, so it is valid only until that vector is reassigned or destroyed.
const std::string* find_line(const std::vector<std::string>& lines, std::string_view start) {
    for (const auto& l : lines)
        if (l.starts_with(start)) return &l;
    return nullptr;
}

TEST(ProducerContext, WithoutTelemetryItEndsAtTheWindowLine) {
    ContextInputs in;
    const auto lines = lines_of(build_slow_context(in, {}));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0],
              "chain: HPF on 80 Hz | denoise on rnnoise 80% | gate on thr -55 dB range -60 dB | gain auto target -18 dBFS "
              "max 24 dB | comp on thr -20 dB 3.0:1 8/120 ms knee 6 makeup 0 | de-ess on 6500 Hz 0.30 | limiter on -1.0 dBTP");
    EXPECT_THAT(lines[1], testing::StartsWith("eq: 0 "));
    EXPECT_EQ(lines[2], "targets: -16 LUFS integrated, speech RMS -18 dBFS, tilt -4.5 dB/oct, sibilance 0.12");
    EXPECT_EQ(lines[3], "music: key 0 (C major, 120 BPM), manual; Live Tune off speed 50 ms humanize 30% mix 100% formants kept");
    EXPECT_THAT(lines[4], testing::StartsWith("harmony off (preset third, "));
    EXPECT_EQ(lines[5], "music analyser off; key source manual; echo off (1/8 at 120 BPM, feedback 0.35, mix 0.30)");
    EXPECT_EQ(lines[6],
              "assistant: macros shape +0.00, intensity +0.00, presence +0.00, warmth +0.00; tone tilt +0.0 presence +0.0 "
              "warmth +0.0 dB; exciter off bass off; trim +0.0 dB; match off (none at 70 %); no voice take yet; "
              "references: Warm broadcast | Bright YouTube | Neutral podcast");
    EXPECT_EQ(lines[7], "window: no telemetry yet");

    // With no bands the line keeps its label and the space after the colon. Key 14 less 12 leaves
    // 2, which is D when key 0 is C.
    in.params.eq.clear();
    in.params.music.key = 14;
    in.params.music.scale = "harmonicMinor";
    in.params.music.tempo = 119.97f;
    const auto more = lines_of(build_slow_context(in, {}));
    EXPECT_EQ(more[1], "eq: ");
    EXPECT_THAT(more[3], testing::StartsWith("music: key 14 (D harmonic minor, 120.0 BPM)"));
    // 119.97 and 120.04 both round to 120.0 at one decimal, yet the first must print as "120.0"
    // and the second as "120". The choice to drop the decimal therefore can't be made from the
    // rounded text.
    in.params.music.tempo = 120.04f;
    EXPECT_THAT(lines_of(build_slow_context(in, {}))[3], testing::HasSubstr("(D harmonic minor, 120 BPM)"));
}

TEST(ProducerContext, WindowStatisticsAndTheirConditions) {
    // The flags say which lines must appear: loudness together with software gain, then tone, then
    // trend. Where speech_lines is false, the "no speech in the window" line must take the place
    // of the first two.
    struct Case {
        std::size_t samples;
        float speech;
        float lufs;
        const char* window;
        bool speech_lines, tone, trend;
    };
    // 75 samples are reported as 60 s, so the window is capped and each sample counts as one
    // second. At a speech fraction of 0.2 no second counts as speech, which removes loudness and
    // tone but not the trend; 12 samples are too few for a trend and 41 are enough. In the last
    // case the speech is there but its loudness is minus infinity, so the loudness lines go while
    // tone stays.
    const Case cases[] = {
        {75, 1.0f, -20.0f, "window: last 60 s, speech 100% of the time, 60 s with speech", true, true, true},
        {12, 1.0f, -20.0f, "window: last 12 s, speech 100% of the time, 12 s with speech", true, true, false},
        {41, 0.2f, -20.0f, "window: last 41 s, speech 20% of the time, 0 s with speech", false, false, true},
        {5, 1.0f, -INFINITY, "window: last 5 s, speech 100% of the time, 5 s with speech", false, true, false},
    };
    for (const auto& c : cases) {
        ContextInputs in;
        for (std::size_t i = 0; i < c.samples; ++i) in.telemetry.push_back(sample(c.speech, c.lufs));
        const auto lines = lines_of(build_slow_context(in, {}));
        // Must be an ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(find_line(lines, "window:")) << c.window;
        EXPECT_EQ(*find_line(lines, "window:"), c.window);
        EXPECT_EQ(find_line(lines, "loudness (speech):") != nullptr, c.speech_lines) << c.window;
        EXPECT_EQ(find_line(lines, "software gain:") != nullptr, c.speech_lines) << c.window;
        EXPECT_EQ(find_line(lines, "loudness: no speech in the window") != nullptr, !c.speech_lines) << c.window;
        EXPECT_EQ(find_line(lines, "tone (speech):") != nullptr, c.tone) << c.window;
        EXPECT_EQ(find_line(lines, "trend ") != nullptr, c.trend) << c.window;
        // Expected in every case, since noise floor and gate figures do not depend on speech being
        // present.
        EXPECT_TRUE(find_line(lines, "noise floor: mean -65.0 dBFS (min -65.0); gate open 50% of the time"));
    }

    ContextInputs in;
    // Loudness runs -20, -19, -18, giving the mean of -19.0 and the range expected below. Clip
    // counts are summed, one per sample, to 3.
    for (int i = 0; i < 3; ++i) in.telemetry.push_back(sample(1.0f, -20.0f + static_cast<float>(i), -98.96f));
    const auto lines = lines_of(build_slow_context(in, {}));
    EXPECT_EQ(*find_line(lines, "loudness (speech):"),
              "loudness (speech): LUFS-S mean -19.0 (min -20.0 max -18.0), integrated -19.0; speech RMS -22.0 dBFS");
    EXPECT_EQ(*find_line(lines, "software gain:"),
              "software gain: mean +3.0 dB (range +3.0..+3.0); peak input -8.0 dBFS; clips 3");
    EXPECT_THAT(*find_line(lines, "noise floor:"), testing::StartsWith("noise floor: mean -99.0 dBFS (min -99.0)"));
    // One sample at -120 is enough to turn both figures into -inf, though the plain average of the
    // three would be about -106. The -98.96 used before still prints as a number, -99.0.
    in.telemetry.back().noiseFloorDb = -120.0f;
    EXPECT_THAT(*find_line(lines_of(build_slow_context(in, {})), "noise floor:"),
                testing::StartsWith("noise floor: mean -inf dBFS (min -inf)"));
    // These checks read the text built before the noise floor was changed; lines has not been
    // rebuilt.
    EXPECT_EQ(*find_line(lines, "suppression:"), "suppression: on strength 80% ceiling 100%, voice protection on");
    EXPECT_EQ(*find_line(lines, "mic hardware:"), "mic hardware: not connected");
    EXPECT_EQ(lines.back(), "recent producer actions: none");
}

TEST(ProducerContext, ActionsStackedMicAndTheTwentyLineCut) {
    ContextInputs in;
    in.telemetry.push_back(sample(1.0f));
    in.stacked = {"NVIDIA Broadcast", "Krisp"};
    in.device.connected = true;
    in.device.micGain = 12;
    in.device.suppressor.enabled = true;
    in.device.suppressor.sensitivity = -90.0f;
    ProducerAction a;
    a.source = ProducerSource::UserNl;
    a.param = "reference.profile";
    // A null JSON value prints as a bare null, while the string in the next field prints in
    // quotes.
    a.from = nullptr;
    a.to = "Warm broadcast";
    a.reason = "sound like\nradio";  // a line feed from the model never starts a line
    a.applied = false;
    in.actions = {a};
    auto lines = lines_of(build_slow_context(in, {}));
    EXPECT_TRUE(find_line(lines, "stacked processing: NVIDIA Broadcast; Krisp also process this voice; do not push "
                                 "suppression harder"));
    EXPECT_TRUE(find_line(lines, "mic hardware: micGain 12/20, suppressor on sensitivity -90 dB (hardware writes disabled)"));
    EXPECT_EQ(lines.back(), "[user-nl] reference.profile null \u2192 \"Warm broadcast\" (sound like radio) [not applied]");
    // Seven settings lines, then window, loudness, gain, tone, noise floor, suppression, stacked
    // processing, microphone, the actions header and one action. A single sample gives no trend
    // line.
    EXPECT_EQ(lines.size(), 17u);

    // Every optional line present: the cut keeps 20, the actions header last.
    in.params.monitorFx.enabled = true;
    // Brings the telemetry to 61 samples, enough for the trend line. With the monitor, plug-in and
    // loudness point lines that makes 19 lines before the actions header, so the header is the
    // twentieth and all five actions are cut.
    for (int i = 0; i < 60; ++i) in.telemetry.push_back(sample(1.0f));
    in.actions.assign(5, a);
    PluginTarget racks;
    // The slot's 0 and 3 come back in the parameter path as micPre.3, and the first flag as
    // "bypassed".
    racks.slots = [] { return std::vector<PluginSlotFacts>{{0, 3, "Comp", "Acme", true, false}}; };
    racks.params = [](std::size_t, std::uint32_t) -> Result<std::vector<PluginParamFacts>> {
        std::vector<PluginParamFacts> out;
        // P1 has the first flag false and P2 has the second one true, and both are left out of the
        // line. Of the eight others only six are listed, P0 and P3 to P7, so P8 and P9 fall to the
        // limit.
        for (std::uint32_t i = 0; i < 10; ++i) out.push_back({i, "P" + std::to_string(i), 0.5, "50 %", i != 1, i == 2});
        return out;
    };
    engine::LoudnessReadout loud;
    loud.readout = "micOut";
    engine::LoudnessPoint pt;
    pt.point = "micOut";
    pt.live = true;
    pt.shortTerm = -17.0f;
    // Printed as given: -17.0 against the -16 target would be -1.0, but the line must say +1.5.
    pt.delta = 1.5f;
    loud.points.push_back(pt);
    ContextModules mod;
    // Holds a pointer, so racks must outlive mod, and the callbacks replaced further down take
    // effect without setting this again.
    mod.plugins = &racks;
    mod.loudness = loud;
    lines = lines_of(build_slow_context(in, mod));
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.back(), "recent producer actions (newest first):");
    const std::string* plugins = find_line(lines, "plugins: ");
    ASSERT_TRUE(plugins);
    EXPECT_EQ(*plugins,
              "plugins: plugin Comp (Acme) in Mic: before the voice, bypassed: plugin.micPre.3.0 P0 = 0.500 (50 %); "
              "plugin.micPre.3.3 P3 = 0.500 (50 %); plugin.micPre.3.4 P4 = 0.500 (50 %); plugin.micPre.3.5 P5 = 0.500 "
              "(50 %); plugin.micPre.3.6 P6 = 0.500 (50 %); plugin.micPre.3.7 P7 = 0.500 (50 %)");
    EXPECT_TRUE(find_line(lines, "loudness (micOut): integrated - LUFS, short-term -17.0, LRA - LU, true peak max -100.0 "
                                 "dBTP; target -16 LUFS / -1.0 dBTP, +1.5 LU off"));
    EXPECT_TRUE(find_line(lines, "wet monitor on (heard on monitor; reverb on, delay off)"));

    // A long plug-in line is cut at a character boundary with the ellipsis.
    racks.slots = [] {
        // Thirty entries of roughly 64 bytes each run far past the 900-byte limit, and the
        // accented letters take two bytes each in UTF-8.
        return std::vector<PluginSlotFacts>(30, PluginSlotFacts{2, 1, "Ré\u00e9verb \u00e9", "V\u00e9ndor", false, false});
    };
    // A failed parameter query must not drop the plug-in; it is listed with "no exposed
    // parameters".
    racks.params = [](std::size_t, std::uint32_t) -> Result<std::vector<PluginParamFacts>> { return fail("time-out"); };
    lines = lines_of(build_slow_context(in, mod));
    // Looked up again because assigning lines has invalidated the earlier pointer.
    plugins = find_line(lines, "plugins: ");
    ASSERT_TRUE(plugins);
    // The 3 is the ellipsis, which takes three bytes in UTF-8 and is added after the cut.
    EXPECT_LE(plugins->size(), 900u + 3u);
    EXPECT_TRUE(plugins->ends_with("\u2026"));
    EXPECT_THAT(*plugins, testing::HasSubstr("in Speakers: no exposed parameters"));
}

}  // namespace
}  // namespace bnk::producer
