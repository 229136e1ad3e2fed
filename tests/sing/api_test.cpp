// The ten song actions over the loopback local API on the simulated machine: each row's
// status and reply with the edge cases of its arguments, and the 503 of an absent module
// (arguments read first where the action says so).
#include <gtest/gtest.h>

#include "automation/localapi.hpp"
#include "engine_core/engine_fixture.hpp"
#include "remote/client.hpp"
#include "replay/wav.hpp"
#include "sing/api.hpp"
#include "sing/session.hpp"
#include "takes/jobs.hpp"
#include "takes/mod.hpp"

namespace bnk::sing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the engine fixture with the local API switched on at a free port, so each action travels as
// a real HTTP request with the bearer token. The session is held as well, to set or read state
// that the API does not offer.
class SongActions : public test::EngineOnSim {
protected:
    // The base class comes first because it creates the back end the two states are taken from.
    void SetUp() override {
        test::EngineOnSim::SetUp();
        session = backend->app().try_state<SingSession>();
        api = backend->app().try_state<automation::LocalApiState>();
        ASSERT_TRUE(session && api);
        port = test::free_port();
        ASSERT_TRUE(automation::configure_local_api(*api, true, port));
    }
    void TearDown() override {
        // The API's hub holds the engine: only the back end may keep it.
        session.reset();
        api.reset();
        test::EngineOnSim::TearDown();
    }
    struct Reply {
        unsigned status = 0;
        json body;
    };
    // Sends one action as a command name with its arguments and returns status and reply together,
    // so that refusals can be checked like successes.
    Reply post(std::string_view name, const json& args) {
        const std::string body = json{{"cmd", name}, {"args", args}}.dump();
        const test::Headers bearer{{"Authorization", "Bearer " + api->hub->token()}};
        auto r = test::while_time_moves(*audio, [&] { return test::http_request(port, "POST", "/v1/cmd", body, bearer); });
        // Parsing is told not to throw, so a reply that is not JSON becomes a discarded value and
        // the status can still be compared.
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    // A saved song with two takes of one second.
    void saved_song(const std::string& name) {
        const fs::path folder = backend->home() / "Music" / "Brannock" / name;
        fs::create_directories(folder);
        Project p;
        p.name = name;
        p.source.kind = "voice";
        for (std::uint32_t n : {1u, 2u}) {
            Take t;
            t.n = n;
            t.vocal = "Take " + std::to_string(n) + ".wav";
            t.seconds = 1.0f;
            p.takes.push_back(t);
            auto w = replay::wav_create(folder / t.vocal, 1);
            ASSERT_TRUE(w);
            // 48000 samples are one second at 48 kHz, in line with the length noted in the
            // project.
            ASSERT_TRUE(replay::wav_write_samples(*w, std::vector<float>(48000, 0.1f)));
            ASSERT_TRUE(replay::wav_finish(std::move(*w)));
        }
        ASSERT_TRUE(save_project(folder, p));
    }
    std::shared_ptr<SingSession> session;
    std::shared_ptr<automation::LocalApiState> api;
    std::uint16_t port = 0;
};

TEST_F(SongActions, EachRowWithItsEdgeCases) {
    saved_song("My song");
    // One request and what it must bring. An error text, where given, has to match exactly. The
    // check runs only on a 200, and last_take is put into the session before the request goes out.
    struct Row {
        const char* action;
        json args;
        unsigned status;
        // The reply's error text, or a check of the state it answers.
        std::optional<std::string> error;
        std::function<void(const json&)> check;
        std::optional<std::uint32_t> last_take = std::nullopt;
    };
    // The session's fields are shared with its recorder thread, so they are changed under its
    // mutex.
    const auto set_last_take = [&](std::uint32_t n) {
        std::lock_guard g(session->m);
        session->lastTake = n;
    };
    // A job ahead of the render keeps it queued until the cancel, however fast the
    // machine renders a one-second take.
    auto tools = backend->app().try_state<takes::TakeTools>();
    ASSERT_TRUE(tools && tools->queue);
    const auto queue = tools->queue;
    // Finds the render by its kind, which skips the job that holds the queue. Empty when no render
    // is listed.
    const auto render_state = [&]() -> std::optional<takes::JobState> {
        for (const auto& j : queue->list())
            if (j.kind == "song") return j.state;
        return std::nullopt;
    };
    // Shared with the queued job, which may still read the flag after this test's locals are gone.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Sets the flag on every way out. A failed ASSERT returns early, and the held job would
    // otherwise keep the queue busy.
    struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { *flag = true; }
    } released{release};
    queue->submit("hold", "", "Hold the queue", [release](takes::JobContext ctx) -> Result<json> {
        // Ends on release or cancel, and after 60000 sleeps of a millisecond, about a minute, even
        // if neither comes.
        for (int i = 0; i < 60000 && !*release && !ctx.cancelled(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return json(nullptr);
    });
    tools.reset();
    // The order matters, as the rows share one session. song.start has to open the song before a
    // take can be kept, a take has to be chosen before the render is queued, and the render has to
    // be cancelled before recording can begin. The refusals in between must leave that state
    // alone.
    const std::vector<Row> rows = {
        {"song.state", json::object(), 200, {}, [](const json& v) { EXPECT_TRUE(v["song"].is_null()); }},
        {"song.list", json::object(), 200, {}, [](const json& v) {
             ASSERT_EQ(v.size(), 1u);
             EXPECT_EQ(v[0]["name"], "My song");
             EXPECT_EQ(v[0]["takes"], 2);
         }},
        {"song.start", {{"source", 5}}, 400, {}, {}},
        {"song.start", {{"source", "file"}, {"file", "/etc/hostname"}}, 400, {}, {}},
        {"song.start", {{"open", "My song"}, {"source", "file"}}, 200, {}, [](const json& v) {
             EXPECT_EQ(v["song"]["name"], "My song");
             EXPECT_EQ(v["song"]["musicReady"], false);  // reopened, nothing applied
         }},
        {"song.stop", json::object(), 400, "Nothing is recording", {}},
        {"song.keep", {{"take", 2.5}}, 400, "Which take?", {}},
        {"song.keep", {{"take", -1}}, 200, {}, [](const json& v) { EXPECT_EQ(v["song"]["chosen"], 1); }, 1u},
        {"song.keep", {{"take", 2}, {"again", "true"}}, 200, {}, [](const json& v) { EXPECT_EQ(v["song"]["chosen"], 2); }},
        {"song.makePro", {{"style", "Pop"}}, 400,
         "Unknown style \"Pop\" (auto, pop, rnb, rock, acoustic, rap, ballad)", {}},
        {"song.adjust", {{"voice", 2}}, 400, "voice is \xE2\x88\x92" "1..1", {}},
        {"song.save", {{"format", 3}}, 400, "Make it pro first", {}},
        {"song.makePro", {{"style", 5}, {"take", 2.5}}, 200, {}, [](const json& v) {
             // Still queued because the holding job is ahead of it.
             EXPECT_EQ(v["job"]["state"], "queued");
             EXPECT_EQ(v["song"]["pro"]["style"], "auto");  // a style that is not text is left out
         }},
        {"song.cancel", json::object(), 200, {}, {}},
        {"song.record", json::object(), 200, {}, [](const json& v) { EXPECT_EQ(v["recording"]["phase"], "countIn"); }},
        {"song.record", json::object(), 400, "Something is already running (a take, the level check or a render)", {}},
        {"song.stop", json::object(), 200, {}, [](const json& v) { EXPECT_TRUE(v["recording"].is_null()); }},
    };
    for (const auto& row : rows) {
        // Used by the row with take -1: a negative number falls back to the last take, so with 1
        // set here the reply shows take 1 as chosen. A fraction such as 2.5 is refused instead.
        if (row.last_take) set_last_take(*row.last_take);
        const auto r = post(row.action, row.args);
        EXPECT_EQ(r.status, row.status) << row.action << " " << row.args.dump() << ": " << r.body.dump();
        if (row.error) {
            EXPECT_EQ(r.body.value("error", ""), *row.error) << row.action;
        }
        // Every refusal must carry some text, also in rows that do not pin down the wording.
        if (r.status == 400) {
            EXPECT_FALSE(r.body.value("error", "").empty()) << row.action;
        }
        if (row.check && r.status == 200) row.check(r.body);
        // A cancelled render stays busy until the recorder thread has seen it end.
        if (std::string_view(row.action) == "song.cancel") {
            *release = true;
            bool idle = false;
            // Moves the simulated clock by up to 3000 steps of 10 ms, 30 seconds in all. The mutex
            // is taken after each step and let go at the end of the round, so the recorder thread
            // can get in and notice the cancelled job.
            for (int i = 0; i < 3000 && !idle; ++i) {
                audio->advance(std::chrono::milliseconds(10));
                std::lock_guard g(session->m);
                idle = !session->busy_locked();
            }
            ASSERT_TRUE(idle);
            EXPECT_EQ(render_state(), takes::JobState::cancelled);
            std::lock_guard g(session->m);
            // The session has let go of the job as well, so the next row can start a recording.
            EXPECT_FALSE(session->job_view);
        }
    }
    // song.keep with again: true throws the take away ("Try again").
    set_last_take(1);
    // No take is named, so the last take, set to 1 just before, is the one thrown away.
    const auto again = post("song.keep", {{"again", true}});
    ASSERT_EQ(again.status, 200u) << again.body.dump();
    // One of two takes is left. The earlier row that sent again as the text "true" therefore
    // discarded nothing: only a real boolean does.
    EXPECT_EQ(again.body["song"]["takes"].size(), 1u);
    EXPECT_FALSE(fs::exists(backend->home() / "Music" / "Brannock" / "My song" / "Take 1.wav"));
    // The catalogue speaks of this system's encoder.
    const auto list = post("commands", json::object());
    for (const auto& row : list.body)
        if (row["name"] == "song.save") {
            EXPECT_EQ(row["summary"].get<std::string>().find("Windows"), std::string::npos);
            EXPECT_NE(row["summary"].get<std::string>().find("FFmpeg"), std::string::npos);
        }
}

TEST(SongActionsWithoutSingMode, AnswerServiceUnavailableAfterTheirArguments) {
    for (const char* action : {"song.state", "song.list", "song.start", "song.record", "song.stop", "song.keep",
                               "song.makePro", "song.adjust", "song.save", "song.cancel"}) {
        // There is no session behind the call. The source is a valid one, so song.start gets past
        // reading its arguments and reaches the 503 like the others.
        auto r = song_api_action(nullptr, action, json{{"source", "voice"}}, nullptr);
        ASSERT_FALSE(r) << action;
        EXPECT_EQ(r.error().status, 503) << action;
        EXPECT_EQ(r.error().message, "Sing mode is not available in this process");
    }
    // song.start reads its request first.
    auto bad = song_api_action(nullptr, "song.start", json{{"removeVocals", 1}}, nullptr);
    // A number where removeVocals is read gives 400 rather than 503, which shows that the
    // arguments are judged before the absent session is.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
}

}  // namespace
}  // namespace bnk::sing
