#include "platform/free_space.hpp"

#include <gtest/gtest.h>

#include <limits>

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
