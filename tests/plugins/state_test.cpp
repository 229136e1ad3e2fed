// The plug-in picture and the small readers behind commands and paths.
#include "engine/raw_delay.hpp"
#include "engine/status.hpp"
#include "plugins/mod.hpp"
#include "plugins/state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace bnk::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A path reads as plugin, rack, key, and then either the word bypass or a parameter number. The
// match is strict: a wrong case, a missing or extra part, an empty key, a minus sign or a trailing
// space refuses the whole path, though a leading plus on the key is accepted.
TEST(PluginPaths, ParseRackTextsKeysAndTargets) {
    // An empty `rack` marks a path that must be refused; `key` is then not looked at. An empty
    // `param` on an accepted path means bypass, which keeps it apart from parameter 0.
    struct Case {
        const char* path;
        std::optional<std::size_t> rack;
        std::uint32_t key = 0;
        std::optional<std::uint32_t> param;
    };
    // The key has to fit 32 bits: 4294967295 is accepted and 4294967296 is refused, not wrapped to
    // 0. "post" with "+12.5" gives rack 1, key 12, parameter 5.
    const Case cases[] = {
        {"plugin.mic.7.bypass", 0, 7, std::nullopt},
        {"plugin.micPre.7.bypass", 0, 7, std::nullopt},
        {"plugin.post.+12.5", 1, 12, 5},
        {"plugin.speakers.4294967295.0", 2, 4294967295u, 0},
        {"plugin.MicPre.7.bypass", std::nullopt},
        {"plugin.mic.7", std::nullopt},
        {"plugin.mic.7.bypass.x", std::nullopt},
        {"plugin.mic.-7.bypass", std::nullopt},
        {"plugin.mic.7.bypass ", std::nullopt},
        {"plugin.mic.4294967296.1", std::nullopt},
        {"plugin.mic..1", std::nullopt},
        {"plugins.mic.7.1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = parse_plugin_param_path(c.path);
        ASSERT_EQ(p.has_value(), c.rack.has_value()) << c.path;
        // A refused path has nothing more to compare, and reading through the empty result would
        // be undefined.
        if (!p) continue;
        EXPECT_EQ(p->rack, *c.rack) << c.path;
        EXPECT_EQ(p->key, c.key) << c.path;
        EXPECT_EQ(p->param, c.param) << c.path;
    }
    // Each rack but the speakers has a long and a short text. Case and spaces count, and the
    // rack's index is not a text for it, so "0" is refused.
    const std::pair<const char*, std::optional<std::size_t>> racks[] = {
        {"micPre", 0}, {"mic", 0}, {"micPost", 1}, {"post", 1}, {"speakers", 2},
        {"MicPre", std::nullopt}, {"mic ", std::nullopt}, {"", std::nullopt}, {"0", std::nullopt}};
    for (const auto& [text, want] : racks) EXPECT_EQ(parse_rack_id(text), want) << text;
}

// The reader takes an object or an array of members in a fixed order. A member that is left out
// gets a default only if it is optional, and one that is there with the wrong type is an error
// even when it is optional.
TEST(PluginParams, ReadRequiredAndDefaultedMembers) {
    // Holds every member the writer puts out, with values that differ from the defaults, because
    // the same object is compared with the written form below.
    const json full = {{"id", 3},  {"name", "Drive"}, {"units", "dB"},         {"value", 0.25},   {"text", "-6"},
                       {"steps", 4}, {"default", 0.5}, {"automatable", true}, {"readOnly", true}};
    auto p = read_param_info(full);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->steps, 4u);
    EXPECT_TRUE(p->readOnly);
    EXPECT_EQ(param_info_value(*p), full);
    // The smallest object that reads: these four members have no default. `value` is a whole
    // number here and still reads as a floating-point one.
    auto bare = read_param_info(json{{"id", 1}, {"name", "x"}, {"value", 1}, {"automatable", false}});
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->units, "");
    EXPECT_EQ(bare->steps, 0u);
    EXPECT_EQ(bare->defaultValue, 0.0);
    EXPECT_FALSE(bare->readOnly);
    // The array follows the order id, name, units, value, text, steps, default, automatable. The
    // ninth, readOnly, is left off the end and may be.
    auto positional = read_param_info(json::array({2, "y", "", 0.5, "", 0, 0.0, true}));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->id, 2u);

    // Each bad value comes with a word the error must hold, so the message names the member at
    // fault. 4294967296 is one past what a 32-bit id holds, and 1.5 is no count of steps although
    // `steps` may be left out.
    const std::pair<json, const char*> bad[] = {
        {json{{"id", 1}, {"name", "x"}, {"value", 1}}, "automatable"},
        {json{{"id", -1}, {"name", "x"}, {"value", 1}, {"automatable", true}}, "id"},
        {json{{"id", 4294967296ull}, {"name", "x"}, {"value", 1}, {"automatable", true}}, "id"},
        {json{{"id", 1}, {"name", 2}, {"value", 1}, {"automatable", true}}, "name"},
        {json{{"id", 1}, {"name", "x"}, {"value", "1"}, {"automatable", true}}, "value"},
        {json{{"id", 1}, {"name", "x"}, {"value", 1}, {"automatable", true}, {"steps", 1.5}}, "steps"},
        {json("param"), "parameter"},
    };
    for (const auto& [v, names] : bad) {
        auto r = read_param_info(v);
        ASSERT_FALSE(r) << v.dump();
        EXPECT_NE(r.error().find(names), std::string::npos) << r.error();
    }
}

