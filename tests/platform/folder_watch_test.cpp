#include "platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/idle_wait.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace bnk::platform;

namespace {

void write(const fs::path& p) { std::ofstream(p) << "{}"; }

}  // namespace

// Each change comes as a bump with the entry's folder and name asked first: in the first
// folder, in a sub-folder made after the start, and in one made again after the first was
// moved away, whose old self (watched under its new name) no longer counts as it.
TEST(FolderWatch, ChangesBumpWithTheirFolderAndSubFoldersAreWatchedWhenTheyCome) {
    bnk::test::TempFolder dir;
    const fs::path root = dir.path, sub = root / "voices";
    std::mutex m;
    std::vector<std::pair<std::size_t, std::string>> asked;
    auto was_asked = [&](std::size_t folder, const std::string& name) {
        std::lock_guard g(m);
        return std::find(asked.begin(), asked.end(), std::make_pair(folder, name)) != asked.end();
    };
    ChangeWatch watch;
    FolderWatch folders({root, sub}, watch, [&](std::size_t folder, std::string_view name) {
        std::lock_guard g(m);
        asked.emplace_back(folder, std::string(name));
        return true;
    });
    ASSERT_TRUE(folders.ok());

    struct Step {
        const char* name;
        std::function<void()> once;
        std::function<void()> change;  // repeated until it is seen: a new watch may come late
        std::size_t folder;
        std::string entry;
    };
    const Step steps[] = {
        {"a file in the first folder", [] {}, [&] { write(root / "engine.json"); }, 0, "engine.json"},
        {"a file in a sub-folder made after the start", [] {},
         [&] {
             fs::create_directories(sub);
             write(sub / "a.json");
         },
         1, "a.json"},
        {"a file in the sub-folder made again after it was moved away", [&] { fs::rename(sub, root / "old"); },
         [&] {
             fs::create_directories(sub);
             write(sub / "b.json");
         },
         1, "b.json"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const auto before = watch.generation();
        s.once();
        EXPECT_TRUE(bnk::test::eventually([&] {
            s.change();
            return was_asked(s.folder, s.entry);
        }));
        EXPECT_TRUE(bnk::test::eventually([&] { return watch.generation() > before; }));
    }
    // The kernel hands the events on in order: once the later one is seen, the earlier
    // one would have been.
    write(root / "old" / "c.json");
    write(sub / "d.json");
    ASSERT_TRUE(bnk::test::eventually([&] { return was_asked(1, "d.json"); }));
    EXPECT_FALSE(was_asked(1, "c.json"));
}
