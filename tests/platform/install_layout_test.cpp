#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/install_layout.hpp"
#include "temp_folder.hpp"

namespace bnk::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the helpers, libraries and data are found, for the layouts a program runs from.
TEST(InstallLayout, FindsItsFilesFromTheProgramsOwnPath) {
    test::TempFolder t;
    const fs::path prefix = t.path / "opt";
    fs::create_directories(prefix / "libexec" / "brannock");
    // A "bin" folder without the program's helper folder is no prefix install (a copy
    // of the program put on the PATH by hand): its helpers lie beside it.
    fs::create_directories(t.path / "loose" / "bin");
    struct Case {
        fs::path program;
        bool installed;
        fs::path helper, library, docs, entry;
    };
    const Case cases[] = {
        // Started by the launcher P/bin/brannock.
        {prefix / "libexec/brannock/brannock", true, prefix / "libexec/brannock/bnk-pluginhost",
         prefix / "lib/brannock/libonnxruntime.so.1", prefix / "share/doc/brannock",
         prefix / "share/applications/brannock.desktop"},
        // An older install ran the program itself from P/bin.
        {prefix / "bin" / "brannock", true, prefix / "libexec/brannock/bnk-pluginhost",
         prefix / "lib/brannock/libonnxruntime.so.1", prefix / "share/doc/brannock",
         prefix / "share/applications/brannock.desktop"},
        {t.path / "build/src/brannock", false, t.path / "build/src/bnk-pluginhost",
         t.path / "build/src/libonnxruntime.so.1", t.path / "build/share/doc/brannock",
         t.path / "build/share/applications/brannock.desktop"},
        {t.path / "loose/bin/brannock", false, t.path / "loose/bin/bnk-pluginhost",
         t.path / "loose/bin/libonnxruntime.so.1", t.path / "loose/share/doc/brannock",
         t.path / "loose/share/applications/brannock.desktop"},
    };
    for (const auto& c : cases) {
        const InstallLayout l = install_layout_of(c.program);
        EXPECT_EQ(l.installed, c.installed) << c.program;
        EXPECT_EQ(l.helper("bnk-pluginhost"), c.helper);
        EXPECT_EQ(l.library("libonnxruntime.so.1"), c.library);
        EXPECT_EQ(l.docs(), c.docs);
        EXPECT_EQ(l.desktop_entry(), c.entry);
    }
    // An unknown program path leaves the helper to the PATH rather than to a made-up folder.
    EXPECT_EQ(install_layout_of({}).helper("bnk-pluginhost"), fs::path("bnk-pluginhost"));
}

TEST(InstallLayout, ThePackageOwningAFileComesFromDpkgsFileLists) {
    test::TempFolder t;
    const fs::path info = t.path / "info";
    write(info / "coreutils.list", "/.\n/usr\n/usr/bin\n/usr/bin/ls\n");
    write(info / "brannock:amd64.list", "/.\n/usr/bin\n/usr/bin/brannock\n/usr/libexec/brannock/bnk-pluginhost");
    write(info / "brannock.md5sums", "d41d8cd98f00b204e9800998ecf8427e  usr/bin/brannock-tool\n");
    struct Case {
        fs::path file;
        std::optional<std::string> package;
    };
    const Case cases[] = {
        {"/usr/bin/brannock", "brannock"},
        {"/usr/libexec/brannock/bnk-pluginhost", "brannock"},  // the last line, without a line end
        {"/usr/bin/ls", "coreutils"},
        // Only whole lines of the lists count: no prefix, no other file kind.
        {"/usr/bin/bran", std::nullopt},
        {"/usr/bin/brannock-tool", std::nullopt},
        {"/home/me/brannock/build/src/brannock", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(package_owning(c.file, info), c.package) << c.file;
    EXPECT_EQ(package_owning("/usr/bin/ls", t.path / "no-dpkg-here"), std::nullopt);
}

// The start-at-login entry is the menu's entry started through this program's own path;
// what would not hold outside the menu goes.
TEST(InstallLayout, TheAutostartEntryIsTheMenusEntryWithThisProgram) {
    const std::string menu =
        "# made for the menu\n[Desktop Entry]\nType=Application\nName=Brannock\nName[de]=Brannock\n"
        "Exec=brannock\nTryExec=brannock\nActions=quiet;\nIcon=brannock\nCategories=AudioVideo;Audio;\n\n"
        "[Desktop Action quiet]\nName=Quiet\nExec=brannock --quiet\n";
    const std::string entry = autostart_entry(menu, "\"/opt/b r/bin/brannock\" --minimized");
    EXPECT_EQ(entry,
              "[Desktop Entry]\nType=Application\nName=Brannock\nName[de]=Brannock\nIcon=brannock\n"
              "Categories=AudioVideo;Audio;\n\nExec=\"/opt/b r/bin/brannock\" --minimized\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Without the menu's entry (a program not installed) a plain one still starts it.
    const std::string plain = autostart_entry("", "/x/brannock");
    EXPECT_NE(plain.find("[Desktop Entry]\nType=Application\nName=Brannock\n"), std::string::npos);
    EXPECT_NE(plain.find("\nExec=/x/brannock\n"), std::string::npos);

    // Made from the entry this tree installs, the file passes the desktop's own check.
    const std::string installed = read(fs::path(BNK_SOURCE_DIR) / "packaging" / std::string(kDesktopEntryName));
    ASSERT_NE(installed.find("Exec=brannock"), std::string::npos);
    test::TempFolder t;
    const fs::path out = t.path / "brannock.desktop";
    write(out, autostart_entry(installed, "/usr/bin/brannock --minimized"));
    EXPECT_EQ(std::system(("desktop-file-validate " + out.string()).c_str()), 0) << read(out);
}

}  // namespace
}  // namespace bnk::platform
