/*
 * Feeds fixed room and speech levels to propose_check and short lists to level_percentile, and
 * compares the results with exact settings and texts. propose_check gives either a proposal or an
 * error string, so the tests check which one came back before reading it. The order of the changes
 * and the wording are pinned too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/cohost/calibrate.hpp"

namespace bnk::engine::cohost {
namespace {

// An absent path gives JSON null, on which get<double>() throws, so a missing change fails the
// test instead of passing as zero.
nlohmann::json value_of(const CohostCheckResult& r, const std::string& path) {
    for (const auto& c : r.changes)
        if (c.path == path) return c.value;
    return nullptr;
}

TEST(LevelCheck, ProposesSettingsForTheMeasuredRoomAndSpeech) {
    struct Case {
        double floor, speech;
        float strength;
        double gate, max_db;
        std::string tail;
    };
    // The gate is the room plus 8 dB, but not under -80: -70 gives -62, while -90 gives -80 and
    // not -82. The maximum gain lifts speech to -12 dBFS within 0 to 36: -30 gives 18, -4 gives 0,
    // -50 gives 36.
    const Case cases[] = {
        {-70, -30, 0.6f, -62, 18, ""},
        {-55, -20, 0.75f, -47, 8, ""},
        {-45, -4, 0.9f, -37, 0, " The mic is close to clipping: turn its own gain (or the system's input level) down a little."},
        {-90, -50, 0.6f, -80, 36, " That is quiet: turn the mic's own gain up or move it closer if you can."},
    };
    for (const auto& c : cases) {
        auto r = propose_check("Sam", c.floor, c.speech);
        ASSERT_TRUE(r) << c.floor;
        ASSERT_EQ(r->changes.size(), 7u);
        const char* order[] = {"hpf.enabled", "denoise.enabled", "denoise.strength", "gate.enabled",
                               "gate.threshold", "gain.mode", "gain.maxDb"};
        for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(r->changes[i].path, order[i]);
        EXPECT_FLOAT_EQ(value_of(*r, "denoise.strength").get<float>(), c.strength);
        EXPECT_EQ(value_of(*r, "gate.threshold").get<double>(), c.gate);
        EXPECT_EQ(value_of(*r, "gain.maxDb").get<double>(), c.max_db);
        EXPECT_EQ(value_of(*r, "gain.mode"), "auto");
        EXPECT_TRUE(r->message.ends_with(std::string(" %.") + c.tail)) << r->message;
    }
    auto r = propose_check("Sam", -70, -30);
    EXPECT_EQ(r->message, "Sam: room -70 dBFS, speech -30 dBFS. Gate at -62 dB, noise suppression 60 %.");
}

TEST(LevelCheck, SpeechTooCloseToTheRoomIsNotHeard) {
    auto r = propose_check("Sam", -48, -40);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Brannock could not hear Sam talking (speech -40 dBFS, room -48 dBFS). Check that the right device is "
              "picked and talk closer to it, then try again.");
    // The gap here is 34 dB instead of 8, and the check must still refuse.
    EXPECT_FALSE(propose_check("Sam", -100, -66));
}

TEST(LevelCheck, PercentileSkipsNonFiniteValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(level_percentile({}, 0.5), -100.0);
    // Without the NaN the sorted values are -50, -40, -30, -20, -10, and 0.2 × 4 = 0.8 rounds to
    // index 1, which holds -40.
    EXPECT_EQ(level_percentile({nan, -10, -30, -20, -40, -50}, 0.2), -50.0 + 10.0);  // index round(0.8) = 1
    EXPECT_EQ(level_percentile({-10, -30, -20}, 0.9), -10.0);
}

}  // namespace
}  // namespace bnk::engine::cohost