// A manager with no host process behind it. The tests write the mapping words, reports and status
// that a running host would have caused, then look at the JSON picture made from them.
class Picture : public ::testing::Test {
protected:
    void SetUp() override {
        // An array, not a pointer to the literal, because mkdtemp writes the chosen name over the
        // X's.
        char tmpl[] = "/tmp/bnk-state-XXXXXX";
        dir = mkdtemp(tmpl);
        // The host path does not exist in the new directory, which is why the picture has to show
        // hostAvailable as false.
        auto made = init_plugin_racks(dir, dir / "no-host", {});
        ASSERT_TRUE(made) << made.error();
        m = *made;
        m->state_emitter = send_plugins_state;
        // Keeps the state events in the order they were sent and drops events of other names.
        m->event_hook = [this](std::string_view name, const json& v) {
            if (name == "plugins:state") sent.push_back(v);
        };
    }
    void TearDown() override { fs::remove_all(dir); }
    // The process-wide tables back to nothing, for the tests after this one.
    void r_reset() {
        // The flags go to 0 before the refresh, since the refresh works the engine's table out
        // from them; the other way round the table would keep this test's figures.
        for (std::size_t i = 0; i < kRacks; ++i) m->rack(i).mapping->u32(host::layout::kRackInUseOff).store(0);
        refresh_latency_table(*m);
        engine::MIC_STAGES_LATENCY_SAMPLES.store(0);
    }
    fs::path dir;
    std::shared_ptr<PluginManager> m;
    std::vector<json> sent;
};

