// The take tools in the running program on the simulated machine: the state command,
// the status part, "takes:state" as jobs change, cancel, the commands' checks and
// playback from a point on the headphones.
#include <gmock/gmock.h>

#include "engine_core/engine_fixture.hpp"
#include "fixtures/damaged_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "music_tree.hpp"
#include "remote/dispatch.hpp"
#include "shell/api_parts.hpp"
#include "support/idle_wait.hpp"
#include "takes/commands.hpp"
#include "takes/mod.hpp"
#include "takes/transcript.hpp"

namespace bnk::takes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPhones = "Headphones (Sim Headset)";
// The microphone goes by two keys here: set_source on the simulated machine takes this endpoint
// id, while the engine's inputDevice setting takes the display name in kMic. Both have to point at
// one device, or the recording test would feed its tone to a microphone the engine does not listen
// to.
constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kMic = "Microphone (USB Audio Device)";

// Starts each test from the same two takes: a finished two-second stereo replay and a recording
// folder that holds a lone mic.wav. The tests lean on both the order and the states of these
// takes, so a change in SetUp shifts the expected indexes and messages in all of them.
class TakesApp : public bnk::test::EngineOnSim {
protected:
    // The base SetUp has to come first, since call() and backend, which music() reads, are used
    // straight after it. The headphones are chosen here because playback from a point goes to the
    // monitor device.
    void SetUp() override {
        EngineOnSim::SetUp();
        ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", kPhones}}).ok);
        // 96000 frames at 48 kHz make exactly 2.0 s. The tests use that number as a boundary: a
        // start at 2.0 is past the end, and a chapter at 4 s is outside the take.
        test::wav(music() / "Replays" / "Clip.wav", 2, 96000);
        test::wav(music() / "Recordings" / "2024-05-03 08-00-00" / "mic.wav");
        // Fixed times settle the list order: the replay at 2000 is newer than the recording at
        // 1000, so it is takes[0]. The folder's time is set after mic.wav has been written into
        // it, because adding a file changes a folder's own modification time.
        test::set_time(music() / "Replays" / "Clip.wav", 2000);
        test::set_time(music() / "Recordings" / "2024-05-03 08-00-00", 1000);
    }
    fs::path music() const { return backend->home() / "Music" / "Brannock"; }
};

