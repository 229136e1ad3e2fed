// Output modes: names and file names, the seeded built-ins, listing order, lookups by the
// name inside the files, saving without losing another mode, loading and stepping.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "engine/output/modes.hpp"
#include "engine/output/mod.hpp"
#include "events.hpp"
#include "settings/support.hpp"

namespace bnk::engine::output {
namespace {

namespace fs = std::filesystem;
using settings::test::logged;
using settings::test::read_bytes;
using settings::test::write_bytes;

// Each test gets its own scratch home, so seeding, saving and deleting modes in one test cannot
// change what another one lists.
class Modes : public settings::test::ScratchDir {
protected:
    fs::path folder() const { return root / "home" / ".config" / "Brannock" / "modes"; }
    std::vector<std::string> names(const std::vector<OutputMode>& list) {
        std::vector<std::string> out;
        for (const auto& m : list) out.push_back(m.name);
        return out;
    }
    // Listing is not a pure read: the first call on a fresh folder also writes the built-in modes.
    // Some tests call this only for that effect. A failed listing marks the test as failed and
    // gives an empty list, so the caller can go on.
    std::vector<std::string> listed() {
        auto list = list_output_modes(folder());
        EXPECT_TRUE(list) << list.error();
        return list ? names(*list) : std::vector<std::string>{};
    }
    // Writes past save_mode_file, so that a test can choose a file name that does not fit the
    // mode's own name.
    void put(const std::string& file, const OutputMode& m) { write_bytes(folder() / file, mode_file_text(m)); }
};

TEST(ModeNames, AreTrimmedCheckedAndPlacedInSafeFileNames) {
    struct Case {
        std::string name;
        std::string valid;  // the trimmed name, or the error
        std::string file;
    } cases[] = {
        {"  Music \t", "Music", "Music.json"},
        {"Movie / Night", "Movie / Night", "Movie _ Night.json"},
        {"Game: Footsteps", "Game: Footsteps", "Game_ Footsteps.json"},
        {"a?b", "a?b", "a_b.json"},
        {".", ".", "mode.json"},
        {"..", "..", "mode.json"},
        {"   ", "Mode name is empty", "mode.json"},
        {std::string(80, 'x'), std::string(80, 'x'), std::string(80, 'x') + ".json"},
        {std::string(81, 'x'), "Mode name is too long (80 characters max)", std::string(81, 'x') + ".json"},
        {"a\x01" "b", "Mode name contains control characters", "a_b.json"},
        {"a\xC2\x85" "b", "Mode name contains control characters", "a_b.json"},
        {"<x|y>\"", "<x|y>\"", "_x_y__.json"},
    };
    for (const auto& c : cases) {
        // One expected column serves both outcomes, since the valid name and the error are both
        // text.
        auto v = validate_mode_name(c.name);
        EXPECT_EQ(v ? *v : v.error(), c.valid) << c.name;
        // File names are also asked for names the check refuses, so this function must cope alone:
        // blank and dot names become "mode.json", and an overlong name is not cut. The two bytes
        // of U+0085 give one underscore, so replacement goes by character and not by byte.
        EXPECT_EQ(mode_file_name(c.name), c.file) << c.name;
    }
    std::string e40, e41;
    for (int i = 0; i < 40; ++i) e40 += "\xC3\xA9";
    // The limit counts UTF-8 bytes: 40 letters of two bytes make 80 and pass, 41 make 82 and are
    // refused.
    e41 = e40 + "\xC3\xA9";
    EXPECT_TRUE(validate_mode_name(e40));
    EXPECT_EQ(validate_mode_name(e41).error(), "Mode name is too long (80 characters max)");
}

TEST(ModeFiles, TextFormAndStrictReading) {
    OutputMode m{"Mine", "2025-03-07T09:05:00Z", false, default_output_chain_settings()};
    m.chain.trimDb = -3.5f;
    const std::string text = mode_file_text(m);
    // The start is compared as text to hold the key order and the two-space indent of the file.
    EXPECT_TRUE(text.starts_with("{\n  \"name\": \"Mine\",\n  \"savedAt\": \"2025-03-07T09:05:00Z\",\n  \"builtIn\": false,\n"
                                 "  \"chain\": {\n"))
        << text;
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(*parse_mode_text(text), m);

    EXPECT_TRUE(parse_mode_text(R"({"name":"A","savedAt":"","chain":{},"other":1})"));  // builtIn defaults, others ignored
    // The array form lists the fields in the order name, savedAt, builtIn, chain.
    EXPECT_TRUE(parse_mode_text(R"(["A","",true,{}])"));
    // In turn: no savedAt, a repeated key, a name that is a number, text after the object, and a
    // byte order mark. The loader of output.json is more lenient and accepts a repeated key and a
    // leading mark.
    for (const char* bad : {R"({"name":"A","chain":{}})", R"({"name":"A","name":"B","savedAt":"","chain":{}})",
                            R"({"name":1,"savedAt":"","chain":{}})", R"({"name":"A","savedAt":"","chain":{}} x)",
                            "\xEF\xBB\xBF{\"name\":\"A\",\"savedAt\":\"\",\"chain\":{}}"})
        EXPECT_FALSE(parse_mode_text(bad)) << bad;
}

TEST(BuiltinModes, FollowTheirTable) {
    const auto flat = *builtin_mode_chain("Flat");
    EXPECT_EQ(flat, default_output_chain_settings());
    // The table is matched exactly, by case and spaces. Trimming is left to the callers, as
    // resolve_output_mode does with " Meeting ".
    EXPECT_FALSE(builtin_mode_chain("flat"));
    EXPECT_FALSE(builtin_mode_chain(" Flat"));

    const auto music = *builtin_mode_chain("Music");
    EXPECT_TRUE(music.eq.enabled);
    EXPECT_EQ(music.eq.bands[0], (OutputEqBand{false, "lowShelf", 100.0f, 2.5f, 0.7f}));
    EXPECT_EQ(music.eq.bands[9], (OutputEqBand{false, "highShelf", 8000.0f, 2.5f, 0.7f}));
    EXPECT_EQ(music.limiter.ceiling, -0.3f);

    const auto night = *builtin_mode_chain("Movie / Night");
    EXPECT_EQ(night.leveler, (LevelerSettings{true, -24.0f, 12.0f, 18.0f, 6.0f, -55.0f}));
    EXPECT_EQ(night.clarity.presenceHz, 2500.0f);
    EXPECT_EQ(night.limiter.ceiling, -3.0f);

    const auto safe = *builtin_mode_chain("Headphone safe");
    EXPECT_EQ(safe.leveler.maxGainDb, 0.0f);
    EXPECT_EQ(safe.limiter.ceiling, -12.0f);
    EXPECT_EQ(safe.limiter.release, 50.0f);
    for (auto name : BUILTIN_OUTPUT_MODES) {
        auto c = *builtin_mode_chain(name);
        // The mending works in place, hence the copy. A built-in value outside the ranges would be
        // changed on the way back from its file, and the mode would then differ from the one in
        // the code.
        OutputChainSettings s = c;
        sanitize_output_chain(s);
        EXPECT_EQ(s, c) << name << " stays inside the ranges";
    }
}

TEST_F(Modes, AFreshFolderIsSeededOnceWithTheBuiltIns) {
    auto list = list_output_modes(folder());
    ASSERT_TRUE(list) << list.error();
    // Built-ins are listed in the order of the table, not by alphabet. Stepping relies on the same
    // order.
    EXPECT_EQ(names(*list), std::vector<std::string>(BUILTIN_OUTPUT_MODES.begin(), BUILTIN_OUTPUT_MODES.end()));
    for (const auto& m : *list) {
        EXPECT_TRUE(m.builtIn);
        // Twenty characters is the length of a stamp such as 2025-03-07T09:05:00Z.
        EXPECT_EQ(m.savedAt.size(), 20u) << m.savedAt;
        EXPECT_EQ(m.chain, *builtin_mode_chain(m.name));
    }
    for (const char* f : {"Flat.json", "Game_ Footsteps.json", "Game_ Immersive.json", "Meeting.json", "Music.json",
                          "Movie _ Night.json", "Bass boost.json", "Headphone safe.json"})
        EXPECT_TRUE(fs::exists(folder() / f)) << f;

    // A deleted built-in is not written again, but still loads from code.
    fs::remove(folder() / "Meeting.json");
    // Seven of eight remain: once the folder exists, listing does not fill its gaps, so a mode the
    // user deleted stays away.
    EXPECT_EQ(listed().size(), 7u);
    EXPECT_FALSE(fs::exists(folder() / "Meeting.json"));
    auto meeting = resolve_output_mode(folder(), " Meeting ");
    ASSERT_TRUE(meeting);
    // The empty savedAt shows that this mode came from the code and not from a file, as seeded
    // files carry a stamp.
    EXPECT_EQ(meeting->savedAt, "");
    EXPECT_TRUE(meeting->builtIn);
    EXPECT_EQ(meeting->chain, *builtin_mode_chain("Meeting"));
    EXPECT_EQ(resolve_output_mode(folder(), "Nope").error(), "No output mode named \"Nope\"");
}

TEST_F(Modes, SavedModesSortAfterTheBuiltInsAndAreFoundByTheirInnerName) {
    (void)listed();
    for (const char* n : {"zeta", "Alpha", "beta", "\xC3\x89t\xC3\xA9"}) ASSERT_TRUE(save_mode_file(folder(), {n, "x", false, {}}));
    auto all = listed();
    // Skips the eight built-ins. The accented name comes last because its first byte, 0xC3, is
    // above all ASCII letters.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 8, all.end()),
              (std::vector<std::string>{"Alpha", "beta", "zeta", "\xC3\x89t\xC3\xA9"}));

