// The chain parameter catalogue: lookups by exact path, plug-in paths, the macro and
// reference rows, and clamping.
#include <gmock/gmock.h>

#include "assistant/catalogue.hpp"

namespace bnk::assistant {
namespace {

TEST(ChainCatalogue, LooksUpRowsByExactPath) {
    // Matching is case-sensitive and trims nothing. In a plug-in path the key must fit 32 bits
    // (4294967295 passes, one more does not), a leading plus is accepted and a minus is not, and
    // exactly one part follows the key.
    const struct {
        const char* path;
        const char* row;  // nullptr: no row
    } cases[] = {
        {"gate.threshold", "gate.threshold"},
        {"Gate.threshold", nullptr},
        {" gate.threshold", nullptr},
        {"tone.match.gains", nullptr},
        {"gain.trimDb", "gain.trimDb"},
        {"plugin.micPost.12.3", "plugin.*"},
        {"plugin.mic.0.bypass", "plugin.*.bypass"},
        {"plugin.micPre.+7.+0", "plugin.*"},
        {"plugin.micPre.7", nullptr},
        {"plugin.micPre.7.3.", nullptr},
        {"plugin.micPre.7.3.4", nullptr},
        {"plugin.micPre.-1.3", nullptr},
        {"plugin.micpre.1.3", nullptr},
        {"plugin.micPre..3", nullptr},
        {"plugin.micPre.1.Bypass", nullptr},
        {"plugin.speakers.4294967295.1", "plugin.*"},
        {"plugin.speakers.4294967296.1", nullptr},
        {"macro.shape", "macro.shape"},
        {"macro.Shape", nullptr},
        {"macro.colour", nullptr},
        {"reference.profile", "reference.profile"},
    };
    for (const auto& c : cases) {
        const ChainParam* row = find_chain_param(c.path);
        // A path without a row gives a null pointer, so these cases end here, before the row is
        // read.
        if (!c.row) {
            EXPECT_EQ(row, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.path;
        // For plug-ins the row holds the pattern, not the path asked for: plugin.micPost.12.3
        // comes back as plugin.*.
        EXPECT_EQ(row->path, c.row) << c.path;
    }
}

TEST(ChainCatalogue, RowsCarryTheirRangesAndPaces) {
    const ChainParam* gate = find_chain_param("gate.threshold");
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->unit, "dBFS");
    EXPECT_FLOAT_EQ(gate->min, -90.0f);
    EXPECT_FLOAT_EQ(gate->max, -20.0f);
    EXPECT_FLOAT_EQ(gate->slew_per_second, 2.0f);
    EXPECT_FLOAT_EQ(gate->max_step, 6.0f);
    // Pins the table's size and its last row; adding or removing a row means changing these
    // figures too.
    EXPECT_EQ(CHAIN_PARAMS.size(), 86u);
    EXPECT_EQ(CHAIN_PARAMS.back().path, "gain.trimDb");
    const ChainParam* macro = find_chain_param("macro.shape");
    EXPECT_FLOAT_EQ(macro->min, -1.0f);
    EXPECT_FLOAT_EQ(macro->max_step, 0.5f);
    const ChainParam* profile = find_chain_param("reference.profile");
    EXPECT_EQ(profile->kind, ChainParamKind::Choice);
    // This choice row lists no values of its own, unlike music.scale below, so an empty list does
    // not mean the row is no choice.
    EXPECT_TRUE(profile->choices.empty());
    const ChainParam* scale = find_chain_param("music.scale");
    ASSERT_EQ(scale->choices.size(), 12u);
    EXPECT_EQ(scale->choices.back(), "blues");
    int hardware = 0;
    for (const auto& r : CHAIN_PARAMS) {
        EXPECT_LE(r.min, r.max) << r.path;
        // The flag adds 1 for each row that has it, which makes the sum a count.
        hardware += r.hardware;
    }
    EXPECT_EQ(hardware, 2);
}

TEST(ChainCatalogue, ParsesPluginPathsIntoRackKeyAndTarget) {
    auto p = parse_plugin_param_path("plugin.micPre.+7.+0");
    ASSERT_TRUE(p);
    // The signs are dropped in parsing: +7 becomes key 7 and +0 becomes parameter 0.
    EXPECT_EQ(*p, (PluginParamPath{PluginRack::micPre, 7, false, 0}));
    auto b = parse_plugin_param_path("plugin.post.3.bypass");
    ASSERT_TRUE(b);
    // The short rack name post means the same rack as micPost. For a bypass the flag is set and
    // the parameter number stays 0.
    EXPECT_EQ(*b, (PluginParamPath{PluginRack::micPost, 3, true, 0}));
}

TEST(ChainCatalogue, ClampsToTheRowRange) {
    EXPECT_FLOAT_EQ(clamp_to_catalogue("compressor.ratio", 12.0f), 10.0f);
    EXPECT_FLOAT_EQ(clamp_to_catalogue("deesser.amount", 0.95f), 0.9f);
    // A path without a row has no range to clamp to, so the value passes through unchanged.
    EXPECT_FLOAT_EQ(clamp_to_catalogue("tone.match.gains", 40.0f), 40.0f);
}

}  // namespace
}  // namespace bnk::assistant
