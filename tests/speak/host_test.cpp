// The type-to-speak host and worker against a scripted engine and the simulated voices:
// phases, shaping, failures and time-outs, the queue, history and rate limits.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "log/threads.hpp"
#include "harness.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_voices.hpp"
#include "speak/mod.hpp"
#include "support/idle_wait.hpp"

namespace bnk::speak {
namespace {

using namespace std::chrono_literals;

// The engine as type-to-speak sees it, scripted.
struct FakeBridge final : SpeakEngineBridge {
    // What queue_clip does with a clip: reports it finished at once, leaves it unfinished, or lets
    // the chain stop under it.
    enum class Play { Instant, Never, ChainStops };
    // The worker thread calls the bridge while the test changes and reads it, so the plain flags
    // are atomic; neural, clips and raws are guarded by m.
    std::atomic<bool> running{true};
    std::atomic<bool> start_fails{false};
    std::atomic<Play> play{Play::Instant};
    std::atomic<int> stops{0};
    std::atomic<int> holds{0};
    std::shared_ptr<engine::SpeechPlayback> pb = std::make_shared<engine::SpeechPlayback>();
    std::mutex m;
    std::string neural = "off";
    std::vector<engine::SpeechClipRef> clips;
    std::vector<bool> raws;

    bool chain_running() override { return running; }
    Status start_chain() override {
        if (start_fails) return fail("Choose an input device first");
        running = true;
        return {};
    }
    // Counts only the calls that take hold, not those that let go.
    void hold_neural_voice(bool hold) override { holds += hold ? 1 : 0; }
    std::string neural_status() override {
        std::lock_guard g(m);
        return neural;
    }
    Status queue_clip(std::uint32_t id, engine::SpeechClipRef clip, bool raw) override {
        {
            // The clip is recorded before it is reported finished, so a test that sees the job end
            // finds it in clips.
            std::lock_guard g(m);
            clips.push_back(clip);
            raws.push_back(raw);
        }
        if (play == Play::Instant) pb->finished_id = id;
        if (play == Play::ChainStops) running = false;
        return {};
    }
    void stop_playback() override { ++stops; }
    std::shared_ptr<engine::SpeechPlayback> playback_block() override { return pb; }
    void reclaim_clips() override {}
};

// Runs a real worker thread on simulated time. The worker is not started by SetUp, so a test can
// look at waiting texts or change settings before a job begins.
class SpeakHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        voices = platform::sim::sim_voices();
        // The simulated voices are shared by the tests, so they are reset here and again in
        // TearDown.
        voices->reset();
        voices->set_seconds(0.5);
        // Waits on this clock then pass without real time, so a time-out can be tested quickly.
        clock.set_auto_advance(true);
        host = make_speak_host(dir.path() / "speak.json", bridge, std::make_shared<SpeechSynth>(voices), clock);
        // Called from whichever thread announces a state, hence the lock. phases merges repeats,
        // while states keeps each one.
        host->listener = [this](const SpeakState& s) {
            std::lock_guard g(m);
            if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
            states.push_back(s);
        };
    }
    void TearDown() override {
        if (worker.joinable()) {
            {
                // Set under the queue's mutex, so a worker about to wait cannot miss both the flag
                // and the wake-up.
                std::lock_guard g(host->queue_m);
                host->quitting = true;
            }
            host->queue_cv.notify_all();
            // The thread must end before the members it reports to are destroyed.
            worker.join();
        }
        voices->reset();
    }
    void start_worker() {
        // The lambda holds its own reference, so the host lives as long as the thread.
        worker = crash::start_thread("bnk-speak", [h = host] { speak_worker(h); });
    }
    // Says a text and waits (real time) until the worker is idle again.
    SpeakState say_and_wait(const std::string& text, std::optional<bool> raw = std::nullopt) {
        {
            std::lock_guard g(m);
            phases.clear();
        }
        auto r = speak_enqueue_text(*host, text, std::nullopt, raw, false);
        EXPECT_TRUE(r) << r.error();
        (void)bnk::test::eventually(
            [&] {
                std::lock_guard g(m);
                // Queuing already announces an "idle" state, so a lone "idle" is the beginning;
                // the job is over when it comes back after another phase.
                return phases.size() > 1 && phases.back() == "idle";
            },
            20s);
        return speak_build_state(*host);
    }
    std::vector<std::string> seen() {
        std::lock_guard g(m);
        return phases;
    }
    // The phases of the job, without the state the say itself announced.
    std::vector<std::string> job_phases() {
        auto p = seen();
        // At most the first entry goes; the closing "idle" stays.
        if (!p.empty() && p.front() == "idle") p.erase(p.begin());
        return p;
    }
    float last_peak() {
        std::lock_guard g(bridge->m);
        // -1 means no clip arrived, which a silent clip with peak 0 must not be mistaken for.
        if (bridge->clips.empty()) return -1.0f;
        float p = 0.0f;
        for (float v : bridge->clips.back()->samples) p = std::max(p, std::fabs(v));
        return p;
    }