    // Found through the name inside, whatever the file is called; a later duplicate is ignored.
    put("odd file.json", {"Mine", "a", false, {}});
    OutputMode dup{"Mine", "b", false, {}};
    dup.chain.trimDb = 6.0f;
    put("zz.json", dup);
    auto found = find_mode_file(folder(), "Mine");
    ASSERT_TRUE(found);
    auto mine = resolve_output_mode(folder(), "Mine");
    ASSERT_TRUE(mine);
    const auto again = listed();
    // Two files hold a mode called "Mine", but the list names it once.
    EXPECT_EQ(std::count(again.begin(), again.end(), "Mine"), 1);

    // Not mode files: capital extension, a bare ".json", no extension.
    write_bytes(folder() / "Upper.JSON", mode_file_text({"Upper", "", false, {}}));
    // For std::filesystem the name ".json" is all stem and has no extension, so it does not count
    // as a mode file.
    write_bytes(folder() / ".json", mode_file_text({"Dot", "", false, {}}));
    write_bytes(folder() / "plain", mode_file_text({"Plain", "", false, {}}));
    const auto after = listed();
    for (const char* n : {"Upper", "Dot", "Plain"}) EXPECT_EQ(std::count(after.begin(), after.end(), n), 0) << n;
}

TEST_F(Modes, SavingNeverLosesAnotherModeAndReplacesItsOwnFile) {
    ASSERT_TRUE(save_mode_file(folder(), {"A/B", "1", false, {}}));
    // Both "/" and ":" become "_", so the two modes want the same A_B.json. The file there holds
    // another mode, and the new one moves on to "A_B (2).json".
    ASSERT_TRUE(save_mode_file(folder(), {"A:B", "2", false, {}}));  // same file name
    EXPECT_TRUE(fs::exists(folder() / "A_B.json"));
    EXPECT_TRUE(fs::exists(folder() / "A_B (2).json"));
    EXPECT_EQ(resolve_output_mode(folder(), "A/B")->savedAt, "1");
    EXPECT_EQ(resolve_output_mode(folder(), "A:B")->savedAt, "2");

    // Saving again under a name replaces that mode's file, wherever it is.
    ASSERT_TRUE(save_mode_file(folder(), {"A:B", "3", false, {}}));
    EXPECT_EQ(resolve_output_mode(folder(), "A:B")->savedAt, "3");
    // The third save found its mode inside "A_B (2).json" and wrote there. Looking only for a free
    // file name would have made a third file.
    EXPECT_FALSE(fs::exists(folder() / "A_B (3).json"));
    EXPECT_EQ(resolve_output_mode(folder(), "A/B")->savedAt, "1");

    // A file that is not a readable mode is not overwritten either.
    write_bytes(folder() / "C.json", "not json");
    ASSERT_TRUE(save_mode_file(folder(), {"C", "4", false, {}}));
    // The mode was saved under another file name, and the lookup below still finds it because it
    // goes by the name inside.
    EXPECT_EQ(read_bytes(folder() / "C.json"), "not json");
    EXPECT_EQ(resolve_output_mode(folder(), "C")->savedAt, "4");

    // A folder that cannot be made.
    write_bytes(dir / "blocker", "x");
    auto r = save_mode_file(dir / "blocker" / "modes", {"D", "", false, {}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not create ")) << r.error();
}

TEST_F(Modes, UnreadableFilesAreSkippedWithAWarningAndRangesAreMended) {
    (void)listed();
    write_bytes(folder() / "broken.json", "{\"name\": ");
    write_bytes(folder() / "bom.json", "\xEF\xBB\xBF" + mode_file_text({"Bom", "", false, {}}));
    OutputMode loud{"Loud", "", false, default_output_chain_settings()};
    loud.chain.limiter.ceiling = 5.0f;
    put("loud.json", loud);
    // Cleared after the seeding and the writes, so that the count below covers a single listing.
    settings::test::clear_log();
    const auto all = listed();
    EXPECT_EQ(std::count(all.begin(), all.end(), "Bom"), 0);
    // Both in one line.
    std::vector<std::string> warnings;
    for (const auto& r : logged()) {
        if (r.message.starts_with("output modes: ignoring unreadable ")) {
            warnings.push_back(r.message);
            EXPECT_EQ(r.target, "brannock_lib::engine::output::modes");
        }
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("broken.json"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("bom.json"), std::string::npos) << warnings[0];
    // A ceiling of 5 is not pulled to the nearest limit but goes back to the default of -1. The
    // Music mode's -0.3 is within the range, so -1 cannot be its upper end.
    EXPECT_EQ(resolve_output_mode(folder(), "Loud")->chain.limiter.ceiling, -1.0f);
}

TEST_F(Modes, LoadingAndSteppingReplaceTheChainAndPauseAutoSwitch) {
    OutputEngine e(OutputParams{});
    test::Events events(e);
    // Stands for a switch that is waiting to happen. A manual load has to clear it, or it would
    // soon replace the mode the user has just chosen.
    e.autoswitch.pending = "Music";
    auto p = load_output_mode(e, "  Music ");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->mode, "Music");
    EXPECT_EQ(p->chain, *builtin_mode_chain("Music"));
    EXPECT_FALSE(e.autoswitch.pending);
    ASSERT_TRUE(e.autoswitch.paused_until);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"output:params", "output:status"}));
    // A manual load pauses automatic switching for 60 seconds. The tolerance covers the time that
    // passes between the load and the event.
    EXPECT_NEAR(events.last("output:status")["autoSwitchPausedS"].get<double>(), 60.0, 1.0);
    // Saved outside the lock, but saved.
    EXPECT_NE(read_bytes(root / "home" / ".config" / "Brannock" / "output.json").find("\"mode\": \"Music\""),
              std::string::npos);