// Follows one job through every place that shows it: the state command, the status part, the event
// and the queue itself. The steps depend on each other, as the job has to be running for the
// duplicate check and ended for the second cancel.
TEST_F(TakesApp, RunsInTheProgram) {
    auto st = call("takes_state");
    ASSERT_TRUE(st.ok) << st.text;
    // An assertion rather than an expectation, because the next lines index both entries; a short
    // list should end the test here.
    ASSERT_EQ(st.value["takes"].size(), 2u);
    EXPECT_EQ(st.value["takes"][0]["id"], "replay:Clip");
    // The recording has a microphone track and no mixes, which is enough for it to be listed as
    // busy although nothing is recording in this test.
    EXPECT_EQ(st.value["takes"][1]["busy"], true);
    EXPECT_EQ(st.value["jobs"], json::array());
    ASSERT_EQ(st.value["targets"].size(), 4u);
    // The whole object is compared, so a renamed, missing or added field fails here as well as a
    // changed loudness or ceiling.
    EXPECT_EQ(st.value["targets"][3], (json{{"id", "podcastMono"}, {"label", "Podcast mono"}, {"lufs", -19.0},
                                            {"ceilingDb", -1.0}, {"mono", true}}));
    // The curves a master can match: the assistant library's, built-in first.
    EXPECT_EQ(st.value["curves"], (json{"Warm broadcast", "Bright YouTube", "Neutral podcast"}));
    EXPECT_EQ(st.value["whisper"]["models"].size(), 6u);
    EXPECT_EQ(st.value["spleeter"], false);
    EXPECT_TRUE(st.value["error"].is_null());

    // The control API's status part follows the queue.
    const auto part = shell::status_part("takes");
    // The part is looked up by name and comes back as something callable that may be empty. The
    // same callable is used again once a job runs, which shows that it reads the queue at each
    // call and does not keep the first answer.
    ASSERT_TRUE(part);
    EXPECT_EQ(part(), (json{{"running", false}, {"jobs", json::array()}}));

    // A job on the process's queue reaches the front-end, and the user can cancel it.
    auto tools = take_tools();
    ASSERT_TRUE(tools);
    // Old events are dropped before the submit, not after it. Clearing later could throw away the
    // event this job causes, and not clearing could let wait_event return one sent before the job
    // existed.
    backend->clear_events();
    // The job spins until it is cancelled, so it stays running for as long as the checks below
    // need. Its kind and take, "stems" and "replay:Clip", are what the later takes_stems request
    // collides with.
    const auto id = tools->queue->submit("stems", "replay:Clip", "Split Clip into stems", [](JobContext ctx) -> Result<json> {
        while (!ctx.cancelled()) std::this_thread::sleep_for(2ms);
        // The function ends with an ordinary failure, yet the test expects the state cancelled and
        // not failed: after a cancel request the queue does not report the job's own error as a
        // failure.
        return fail("Cancelled");
    });
    ASSERT_TRUE(bnk::test::eventually([&] { return tools->queue->job(id)->state == JobState::running; }));
    auto ev = backend->wait_event("takes:state");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->value()["jobs"][0]["label"], "Split Clip into stems");
    EXPECT_EQ(part()->at("running"), true);
    // One job of a kind per take: a second stems request for Clip is turned away while the first
    // is unfinished. Another kind for the same take is accepted, as JobsRunAndEndWithTheirResults
    // shows with stems and master together.
    EXPECT_EQ(call("takes_stems", {{"take", "replay:Clip"}}).error(), "A stems job for this take is already queued or running");

    // The reply is a list of jobs with the cancelled one in it, so a caller can redraw from the
    // answer without asking for the state again.
    auto cancelled = call("takes_cancel", {{"id", id}});
    ASSERT_TRUE(cancelled.ok) << cancelled.text;
    EXPECT_EQ(cancelled.value[0]["id"], id);
    // Cancelling is a request: the job ends when its function next looks at ctx.cancelled() and
    // returns, hence the wait. Without it the next cancel could meet a job that is still running
    // and not get the "already finished" answer.
    ASSERT_TRUE(bnk::test::eventually([&] { return tools->queue->job(id)->state == JobState::cancelled; }));
    EXPECT_EQ(call("takes_cancel", {{"id", id}}).error(), "That job has already finished");
    EXPECT_EQ(call("takes_cancel", {{"id", 77}}).error(), "There is no job 77");
}

