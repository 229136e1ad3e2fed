// Jobs killed while they write their ".part" files (kill -9: no clean-up of theirs runs)
// leave them behind; the take tools' start removes them, and only them.
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "harness.hpp"
#include "shell/app.hpp"
#include "take_file.hpp"
#include "takes/dawproject.hpp"
#include "takes/master.hpp"
#include "takes/audio.hpp"
#include "takes/mod.hpp"
#include "takes/output_files.hpp"

namespace bnk::takes {
namespace {

namespace fs = std::filesystem;

std::vector<float> tone(double seconds, std::uint16_t channels) {
    std::vector<float> s(static_cast<std::size_t>(seconds * 48000.0) * channels);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = 0.2f * static_cast<float>(std::sin(static_cast<double>(i / channels) * 0.05));
    return s;
}

// Runs `body` as a job in a child process that kills itself (SIGKILL) at the job's first
// report once `part` exists: the job dies with its ".part" file half written.
void killed_while_writing(const fs::path& part, std::function<Result<nlohmann::json>(JobContext)> body) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto queue = JobQueue::create();
        queue->set_notifier([&] {
            if (fs::exists(part)) ::kill(::getpid(), SIGKILL);
        });
        queue->submit("job", "take", "label", [&](JobContext ctx) -> Result<nlohmann::json> {
            (void)body(ctx);
            ::_exit(3);  // finished before it was killed: the test has no case
        });
        for (;;) ::pause();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(UnfinishedJobs, TheStartRemovesThePartFilesOfKilledJobs) {
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard(home.path());
    const fs::path out = home.path() / "out";
    fs::create_directories(out);
    const fs::path take = test::write_take(home.path(), "Take.wav", 2, tone(20.0, 2));

    DawprojectJob job;
    job.take_name = "Session";
    job.output_folder = out;
    job.title = "Session";
    job.stems = {{"Mic", take, 2, 20.0}};
    const fs::path export_part = partial_output_path(out / "Session.dawproject");
    killed_while_writing(export_part, [&](JobContext ctx) { return export_dawproject(job, ctx); });

    const fs::path master_out = out / "Take (master).wav";
    killed_while_writing(partial_output_path(master_out), [&](JobContext ctx) -> Result<nlohmann::json> {
        auto audio = open_take_audio(take);
        if (!audio) return fail(audio.error());
        auto settings = check_master_request("spotify", {}, {}, {}, {}, {});
        if (!settings) return fail(settings.error());
        auto r = master_take(*audio, master_out, *settings, ctx);
        if (!r) return fail(r.error());
        return nlohmann::json(nullptr);
    });
    ASSERT_TRUE(fs::exists(export_part));
    ASSERT_TRUE(fs::exists(partial_output_path(master_out)));

    // A job of this run still at work keeps its file; so does a file no job holds (the
    // transcript's new content a failed move left in its ".part" file).
    const fs::path running = out / "Running.wav.part", kept = out / "Take transcript.json.part";
    std::ofstream(running) << "x";
    std::ofstream(kept) << "{}";
    const bnk::settings::PartialFilesNote held({running});

    auto app = std::make_shared<shell::App>();
    start_module(*app, nullptr);
    EXPECT_FALSE(fs::exists(export_part));
    EXPECT_FALSE(fs::exists(partial_output_path(master_out)));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(take));
    stop_module(*app);
    EXPECT_TRUE(bnk::settings::remove_unfinished_partial_files().empty());
}

// The notes a job writes go when the job is done, whichever way it ended.
TEST(UnfinishedJobs, AFinishedOrFailedJobLeavesNoNote) {
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard(home.path());
    const fs::path take = test::write_take(home.path(), "Take.wav", 1, tone(2.0, 1));
    JobContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    DawprojectJob job;
    job.take_name = "Session";
    job.output_folder = home.path() / "out";
    job.stems = {{"Mic", take, 1, 2.0}};
    ASSERT_TRUE(export_dawproject(job, ctx));
    job.stems = {{"Mic", home.path() / "missing.wav", 1, 2.0}};
    ASSERT_FALSE(export_dawproject(job, ctx));
    const fs::path notes = home.path() / ".config" / "Brannock" / "unfinished";
    EXPECT_TRUE(!fs::exists(notes) || fs::is_empty(notes));
}

}  // namespace
}  // namespace bnk::takes
