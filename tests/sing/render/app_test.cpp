// The render in the running program on the simulated machine: start-up installs the
// steps, and a "song" job on the program's take queue renders a sung take over its
// backing end to end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "support/idle_wait.hpp"
#include "harness/harness.hpp"
#include "shell/app.hpp"
#include "sing/render/fixtures.hpp"
#include "sing/render/mod.hpp"
#include "takes/mod.hpp"

namespace bnk::sing::render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(SongRenderApp, AFullRenderRunsOnTheProgramsQueue) {
    bnk::test::Backend backend;
    // Building the backend has to install the stages, since nothing else in this test does.
    // Without them the job could not run, so the test stops here.
    ASSERT_TRUE(installed_render_stages().complete());
    auto tools = backend.app().try_state<takes::TakeTools>();
    ASSERT_TRUE(tools);

    const fs::path folder = backend.home() / "songs" / "test";
    fs::create_directories(folder);
    // Off-pitch notes in C major with vibrato over 12 s of C major music at 120 BPM.
    std::vector<float> take = test::sung_notes({{59.7f, 1.5}, {64.3f, 1.5}, {66.8f, 1.5}, {60.2f, 2.0}}, 25.0f, 0.3, 2.0);
    // The four notes add up to 6.5 s. Silence fills the rest up to 576,000 samples, which makes
    // the take as long as its 12 s backing at 48 kHz.
    take.resize(12 * 48000, 0.0f);
    test::write_wav(folder / "take-1.wav", 1, take);
    test::write_wav(folder / "take-1-backing.wav", 2, test::key_backing(12.0));
    RenderRequest req;
    req.folder = folder;
    req.vocal = "take-1.wav";
    req.backing = "take-1-backing.wav";
    req.take = 1;
    req.style = "pop";
    req.note = "a bit more echo";
    req.tempo = 120.0f;

    // The request is captured by copy because the queue may run the job after submit has returned.
    const auto id = tools->queue->submit(std::string(kRenderJobKind), "song:test", "Make it pro: test (take 1)",
                                         [req](takes::JobContext ctx) { return run_render_job(req, ctx); });
    (void)bnk::test::eventually([&] { return takes::is_finished(tools->queue->job(id)->state); }, std::chrono::seconds(120));
    const auto job = tools->queue->job(id);
    // The wait above drops its result, so a job that failed or ran out of time is caught here,
    // with its error text if it has one.
    ASSERT_EQ(job->state, takes::JobState::done) << job->error.value_or("");
    const json& r = *job->result;
    // The folder is new and holds no cache, so all six steps run. The indexes into steps below
    // follow this order, with tune at 1 and mix at 4.
    EXPECT_EQ(r.at("ran"), json({"clean", "tune", "vocal", "space", "mix", "master"}));
    EXPECT_TRUE(fs::is_regular_file(folder / ".work" / "mix.wav"));
    EXPECT_TRUE(fs::is_regular_file(folder / ".work" / "before.wav"));
    EXPECT_EQ(r.at("mix"), (folder / ".work" / "mix.wav").string());
    EXPECT_EQ(r.at("key").at("name"), "C major");
    EXPECT_EQ(r.at("key").at("from"), "song");
    EXPECT_EQ(r.at("engine"), "automatic");
    EXPECT_NEAR(r.at("lufs").get<double>(), -14.0, 0.5);
    EXPECT_GT(r.at("seconds").get<double>(), 11.0);

    const json& steps = r.at("steps");
    EXPECT_EQ(steps[1].at("words")[0], "Worked out that your song is in C major.");
    EXPECT_EQ(steps[1].at("words")[2], "Your slides and vibrato were kept as you sang them.");
    // The sung pitches 59.7, 64.3, 66.8 and 60.2 lie 0.3, 0.3, 0.2 and 0.2 semitones from C, E, G
    // and C. The note count is pinned; the distance moved is not.
    EXPECT_EQ(steps[1].at("details")[0].get<std::string>().rfind("4 notes, moved ", 0), 0u) << steps[1].dump();
    const json& vocal_words = steps[2].at("words");
    // The request said "a bit more echo"; just the recognised words are quoted back.
    EXPECT_NE(std::find(vocal_words.begin(), vocal_words.end(), json("Read your note for: more echo.")), vocal_words.end());
    // An ends-with test: the position found must equal the full length minus the length of the
    // phrase.
    EXPECT_EQ(steps[3].at("words")[0].get<std::string>().find("echo in time with the song."),
              steps[3].at("words")[0].get<std::string>().size() - std::string("echo in time with the song.").size());
    EXPECT_EQ(steps[4].at("words")[0], "Set your voice's level against the music so it sits right for the style.");
    EXPECT_EQ(steps[4].at("details")[0].get<std::string>().rfind("Voice +", 0), 0u) << steps[4].dump();
}

}  // namespace
}  // namespace bnk::sing::render