// Runs a table of bad requests against the commands and compares the full error text, which is
// what the user reads. Each case passes the checks before the one it names, so the table also pins
// the order of the checks.
TEST_F(TakesApp, CommandsCheckTheirRequests) {
    const std::string clip = (music() / "Replays" / "Clip.wav").string();
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // Some pairs differ in one detail. Model "large" is refused by name although whisper.cpp is
    // absent, while "" passes the name check and stops at the missing program. "Spleeter" fails
    // because model names are case-sensitive. A start at 2.0 equals the clip's length, so the end
    // itself already counts as past it.
    const std::vector<Case> cases = {
        {"takes_stems", json::object(), "command takes_stems missing required key take"},
        {"takes_stems", {{"take", "replay:nope"}}, "There is no replay called \"nope\""},
        {"takes_stems", {{"take", "recording:../x"}}, "\"../x\" is not a take name"},
        {"takes_stems", {{"take", "replay:Clip"}, {"model", "Spleeter"}}, "Unknown stem model \"Spleeter\" (auto, center, spleeter, waveform)"},
        {"takes_master", {{"take", "recording:2024-05-03 08-00-00"}, {"req", json::object()}},
         "This recording is still being written; wait until it stops and its mixes are made"},
        {"takes_master", {{"take", "replay:Clip"}, {"req", {{"target", "Tidal"}}}},
         "Unknown target \"Tidal\" (spotify, apple, youtube, podcastMono, custom)"},
        {"takes_master", {{"take", "replay:Clip"}, {"req", {{"lufs", "loud"}}}},
         "invalid args `req` for command `takes_master`: invalid type: string \"loud\", expected a number for `lufs`"},
        {"takes_master", {{"take", "replay:Clip"}, {"req", {{"tonal", "Nope"}}}}, "There is no target curve called \"Nope\""},
        {"takes_transcribe", {{"take", "replay:Clip"}, {"model", "large"}}, "Unknown model \"large\""},
        {"takes_transcribe", {{"take", "replay:Clip"}, {"model", ""}},
         "whisper.cpp is not downloaded yet (Record › Takes › Transcribe › Download)"},
        {"takes_download", {{"model", "large"}}, "Unknown model \"large\""},
        {"takes_dawproject", {{"take", "replay:Clip"}},
         "No stems to export (a replay keeps its stems in its \"<name> stems\" folder)"},
        {"takes_dawproject", {{"take", "file:" + clip}}, "DAWproject export is for recordings and replays with stems"},
        {"takes_chapters", {{"take", "replay:Clip"}, {"chapters", json::array()}},
         "Transcribe the take first: chapters live in its transcript"},
        {"takes_play_at", {{"take", "replay:Clip"}, {"at", 2.0}}, "That point is past the end of the take"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args).error(), c.error) << c.command << " " << c.args.dump();
    // A take without a transcript is a normal answer: the command succeeds with null, so a
    // front-end can tell "none yet" from an error.
    auto transcript = call("takes_transcript", {{"take", "replay:Clip"}});
    ASSERT_TRUE(transcript.ok) << transcript.text;
    EXPECT_TRUE(transcript.value.is_null());
    // Nothing was queued by any of them.
    EXPECT_TRUE(take_tools()->queue->list().empty());
}

TEST_F(TakesApp, PlaysATakeFromAPointOnTheHeadphones) {
    // From 0.25 s. The requests are made with device time standing still (starting the
    // playback waits for none), so the clip still plays when the second one comes: with time
    // moving while a request runs, a loaded machine's slow answer let the clip end first.
    auto played = backend->call("takes_play_at", {{"take", "replay:Clip"}, {"at", 0.25}});
    ASSERT_TRUE(played.ok) << played.text;
    EXPECT_TRUE(played.value.is_null());
    // The label shows whole minutes and seconds, so 0.25 s reads as 0:00.
    EXPECT_EQ(backend->call("replay_state").value["playing"], "Clip from 0:00");
    // The fraction is cut off and not rounded: 61.9 s is one minute and 1.9 s, shown as 1:01 and
    // not 1:02.
    EXPECT_EQ(play_at_label("Clip", 61.9), "Clip from 1:01");
    // A start of -3 gets the answer about the running playback and not one about the position, so
    // this call depends on the clip from the first request still playing.
    EXPECT_EQ(backend->call("takes_play_at", {{"take", "replay:Clip"}, {"at", -3}}).error(),
              "Something is already playing on your headphones; stop it first.");
}

