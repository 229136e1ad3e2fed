// output.json: the golden default file, saving, the lenient load and its normalisation,
// and the rule, calibration and mode-name checks it relies on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "engine/output/modes.hpp"
#include "engine/output/params.hpp"
#include "settings/support.hpp"

namespace bnk::engine::output {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using settings::test::logged;
using settings::test::read_bytes;
using settings::test::write_bytes;

// Each test writes its own output.json in a scratch folder and reads it back through the real
// loader, so both the resulting record and the logged messages can be checked.
class OutputJson : public settings::test::ScratchDir {
protected:
    fs::path file() const { return dir / "output.json"; }
    OutputParams load(std::string_view text) {
        write_bytes(file(), text);
        // Cleared between the write and the load, so that the log afterwards holds only what the
        // load said.
        settings::test::clear_log();
        return load_output_params_from(file());
    }
    // The warnings logged by the last load.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        // Keeps warnings only: a normal load also logs a line, which must not be counted.
        for (const auto& r : logged())
            if (r.level == log::Level::Warn) out.push_back(r.message);
        return out;
    }
};

TEST_F(OutputJson, TheDefaultFileIsTheGoldenText) {
    const std::string golden = read_bytes(fs::path(BNK_OUTPUT_FIXTURES) / "default_output.json");
    // Stops here if the fixture gave no text, since the comparisons below would then say nothing
    // about the format.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(output_params_text(OutputParams{}), golden);

    // The folder is created, the temporary sibling gone, the bytes those of the text.
    const fs::path nested = dir / "Brannock" / "output.json";
    // The "Brannock" folder does not exist yet, so this also covers its creation by the save.
    ASSERT_TRUE(save_output_params_to(nested, OutputParams{}));
    EXPECT_EQ(read_bytes(nested), golden);
    EXPECT_FALSE(fs::exists(dir / "Brannock" / "output.json.tmp"));

    // Through the application-data folder.
    auto path = output_json_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, root / "home" / ".config" / "Brannock" / "output.json");
    ASSERT_TRUE(save_output_params(OutputParams{}));
    EXPECT_EQ(read_bytes(*path), golden);
}

TEST_F(OutputJson, SavedRecordsReadBackExactly) {
    OutputParams p;
    p.sourceDevice = "Brannock Speakers (Brannock Virtual Audio)";
    // The quotes and the control character have to be escaped in the file for the name to come
    // back unchanged.
    p.outputDevice = "Headphones \"Studio\" \x01";
    p.mode.reset();
    p.autoSwitch = {{"cs2.exe", "Game: Footsteps"}};
    // 0.7 has no exact float. Widened to a double it would print as 0.699999988, so the writer has
    // to use the shortest text that reads back as the same float.
    p.chain.eq.bands[0].q = 0.7f;
    p.chain.trimDb = 0.1f;
    p.unmask.thresholdDb = -47.25f;
    p.hpcal.enabled = true;
    p.hpcal.profiles.push_back({"Headphones", "HD 600", std::nullopt, {{"peak", 100.0f, 3.0f, 1.41f}}});
    ASSERT_TRUE(save_output_params_to(file(), p));
    const std::string text = read_bytes(file());
    EXPECT_NE(text.find("\"q\": 0.7\n"), std::string::npos);
    EXPECT_NE(text.find("\"mode\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"preampDb\": null,"), std::string::npos);
    // Equality is exact, floats included. It holds only because the values above already lie
    // within the ranges: the load also mends what it reads, and would change others.
    EXPECT_EQ(load_output_params_from(file()), p);

    // A save that cannot create its folder says so and writes nothing.
    write_bytes(dir / "blocker", "x");
    auto r = save_output_params_to(dir / "blocker" / "output.json", p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not create ")) << r.error();
}

TEST_F(OutputJson, MissingOrUnreadableFilesGiveTheDefaults) {
    settings::test::clear_log();
    // A missing file is the normal first start: defaults, no message, and no file created by the
    // reading.
    EXPECT_EQ(load_output_params_from(file()), OutputParams{});
    EXPECT_TRUE(logged().empty());
    EXPECT_FALSE(fs::exists(file()));

    // The bytes 0xFF and 0xFE never occur in UTF-8, so this is not readable text at all. It gives
    // the defaults without a message, unlike readable text that is not valid JSON.
    EXPECT_EQ(load("\xff\xfe{}"), OutputParams{});
    EXPECT_TRUE(logged().empty());

    EXPECT_EQ(load("{}"), OutputParams{});
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].message, "output: loaded " + file().string());
    EXPECT_EQ(logged()[0].target, "brannock_lib::engine::output::params");

    // Byte order marks at the start are skipped, even two in a row.
    const OutputParams boms = load("\xEF\xBB\xBF\xEF\xBB\xBF{\"mode\": \"Music\"}");
    EXPECT_EQ(boms.mode, "Music");

    // Broken syntax and a valid value of the wrong type give different reasons. The long array
    // shows that a record listed by position is refused at the top level, although a single
    // autoSwitch rule may be written that way.
    struct Case {
        const char* text;
        const char* reason;
    } broken[] = {
        {"{} x", "not valid JSON: "},
        {"null", "the file does not hold a JSON object"},
        {"5", "the file does not hold a JSON object"},
        {"\"text\"", "the file does not hold a JSON object"},
        {"[null, null, \"Flat\", true, [], {}, {}, {}, {}, 1]", "the file does not hold a JSON object"},
    };
    for (const auto& c : broken) {
        EXPECT_EQ(load(c.text), OutputParams{}) << c.text;
        const auto w = warnings();
        ASSERT_EQ(w.size(), 1u) << c.text;
        // Only the start is compared, as more detail may follow the reason.
        EXPECT_TRUE(w[0].starts_with("output: ignoring unreadable " + file().string() + ": " + c.reason)) << w[0];
    }
    // The file that could not be used is kept aside and the defaults written in its place:
    // the next start reads them without a word.
    EXPECT_EQ(read_bytes(file()), output_params_text(OutputParams{}));
    // An empty array holds no settings: damage, not a record of defaults.
    EXPECT_EQ(load("[]"), OutputParams{});
    ASSERT_EQ(warnings().size(), 1u);
}