    test::TempDir dir;
    platform::sim::SimClock clock;
    std::shared_ptr<platform::sim::SimVoices> voices;
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
    std::shared_ptr<SpeakHost> host;
    std::thread worker;
    std::mutex m;
    std::vector<std::string> phases;
    std::vector<SpeakState> states;
};

TEST_F(SpeakHostTest, StartsTheChainSpeaksAndIdles) {
    // A stopped chain is what brings in the "starting" phase; a job with the chain running goes
    // straight to "synthesizing".
    bridge->running = false;
    start_worker();
    voices->set_seconds(2.5);
    const SpeakState end = say_and_wait("hello there");
    EXPECT_EQ(job_phases(), (std::vector<std::string>{"starting", "synthesizing", "speaking", "idle"}));
    EXPECT_EQ(end.error, std::nullopt);
    EXPECT_TRUE(bridge->running);
    EXPECT_NEAR(last_peak(), 0.7f, 1e-4f) << "peaks at 0.7 × volume whatever the voice produced";
    bool duration_seen = false;
    {
        std::lock_guard g(m);
        // The duration is looked for in the announced states, because the final state is idle
        // again.
        for (const auto& s : states) duration_seen = duration_seen || (s.phase == "speaking" && s.durationSecs == 2.5f);
    }
    EXPECT_TRUE(duration_seen);
    EXPECT_EQ(bridge->clips.back()->name, "typed speech");
    EXPECT_EQ(voices->last_text(), "hello there");
}

TEST_F(SpeakHostTest, VolumeScalesThePeak) {
    start_worker();
    // Peak is 0.7 × volume: 0.7 × 0.5 = 0.35, and volume 0 gives a clip of zeros.
    for (const auto& [volume, peak] : std::vector<std::pair<float, float>>{{0.5f, 0.35f}, {0.0f, 0.0f}}) {
        SpeakPatch p;
        p.volume = volume;
        ASSERT_TRUE(apply_speak_patch(*host, p));
        const SpeakState end = say_and_wait("level " + std::to_string(volume));
        EXPECT_EQ(end.error, std::nullopt) << "volume 0 is not the silence error";
        EXPECT_NEAR(last_peak(), peak, 1e-4f);
    }
}