// A recording still being written is listed as busy and refused by the tools until it
// stops and its mixes are made.
TEST_F(TakesApp, ARecordingBeingWrittenWaits) {
    ASSERT_TRUE(call("engine_set", {{"path", "inputDevice"}, {"value", kMic}}).ok);
    // The tone gives the microphone track real sound; it is set before the engine starts, so the
    // input carries a signal from its first block.
    audio->set_source(kMicId, platform::sim::sine_source(300.0, 0.3f));
    ASSERT_TRUE(call("engine_start").ok);
    run_for(1000ms);
    auto started = call("record_start");
    ASSERT_TRUE(started.ok) << started.text;
    // The program picks the recording's name, so the take id used below has to be built from the
    // reply and cannot be written into the test.
    const std::string name = started.value["recording"]["name"].get<std::string>();
    run_for(1000ms);
    // Asks for the state anew on each call, so every use sees the take as it is at that moment. A
    // take that is not listed comes back as JSON null, which the wait below treats as "not ready
    // yet", since null is not equal to false.
    const auto entry = [&]() -> json {
        const json takes = call("takes_state").value["takes"];
        for (const auto& t : takes)
            if (t["id"] == "recording:" + name) return t;
        return nullptr;
    };
    ASSERT_TRUE(entry().is_object());
    EXPECT_EQ(entry()["busy"], true);
    EXPECT_EQ(call("takes_stems", {{"take", "recording:" + name}}).error(),
              "This recording is still being written; wait until it stops and its mixes are made");
    ASSERT_TRUE(call("record_stop").ok);
    // Mixes are made after record_stop has answered, so the test moves time on in 50 ms steps and
    // looks again, for at most 400 steps or 20 s. When the steps run out the loop just ends, and
    // the expectation after it reports the failure.
    for (int i = 0; i < 400 && entry()["busy"] != false; ++i) run_for(50ms);
    EXPECT_EQ(entry()["busy"], false);
    EXPECT_EQ(entry()["multitrack"], true);
    auto queued = call("takes_stems", {{"take", "recording:" + name}});
    ASSERT_TRUE(queued.ok) << queued.text;
    // The reply is the job's id as an unsigned number, the form in which the other tests pass it
    // to the queue. This test stops at the acceptance and does not wait for the split.
    EXPECT_TRUE(queued.value.is_number_unsigned());
}

// The jobs run on the program's queue: a stems job writes both files beside the
// replay, a master job of a take without loudness fails with its reason.
TEST_F(TakesApp, JobsRunAndEndWithTheirResults) {
    // "center" is named because it needs no downloaded model, so the split works on a machine with
    // nothing installed.
    auto stems = call("takes_stems", {{"take", "replay:Clip"}, {"model", "center"}});
    ASSERT_TRUE(stems.ok) << stems.text;
    // An empty req means the defaults throughout, which the label checked below shows to be the
    // Spotify target at -14.
    auto master = call("takes_master", {{"take", "replay:Clip"}, {"req", json::object()}});
    ASSERT_TRUE(master.ok) << master.text;
    auto tools = take_tools();
    // The lookup may find no job, so the result is tested before its state is read; an unknown id
    // then counts as unfinished and runs into the timeout instead of a crash.
    const auto finished = [&](const json& id) {
        const auto j = tools->queue->job(id.get<std::uint64_t>());
        return j && is_finished(j->state);
    };
    ASSERT_TRUE(bnk::test::eventually([&] { return finished(stems.value) && finished(master.value); }, 20s));
    const auto s = tools->queue->job(stems.value.get<std::uint64_t>());
    // The state is asserted before the result is opened, as a job that failed has no result to
    // read. The streamed error puts the job's own reason in the test log.
    ASSERT_EQ(s->state, JobState::done) << s->error.value_or("");
    EXPECT_EQ(s->label, "Split Clip into stems");
    EXPECT_TRUE(fs::exists((*s->result)["vocals"].get<std::string>()));
    EXPECT_TRUE(fs::exists(music() / "Replays" / "Clip stems" / "Clip (accompaniment).wav"));
    const auto m = tools->queue->job(master.value.get<std::uint64_t>());
    EXPECT_EQ(m->label, "Master Clip (Spotify -14)");
    ASSERT_EQ(m->state, JobState::done) << m->error.value_or("");
    // The master lands in the same "Clip stems" folder as the split, and its file name carries the
    // target and level, so masters for different targets do not overwrite each other.
    EXPECT_EQ((*m->result)["output"], (music() / "Replays" / "Clip stems" / "Clip (master Spotify -14).wav").string());
    // The panel's list shows the outputs of the take.
    const json takes = call("takes_state").value["takes"];
    ASSERT_EQ(takes[0]["id"], "replay:Clip");
    // Three outputs: vocals and accompaniment from the split, and the master. They are found from
    // what lies beside the take, so both jobs have to be done before the list is asked for.
    EXPECT_EQ(takes[0]["outputs"].size(), 3u) << takes[0].dump();
    // A silent take cannot be mastered: the job fails with the reason.
    test::wav(music() / "Replays" / "Quiet.wav", 2, 96000, 0.0f);
    auto silent = call("takes_master", {{"take", "replay:Quiet"}, {"req", json::object()}});
    ASSERT_TRUE(silent.ok) << silent.text;
    ASSERT_TRUE(bnk::test::eventually([&] { return finished(silent.value); }, 20s));
    const auto q = tools->queue->job(silent.value.get<std::uint64_t>());
    EXPECT_EQ(q->state, JobState::failed);
    EXPECT_EQ(q->error, "The take is silent (or too short to measure): nothing to normalise");
}

