/*
 * Tests the built-in test plug-ins and the host's small parsing helpers inside the test process,
 * without starting a host. The plug-in tests load by uid and then check parameters, saved state
 * and processed audio against each other, so a value that is stored but never reaches the audio is
 * caught. Loading depends on an environment variable, which the fixture sets around each of its
 * tests. The helper tests need no such setup and mostly walk through tables of edge cases.
 */
#include "plugins/host/host_main.hpp"
#include "plugins/host/internal_plugins.hpp"
#include "plugins/host/rack.hpp"
#include "plugins/host/scan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace bnk::plugins::host {
namespace {

// The environment belongs to the whole process, so the variable is removed again after each test
// and cannot switch the plug-ins on for tests outside this fixture.
class InternalPlugins : public ::testing::Test {
protected:
    void SetUp() override { setenv(kInternalEnv, "1", 1); }
    void TearDown() override { unsetenv(kInternalEnv); }

    // Processes one block of 480 frames, padding shorter inputs with silence; an input may not be
    // longer than that. Two channels are always passed, also to mono plug-ins. The result holds
    // both outputs end to end: index 0 is the first sample of channel 0 and index 480 the first of
    // channel 1.
    static std::vector<float> run(LoadedPlugin& p, const std::vector<float>& in0, const std::vector<float>& in1 = {}) {
        std::vector<float> a(480, 0.0f), b(480, 0.0f), o0(480, 0.0f), o1(480, 0.0f);
        std::copy(in0.begin(), in0.end(), a.begin());
        std::copy(in1.begin(), in1.end(), b.begin());
        const float* ins[2] = {a.data(), b.data()};
        float* outs[2] = {o0.data(), o1.data()};
        p.processor->process(ins, 2, outs, 2, 480);
        o0.insert(o0.end(), o1.begin(), o1.end());
        return o0;
    }
};

TEST_F(InternalPlugins, UidsGiveTheirShapes) {
    struct Case {
        std::string uid;
        std::string name;
        std::uint64_t channels;
        std::uint32_t latency;
    };
    // Text after the colon does not matter to "gain" or "stereo". For "delay" a missing,
    // unreadable or negative number gives the default of 256, a leading plus is accepted, 0 is a
    // valid delay and 100000 is capped at 48000. "hang:0" and "abort:0" are only loaded here,
    // never processed.
    const Case cases[] = {
        {"gain", "Test gain", 1, 0},       {"gain:7", "Test gain", 1, 0},     {"stereo:x", "Test stereo", 2, 0},
        {"delay", "Test delay", 1, 256},   {"delay:", "Test delay", 1, 256},  {"delay:x", "Test delay", 1, 256},
        {"delay:-5", "Test delay", 1, 256}, {"delay:+10", "Test delay", 1, 10}, {"delay:100000", "Test delay", 1, 48000},
        {"delay:0", "Test delay", 1, 0},   {"hang:0", "Test hang", 1, 0},     {"abort:0", "Test abort", 1, 0},
    };
    for (const auto& c : cases) {
        auto p = load_internal_plugin(c.uid);
        ASSERT_TRUE(p) << c.uid << ": " << p.error();
        EXPECT_EQ(p->name, c.name) << c.uid;
        EXPECT_EQ(p->vendor, "Brannock");
        EXPECT_EQ(p->inputs, c.channels) << c.uid;
        EXPECT_EQ(p->outputs, c.channels) << c.uid;
        EXPECT_EQ(p->unit->latency(), c.latency) << c.uid;
        EXPECT_FALSE(p->unit->has_editor());
        EXPECT_EQ(p->unit->open_editor(nullptr).error(), "this plugin has no window of its own");
    }
}

// Names are case-sensitive, and the message quotes only the part before the colon: "nope:3" is
// reported as "nope". The switch is looked at on each load, so changing the variable takes effect
// at once, and a value such as "yes" counts as off just like an unset variable.
TEST_F(InternalPlugins, RefusesUnknownNamesAndWhenSwitchedOff) {
    EXPECT_EQ(load_internal_plugin("Gain").error(), "no internal plugin \"Gain\"");
    EXPECT_EQ(load_internal_plugin("nope:3").error(), "no internal plugin \"nope\"");
    setenv(kInternalEnv, "yes", 1);
    EXPECT_EQ(load_internal_plugin("gain").error(), "internal test plugins are off in this host");
    unsetenv(kInternalEnv);
    EXPECT_EQ(load_internal_plugin("gain").error(), "internal test plugins are off in this host");
}

TEST_F(InternalPlugins, GainParameterAndState) {
    auto p = load_internal_plugin("gain");
    ASSERT_TRUE(p);
    auto ps = p->unit->params();
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].name, "Gain");
    EXPECT_EQ(ps[0].units, "x");
    // The parameter is normalised and the factor is twice its value, so the default 0.5 reads as
    // "1.00" and leaves the sound unchanged.
    EXPECT_EQ(ps[0].text, "1.00");
    EXPECT_EQ(ps[0].value, 0.5);
    EXPECT_EQ(ps[0].default_value, 0.5);
    EXPECT_TRUE(ps[0].automatable);
    EXPECT_EQ(p->unit->set_param(1, 0.5).error(), "no parameter 1");
    // Values outside the range are clamped, not refused: 1.5 becomes 1.0, and the reply carries
    // the value really set, with its text.
    auto set = p->unit->set_param(0, 1.5);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->value, 1.0);
    EXPECT_EQ(set->text, "2.00");
    EXPECT_EQ(base64_encode(*p->unit->save_state()), "AAAAAAAA8D8=");  // 1.0 as little-endian f64

    EXPECT_EQ(p->unit->load_state(std::vector<std::uint8_t>{1, 2, 3}).error(), "state is not 8 bytes");
    // A refused state must leave the parameter as it was.
    EXPECT_EQ(p->unit->params()[0].value, 1.0);
    // Loading does not clamp as set_param does: 3.0 is kept, shows as 6.00 and multiplies the
    // audio by 6.
    auto three = base64_decode("AAAAAAAACEA=");  // 3.0
    ASSERT_TRUE(p->unit->load_state(*three));
    EXPECT_EQ(p->unit->params()[0].text, "6.00");
    EXPECT_FLOAT_EQ(run(*p, {1.0f})[0], 6.0f);
}