TEST_F(SpeakHostTest, JobFailuresAreKeptAndTheNextJobRuns) {
    struct Case {
        std::function<void()> arrange;
        std::string error;
    };
    // Each arrange step sets a single fault, and the case's text must end with exactly that error.
    const Case cases[] = {
        {[&] { voices->set_silent(true); }, "The voice produced only silence"},
        {[&] { voices->fail_synthesis("The speech synthesiser produced no audio for that text"); },
         "The speech synthesiser produced no audio for that text"},
        {[&] {
             bridge->running = false;
             bridge->start_fails = true;
         },
         "Typed speech needs the mic chain, and it could not start: Choose an input device first"},
        {[&] { bridge->play = FakeBridge::Play::ChainStops; }, "The mic chain stopped while speaking"},
        {[&] { bridge->play = FakeBridge::Play::Never; }, "Typed speech did not finish playing (is the mic chain stuck?)"},
        {[&] {
             std::lock_guard g(bridge->m);
             bridge->neural = "loading";
         },
         "The voice took too long to load; try again, or send it as is"},
    };
    start_worker();
    for (const auto& c : cases) {
        // Faults outlast a job, so each is undone before the next case: a chain that stopped would
        // otherwise fail later cases with the wrong message.
        voices->reset();
        voices->set_seconds(0.5);
        bridge->running = true;
        bridge->start_fails = false;
        bridge->play = FakeBridge::Play::Instant;
        {
            std::lock_guard g(bridge->m);
            bridge->neural = "off";
        }
        c.arrange();
        const SpeakState end = say_and_wait("case " + c.error);
        EXPECT_EQ(end.error, c.error);
        EXPECT_EQ(end.phase, "idle");
    }
    // The count covers all six cases, so only the clip that never finishes leads to a stop.
    EXPECT_EQ(bridge->stops.load(), 1) << "a stuck clip is stopped before the job fails";
    // A new text clears the error.
    bridge->running = true;
    {
        std::lock_guard g(bridge->m);
        bridge->neural = "off";
    }
    // The error is already gone in the state the call returns, before the worker has done
    // anything.
    EXPECT_EQ(speak_enqueue_text(*host, "fine", std::nullopt, std::nullopt, false)->error, std::nullopt);
}

TEST_F(SpeakHostTest, NeuralWaitOnlyForSpeechThroughTheVoice) {
    start_worker();
    {
        std::lock_guard g(bridge->m);
        // Any job sent through the voice would have to wait with this status.
        bridge->neural = "parked";
    }
    // Raw speech never waits for the voice.
    const SpeakState raw = say_and_wait("as is", true);
    EXPECT_EQ(raw.error, std::nullopt);
    EXPECT_EQ(job_phases(), (std::vector<std::string>{"synthesizing", "speaking", "idle"}));
    EXPECT_EQ(bridge->holds.load(), 0);
    EXPECT_TRUE(bridge->raws.back());
    // Through the voice it waits (time stands still now); a stop meanwhile ends the job
    // without an error.
    clock.set_auto_advance(false);
    {
        std::lock_guard g(m);
        phases.clear();
    }
    // raw is given as false, so the job goes through the voice whatever the setting says.
    ASSERT_TRUE(speak_enqueue_text(*host, "through", std::nullopt, false, false));
    EXPECT_TRUE(test::eventually([&] {
        const auto p = seen();
        return !p.empty() && p.back() == "loadingVoice";
    }, 20s));
    EXPECT_EQ(seen().back(), "loadingVoice");
    (void)speak_stop_all(*host);
    // The waiting worker sleeps on the simulated clock, so it notices the stop only once time
    // moves.
    clock.advance(100ms);
    EXPECT_TRUE(test::eventually([&] { return seen().back() == "idle"; }, 20s));
    EXPECT_EQ(seen().back(), "idle");
    EXPECT_EQ(speak_build_state(*host).error, std::nullopt);
    EXPECT_GE(bridge->holds.load(), 1);
}

TEST_F(SpeakHostTest, RawAbsentTakesTheSettingWhenTheJobStarts) {
    // Queued with no raw value and before the setting changes. The worker starts only after the
    // patch, so a true below can come only from reading the setting when the job starts.
    ASSERT_TRUE(speak_enqueue_text(*host, "later", std::nullopt, std::nullopt, false));
    SpeakPatch p;
    p.raw = true;
    ASSERT_TRUE(apply_speak_patch(*host, p));
    start_worker();
    (void)bnk::test::eventually(
        [&] {
            std::lock_guard g(bridge->m);
            return !bridge->raws.empty();
        },
        20s);
    std::lock_guard g(bridge->m);
    ASSERT_EQ(bridge->raws.size(), 1u);
    EXPECT_TRUE(bridge->raws[0]);
}