// Damaged takes (a header alone, a file cut to a third, no WAV at all): every tool's job
// fails with the reader's reason, and nothing is written beside the take as if it were
// whole.
TEST_F(TakesApp, DamagedTakesFailTheirJobs) {
    auto tools = take_tools();
    for (const auto& f : bnk::test::write_damaged_wavs(music() / "Replays", "Cut")) {
        SCOPED_TRACE(f.what);
        const std::string name = f.path.stem().string();
        // Files with a RIFF header are judged by the program's own reader, so the full text is
        // known. For the others the end of the message comes from the decoder and may vary, so
        // just its start is compared.
        const auto says_why = [&](const std::string& error) {
            if (f.riff) EXPECT_EQ(error, bnk::test::cut_short_reason(f));
            else EXPECT_THAT(error, testing::StartsWith(bnk::test::decoder_refusal_start(f)));
        };
        // The first entry spells out std::pair so that the type of the list can be deduced; the
        // second is then built to match. Both commands answer with an id even for a damaged take,
        // because the audio is opened in the job.
        for (const auto& [command, args] :
             {std::pair{"takes_master", json{{"take", "replay:" + name}, {"req", json::object()}}},
              {"takes_stems", json{{"take", "replay:" + name}, {"model", "center"}}}}) {
            SCOPED_TRACE(command);
            auto queued = call(command, args);
            ASSERT_TRUE(queued.ok) << queued.text;
            const auto id = queued.value.get<std::uint64_t>();
            ASSERT_TRUE(bnk::test::eventually([&] { return is_finished(tools->queue->job(id)->state); }, 20s));
            const auto j = tools->queue->job(id);
            EXPECT_EQ(j->state, JobState::failed);
            says_why(j->error.value_or(""));
        }
        // Playback has no job to carry the error, so the reason comes back from the command
        // directly.
        says_why(call("takes_play_at", {{"take", "replay:" + name}, {"at", 0.5}}).error());
        std::error_code ec;
        // A missing folder and an empty one both pass. is_empty returns false and sets ec when the
        // folder does not exist, so it has to be evaluated before ec is read, as the order of the
        // || ensures.
        EXPECT_TRUE(fs::is_empty(music() / "Replays" / (name + " stems"), ec) || ec) << "nothing beside the take";
    }
}

