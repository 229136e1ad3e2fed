#include "platform/free_space.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

#include "platform/sim/sim_desktop.hpp"
#include "temp_folder.hpp"

using namespace bnk::platform;

// The floor and the size of the write together, on the drive of the nearest folder that
// exists; a drive that cannot tell lets the write go ahead.
TEST(FreeSpace, RoomIsTheFloorPlusTheWrite) {
    bnk::test::TempFolder dir;
    const auto not_yet = dir.path / "a" / "b" / "out.wav";
    struct Case {
        const char* name;
        std::optional<std::uint64_t> free;
        std::uint64_t bytes;
        const char* error;  // null: room
    };
    const Case cases[] = {
        {"above the floor", 1'500'000'000, 0, nullptr},
        {"the floor itself", 1'000'000'000, 0, nullptr},
        {"below the floor", 999'999'999, 0, "1.0 GB free, 1.0 GB needed"},
        {"the write takes it below", 1'500'000'000, 600'000'000, "1.5 GB free, 1.6 GB needed"},
        {"a size that would wrap", 1'500'000'000, std::numeric_limits<std::uint64_t>::max(), "1.5 GB free, "},
        {"a drive that cannot tell", std::nullopt, 1'000'000'000'000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimDesktop desk;
        desk.set_free_disk_bytes(c.free);
        const bnk::Status st = check_free_space(&desk, not_yet, c.bytes);
        if (!c.error) {
            EXPECT_TRUE(st) << st.error();
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().starts_with("Not enough disk space on the drive with " + not_yet.string() + ": "))
            << st.error();
        EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
        EXPECT_TRUE(st.error().ends_with("(Brannock leaves at least 1.0 GB free).")) << st.error();
    }
    // Without a desktop the file system answers for the nearest existing folder.
    EXPECT_TRUE(free_bytes_near(nullptr, not_yet).has_value());
    EXPECT_TRUE(free_bytes_near(nullptr, "never/there.zip").has_value());
}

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
