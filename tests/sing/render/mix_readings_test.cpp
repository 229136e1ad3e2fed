// The mix measures the two files it writes as mastering's first measurement reads them,
// so the render can hand those readings to mastering instead of reading the files again.
#include <gtest/gtest.h>

#include "harness/harness.hpp"
#include "sing/render/fixtures.hpp"
#include "sing/render/mix.hpp"
#include "takes/audio.hpp"
#include "takes/master.hpp"

namespace bnk::sing::render {
namespace {

namespace fs = std::filesystem;

takes::LoudnessReading measured(const fs::path& p) {
    auto audio = takes::open_take_audio(p);
    EXPECT_TRUE(audio) << audio.error();
    takes::JobContext ctx;
    auto r = takes::measure_take(*audio, false, std::nullopt, ctx, 0.0f, 1.0f, "", false);
    EXPECT_TRUE(r) << r.error();
    return *r;
}

void expect_same(const takes::LoudnessReading& a, const takes::LoudnessReading& b, const std::string& where) {
    EXPECT_EQ(a.lufs, b.lufs) << where;
    EXPECT_EQ(a.lra, b.lra) << where;
    EXPECT_EQ(a.truePeakDb, b.truePeakDb) << where;
    EXPECT_EQ(a.samplePeakDb, b.samplePeakDb) << where;
}

TEST(MixReadings, AreMasteringsFirstMeasurementOfTheFiles) {
    bnk::test::TempDir dir;
    const fs::path backing = dir.path() / "backing.wav", mix = dir.path() / "mix.wav", before = dir.path() / "before.wav";
    test::write_wav(backing, 2, test::key_backing(9.0, -14.0f));
    // Singing that starts late and stops early, so the kept range is trimmed at both ends.
    auto vocal = test::sung_notes({{60, 2.0}, {64, 2.0}}, 0.0f, 0.2, 0.5, -24.0f);
    vocal.insert(vocal.begin(), 48000 * 2, 0.0f);
    const auto dry = test::sung_notes({{59, 2.5}}, 0.0f, 0.2, 0.5, -30.0f);
    struct Case {
        const char* name;
        bool with_backing;
        bool doubler;
        std::int32_t offset;
    };
    const Case cases[] = {
        {"doubled over the backing", true, true, 0},
        {"plain over the backing, moved earlier", true, false, -4800},
        {"voice only, moved later", false, true, 9600},
    };
    takes::JobContext ctx;
    for (const auto& c : cases) {
        std::optional<MixReadings> readings;
        auto r = render_mix_step(vocal, dry, c.with_backing ? std::optional<fs::path>(backing) : std::nullopt,
                                 MixOptions{1.0f, 3.5f, c.doubler, c.offset}, mix, before, ctx, &readings);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        ASSERT_TRUE(readings) << c.name;
        ASSERT_TRUE(readings->mix.lufs) << c.name;
        expect_same(readings->mix, measured(mix), std::string(c.name) + ", the mix");
        expect_same(readings->before, measured(before), std::string(c.name) + ", the before mix");
    }
}

}  // namespace
}  // namespace bnk::sing::render