// What a rack cannot make up for is what of the chain's latency lies past the raw voice's
// longest delay (1010 ms): the chain's own stages come first, then the rack before the
// voice, then the one after the chain.
TEST_F(Picture, LatenciesFollowTheActiveFlagModeAndCap) {
    // Latencies going in are in samples and those expected are in milliseconds, at 48 samples to
    // the millisecond. `plugin_latency` is the plug-in's own figure, without the block that next
    // mode adds or the cap.
    struct Case {
        std::uint32_t plugin;
        bool next, active;
        std::uint32_t stages = 0, before = 0;  // the chain's own stages; the rack before the voice
        double latency, plugin_latency, uncompensated;
        double before_uncompensated = 0.0;
    };
    // Next mode adds one block of 480 samples: 96 + 480 = 576 samples, or 12 ms, while the
    // plug-in's own figure stays 2 ms. `latency` is capped at 1010 ms (48480 samples), so the
    // pairs 480/481 and 48480/48481 sit on either side of the limit. In the last row the first
    // rack alone reaches 1041.67 ms: it answers for 31.67 ms, and all 600 ms of the second are
    // past the limit.
    const Case cases[] = {
        {96, true, false, 0, 0, 0.0, 2.0, 0.0},
        {96, true, true, 0, 0, 12.0, 2.0, 0.0},
        {60000, false, true, 0, 0, 1010.0, 1250.0, 240.0},
        {96000, true, true, 0, 0, 1010.0, 2000.0, 1000.0},
        {96000, true, false, 0, 0, 0.0, 2000.0, 0.0},
        {48000, false, true, 480, 0, 1000.0, 1000.0, 0.0},
        {48000, false, true, 481, 0, 1000.0, 1000.0, 1.0 / 48.0},
        {48480, false, true, 0, 0, 1010.0, 1010.0, 0.0},
        {48481, false, true, 0, 0, 1010.0, 48481.0 / 48.0, 1.0 / 48.0},
        // A 980 ms plug-in in a chain of 39 ms: 19 ms of the 1029 are past the raw delay.
        {47040, true, true, 1872, 0, 990.0, 980.0, 19.0},
        // A 2.5 s plug-in after 27 ms of stages: the raw voice is 1517 ms early.
        {120000, false, true, 1296, 0, 1010.0, 2500.0, 1517.0},
        // 600 ms in each rack: the rack after the chain holds what is past the delay.
        {28800, false, true, 0, 28800, 600.0, 600.0, 190.0, 0.0},
        {28800, false, true, 0, 48000, 600.0, 600.0, 590.0, 0.0},
        {28800, false, true, 0, 50000, 600.0, 600.0, 600.0, 31.6666679},
    };
    for (const auto& c : cases) {
        engine::MIC_STAGES_LATENCY_SAMPLES.store(c.stages);
        RackRuntime& pre = m->rack(0);
        pre.mapping->u32(host::layout::kTotalLatencyOff).store(c.before);
        pre.mapping->u32(host::layout::kRackInUseOff).store(c.before > 0 ? 1 : 0);
        RackRuntime& r = m->rack(1);
        r.mapping->u32(host::layout::kTotalLatencyOff).store(c.plugin);
        r.mapping->u32(host::layout::kRackInUseOff).store(c.active ? 1 : 0);
        r.shared->modeNext.store(c.next);
        // Comes after all the words of the case are stored, because the engine figures checked at
        // the end of the loop are made here.
        refresh_latency_table(*m);
        const json racks = plugins_state_value(m->snapshot())["racks"];
        const json& rack = racks[1];
        EXPECT_EQ(rack["engaged"], c.active);
        EXPECT_EQ(rack["latencyMs"], c.latency) << c.plugin;
        // Some of these are fractions such as 1/48 ms that binary cannot hold exactly, so they are
        // compared as floats; the expected latencyMs values are whole and compared exactly.
        EXPECT_FLOAT_EQ(rack["pluginLatencyMs"].get<float>(), static_cast<float>(c.plugin_latency)) << c.plugin;
        EXPECT_FLOAT_EQ(rack["uncompensatedMs"].get<float>(), static_cast<float>(c.uncompensated)) << c.plugin;
        EXPECT_FLOAT_EQ(racks[0]["uncompensatedMs"].get<float>(), static_cast<float>(c.before_uncompensated)) << c.before;
        // The engine counts what the rack cannot make up for in its latency.
        EXPECT_EQ(engine::RACK_LATENCY_SAMPLES[1].load() + engine::RACK_UNCOMPENSATED_SAMPLES[1].load(),
                  c.active ? c.plugin + (c.next ? 480u : 0u) : 0u);
    }
    r_reset();
}

