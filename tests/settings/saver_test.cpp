// What the crash path writes: the newest text of a module file that is not on disk yet,
// whole and with the file's own mode, and nothing once a save has written it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/sim/sim_clock.hpp"
#include "settings_files/saver.hpp"
#include "support.hpp"
#include "support/idle_wait.hpp"

namespace bnk::settings::test {
namespace {

using namespace std::chrono_literals;
using UnsavedTexts = ScratchDir;

// A slow disk: every write blocks until the test releases it.
struct HeldWrites {
    std::mutex m;
    std::condition_variable cv;
    int writing = 0;
    int released = 0;

    std::function<Status(std::string_view)> writer() {
        return [this](std::string_view) -> Status {
            std::unique_lock lk(m);
            const int mine = ++writing;
            cv.notify_all();
            cv.wait(lk, [&] { return released >= mine; });
            return {};
        };
    }
    void wait_writing(int n) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return writing >= n; });
    }
    void release(int n) {
        {
            std::lock_guard g(m);
            released = n;
        }
        cv.notify_all();
    }
};

// The crash path freezes every saver of the process: each case runs in a child.
TEST_F(UnsavedTexts, TheCrashPathWritesWhatNoSaveWroteYet) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's folder
    const auto kept = dir / "channels.json";
    const auto saved = dir / "mixer.json";
    const auto gathered = dir / "settings.json";
    write_bytes(saved, "{\"on disk\": 1}");
    EXPECT_EXIT(
        {
            UnsavedCopy a(kept);
            a.keep("{\"trim\": 0.5}");
            a.keep("{\"trim\": 0.625}");
            UnsavedCopy b(saved);
            b.keep("{\"old\": 1}");
            b.written();
            // A save still gathering on a clock that never moves.
            auto clock = std::make_shared<platform::sim::SimClock>();
            GatheredSaver s(
                "bnk-test-save", gathered, AtomicOptions{.owner_only = true},
                [](std::string_view) -> Status { return fail("not now"); }, clock, 10s);
            s.request([]() -> Result<std::string> { return std::string("{\"apiToken\": \"t\"}"); });
            if (!bnk::test::eventually([&] { return clock->sleepers() > 0; })) std::_Exit(1);
            write_unsaved_files();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_bytes(kept), "{\"trim\": 0.625}");
    EXPECT_EQ(read_bytes(saved), "{\"on disk\": 1}");
    EXPECT_EQ(read_bytes(gathered), "{\"apiToken\": \"t\"}");
    struct stat st {};
    ASSERT_EQ(::stat(gathered.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "channels.json.crash-tmp"));
}

// A change is answered as soon as it is queued, so the crash path must hold it from then
// on, also while the saver thread is still busy writing the change before it.
TEST_F(UnsavedTexts, AQueuedChangeIsWhatTheCrashPathWritesEvenDuringAnEarlierWrite) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto file = dir / "engine.json";
    EXPECT_EXIT(
        {
            HeldWrites disk;
            GatheredSaver s("bnk-test-save", file, AtomicOptions{}, disk.writer(), nullptr);
            s.request([]() -> Result<std::string> { return std::string("{\"gate\": 1}"); });
            disk.wait_writing(1);
            s.request([]() -> Result<std::string> { return std::string("{\"gate\": 2}"); });
            write_unsaved_files();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_bytes(file), "{\"gate\": 2}");
    EXPECT_FALSE(std::filesystem::exists(dir / "engine.json.crash-tmp"));
}

// The end of an earlier write must not take a newer change's copy away: with the second
// write under way (and held), the crash path still writes the second text.
TEST_F(UnsavedTexts, TheEndOfAnEarlierWriteLeavesTheNewerCopyInPlace) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto file = dir / "engine.json";
    EXPECT_EXIT(
        {
            HeldWrites disk;
            GatheredSaver s("bnk-test-save", file, AtomicOptions{}, disk.writer(), nullptr);
            s.request([]() -> Result<std::string> { return std::string("{\"gate\": 1}"); });
            disk.wait_writing(1);
            s.request([]() -> Result<std::string> { return std::string("{\"gate\": 2}"); });
            disk.release(1);
            disk.wait_writing(2);
            write_unsaved_files();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_bytes(file), "{\"gate\": 2}");
}

}  // namespace
}  // namespace bnk::settings::test
