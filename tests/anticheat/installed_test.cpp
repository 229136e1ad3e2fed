// The installed-software names: normalised, from Steam's libraries and Epic's manifests,
// sorted and each once.
#include <gtest/gtest.h>

#include <fstream>

#include "anticheat/installed.hpp"
#include "harness.hpp"

using namespace bnk::anticheat;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(InstalledSoftware, NamesAreNormalised) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"VALORANT", "valorant"},
        {"Counter-Strike\u2122 2", "counter-strike 2"},
        {"Counter-Strike 2", "counter-strike 2"},
        {"  Tom  Clancy's   Rainbow Six\u00AE  Siege ", "tom clancy's rainbow six siege"},
        {"\u00A9 \u00C9LDEN Ring\t", "\u00E9lden ring"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_software_name(c.in), c.out) << c.in;
    EXPECT_EQ(installed_software_names({{"VALORANT", "Rust"}, {}, {"VALORANT", "Counter-Strike\u2122 2"}}),
              (std::vector<std::string>{"counter-strike 2", "rust", "valorant"}));
}

TEST(InstalledSoftware, SteamLibrariesAndManifests) {
    const std::string vdf =
        "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"Path\"\t\t\"D:\\\\SteamLibrary\"\r\n"
        "\t\t\"path\"\r\n\t\t\"label\"\t\t\"\"\r\n\t}\r\n}\r\n";
    EXPECT_EQ(vdf_library_paths(vdf), (std::vector<std::string>{"D:\\SteamLibrary"}));

    bnk::test::TempDir home;
    const fs::path root = home.path() / ".local/share/Steam";
    const fs::path other = home.path() / "games" / "lib";
    write(root / "steamapps" / "libraryfolders.vdf",
          "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root.string() + "/\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
              other.string() + "\"\n\t}\n}\n");
    write(root / "steamapps" / "appmanifest_730.ACF", "\"AppState\"\n{\n\t\"appid\"\t\t\"730\"\n\t\"name\"\t\t\"Counter-Strike 2\"\n}\n");
    write(root / "steamapps" / "appmanifest.acf", "\"AppState\"\n{\n\t\"name\"\t\t\"Not Read\"\n}\n");
    write(other / "steamapps" / "appmanifest_1.acf", "\"AppState\"\n{\n\t\"name\"\t\t\"Apex Legends\"\n\t\"name\"\t\t\"Second\"\n}\n");
    write(other / "steamapps" / "appmanifest_2.acf", "\"AppState\"\n{\n}\n");
    // ~/.steam/steam links to the same installation: read once.
    fs::create_directories(home.path() / ".steam");
    fs::create_directory_symlink(root, home.path() / ".steam" / "steam");

    const auto libs = steam_libraries(root);
    ASSERT_EQ(libs.size(), 2u);
    EXPECT_EQ(libs[0], root);
    EXPECT_EQ(libs[1], other);
    EXPECT_EQ(steam_manifest_names(libs), (std::vector<std::string>{"Counter-Strike 2", "Apex Legends"}));
    EXPECT_EQ(linux_steam_roots(home.path()), (std::vector<fs::path>{root}));
    EXPECT_EQ(linux_installed_software(home.path()), (std::vector<std::string>{"apex legends", "counter-strike 2"}));

    bnk::test::TempDir empty;
    EXPECT_TRUE(linux_installed_software(empty.path()).empty());
}

TEST(InstalledSoftware, EpicManifests) {
    bnk::test::TempDir dir;
    write(dir.path() / "game.item", R"({"DisplayName":"VALORANT","Other":1})");
    write(dir.path() / "b.ITEM", R"({"DisplayName":"Fortnite"})");
    write(dir.path() / "game.ITEM.bak", R"({"DisplayName":"Backup"})");
    write(dir.path() / ".item", R"({"DisplayName":"Hidden"})");
    write(dir.path() / "bad.item", "{not json");
    write(dir.path() / "list.item", R"(["DisplayName"])");
    write(dir.path() / "num.item", R"({"DisplayName":3})");
    EXPECT_EQ(epic_manifest_names(dir.path()), (std::vector<std::string>{"Fortnite", "VALORANT"}));
    EXPECT_TRUE(epic_manifest_names(dir.path() / "missing").empty());
}