// "params:N" carries the gain and N-1 plain parameters, all kept in its state.
TEST_F(InternalPlugins, ManyParametersAndTheirState) {
    struct Case {
        std::string uid;
        std::size_t count;
    };
    // Without a number there are 300 parameters. The count is held between 1 and 4096, so 0 still
    // leaves the gain.
    for (const Case& c : {Case{"params", 300}, Case{"params:2", 2}, Case{"params:0", 1}, Case{"params:99999", 4096}}) {
        auto p = load_internal_plugin(c.uid);
        ASSERT_TRUE(p) << c.uid;
        EXPECT_EQ(p->name, "Test params");
        EXPECT_EQ(p->unit->params().size(), c.count) << c.uid;
    }
    auto p = load_internal_plugin("params");
    ASSERT_TRUE(p);
    auto ps = p->unit->params();
    EXPECT_EQ(ps[0].name, "Gain");
    EXPECT_EQ(ps[299].name, "Param 299");
    EXPECT_EQ(ps[299].id, 299u);
    EXPECT_EQ(p->unit->set_param(300, 0.5).error(), "no parameter 300");
    auto set = p->unit->set_param(299, 0.25);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->value, 0.25);
    ASSERT_TRUE(p->unit->set_param(0, 1.0));
    auto state = p->unit->save_state();
    ASSERT_TRUE(state);
    // Each parameter takes 8 bytes, so 300 of them make 2400.
    EXPECT_EQ(state->size(), 300u * 8);

    auto other = load_internal_plugin("params");
    ASSERT_TRUE(other);
    // Eight bytes would do for the plain "gain" plug-in but not here, as the expected size follows
    // from the parameter count.
    EXPECT_EQ(other->unit->load_state(std::vector<std::uint8_t>(8)).error(), "state is not 2400 bytes");
    ASSERT_TRUE(other->unit->load_state(*state));
    EXPECT_EQ(other->unit->params()[299].value, 0.25);
    // Parameter 1 was never changed, so its default shows that the values went back to their own
    // places. The gain of 1.0 then doubles the sample below, which proves that the loaded state
    // reaches the audio too.
    EXPECT_EQ(other->unit->params()[1].value, 0.5);
    EXPECT_FLOAT_EQ(run(*other, {1.0f})[0], 2.0f);
}