// A plug-in whose latency takes its rack past what the delay lines hold says so on its
// slot, with the part that is not compensated; the ones before it are fine.
TEST_F(Picture, ASlotPastTheRacksDelayLineSaysWhatIsNotCompensated) {
    {
        std::lock_guard g(m->config_m);
        m->config.racks.micPre.slots = {Slot{.key = 1, .kind = "clap", .path = "/a.clap", .uid = "a"},
                                       Slot{.key = 2, .kind = "clap", .path = "/b.clap", .uid = "b"}};
    }
    RackRuntime& r = m->rack(0);
    {
        std::lock_guard g(r.state_m);
        r.status = "running";
        // 10 ms and 2000 ms. The first slot ends far below the 1010 ms limit and the second
        // carries the sum to 2010 ms, so only the second may get an error.
        for (auto [key, latency] : {std::pair{1u, 480u}, std::pair{2u, 96000u}}) {
            host::SlotReport rep;
            rep.key = key;
            rep.ok = true;
            rep.latency = latency;
            r.load_reports[key] = rep;
        }
    }
    // The sum of the two reports, 480 + 96000. Here it is written by hand, so it has to be changed
    // along with them.
    r.mapping->u32(host::layout::kTotalLatencyOff).store(96480);
    r.mapping->u32(host::layout::kRackInUseOff).store(1);
    const json rack = plugins_state_value(m->snapshot())["racks"][0];
    EXPECT_EQ(rack["uncompensatedMs"], 1000.0);
    EXPECT_EQ(rack["slots"][0]["error"], nullptr);
    EXPECT_EQ(rack["slots"][1]["error"],
              "Its latency (2000 ms) takes the chain's latency to 2010 ms, more than its rack can make up for (1010 ms): "
              "1000 ms of it are not compensated");
    EXPECT_EQ(rack["slots"][1]["latencyMs"], 2000.0);
    // The chain's own 30 ms come before the rack's: the raw voice is that much earlier still.
    engine::MIC_STAGES_LATENCY_SAMPLES.store(1440);
    // No refresh is called in between: a new snapshot is enough for the picture to follow the
    // changed stages, 30 + 2010 - 1010 = 1030 ms.
    const json later = plugins_state_value(m->snapshot())["racks"][0];
    EXPECT_EQ(later["uncompensatedMs"], 1030.0);
    EXPECT_EQ(later["slots"][1]["error"],
              "Its latency (2000 ms) takes the chain's latency to 2040 ms, more than its rack can make up for (1010 ms): "
              "1030 ms of it are not compensated");
    // Bypassed (out of the signal path), nothing is late.
    r.mapping->u32(host::layout::kRackInUseOff).store(0);
    EXPECT_EQ(plugins_state_value(m->snapshot())["racks"][0]["slots"][1]["error"], nullptr);
    r_reset();
}

// A slot well under the cap can still take the chain's latency past it: the text names the
// chain's latency up to that slot, not the slot's own, as what passes the cap.
TEST_F(Picture, ASlotThatTakesTheChainPastTheCapNamesTheChainsLatency) {
    struct Case {
        std::uint32_t stages, before;  // the chain's own stages; the engaged rack before the voice
        std::vector<std::uint32_t> slots;
        std::vector<std::optional<std::string>> errors;
    };
    // The second case adds up slot by slot: 30 ms of stages, then 530, 980 and 1080 ms. Only the
    // third slot crosses 1010 ms, so it alone gets the text, although it is the shortest of the
    // three.
    const Case cases[] = {
        {0, 28800, {28800},
         {"Its latency (600 ms) takes the chain's latency to 1200 ms, more than its rack can make up for (1010 ms): 190 ms "
          "of it are not compensated"}},
        {1440, 0, {24000, 21600, 4800},
         {std::nullopt, std::nullopt,
          "Its latency (100 ms) takes the chain's latency to 1080 ms, more than its rack can make up for (1010 ms): 70 ms of "
          "it are not compensated"}},
    };
    for (const auto& c : cases) {
        engine::MIC_STAGES_LATENCY_SAMPLES.store(c.stages);
        m->rack(0).mapping->u32(host::layout::kTotalLatencyOff).store(c.before);
        m->rack(0).mapping->u32(host::layout::kRackInUseOff).store(c.before > 0 ? 1 : 0);
        RackRuntime& r = m->rack(1);
        std::uint32_t total = 0;
        {
            // Slots and reports are replaced together under both locks, config_m taken first.
            std::lock_guard g(m->config_m);
            m->config.racks.micPost.slots.clear();
            std::lock_guard s(r.state_m);
            r.status = "running";
            // Reports are found by slot key and the keys start at 1 in each case, so old reports
            // must not be left for the new slots.
            r.load_reports.clear();
            for (std::uint32_t i = 0; i < c.slots.size(); ++i) {
                m->config.racks.micPost.slots.push_back(
                    Slot{.key = i + 1, .kind = "clap", .path = "/s.clap", .uid = std::to_string(i)});
                host::SlotReport rep;
                rep.key = i + 1;
                rep.ok = true;
                rep.latency = c.slots[i];
                r.load_reports[i + 1] = rep;
                total += c.slots[i];
            }
        }
        r.mapping->u32(host::layout::kTotalLatencyOff).store(total);
        r.mapping->u32(host::layout::kRackInUseOff).store(1);
        const json slots = plugins_state_value(m->snapshot())["racks"][1]["slots"];
        // Stops here on a wrong count, because indexing a const JSON array past its end is
        // undefined.
        ASSERT_EQ(slots.size(), c.errors.size());
        for (std::size_t i = 0; i < c.errors.size(); ++i)
            EXPECT_EQ(slots[i]["error"], c.errors[i] ? json(*c.errors[i]) : json(nullptr)) << c.before << " " << i;
    }
    r_reset();
}

