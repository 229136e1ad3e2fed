// Job output files: safe names, the first free name up to 999, and the final move that
// never replaces a file.
#include <gmock/gmock.h>

#include <fstream>

#include "harness.hpp"
#include "takes/output_files.hpp"

namespace bnk::takes {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p, const std::string& text = "x") {
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SafeFileName, Table) {
    const std::string long_name(250, 'a');
    // "é" is two bytes: a cut at 200 bytes must not split it.
    std::string accented(199, 'b');
    accented.append("\xC3\xA9tail");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AC/DC: Live?", "AC-DC- Live-"},
        {"  Take one  ", "Take one"},
        {"   ", ""},
        {"a\"b*c<d>e|f\\g", "a-b-c-d-e-f-g"},
        {"line\nbreak\ttab\x7F", "linebreaktab"},
        {"c1\xC2\x85x", "c1x"},
        {"Ünïcødé (vocals).v2", "Ünïcødé (vocals).v2"},
        {".", "-"},
        {"..", "-"},
        {" .. ", "-"},
        {"../../etc", "..-..-etc"},
        {long_name, std::string(200, 'a')},
        {accented, std::string(199, 'b')},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(safe_file_name(in), want) << in;
}

TEST(JobOutputPath, PicksTheFirstFreeName) {
    test::TempDir dir;
    const fs::path d = dir.path();
    EXPECT_EQ(*job_output_path(d, "Take", "vocals", "wav"), d / "Take (vocals).wav");
    EXPECT_EQ(*job_output_path(d, "Take", "", "dawproject"), d / "Take.dawproject");
    EXPECT_EQ(*job_output_path(d, "Take", "   ", "dawproject"), d / "Take.dawproject");
    EXPECT_EQ(*job_output_path(d, "A/B", "master Spotify -14", "wav"), d / "A-B (master Spotify -14).wav");

    touch(d / "Take (vocals).wav");
    // A ".part" of a name does not take it; a folder does.
    touch(d / "Take (vocals) 2.wav.part");
    EXPECT_EQ(*job_output_path(d, "Take", "vocals", "wav"), d / "Take (vocals) 2.wav");
    fs::create_directory(d / "Take (vocals) 2.wav");
    EXPECT_EQ(*job_output_path(d, "Take", "vocals", "wav"), d / "Take (vocals) 3.wav");
    // The avoid path is passed over (names compared exactly, letter case included).
    EXPECT_EQ(*job_output_path(d, "Take", "vocals", "wav", d / "Take (vocals) 3.wav"), d / "Take (vocals) 4.wav");
    EXPECT_EQ(*job_output_path(d, "Take", "vocals", "wav", d / "take (Vocals) 3.wav"), d / "Take (vocals) 3.wav");

    for (int n = 3; n <= 998; ++n) touch(d / ("Take (vocals) " + std::to_string(n) + ".wav"));
    EXPECT_EQ(*job_output_path(d, "Take", "vocals", "wav"), d / "Take (vocals) 999.wav");
    touch(d / "Take (vocals) 999.wav");
    EXPECT_EQ(job_output_path(d, "Take", "vocals", "wav").error(),
              "Too many files called \"Take (vocals)\" in " + d.string());
}

TEST(MoveOutputIntoPlace, NeverReplacesAFile) {
    test::TempDir dir;
    const fs::path final_path = dir.path() / "Take (vocals).wav";
    const fs::path part = partial_output_path(final_path);
    EXPECT_EQ(part, dir.path() / "Take (vocals).wav.part");

    touch(part, "new");
    ASSERT_TRUE(move_output_into_place(part, final_path));
    EXPECT_EQ(read(final_path), "new");
    EXPECT_FALSE(fs::exists(part));

    // A file that appeared while the job ran stays; the output is discarded.
    touch(part, "newer");
    EXPECT_EQ(move_output_into_place(part, final_path).error(),
              final_path.string() + " appeared while the job ran; nothing was overwritten");
    EXPECT_EQ(read(final_path), "new");
    EXPECT_FALSE(fs::exists(part));

    // A failed rename keeps the complete output in its partial file.
    const fs::path elsewhere = dir.path() / "missing" / "x.wav";
    touch(part, "kept");
    EXPECT_THAT(move_output_into_place(part, elsewhere).error(),
                ::testing::StartsWith("Could not finish " + elsewhere.string() + ": "));
    EXPECT_EQ(read(part), "kept");
}

}  // namespace
}  // namespace bnk::takes