TEST_F(SpeakHostTest, QueueHistoryAndVoices) {
    // No worker: texts wait.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(speak_enqueue_text(*host, "t" + std::to_string(i), {}, {}, false));
    auto ninth = speak_enqueue_text(*host, "ninth", {}, {}, false);
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error(), "8 texts are already waiting; stop or wait for them first");
    auto st = speak_build_state(*host);
    EXPECT_EQ(st.queued, 8u);
    // A refused text leaves no trace in the history.
    EXPECT_EQ(std::count(st.history.begin(), st.history.end(), "ninth"), 0);

    const SpeakState stopped = speak_stop_all(*host);
    EXPECT_EQ(stopped.queued, 0u);
    EXPECT_EQ(bridge->stops.load(), 1) << "a stop goes to the chain even when nothing plays";

    // History: repeated texts move to the end; 30 at most.
    for (int i = 0; i < 31; ++i) {
        // Stopping after each text keeps the queue under its limit of 8. It empties the queue but
        // not the history, which grows to h1 to h30 after 31 texts.
        ASSERT_TRUE(speak_enqueue_text(*host, "h" + std::to_string(i), {}, {}, false));
        (void)speak_stop_all(*host);
    }
    ASSERT_TRUE(speak_enqueue_text(*host, "h5", {}, {}, false));
    st = speak_build_state(*host);
    // h5 was already in the list, so saying it again moves it and the size stays 30.
    ASSERT_EQ(st.history.size(), 30u);
    EXPECT_EQ(st.history.back(), "h5");
    EXPECT_EQ(std::count(st.history.begin(), st.history.end(), "h5"), 1);
    EXPECT_EQ(std::count(st.history.begin(), st.history.end(), "h0"), 0) << "the oldest fell out";
    (void)speak_stop_all(*host);

    // Voices by id, name (ASCII case) or part of the name; blank is none.
    struct Case {
        std::string voice;
        std::optional<std::string> id;
        std::string error;
    };
    // An exact id, a name in other case, part of a name, a blank, and a name that matches nothing,
    // which the error quotes without its outer spaces.
    const Case cases[] = {
        {"sim-voice-en-gb-george", "sim-voice-en-gb-george", ""},
        {"SIM GEORGE", "sim-voice-en-gb-george", ""},
        {"katja", "sim-voice-de-de-katja", ""},
        {"   ", std::nullopt, ""},
        {" nobody ", std::nullopt, "No installed voice called \"nobody\" (speak.voices lists them)"},
    };
    for (const auto& c : cases) {
        auto r = speak_enqueue_text(*host, "v", c.voice, {}, false);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        std::lock_guard g(host->queue_m);
        // The name was turned into an id when the text was queued, so the queue holds no name that
        // could fail later.
        EXPECT_EQ(host->queue.back().voice, c.id) << c.voice;
        // Without this the waiting texts would add up towards the limit of 8.
        host->queue.clear();
    }
}

TEST_F(SpeakHostTest, RemoteTextsAreLimitedToTwentyAMinute) {
    // Texts go in at seconds 0 to 19. Clearing the queue keeps its limit of 8 out of the way, so
    // only the rate limit can refuse the next one, at second 20.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(speak_enqueue_text(*host, "r", {}, {}, true));
        std::lock_guard g(host->queue_m);
        host->queue.clear();
        clock.advance(1s);
    }
    auto refused = speak_enqueue_text(*host, "r", {}, {}, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Typed speech from the phone or the API is limited to 20 a minute; wait a moment");
    EXPECT_TRUE(speak_enqueue_text(*host, "front-end has no limit", {}, {}, false));
    clock.advance(40s);  // the oldest is now 60 s old
    // The text from second 0 has left the window and 19 remain. Neither the refused text nor the
    // local one counts, or there would be 20 and this one would be refused too.
    EXPECT_TRUE(speak_enqueue_text(*host, "r", {}, {}, true));
}