// Slot 4 has a report and no name of its own, so name, latency and editor flag must come from the
// report. Slot 5 has no report, so it shows as not loaded, with its crashes and the reason it is
// disabled.
TEST_F(Picture, SlotsShowReportsCrashesAndTheScan) {
    const auto now = platform::clock().steady_now();
    {
        std::lock_guard g(m->config_m);
        m->config.racks.speakers.slots = {Slot{.key = 4, .kind = "vst3", .path = "/p.vst3", .uid = "u"},
                                         Slot{.key = 5, .kind = "vst3", .path = "/q.vst3", .uid = "v",
                                              .disabled = std::string("Crashed")}};
    }
    {
        RackRuntime& r = m->rack(2);
        std::lock_guard g(r.state_m);
        r.status = "running";
        host::SlotReport rep;
        rep.key = 4;
        rep.ok = true;
        rep.name = "From host";
        rep.latency = 480;
        rep.has_editor = true;
        r.load_reports[4] = rep;
        // One crash on each side of the time limit: the one 11 minutes old no longer counts and
        // the one 9 minutes old does, so the picture shows 1.
        r.crash_history[5] = {now - std::chrono::minutes(11), now - std::chrono::minutes(9)};
    }
    const json s = plugins_state_value(m->snapshot());
    EXPECT_EQ(s["hostAvailable"], false);
    EXPECT_EQ(s["catalogCount"], 0);
    EXPECT_EQ(s["scannedAt"], nullptr);
    EXPECT_EQ(s["scan"]["running"], false);
    const json& a = s["racks"][2]["slots"][0];
    EXPECT_EQ(a["name"], "From host");
    EXPECT_EQ(a["loaded"], true);
    EXPECT_EQ(a["latencyMs"], 10.0);
    EXPECT_EQ(a["hasEditor"], true);
    const json& b = s["racks"][2]["slots"][1];
    EXPECT_EQ(b["crashes"], 1);
    EXPECT_EQ(b["loaded"], false);
    EXPECT_EQ(b["disabled"], "Crashed");
    EXPECT_EQ(s["racks"][2]["label"], "Speakers");
    EXPECT_EQ(s["racks"][2]["channels"], 2);
}

// The sequence number cannot itself count as a change, or the second call would send again.
TEST_F(Picture, TheStateGoesOutOnlyWhenItChangedWithARisingSequence) {
    emit_plugins_state(*m);
    emit_plugins_state(*m);
    ASSERT_EQ(sent.size(), 1u);
    {
        std::lock_guard g(m->config_m);
        m->config.folders = {"/opt/vst"};
    }
    emit_plugins_state(*m);
    ASSERT_EQ(sent.size(), 2u);
    // Only a rising number is asked for, not the next one up, so a reader may order states by it
    // but not count them.
    EXPECT_LT(sent[0]["seq"].get<std::uint64_t>(), sent[1]["seq"].get<std::uint64_t>());
    EXPECT_EQ(sent[1]["folders"], json::array({"/opt/vst"}));
}

}  // namespace
}  // namespace bnk::plugins