TEST_F(OutputJson, DamagedEntriesAreDroppedAtTheFinestLevel) {
    // One warning naming the dropped entries and the copy kept of the file as it was.
    auto expect_dropped_warning = [this](const std::string& names) {
        const auto w = warnings();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_TRUE(w[0].starts_with("output: dropped unreadable entries in " + file().string() + names +
                                     " (the file was kept as output.json.corrupt-"))
            << w[0];
    };
    // The text "3" is not converted to a number. Only trimDb falls back to its default, while its
    // neighbour bypass and the other sections keep what the file says.
    auto p = load(R"({"sourceDevice": "Speakers", "chain": {"trimDb": "3", "bypass": true}, "mode": "Music"})");
    EXPECT_EQ(p.sourceDevice, "Speakers");
    EXPECT_EQ(p.mode, "Music");
    EXPECT_TRUE(p.chain.bypass);
    EXPECT_EQ(p.chain.trimDb, 0.0f);
    expect_dropped_warning(": chain.trimDb");

    p = load(R"({"autoSwitch": [{"exe": "a.exe", "mode": "Music"}, ["b.exe", "Meeting"], 5]})");
    EXPECT_EQ(p.autoSwitch, (std::vector<AutoRule>{{"a.exe", "Music"}, {"b.exe", "Meeting"}}));
    // The index is the place in the file's array, so the 5 is entry 2, and the two rules before it
    // are kept.
    expect_dropped_warning(": autoSwitch[2]");

    json bands = json::array();
    for (int i = 0; i < 10; ++i)
        bands.push_back({{"enabled", true}, {"kind", "bell"}, {"frequency", 100 + i}, {"gain", 1}, {"q", 2}});
    // A band without its q is unreadable as a whole, since q has no default there. That makes band
    // 3 the damaged entry.
    bands[3].erase("q");
    p = load(json{{"chain", {{"eq", {{"enabled", true}, {"bands", bands}}}}}}.dump());
    ASSERT_EQ(p.chain.eq.bands.size(), 10u);
    // Band i has the frequency 100 + i. With 103 gone, index 3 holds 104, and the free last place
    // is filled from the default bands, so there are ten again.
    EXPECT_EQ(p.chain.eq.bands[3].frequency, 104.0f);  // the later bands moved up
    EXPECT_EQ(p.chain.eq.bands[9], default_output_eq_bands()[9]);
    expect_dropped_warning(": chain.eq.bands[3]");

    // mode: null stays none (and is written back so); missing gives Flat; a number is dropped.
    EXPECT_EQ(load(R"({"mode": null})").mode, std::nullopt);
    // A missing mode and an explicit null differ: the first means the default, Flat, and the
    // second means that no mode is chosen.
    EXPECT_EQ(load(R"({"autoSwitchEnabled": false})").mode, "Flat");
    EXPECT_EQ(load(R"({"mode": 5})").mode, "Flat");
    expect_dropped_warning(": mode");
    // An empty array where something else belongs goes without a name, and without a warning.
    EXPECT_EQ(load(R"({"mode": [], "autoSwitchEnabled": false})").autoSwitchEnabled, false);
    EXPECT_TRUE(warnings().empty());
    // A repeated key keeps its last value silently.
    EXPECT_EQ(load(R"({"mode": "Music", "mode": "Meeting"})").mode, "Meeting");
    EXPECT_TRUE(warnings().empty());
}

