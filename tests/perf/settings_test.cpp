// The performance settings: what perf_set accepts and refuses (with its texts), what
// reaches performance.json, and how a damaged or hand-made file loads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "harness.hpp"
#include "perf/gamemode.hpp"
#include "perf/settings.hpp"
#include "platform/sim/sim_platform.hpp"

namespace bnk::perf {
namespace {

using nlohmann::json;

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PerfSettings, SetAcceptsAndRefusesWithItsTexts) {
    const std::string known =
        "Unknown performance setting \"GameModeAuto\" (known: gameModeAuto, idleUnload, idleUnloadMinutes, "
        "gameUnloadMinutes, gameLightDenoise, gamePauseProducer, gameSlowMeters)";
    struct Case {
        const char* path;
        json value;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"idleUnloadMinutes", 0, "idleUnloadMinutes must be between 1 and 240 minutes"},
        {"idleUnloadMinutes", 240, ""},
        {"idleUnloadMinutes", 241, "idleUnloadMinutes must be between 1 and 240 minutes"},
        {"gameUnloadMinutes", 0, ""},
        {"gameUnloadMinutes", 61, "gameUnloadMinutes must be between 0 and 60 minutes"},
        {"gameUnloadMinutes", 5.5, "gameUnloadMinutes must be a whole number of minutes"},
        {"gameUnloadMinutes", -3, "gameUnloadMinutes must be a whole number of minutes"},
        {"idleUnloadMinutes", "5", "idleUnloadMinutes must be a whole number of minutes"},
        {"idleUnloadMinutes", json::parse("1e1"), "idleUnloadMinutes must be a whole number of minutes"},
        {"gameModeAuto", 1, "gameModeAuto must be true or false"},
        {"gameSlowMeters", nullptr, "gameSlowMeters must be true or false"},
        {"gameModeAuto", false, ""},
        {"GameModeAuto", true, known},
    };
    for (const auto& c : cases) {
        PerfSettings s;
        const PerfSettings before = s;
        auto r = apply_perf_setting(s, c.path, c.value);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.path << " " << c.value.dump() << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.path << " " << c.value.dump();
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(s, before) << c.path;
        }
    }
}

TEST(PerfSettings, FileFormsAndDamage) {
    test::TempDir dir;
    const auto file = dir.path() / "performance.json";
    struct Case {
        const char* text;
        PerfSettings want;
    };
    PerfSettings sanitised;  // 500 minutes fall back to 10
    PerfSettings array_form;
    array_form.gameModeAuto = false;
    array_form.idleUnloadMinutes = 30;
    array_form.gameUnloadMinutes = 0;
    PerfSettings partial;
    partial.gameModeAuto = false;
    partial.gameSlowMeters = false;
    const Case cases[] = {
        {R"({"idleUnloadMinutes": 500})", sanitised},
        {R"([false, true, 30, 0])", array_form},
        // An unreadable entry is dropped; the readable ones stay.
        {R"({"gameModeAuto": false, "idleUnloadMinutes": "ten", "gameSlowMeters": false, "other": 1})", partial},
        {"\xEF\xBB\xBF{\"gameModeAuto\": false, \"gameSlowMeters\": false}", partial},
        {"not json", PerfSettings{}},
        {"[1, 2, 3]", PerfSettings{}},
        {R"({"gameUnloadMinutes": 61})", PerfSettings{}},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::trunc) << c.text;
        EXPECT_EQ(load_perf_settings_file(file), c.want) << c.text;
    }
    // A key given twice is refused by the reader of the whole record.
    EXPECT_FALSE(load_perf_settings_text(R"({"idleUnload": true, "idleUnload": false})"));
}

TEST(PerfSettings, SetSavesOnlyWhatIsValidAndWorksWithoutAFile) {
    test::TempDir dir;
    const auto file = dir.path() / "sub" / "performance.json";
    auto platform = std::make_shared<platform::sim::SimPlatform>(true);
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << R"({"idleUnloadMinutes": 500})";
    }
    PerfState s(platform, file, load_perf_settings_file(file), {});
    EXPECT_EQ(s.settings().idleUnloadMinutes, 10u);
    // The sanitised value is not written back until a successful change.
    EXPECT_NE(read_text(file).find("500"), std::string::npos);
    ASSERT_FALSE(perf_set(s, "gameUnloadMinutes", 99));
    EXPECT_NE(read_text(file).find("500"), std::string::npos);

    auto r = perf_set(s, "gameUnloadMinutes", 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r)["settings"]["gameUnloadMinutes"], 0);
    EXPECT_EQ(read_text(file),
              "{\n  \"gameModeAuto\": true,\n  \"idleUnload\": true,\n  \"idleUnloadMinutes\": 10,\n"
              "  \"gameUnloadMinutes\": 0,\n  \"gameLightDenoise\": true,\n  \"gamePauseProducer\": true,\n"
              "  \"gameSlowMeters\": true\n}");

    // A save that fails leaves the settings in memory as they were.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);  // a folder where the file should go
    auto failed = perf_set(s, "idleUnload", false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Could not replace ")) << failed.error();
    EXPECT_TRUE(s.settings().idleUnload);

    // Without a data folder the change stays in memory.
    PerfState memory(platform, std::nullopt, PerfSettings{}, {});
    ASSERT_TRUE(perf_set(memory, "idleUnload", false));
    EXPECT_FALSE(memory.settings().idleUnload);
}

}  // namespace
}  // namespace bnk::perf
