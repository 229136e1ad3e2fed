#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "temp_folder.hpp"

using namespace bnk::platform;

// A program is on the machine when an executable of its name is on PATH or a desktop
// entry answers to it (its id, a part of a dotted id, or its Exec program); a Windows
// program's name never is, and a shared runtime's app is there with its runtime.
TEST(InstalledPrograms, PathAndDesktopEntries) {
    bnk::test::TempFolder dir;
    const auto bin = dir.path / "bin", apps = dir.path / "data" / "applications";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(apps);
    auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };
    for (const char* exe : {"strawberry", "python3"}) {
        write(bin / exe, "#!/bin/sh\n");
        std::filesystem::permissions(bin / exe, std::filesystem::perms::owner_all);
    }
    write(bin / "notrun", "not executable");
    write(apps / "com.spotify.Client.desktop", "[Desktop Entry]\nExec=/usr/bin/flatpak run com.spotify.Client\n");
    write(apps / "org.gnome.Rhythmbox3.desktop", "[Desktop Entry]\nName=Rhythmbox\nExec=rhythmbox %U\n");
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* k : {"PATH", "XDG_DATA_HOME", "XDG_DATA_DIRS", "HOME"}) {
        const char* v = std::getenv(k);
        saved.push_back({k, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir.path / "none").c_str(), 1);
    ::setenv("HOME", dir.path.c_str(), 1);
    auto desktop = make_linux_desktop();
    struct Case {
        const char* app;
        bool there;
    };
    for (const Case c : {Case{"strawberry", true}, Case{"Strawberry", true}, Case{"spotify", true}, Case{"rhythmbox", true},
                         Case{"python3 (calibre)", true}, Case{"amarok", false}, Case{"notrun", false},
                         Case{"spotify.exe", false}, Case{"foobar2000.exe", false}, Case{"", false}})
        EXPECT_EQ(desktop->program_installed(c.app), c.there) << c.app;
    for (const auto& s : saved) {
        if (s.value) ::setenv(s.name.c_str(), s.value->c_str(), 1);
        else ::unsetenv(s.name.c_str());
    }
}