TEST_F(OutputJson, LoadingNormalisesEverySection) {
    // Fields are mended one by one: lowHz goes to 1000, while highHz and attackMs stay as written.
    // With the same highHz, a lowHz of 3200 is accepted below.
    auto u = load(R"({"unmask": {"lowHz": 3500, "highHz": 4000, "attackMs": 40}})").unmask;
    EXPECT_EQ(u.lowHz, 1000.0f);
    EXPECT_EQ(u.highHz, 4000.0f);
    EXPECT_EQ(u.attackMs, 40.0f);
    EXPECT_EQ(load(R"({"unmask": {"lowHz": 3200, "highHz": 4000}})").unmask.lowHz, 3200.0f);
    u = load(R"({"unmask": {"depthDb": 40, "thresholdDb": 10, "releaseMs": 100, "enabled": true}})").unmask;
    EXPECT_EQ(u.depthDb, 6.0f);
    EXPECT_EQ(u.thresholdDb, -50.0f);
    EXPECT_EQ(u.releaseMs, 100.0f);
    EXPECT_TRUE(u.enabled);
    // 1e40 is valid JSON and fits a double, but it is beyond the float range, so it must not reach
    // the settings as infinity.
    EXPECT_EQ(load(R"({"unmask": {"attackMs": 1e40}})").unmask.attackMs, 30.0f);
    EXPECT_EQ(load(R"({"chain": {"trimDb": 1e40}})").chain.trimDb, 0.0f);
    auto v = load(R"({"voices": {"targetLufs": -35, "maxCutDb": 10, "enabled": true}})").voices;
    EXPECT_EQ(v.targetLufs, -20.0f);
    EXPECT_EQ(v.maxCutDb, 10.0f);
    EXPECT_TRUE(v.enabled);
    // Only the target of -5 is replaced, by -18. The 6 for maxGainDb is kept, and the fields the
    // file does not mention are filled in.
    EXPECT_EQ(load(R"({"chain": {"leveler": {"targetLufs": -5, "maxGainDb": 6}}})").chain.leveler,
              (LevelerSettings{false, -18.0f, 6.0f, 12.0f, 2.0f, -50.0f}));

    auto same = load(R"({"sourceDevice": "Speakers", "outputDevice": "Speakers"})");
    EXPECT_EQ(same.sourceDevice, "Speakers");
    // Source and output may not be the same device. The output is the one that gives way, and the
    // source stays.
    EXPECT_EQ(same.outputDevice, std::nullopt);
    // Without a resolver the names are compared exactly, so another case counts as another device.
    EXPECT_EQ(load(R"({"sourceDevice": "Speakers", "outputDevice": "speakers"})").outputDevice, "speakers");
    // Two names of one endpoint are the same device too.
    write_bytes(file(), R"({"sourceDevice": "Speakers", "outputDevice": "{id-1}"})");
    // The resolver maps a name or an id to the endpoint's id. Both settings lead to {id-1}, so
    // they are one device although their texts differ.
    auto resolved = load_output_params_from(file(), [](std::string_view t) -> std::optional<std::string> {
        if (t == "Speakers" || t == "{id-1}") return std::string("{id-1}");
        return std::nullopt;
    });
    EXPECT_EQ(resolved.outputDevice, std::nullopt);

    auto rules = load(R"({"autoSwitch": [{"exe": "  CS2.EXE ", "mode": " Game: Footsteps "}]})").autoSwitch;
    EXPECT_EQ(rules, (std::vector<AutoRule>{{"cs2.exe", "Game: Footsteps"}}));
    // The names clash once they are in lower case. The whole list is dropped then, not just the
    // second rule.
    EXPECT_TRUE(load(R"({"autoSwitch": [["a.exe", "Music"], ["A.EXE", "Music"]]})").autoSwitch.empty());
    EXPECT_EQ(load(R"({"mode": "  "})").mode, std::nullopt);
    EXPECT_EQ(load(R"({"mode": " Music "})").mode, " Music ");  // accepted, kept untrimmed

    auto hp = load(R"({"hpcal": {"enabled": true, "profiles": [
        {"device": "A", "filters": [{"kind": "peak", "fc": 100, "gain": 1, "q": 0}]},
        {"device": "B", "preampDb": 10, "filters": [{"fc": 100, "gain": 1}]}]}})").hpcal;
    EXPECT_TRUE(hp.enabled);
    ASSERT_EQ(hp.profiles.size(), 1u);
    EXPECT_EQ(hp.profiles[0].device, "B");
    EXPECT_EQ(hp.profiles[0].preampDb, 6.0f);
    EXPECT_EQ(hp.profiles[0].filters[0], (HpFilter{"peak", 100.0f, 1.0f, 1.0f}));
}