// The control API's take actions on the running program: argument rules, 404 for an
// unknown job, the transcript search, and the jobs they start.
TEST_F(TakesApp, ApiActions) {
    auto hub = remote::ApiHub::create(std::make_shared<remote::ApiContext>(), "t", "api");
    // Actions go straight into the dispatcher, so names, arguments, statuses and messages are
    // tested without a server or a connection.
    const auto run = [&](std::string_view name, const json& args) { return remote::dispatch_command(hub, name, args); };
    const std::string no_take = "missing \"take\" (recording:<name>, replay:<name> or file:<path>; takes.list has them)";
    // An empty message means that the status alone is checked, for refusals whose wording is not
    // part of the rule.
    struct Refusal {
        const char* action;
        json args;
        std::uint16_t status;
        std::string message;
    };
    // An unknown job is 404 for takes.job but 400 for takes.cancel. An id has to be a whole number
    // from zero up, so "3", -1 and 2.5 are all treated as missing. A model that is not text, such
    // as 5, counts as not given and the request goes on to the next check.
    const Refusal refusals[] = {
        {"takes.job", {{"id", "3"}}, 400, "missing \"id\" (a job number)"},
        {"takes.job", {{"id", -1}}, 400, "missing \"id\" (a job number)"},
        {"takes.job", {{"id", 2.5}}, 400, "missing \"id\" (a job number)"},
        {"takes.job", {{"id", 77}}, 404, "There is no job 77"},
        {"takes.cancel", {{"id", 77}}, 400, "There is no job 77"},
        {"takes.master", json::object(), 400, no_take},
        {"takes.master", {{"take", "replay:Clip"}, {"target", "Tidal"}}, 400,
         "Unknown target \"Tidal\" (spotify, apple, youtube, podcastMono, custom)"},
        {"takes.playAt", {{"take", "replay:Clip"}, {"at", "12"}}, 400, "missing \"at\" (seconds)"},
        {"takes.download", json::object(), 400, "missing \"model\" (tiny.en, tiny, base.en, base, small.en, small)"},
        {"takes.transcribe", {{"take", "replay:Clip"}, {"model", 5}}, 400,
         "whisper.cpp is not downloaded yet (Record › Takes › Transcribe › Download)"},
        {"takes.chapters", {{"take", "replay:Clip"}}, 400, "Transcribe the take first: chapters live in its transcript"},
        {"takes.chapters", {{"take", "replay:Clip"}, {"chapters", 3}}, 400, "chapters: expected a sequence"},
        {"takes.dawproject", {{"take", "replay:Clip"}}, 400,
         "No stems to export (a replay keeps its stems in its \"<name> stems\" folder)"},
        // A file from outside the Music folder is not a take the API may write beside.
        {"takes.stems", {{"take", "file:/etc/hostname"}}, 400, ""},
    };
    for (const auto& r : refusals) {
        auto got = run(r.action, r.args);
        ASSERT_FALSE(got) << r.action << " " << r.args.dump();
        EXPECT_EQ(got.error().status, r.status) << r.action;
        if (!r.message.empty()) {
            EXPECT_EQ(got.error().message, r.message) << r.action << " " << r.args.dump();
        }
    }
    // Checked before the first good request, as the list keeps finished jobs and would not be
    // empty later.
    EXPECT_TRUE(take_tools()->queue->list().empty()) << "no refusal queued a job";

    auto list = run("takes.list", json::object());
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["takes"][0]["id"], "replay:Clip");
    auto job = run("takes.stems", {{"take", "replay:Clip"}, {"model", "center"}});
    ASSERT_TRUE(job) << job.error().message;
    const auto id = (*job)["job"].get<std::uint64_t>();
    ASSERT_TRUE(bnk::test::eventually([&] { return is_finished(take_tools()->queue->job(id)->state); }, 20s));
    auto one = run("takes.job", {{"id", id}});
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)["state"], "done");
    EXPECT_EQ((*one)["result"]["model"], "center");
    auto jobs = run("takes.jobs", json::object());
    ASSERT_TRUE(jobs);
    EXPECT_EQ((*jobs)["jobs"][0]["id"], id);
    // No take or target is given. The label of the queued job shows what was picked: Clip, with
    // the default target.
    auto last = run("takes.masterLast", json::object());
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(take_tools()->queue->job((*last)["job"].get<std::uint64_t>())->label, "Master Clip (Spotify -14)");

    // A transcript beside the replay: the search keeps the matching segments.
    Transcript t;
    t.source = "Clip.wav";
    t.durationS = 2.0;
    t.segments = {{0.0, 1.0, "Hello there", {}}, {1.0, 2.0, "Goodbye", {}}};
    ASSERT_TRUE(write_transcript(t, music() / "Replays" / "Clip stems", "Clip"));
    // The search text is trimmed and compared without regard to case, so "  HELLO " finds "Hello
    // there" and leaves "Goodbye" out.
    auto found = run("takes.transcript", {{"take", "replay:Clip"}, {"q", "  HELLO "}});
    ASSERT_TRUE(found);
    ASSERT_EQ((*found)["segments"].size(), 1u);
    EXPECT_EQ((*found)["segments"][0]["text"], "Hello there");
    // A query of blanks is empty after trimming and filters nothing, so both segments come back.
    EXPECT_EQ((*run("takes.transcript", {{"take", "replay:Clip"}, {"q", "   "}}))["segments"].size(), 2u);
    // The chapters are sent out of order and untidy to show what is stored: sorted by time, times
    // rounded to milliseconds (1.23456 becomes 1.235), titles trimmed (" Two " becomes "Two") and
    // a missing "why" filled with an empty string.
    auto chapters = run("takes.chapters", {{"take", "replay:Clip"}, {"chapters", {{{"t", 1.23456}, {"title", " Two "}}, {{"t", 0}, {"title", "One"}}}}});
    ASSERT_TRUE(chapters) << chapters.error().message;
    EXPECT_EQ((*chapters)["chapters"][0]["title"], "One");
    EXPECT_EQ((*chapters)["chapters"][1], (json{{"t", 1.235}, {"title", "Two"}, {"why", ""}}));
    // A "file:" take is checked where its text leads and then used as that file: the job
    // works on the file a link led to, and a link out of the Music folder is refused.
    const fs::path home_music = backend->home() / "Music";
    // Two links lie in the Music folder: one leads to a file inside it, the other to a file
    // outside. By their own paths both look acceptable, so the different answers come from where
    // they lead.
    fs::create_symlink(music() / "Replays" / "Clip.wav", home_music / "Link.wav");
    test::wav(backend->home() / "Elsewhere" / "Out.wav", 2, 4800);
    fs::create_symlink(backend->home() / "Elsewhere" / "Out.wav", home_music / "Out.wav");
    EXPECT_EQ(run("takes.stems", {{"take", "file:" + (home_music / "Out.wav").string()}}).error().message,
              "That file is not in a folder this action may read.");
    auto linked = run("takes.stems", {{"take", "file:" + (home_music / "Link.wav").string()}, {"model", "center"}});
    ASSERT_TRUE(linked) << linked.error().message;
    const auto linked_id = (*linked)["job"].get<std::uint64_t>();
    ASSERT_TRUE(bnk::test::eventually([&] { return is_finished(take_tools()->queue->job(linked_id)->state); }, 20s));
    const auto linked_job = take_tools()->queue->job(linked_id);
    ASSERT_EQ(linked_job->state, JobState::done) << linked_job->error.value_or("");
    // The output is named after Clip and lies in Replays, not after Link in the Music folder. A
    // "file:" take also gets its stems directly beside it, without the "Clip stems" folder a
    // replay uses.
    EXPECT_EQ((*linked_job->result)["vocals"], (music() / "Replays" / "Clip (vocals).wav").string());

    // Leaving "chapters" out clears the list. The same request was refused in the table above,
    // because at that time the take had no transcript to hold chapters.
    auto cleared = run("takes.chapters", {{"take", "replay:Clip"}});
    ASSERT_TRUE(cleared);
    EXPECT_TRUE((*cleared)["chapters"].empty());
    EXPECT_EQ(run("takes.chapters", {{"take", "replay:Clip"}, {"chapters", {{{"t", 4.0}, {"title", "Late"}}}}}).error().message,
              "A chapter at 4 s is outside the take");
}

}  // namespace
}  // namespace bnk::takes