TEST_F(SpeakHostTest, PatchesSaveAndReachTheEngine) {
    SpeakPatch p;
    p.monitor = 0.25f;
    p.autoMute = false;
    auto s = apply_speak_patch(*host, p);
    ASSERT_TRUE(s) << s.error();
    // Applied at once, although no worker runs in this test.
    EXPECT_EQ(bridge->pb->headphone_level.load(), 0.25f);
    EXPECT_FALSE(bridge->pb->auto_mute.load());
    EXPECT_EQ(load_speak_settings(dir.path() / "speak.json"), *s);
    // A refused patch changes nothing, in memory or on disk.
    SpeakPatch bad;
    // The volume is valid and comes with a bad pitch, so applying a patch field by field would
    // show up as a changed volume.
    bad.volume = 0.5f;
    bad.pitch = 5.0f;
    EXPECT_EQ(apply_speak_patch(*host, bad).error(), "The pitch must be between 0 and 2");
    EXPECT_EQ(speak_settings_copy(*host), *s);
    EXPECT_EQ(load_speak_settings(dir.path() / "speak.json"), *s);
}

TEST_F(SpeakHostTest, VoiceListIsCachedUntilRefreshed) {
    auto first = list_windows_voices(*host, false);
    ASSERT_EQ(first.voices.size(), 3u);
    EXPECT_EQ(first.error, std::nullopt);
    EXPECT_EQ(first.help, kVoicesHelp);
    EXPECT_TRUE(first.voices[0].natural);
    // From here a real listing fails, so three voices can come only from the cache.
    voices->fail_listing("the service is down");
    EXPECT_EQ(list_windows_voices(*host, false).voices.size(), 3u) << "no second listing";
    auto failed = list_windows_voices(*host, true);
    EXPECT_TRUE(failed.voices.empty());
    EXPECT_EQ(failed.error, "Could not list the installed voices: the service is down");
    // The refresh itself answered with an empty list and the error, but the next plain call still
    // has the old voices.
    EXPECT_EQ(list_windows_voices(*host, false).voices.size(), 3u) << "a failed refresh keeps the cache";
    voices->fail_listing(std::nullopt);
    voices->set_voices({});
    // A listing that succeeds with nothing in it is reported as an error too.
    EXPECT_EQ(list_windows_voices(*host, true).error, "No voices are installed");
    // Compared as exact text, which fixes the key names and their order; is_default is written as
    // "default".
    EXPECT_EQ(voices_reply_json({{{"i", "n", "en", "male", false, true}}, "h", std::nullopt}),
              R"({"voices":[{"id":"i","name":"n","language":"en","gender":"male","natural":false,"default":true}],"help":"h","error":null})");
}

TEST(SpeakShape, FadesBothEndsThenScalesToThePeak) {
    // A constant 1.0 makes each shaped sample equal to the fade's factor times the peak.
    std::vector<float> s(300, 1.0f);
    ASSERT_TRUE(shape_speech(s, 1.0f));
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[299], 0.0f);
    // The fade divides by 149, so it starts at exactly 0 and reaches 1 on its 150th sample: sample
    // 75 is 0.7 × 75 / 149, about 0.352.
    EXPECT_NEAR(s[75], 0.7f * 75.0f / 149.0f, 1e-5f) << "a 300-sample clip fades over 150 at each end";
    EXPECT_NEAR(s[150], 0.7f, 1e-6f);
    // Not zero, but treated as silence: raising it to the peak would take a gain of 0.7 / 0.00005
    // = 14000 and only make noise loud.
    std::vector<float> quiet(1000, 0.00005f);
    EXPECT_EQ(shape_speech(quiet, 1.0f).error(), "The voice produced only silence");
}

}  // namespace
}  // namespace bnk::speak