TEST(OutputRules, AutoSwitchChecks) {
    // Takes JSON values and not strings, so a case can be built from any type.
    auto rule = [](json exe, json mode) { return json{{"exe", exe}, {"mode", mode}}; };
    // Each message starts with the key passed in and the index of the rule, so the user can find
    // the entry. The duplicate message shows the name in lower case, the form in which names are
    // compared.
    struct Case {
        json value;
        const char* error;
    } cases[] = {
        {json::object(), "autoSwitch needs an array of {exe, mode}"},
        {json::array({5}), "autoSwitch[0].exe needs a string"},
        {json::array({rule("C:\\Games\\cs2.exe", "Music")}), "autoSwitch[0].exe must be a plain file name such as cs2"},
        {json::array({rule("a:b.exe", "Music")}), "autoSwitch[0].exe must be a plain file name such as cs2"},
        {json::array({rule("*.exe", "Music")}), "autoSwitch[0].exe must be a plain file name such as cs2"},
        {json::array({rule(std::string(129, 'a'), "Music")}), "autoSwitch[0].exe must be a plain file name such as cs2"},
        {json::array({rule("   ", "Music")}), "autoSwitch[0].exe must be a plain file name such as cs2"},
        {json::array({json{{"exe", "a.exe"}}}), "autoSwitch[0].mode needs a string"},
        {json::array({rule("a.exe", "  ")}), "autoSwitch[0].mode: Mode name is empty"},
        {json::array({rule("Discord.exe", "A"), rule("discord.exe", "B")}), "autoSwitch: discord.exe appears twice"},
    };
    for (const auto& c : cases) {
        auto r = parse_autoswitch_rules("autoSwitch", c.value);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    json many = json::array();
    // The names have to differ, or the check for duplicates would refuse the list before the limit
    // is tested.
    for (int i = 0; i < 64; ++i) many.push_back(rule("app" + std::to_string(i) + ".exe", "Music"));
    EXPECT_TRUE(parse_autoswitch_rules("autoSwitch", many));
    many.push_back(rule("one-more.exe", "Music"));
    EXPECT_EQ(parse_autoswitch_rules("autoSwitch", many).error(), "autoSwitch: at most 64 rules");
    // An empty array is a valid way to clear the rules.
    EXPECT_TRUE(parse_autoswitch_rules("autoSwitch", json::array())->empty());
}

TEST(OutputRules, ModeNamesAndCalibrationFilters) {
    EXPECT_EQ(*validate_mode_name("  Movie / Night "), "Movie / Night");
    EXPECT_EQ(validate_mode_name("\t ").error(), "Mode name is empty");
    EXPECT_TRUE(validate_mode_name(std::string(80, 'a')));
    EXPECT_EQ(validate_mode_name(std::string(81, 'a')).error(), "Mode name is too long (80 characters max)");
    std::string wide;
    for (int i = 0; i < 41; ++i) wide += "\xC3\xA9";  // 82 bytes
    EXPECT_EQ(validate_mode_name(wide).error(), "Mode name is too long (80 characters max)");
    // The literal is split because a hex escape takes every hex digit that follows, and "b" is
    // one.
    EXPECT_EQ(validate_mode_name("a\x01" "b").error(), "Mode name contains control characters");
    EXPECT_EQ(validate_mode_name("a\xC2\x85" "b").error(), "Mode name contains control characters");

    std::vector<HpFilter> f(17);
    EXPECT_EQ(validate_hp_filters(f).error(), "17 filters; at most 16");
    // Filter 1 keeps its default values, which pass the checks, so each error below comes from the
    // second filter.
    f.resize(2);
    // "bell" is a kind the output equalizer's bands use. Calibration filters call the same shape
    // "peak" and do not accept the other word.
    f[1].kind = "bell";
    EXPECT_EQ(validate_hp_filters(f).error(), "Filter 2: unknown type \"bell\"");
    f[1] = {"highShelf", 25000.0f, 0.0f, 1.0f};
    EXPECT_EQ(validate_hp_filters(f).error(), "Filter 2: Fc 25000 Hz is outside 10..22000");
    f[1] = {"lowShelf", 100.0f, -30.5f, 1.0f};
    EXPECT_EQ(validate_hp_filters(f).error(), "Filter 2: gain -30.5 dB is outside ±30");
    // Each comparison with NaN is false, so a check that only asks whether Q is below 0.05 or
    // above 20 would let it through. The range must be tested so that NaN fails.
    f[1] = {"lowShelf", 100.0f, 3.0f, std::nanf("")};
    EXPECT_EQ(validate_hp_filters(f).error(), "Filter 2: Q NaN is outside 0.05..20");
    // The upper end belongs to the range: 20 is accepted.
    f[1].q = 20.0f;
    EXPECT_TRUE(validate_hp_filters(f));
}

}  // namespace
}  // namespace bnk::engine::output