TEST_F(InternalPlugins, DelayAndStereoProcessing) {
    auto d = load_internal_plugin("delay:4");
    ASSERT_TRUE(d);
    auto out = run(*d, {1, 2, 3, 4, 5, 6});
    // Four frames of silence come first, then the input from its start, so the sixth output is the
    // second input sample.
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6), (std::vector<float>{0, 0, 0, 0, 1, 2}));

    auto s = load_internal_plugin("stereo");
    ASSERT_TRUE(s);
    auto so = run(*s, {0.8f}, {0.8f});
    EXPECT_FLOAT_EQ(so[0], 0.8f);
    // The stereo plug-in halves its second channel and leaves the first alone. The unequal result
    // would reveal swapped or merged channels.
    EXPECT_FLOAT_EQ(so[480], 0.4f);
}

TEST(Adaptation, LabelsPerRackAndPluginShape) {
    struct Case {
        unsigned rack;
        std::uint64_t in, out;
        std::string fold;
        std::string label;
    };
    // The fold matters only for a mono rack with a two-output plug-in, and only the exact text
    // "left" picks the left channel; "Left" and "sum" both give the sum. A plug-in with no inputs
    // or no outputs counts as direct, and so does one with six of each in a stereo rack.
    const Case cases[] = {
        {1, 1, 1, "", "direct"},
        {1, 1, 2, "left", "dup in, left out"},
        {1, 1, 2, "Left", "dup in, sum out"},
        {1, 2, 1, "", "dup in"},
        {1, 2, 2, "sum", "dup in, sum out"},
        {2, 1, 1, "", "downmix in, dup out"},
        {2, 1, 2, "", "downmix in"},
        {2, 2, 1, "", "dup out"},
        {2, 6, 6, "", "direct"},
        {1, 0, 2, "", "direct"},
        {2, 2, 0, "", "direct"},
    };
    for (const auto& c : cases) {
        HostSlot s;
        s.inputs = c.in;
        s.outputs = c.out;
        s.fold = c.fold;
        EXPECT_EQ(describe_adaptation(c.rack, s), c.label) << c.rack << " " << c.in << " " << c.out;
    }
}

TEST(CommandLine, ChannelCounts) {
    // Zero and unreadable text fall back to mono, and numbers above 2 are capped at stereo. The
    // two long numbers sit on either side of the 64-bit limit: the largest value that fits is
    // capped to 2, while one more cannot be parsed and gives 1.
    const std::pair<std::string, unsigned> cases[] = {
        {"1", 1}, {"0", 1}, {"", 1}, {"+", 1}, {"-1", 1}, {"two", 1}, {"18446744073709551616", 1},
        {"2", 2}, {"+2", 2}, {"3", 2}, {"18446744073709551615", 2},
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(parse_channel_count(text), n) << text;
}

TEST(CommandLine, ScanPathClasses) {
    // The prefix and the file extensions are matched without regard to case, but the colon is part
    // of the prefix, so a bare "internal" does not count.
    EXPECT_EQ(classify_scan_path("internal:"), ScanKind::Internal);
    EXPECT_EQ(classify_scan_path("INTERNAL:gain"), ScanKind::Internal);
    EXPECT_EQ(classify_scan_path("internal"), ScanKind::NotScannable);
    EXPECT_EQ(classify_scan_path("/a/B.VST3"), ScanKind::Vst3);
    EXPECT_EQ(classify_scan_path("x.Clap"), ScanKind::Clap);
    EXPECT_EQ(classify_scan_path(".dll"), ScanKind::NotScannable);
    EXPECT_EQ(classify_scan_path(".vst"), ScanKind::NotScannable);
    EXPECT_EQ(classify_scan_path(""), ScanKind::NotScannable);
}

TEST(InputLines, Utf8Validation) {
    EXPECT_TRUE(valid_utf8("BNP {\"a\":\"é😀\"}"));
    EXPECT_FALSE(valid_utf8("\xff"));
    // A lead byte that promises a second byte, cut off at the end of the text.
    EXPECT_FALSE(valid_utf8("\xc3"));
    EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace bnk::plugins::host