    // A non-manual apply keeps the pause as it was.
    const auto pause = *e.autoswitch.paused_until;
    e.autoswitch.pending = "Flat";
    // The last argument marks the change as not manual, so neither the pause nor the pending mode
    // is touched.
    apply_mode_chain(e, "Meeting", *builtin_mode_chain("Meeting"), false);
    EXPECT_EQ(*e.autoswitch.paused_until, pause);
    EXPECT_EQ(e.autoswitch.pending, "Flat");

    // Steps wrap in both directions; an unknown current mode starts at an end.
    auto step = [&](std::int32_t d) { return step_output_mode(e, d)->mode.value_or(""); };
    // A step of zero applies the current mode again.
    EXPECT_EQ(step(0), "Meeting");
    EXPECT_EQ(step(1), "Music");
    {
        // The mode is changed under the engine's lock, and the braces release it before the next
        // step runs.
        std::lock_guard g(e.lock);
        e.params.mode = "Headphone safe";
    }
    EXPECT_EQ(step(1), "Flat");
    EXPECT_EQ(step(-1), "Headphone safe");
    {
        std::lock_guard g(e.lock);
        e.params.mode.reset();
    }
    EXPECT_EQ(step(-1), "Headphone safe");
    {
        std::lock_guard g(e.lock);
        e.params.mode = "gone";
    }
    EXPECT_EQ(step(1), "Flat");
    // From Flat at index 0, a step of -2^31 over eight modes is a multiple of eight and ends on
    // Flat again. The value is written as a subtraction because 2147483648 does not fit an int.
    // One step less far back ends on index 1.
    EXPECT_EQ(step(-2147483647 - 1), "Flat") << "the far negative step wraps too";
    EXPECT_EQ(step(-2147483647), "Game: Footsteps");

    // An empty folder has nothing to step through.
    for (const auto& f : fs::directory_iterator(folder())) fs::remove(f.path());
    // The folder still exists, so it is not seeded again, and the built-ins in the code do not
    // count as modes to step through.
    EXPECT_EQ(step_output_mode(e, 1).error(), "No output modes");
}

TEST_F(Modes, ValueFormForTheControlApi) {
    auto v = modes_to_value({{"A", "t", true, default_output_chain_settings()}});
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0]["name"], "A");
    EXPECT_EQ((*v)[0]["builtIn"], true);
    EXPECT_EQ((*v)[0]["chain"]["limiter"]["ceiling"], -1.0);
    EXPECT_EQ(now_utc_parts().size(), 20u);
}

}  // namespace
}  // namespace bnk::engine::output
