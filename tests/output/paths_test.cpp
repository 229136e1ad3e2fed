// The speakers settings' dotted paths as the records list them: exactly the paths the
// setter has always taken, each with its range, and the chain check over a whole chain.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/output/params.hpp"
#include "engine/output/set_path.hpp"
#include "engine/params/params_detail.hpp"
#include "engine/params/params_rules.hpp"

namespace bnk::engine::output {
namespace {

using nlohmann::json;

struct Range {
    float lo, hi;  // lo > hi: a boolean
};
// The inverted pair is the marker the checks below look for with lo > hi. A numeric rule must
// therefore keep lo below hi; with equal ends the step past them would be zero and the refusal
// cases would send a legal value.
constexpr Range kBool{1, 0};

// Transcribed from the setter as it stood before the records carried their rules.
std::map<std::string, Range> expected_paths() {
    std::map<std::string, Range> m = {
        {"autoSwitchEnabled", kBool},
        {"hpcal.enabled", kBool},
        {"chain.bypass", kBool},
        {"chain.trimDb", {-24, 12}},
        {"chain.eq.enabled", kBool},
        {"chain.footsteps.enabled", kBool},
        {"chain.footsteps.boostDb", {0, 12}},
        {"chain.footsteps.lowHz", {500, 4000}},
        {"chain.footsteps.highHz", {2000, 12000}},
        {"chain.footsteps.transient", {0, 1}},
        {"chain.footsteps.shelfDb", {-18, 0}},
        {"chain.footsteps.shelfHz", {40, 300}},
        {"chain.footsteps.upward", kBool},
        {"chain.footsteps.floorDb", {-60, -12}},
        {"chain.footsteps.maxGainDb", {0, 18}},
        {"chain.clarity.enabled", kBool},
        {"chain.clarity.presenceDb", {0, 9}},
        {"chain.clarity.presenceHz", {1500, 6000}},
        {"chain.clarity.mudDb", {-12, 0}},
        {"chain.clarity.mudHz", {150, 500}},
        {"chain.clarity.mono", kBool},
        {"chain.stereo.enabled", kBool},
        {"chain.stereo.width", {0, 200}},
        {"chain.stereo.mono", kBool},
        {"chain.stereo.crossfeed", {0, 1}},
        {"chain.leveler.enabled", kBool},
        {"chain.leveler.targetLufs", {-40, -8}},
        {"chain.leveler.maxGainDb", {0, 24}},
        {"chain.leveler.maxCutDb", {0, 24}},
        {"chain.leveler.speedDbPerS", {0.5f, 12}},
        {"chain.leveler.freezeBelowLufs", {-70, -30}},
        {"chain.limiter.enabled", kBool},
        {"chain.limiter.ceiling", {-12, 0}},
        {"chain.limiter.release", {1, 500}},
        {"voices.enabled", kBool},
        {"voices.targetLufs", {-30, -12}},
        {"voices.maxBoostDb", {0, 24}},
        {"voices.maxCutDb", {0, 24}},
        {"voices.ceilingDb", {-12, -1}},
        {"unmask.enabled", kBool},
        {"unmask.lowHz", {300, 4000}},
        {"unmask.highHz", {1000, 10000}},
        {"unmask.depthDb", {1, 18}},
        {"unmask.attackMs", {1, 500}},
        {"unmask.releaseMs", {20, 3000}},
        {"unmask.thresholdDb", {-90, 0}},
    };
    // Ten bands with four paths each, from chain.eq.bands.0.enabled to chain.eq.bands.9.q. A
    // band's kind is left out because it takes a word, which no Range can describe.
    for (int i = 0; i < 10; ++i) {
        const std::string b = "chain.eq.bands." + std::to_string(i) + ".";
        m[b + "enabled"] = kBool;
        m[b + "frequency"] = {20, 20000};
        m[b + "gain"] = {-18, 18};
        m[b + "q"] = {0.1f, 10};
    }
    return m;
}

// The paths with their own functions; their sentences are pinned in control_test.cpp.
const std::vector<std::string> kSpecial = {"sourceDevice", "outputDevice", "autoSwitch"};

// Compares the two lists in both directions first, then sends each expected path through the
// setter with values at and just past its limits.
TEST(OutputPaths, EveryListedPathKeepsItsRule) {
    const auto expected = expected_paths();
    std::vector<rules::PathInfo> listed;
    std::string prefix;
    rules::each_path(rules::rules_of<OutputParams>(), prefix, nullptr,
                     [&](const rules::PathInfo& p) { listed.push_back(p); });
    std::set<std::string> seen;
    for (const auto& info : listed) {
        seen.insert(info.path);
        // These paths may be listed without having a Range here; one of them is tried with a bad
        // word at the end of the test.
        const bool kind = info.path.ends_with(".kind") && info.path.starts_with("chain.eq.bands.");
        const bool special = std::find(kSpecial.begin(), kSpecial.end(), info.path) != kSpecial.end();
        EXPECT_TRUE(expected.contains(info.path) || kind || special) << info.path << " was never a path";
    }
    // The loop above only catches paths that were added. A path dropped from the records shows up
    // only in this direction.
    for (const auto& [path, range] : expected) EXPECT_TRUE(seen.contains(path)) << path << " is in no record's list";
    for (const auto& p : kSpecial) EXPECT_TRUE(seen.contains(p)) << p;

    // Both unmask edges pass the band rule from here.
    OutputParams base;
    // With the edges this far apart, each can be moved to either end of its own range without
    // crossing the other: lowHz at 4000 still lies below 10000, and highHz at 1000 still lies
    // above 300.
    base.unmask.lowHz = 300;
    base.unmask.highHz = 10000;
    using detail::msg_num;
    for (const auto& [p, r] : expected) {
        SCOPED_TRACE(p);
        std::vector<json> ok;
        std::vector<std::pair<json, std::string>> bad;
        // A boolean path must refuse the number 1, so JSON numbers are not taken as truth values.
        if (r.lo > r.hi) {
            ok = {true, false};
            bad = {{1, p + " needs true or false"}};
        } else {
            const std::string range = p + " must be between " + msg_num(r.lo) + " and " + msg_num(r.hi);
            // A hundredth of the span scales the overshoot to the rule. For chain.trimDb, -24 to
            // 12, it is 0.36, so about 12.36 and -24.36 are refused; for a 0 to 1 range it is
            // 0.01.
            const float step = (r.hi - r.lo) / 100;
            // Both ends belong to the range, so the exact limits must be accepted.
            ok = {r.lo, r.hi};
            // The refused value is printed with the same msg_num as the limits. Text holding a
            // digit is not converted to a number, and null does not count as a reset; both get the
            // shorter sentence without a range.
            bad = {{r.hi + step, range + " (got " + msg_num(r.hi + step) + ")"},
                   {r.lo - step, range + " (got " + msg_num(r.lo - step) + ")"},
                   {"1", p + " needs a number"},
                   {nullptr, p + " needs a number"}};
        }
        for (const json& v : ok) {
            // Each value starts from a fresh copy, so an edge moved by one value cannot change how
            // the next is judged.
            OutputParams q = base;
            EXPECT_TRUE(apply_output_path(q, p, v)) << v.dump();
        }
        for (const auto& [v, sentence] : bad) {
            OutputParams q = base;
            auto res = apply_output_path(q, p, v);
            ASSERT_FALSE(res) << v.dump();
            EXPECT_EQ(res.error(), sentence);
            // A refusal must leave the settings exactly as they were, with nothing half written.
            EXPECT_EQ(q, base);
        }
    }
    OutputParams q = base;
    // The words are matched with their case, so "Bell" is refused although "bell" is in the list.
    EXPECT_EQ(apply_output_path(q, "chain.eq.bands.9.kind", "Bell").error(),
              "chain.eq.bands.9.kind must be one of bell, lowShelf, highShelf, lowPass, highPass, notch");
}

// Separates an index that is a number but names no band from one that is not a number at all.
// Twenty nines do not fit in 64 bits, yet the sentence still shows them whole; a leading plus sign
// or zero is dropped there. The index is decimal: 010 read as octal would be band 8 and would be
// accepted.
TEST(OutputPaths, BandIndices) {
    struct Case {
        const char* path;
        const char* error;
    } cases[] = {
        {"chain.eq.bands.99999999999999999999.gain", "chain.eq.bands.99999999999999999999.gain: no EQ band 99999999999999999999"},
        {"chain.eq.bands.+99999999999999999999.gain", "chain.eq.bands.+99999999999999999999.gain: no EQ band 99999999999999999999"},
        {"chain.eq.bands.010.gain", "chain.eq.bands.010.gain: no EQ band 10"},
        {"chain.eq.bands.+.gain", "chain.eq.bands.+.gain: bad band index"},
        {"chain.eq.bands.1e3.gain", "chain.eq.bands.1e3.gain: bad band index"},
        {"chain.eq.bands.3", "Unknown parameter chain.eq.bands.3"},
        {"chain.eq.bands.3.gain.x", "Unknown parameter chain.eq.bands.3.gain.x"},
        {"hpcal.profiles", "Unknown parameter hpcal.profiles"},
        {"chain", "Unknown parameter chain"},
    };
    for (const auto& c : cases) {
        OutputParams p;
        // The value 1 lies within the gain range of -18 to 18, so the refusals of the gain paths
        // come from the path and not from the value.
        auto r = apply_output_path(p, c.path, 1);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    OutputParams p;
    // A leading zero is allowed when the band exists: 09 is band 9, and the integer 2 is stored as
    // a float.
    ASSERT_TRUE(apply_output_path(p, "chain.eq.bands.09.gain", 2));
    EXPECT_EQ(p.chain.eq.bands[9].gain, 2.0f);
}

// A chain from elsewhere: every band is checked, and the sections before the EQ answer first.
TEST(OutputChainCheck, ReadsEveryBandAndAnswersTheFirstRefusal) {
    EXPECT_TRUE(check_output_chain(default_output_chain_settings()));
    OutputChainSettings c;
    // Twelve bands go past index 9, the last one the setter's paths reach. The count alone is no
    // reason to refuse a chain.
    c.eq.bands.resize(12, OutputEqBand{});
    EXPECT_TRUE(check_output_chain(c));
    c.eq.bands[11].gain = 30;
    EXPECT_EQ(check_output_chain(c).error(), "chain.eq.bands.11.gain must be between -18 and 18 (got 30)");
    // Earlier faults stay in place while new ones are added, so each sentence shows which section
    // is read first: the limiter answers before band 11, and then the trim before the limiter.
    c.limiter.release = 0;
    EXPECT_EQ(check_output_chain(c).error(), "chain.limiter.release must be between 1 and 500 (got 0)");
    // NaN compares false with both limits, so it needs a check of its own and gets the sentence
    // for a value that is not a number.
    c.trimDb = std::nanf("");
    EXPECT_EQ(check_output_chain(c).error(), "chain.trimDb needs a number");
}

}  // namespace
}  // namespace bnk::engine::output
