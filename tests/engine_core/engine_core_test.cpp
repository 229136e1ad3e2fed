// The mic engine end to end on the simulated machine: commands, events, the audio loop,
// failures, run state and resume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "engine/capture_loop.hpp"
#include "engine/engine.hpp"
#include "engine/params/params_file.hpp"
#include "engine_fixture.hpp"
#include "harness.hpp"
#include "platform/change_watch.hpp"
#include "platform/clock.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/alloc_counter.hpp"
#include "rt_guard.hpp"
#include "engine/commands.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

using platform::Flow;
using platform::sim::SimAudio;
using namespace std::chrono_literals;

constexpr const char* kMic = "Microphone (USB Audio Device)";
constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kFeed = "Brannock Microphone (Input) (Brannock Virtual Audio)";
constexpr const char* kFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";
constexpr const char* kPhones = "Headphones (Sim Headset)";
constexpr const char* kPhonesId = "{0.0.0.00000000}.{sim-headset}";

std::size_t first_loud(const std::vector<float>& interleaved, std::uint32_t ch, float thr) {
    for (std::size_t i = 0; i < interleaved.size(); i += ch)
        if (std::fabs(interleaved[i]) > thr) return i / ch;
    return SIZE_MAX;
}

float peak_after(const std::vector<float>& interleaved, std::uint32_t ch, std::size_t from_frame) {
    float p = 0.0f;
    for (std::size_t i = from_frame * ch; i < interleaved.size(); i += ch) p = std::max(p, std::fabs(interleaved[i]));
    return p;
}

class EngineCore : public EngineOnSim {};

TEST_F(EngineCore, StartsOnTheDefaultDevicesAndCarriesTheToneWithItsLatency) {
    audio->set_source(kMicId, platform::sim::silence_source());
    // A chain without look-ahead stages, so the tone passes nearly unchanged.
    for (auto [path, value] : {std::pair{"denoise.enabled", false}, std::pair{"gate.enabled", false},
                               std::pair{"limiter.enabled", false}, std::pair{"compressor.enabled", false},
                               std::pair{"deesser.enabled", false}})
        ASSERT_TRUE(call("engine_set", {{"path", path}, {"value", value}}).ok) << path;
    ASSERT_TRUE(call("engine_set", {{"path", "gain.mode"}, {"value", "manual"}}).ok);
    // The echo canceller is a look-ahead stage too.
    ASSERT_TRUE(call("engine_set", {{"path", "aec.mode"}, {"value", "off"}}).ok);

    backend->clear_events();
    auto r = call("engine_start");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.value["running"].get<bool>());
    EXPECT_EQ(r.value["inputDevice"], kMic);
    EXPECT_EQ(r.value["outputDevice"], kFeed);
    EXPECT_EQ(r.value["sampleRate"], 48000);
    EXPECT_EQ(r.value["blockSize"], 480);
    EXPECT_TRUE(backend->wait_event("engine:status", 1s));
    EXPECT_EQ(audio->running_streams(kMicId), 1u);
    EXPECT_EQ(audio->running_streams(kFeedId), 1u);

    run_for(500ms);
    // The tone starts now; what the virtual microphone played is counted from now too.
    audio->set_source(kMicId, platform::sim::sine_source(1000.0, 0.25f));
    audio->clear_rendered(kFeedId);
    run_for(1000ms);
    const auto out = audio->rendered(kFeedId);
    const auto ch = audio->channels(kFeedId);
    const std::size_t onset = first_loud(out, ch, 0.05f);
    ASSERT_NE(onset, SIZE_MAX) << "no tone on the virtual microphone";
    // One block for the capture packet, two for the output device's shared buffer (two
    // periods); the loop itself adds nothing. The first loud sample of the sine comes a
    // few samples into its block.
    EXPECT_EQ(onset / 480, 3u) << onset;
    EXPECT_LT(onset % 480, 8u) << onset;
    EXPECT_NEAR(peak_after(out, ch, onset + 4800), 0.25f, 0.05f);
    EXPECT_EQ(audio->underrun_frames(kFeedId), 0u) << "the output ran dry while the loop ran";

    auto stopped = call("engine_stop");
    ASSERT_TRUE(stopped.ok);
    EXPECT_FALSE(stopped.value["running"].get<bool>());
    EXPECT_EQ(stopped.value["latencyMs"], 0.0);
    EXPECT_EQ(audio->running_streams(kMicId), 0u);
    EXPECT_EQ(audio->running_streams(kFeedId), 0u);
}

// What the monitor plays of the voice arrives as late as the status says, in each of
// the monitor's device modes: the device's own buffer plus the capture block, not a
// backlog that grows in between.
TEST_F(EngineCore, TheMonitorIsHeardAsLateAsItsEstimate) {
    for (auto [path, value] : {std::pair{"denoise.enabled", false}, std::pair{"gate.enabled", false},
                               std::pair{"limiter.enabled", false}, std::pair{"compressor.enabled", false},
                               std::pair{"deesser.enabled", false}})
        ASSERT_TRUE(call("engine_set", {{"path", path}, {"value", value}}).ok) << path;
    ASSERT_TRUE(call("engine_set", {{"path", "gain.mode"}, {"value", "manual"}}).ok);
    ASSERT_TRUE(call("engine_set", {{"path", "aec.mode"}, {"value", "off"}}).ok);
    ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", kPhones}}).ok);
    struct Case {
        const char* tap;
        const char* device_mode;
    } cases[] = {{"raw", "lowLatency"}, {"raw", "shared"}, {"raw", "exclusive"}, {"processed", "lowLatency"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tap) + " " + c.device_mode);
        ASSERT_TRUE(call("engine_set", {{"path", "sidetone.mode"}, {"value", c.tap}}).ok);
        ASSERT_TRUE(call("engine_set", {{"path", "sidetone.deviceMode"}, {"value", c.device_mode}}).ok);
        audio->set_source(kMicId, platform::sim::silence_source());
        ASSERT_TRUE(call("engine_start").ok);
        run_for(500ms);
        audio->set_source(kMicId, platform::sim::sine_source(1000.0, 0.25f));
        audio->clear_rendered(kPhonesId);
        run_for(1000ms);
        const auto out = audio->rendered(kPhonesId);
        const std::size_t onset = first_loud(out, audio->channels(kPhonesId), 0.05f);
        ASSERT_NE(onset, SIZE_MAX) << "nothing in the monitor";
        const double heard_ms = static_cast<double>(onset) / 48.0;
        const double estimate = status()["sidetone"]["latencyMs"].get<double>();
        EXPECT_NEAR(heard_ms, estimate, 10.0) << "heard after " << heard_ms << " ms, estimated " << estimate;
        ASSERT_TRUE(call("engine_stop").ok);
    }
}

TEST_F(EngineCore, MutingTakesEffectAtTheNextBlock) {
    audio->set_source(kMicId, platform::sim::sine_source(1000.0, 0.3f));
    ASSERT_TRUE(call("engine_set", {{"path", "denoise.enabled"}, {"value", false}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    run_for(500ms);
    ASSERT_GT(peak_after(audio->rendered(kFeedId), audio->channels(kFeedId), 0), 0.05f);

    backend->clear_events();
    auto r = call("engine_set", {{"path", "muted"}, {"value", true}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.value["muted"].get<bool>());
    // Meter records, loudness readouts and other modules' events flow all the while; the
    // change's own last event is the parameters.
    auto evs = backend->events();
    std::erase_if(evs, [](const Event& e) { return e.name == "engine:meters" || !e.name.starts_with("engine:"); });
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().name, "engine:params");
    // Whatever was queued before the change drains within the output buffer; after that
    // only silence.
    run_for(200ms);
    audio->clear_rendered(kFeedId);
    run_for(300ms);
    const auto after = audio->rendered(kFeedId);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(peak_after(after, audio->channels(kFeedId), 0), 0.0f);
}

TEST_F(EngineCore, AudioThreadNeitherAllocatesNorLocks) {
    audio->set_source(kMicId, platform::sim::sine_source(440.0, 0.3f));
    ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", kPhones}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    bnk::alloc_count::start_counting(&bnk::engine::on_audio_thread);
    g_audio_locks = 0;
    const auto before = engine::MIC_HEARTBEAT_MS.load();
    for (int i = 0; i < 20; ++i) {
        run_for(100ms);
        // Parameter changes mid-run: a new block each time.
        ASSERT_TRUE(call("engine_set", {{"path", "gain.db"}, {"value", static_cast<double>(i % 6)}}).ok);
        ASSERT_TRUE(call("engine_set", {{"path", "sidetone.mode"}, {"value", i % 2 ? "processed" : "raw"}}).ok);
        ASSERT_TRUE(call("engine_set", {{"path", "sidetone.skipSlow"}, {"value", i % 3 == 0}}).ok);
        // Switching the denoiser off and on swaps suppressor states made elsewhere.
        ASSERT_TRUE(call("engine_set", {{"path", "denoise.enabled"}, {"value", i % 2 == 0}}).ok);
    }
    EXPECT_NE(engine::MIC_HEARTBEAT_MS.load(), before) << "the loop did not run";
    bnk::alloc_count::stop_counting();
    EXPECT_EQ(bnk::alloc_count::allocations(), 0u);
    EXPECT_EQ(g_audio_locks.load(), 0u);
}

TEST_F(EngineCore, GameModeSwapsTheSuppressorWithoutAllocatingOrLocking) {
    audio->set_source(kMicId, platform::sim::sine_source(440.0, 0.3f));
    ASSERT_TRUE(call("engine_start").ok);
    run_for(200ms);
    bnk::alloc_count::start_counting(&bnk::engine::on_audio_thread);
    g_audio_locks = 0;
    const auto before = engine::MIC_HEARTBEAT_MS.load();
    for (int i = 0; i < 8; ++i) {
        // The light suppressor in and out, and the stage switched off once in between.
        engine::set_game_light_denoise(*engine, i % 2 == 0);
        run_for(60ms);
        if (i == 4 || i == 5) {
            ASSERT_TRUE(call("engine_set", {{"path", "denoise.enabled"}, {"value", i == 5}}).ok);
        }
    }
    EXPECT_NE(engine::MIC_HEARTBEAT_MS.load(), before) << "the loop did not run";
    bnk::alloc_count::stop_counting();
    EXPECT_EQ(bnk::alloc_count::allocations(), 0u);
    EXPECT_EQ(g_audio_locks.load(), 0u);
    std::lock_guard g(engine->lock);
    EXPECT_FALSE(engine::compose_dsp_block(engine->core).chain.denoise_light);
    engine->core.game_light_denoise = true;
    EXPECT_TRUE(engine::compose_dsp_block(engine->core).chain.denoise_light);
}

TEST_F(EngineCore, UnpluggedInputEndsTheRunWithItsError) {
    ASSERT_TRUE(call("engine_start").ok);
    run_for(200ms);
    backend->clear_events();
    audio->unplug(kMicId);
    run_for(3500ms);
    auto s = status();
    EXPECT_FALSE(s["running"].get<bool>());
    EXPECT_EQ(s["error"], "The input device \"Microphone (USB Audio Device)\" stopped delivering audio (unplugged?)");
    // Every device thread of the run stops with it.
    EXPECT_EQ(audio->running_streams(kFeedId), 0u);
    // A status from before the unplug may still be in the queue: the page must be told
    // of the stop by some status after it.
    const bool told_stopped = eventually([&] {
        for (const auto& e : backend->events())
            if (e.name == "engine:status" && !e.value()["running"].get<bool>()) return true;
        return false;
    }, 20s);
    EXPECT_TRUE(told_stopped) << "no engine:status told the page the run stopped";
}

TEST_F(EngineCore, FailedStartsRollBackAndAnswerTheirText) {
    struct Case {
        const char* path;
        const char* device;
        const char* answer;
    } cases[] = {
        {"outputDevice", "Nowhere", "Output device: Audio device \"Nowhere\" was not found. Is it connected and enabled?"},
        {"inputDevice", "Nowhere", "Input device: Audio device \"Nowhere\" was not found. Is it connected and enabled?"},
        {"monitorDevice", "Nowhere", "Monitor device: Audio device \"Nowhere\" was not found. Is it connected and enabled?"},
        // A device's own text is told apart by its kind, not by the words in it.
        {"inputDevice", "Mic within reach",
         "Input device: Audio device \"Mic within reach\" was not found. Is it connected and enabled?"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(call("engine_set", {{"path", "inputDevice"}, {"value", kMic}}).ok);
        ASSERT_TRUE(call("engine_set", {{"path", "outputDevice"}, {"value", kFeed}}).ok);
        ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", nullptr}}).ok);
        ASSERT_TRUE(call("engine_set", {{"path", c.path}, {"value", c.device}}).ok);
        auto r = call("engine_start");
        EXPECT_FALSE(r.ok) << c.path;
        EXPECT_EQ(r.error(), c.answer);
        EXPECT_EQ(audio->running_streams(kMicId), 0u) << c.path;
        EXPECT_EQ(audio->running_streams(kFeedId), 0u) << c.path;
        auto s = status();
        EXPECT_FALSE(s["running"].get<bool>());
        EXPECT_EQ(s["error"], c.answer);
    }
}

TEST_F(EngineCore, NoDevicesAnswersChooseAnInputFirst) {
    audio->remove_endpoint(kMicId);
    audio->clear_default(Flow::Capture);
    auto r = call("engine_start");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Choose an input device first");
    EXPECT_TRUE(call("engine_params").value["inputDevice"].is_null());
}

TEST_F(EngineCore, AFailingMonitorStopsOnlyTheMonitor) {
    audio->set_source(kMicId, platform::sim::sine_source(1000.0, 0.3f));
    ASSERT_TRUE(call("engine_set", {{"path", "denoise.enabled"}, {"value", false}}).ok);
    ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", kPhones}}).ok);
    auto r = call("engine_start");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["monitorDevice"], kPhones);
    run_for(300ms);
    EXPECT_GT(peak_after(audio->rendered(kPhonesId), audio->channels(kPhonesId), 0), 0.05f) << "no voice in the monitor";
    audio->unplug(kPhonesId);
    run_for(4000ms);
    audio->clear_rendered(kFeedId);
    run_for(500ms);
    EXPECT_GT(peak_after(audio->rendered(kFeedId), audio->channels(kFeedId), 0), 0.05f);
    auto s = status();
    EXPECT_TRUE(s["running"].get<bool>());
    EXPECT_THAT(s["error"].get<std::string>(), testing::StartsWith("Monitor device: The output device"));

    // Plugged in again, the monitor plays the voice again and no error is told.
    audio->set_state(kPhonesId, platform::EndpointState::Active);
    run_for(1500ms);
    audio->clear_rendered(kPhonesId);
    run_for(500ms);
    EXPECT_GT(peak_after(audio->rendered(kPhonesId), audio->channels(kPhonesId), 0), 0.05f)
        << "the monitor did not follow its device";
    s = status();
    EXPECT_TRUE(s["running"].get<bool>());
    EXPECT_TRUE(s["error"].is_null()) << s["error"];
}

TEST_F(EngineCore, SetAnswersTheRecordAndSavesTheLastOfABurst) {
    auto bad = call("engine_set", {{"path", "nope.nothing"}, {"value", 1}});
    ASSERT_FALSE(bad.ok);
    EXPECT_THAT(bad.error(), testing::HasSubstr("nope.nothing"));
    auto missing = call("engine_set", {{"path", "deesser.amount"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.error(), "command engine_set missing required key value");

    for (int i = 0; i <= 40; ++i) {
        auto r = call("engine_set", {{"path", "deesser.amount"}, {"value", i / 40.0}});
        ASSERT_TRUE(r.ok) << r.text;
    }
    engine::flush_engine_saves(*engine);
    EXPECT_LE(engine->saver.writes(), 41u);
    auto loaded = engine::load_engine_params_from(backend->data_dir() / "engine.json");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->deesser.amount, 1.0f);
    EXPECT_EQ(call("engine_params").value["deesser"]["amount"], 1.0);

    // Live-only paths never reach the file.
    ASSERT_TRUE(call("engine_set", {{"path", "monitorRaw"}, {"value", true}}).ok);
    engine::flush_engine_saves(*engine);
    EXPECT_FALSE(engine::load_engine_params_from(backend->data_dir() / "engine.json")->monitorRaw);
}

// Every parameter change announces the status, mostly as it was: the pollers of the
// audio state are woken only by a status that shows something new (the chain starting).
TEST_F(EngineCore, AStatusLikeTheLastWakesNoPoller) {
    auto& changes = platform::audio_changes();
    ASSERT_TRUE(call("engine_set", {{"path", "deesser.amount"}, {"value", 0.0}}).ok);
    int moved = 0;
    for (int i = 1; i <= 20; ++i) {
        const auto before = changes.generation();
        backend->clear_events();
        ASSERT_TRUE(call("engine_set", {{"path", "deesser.amount"}, {"value", i / 20.0}}).ok);
        ASSERT_TRUE(backend->wait_event("engine:status", 5s));
        if (changes.generation() != before) ++moved;
    }
    // The simulated machine may bump now and then on its own; each of these once did.
    EXPECT_LT(moved, 10);
    const auto before = changes.generation();
    ASSERT_TRUE(call("engine_start").ok);
    EXPECT_NE(changes.generation(), before);
}

TEST_F(EngineCore, ListsDevicesAndWritesRunState) {
    auto list = call("engine_list_devices");
    ASSERT_TRUE(list.ok);
    ASSERT_TRUE(list.value.is_array());
    bool mic = false;
    for (const auto& d : list.value)
        if (d["name"] == kMic) mic = d["direction"] == "capture" && d["isDefault"] == true;
    EXPECT_TRUE(mic);

    const auto path = backend->data_dir() / "run-state.json";
    ASSERT_TRUE(call("engine_start").ok);
    EXPECT_EQ((engine::read_run_state(path)), (engine::RunState{true, false}));
    ASSERT_TRUE(call("engine_stop").ok);
    EXPECT_EQ((engine::read_run_state(path)), (engine::RunState{false, false}));
}

// The run state goes through a synced sibling: a write that cannot finish leaves the
// previous state whole, and a finished one leaves no sibling behind.
TEST(RunStateFile, AFailedSaveKeepsThePreviousStateWhole) {
    TempDir home;
    HomeGuard guard{home.path()};
    const auto path = home.path() / ".config/Brannock/run-state.json";
    const auto tmp = home.path() / ".config/Brannock/run-state.json.tmp";
    engine::save_run_state(engine::Chain::Mic, true);
    ASSERT_EQ(engine::read_run_state(path), (engine::RunState{true, false}));
    // The sibling cannot be written (a folder stands in its place).
    std::filesystem::create_directory(tmp);
    engine::save_run_state(engine::Chain::Mic, false);
    engine::save_run_state(engine::Chain::Speakers, true);
    EXPECT_EQ(engine::read_run_state(path), (engine::RunState{true, false}));
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, engine::run_state_text({true, false}));
    std::filesystem::remove(tmp);
    engine::save_run_state(engine::Chain::Speakers, true);
    EXPECT_EQ(engine::read_run_state(path), (engine::RunState{true, true}));
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST(RunStateFile, ReaderAcceptsItsFormsAndRefusesDuplicates) {
    TempDir dir;
    const auto path = dir.path() / "run-state.json";
    struct Case {
        const char* text;
        engine::RunState want;
    } cases[] = {
        {"{\"mic\": true, \"speakers\": true}", {true, true}},
        {"{\"speakers\": true}", {false, true}},
        {"{\"mic\": true, \"mic\": true}", {false, false}},
        {"[true, false]", {true, false}},
        {"{\"mic\": true, \"other\": 3}", {true, false}},
        {"{\"mic\": true} x", {false, false}},
        {"", {false, false}},
        // A member of the wrong type, or an array that is not exactly both, is no state.
        {"{\"mic\": true, \"speakers\": 1}", {false, false}},
        {"{\"mic\": null}", {false, false}},
        {"[true]", {false, false}},
        {"[true, true, true]", {false, false}},
        {"[true, \"yes\"]", {false, false}},
        {"true", {false, false}},
        {"{\"speakers\": true, \"other\": {\"a\": [1, {\"mic\": false}]}}", {false, true}},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::trunc) << c.text;
        EXPECT_EQ(engine::read_run_state(path), c.want) << c.text;
    }
    EXPECT_EQ(engine::run_state_text({true, false}), "{\n  \"mic\": true,\n  \"speakers\": false\n}");
}

// Resume: a chain that was running at a clean exit comes back; after an unclean one it
// stays off.
class Resume : public ::testing::Test {
protected:
    void launch(bool unclean) {
        const auto dir = home.path() / ".config" / "Brannock";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "run-state.json") << "{\"mic\": true, \"speakers\": false}";
        if (unclean) std::ofstream(dir / "engine-session.lock") << "mic\n";
        engine::EngineParams p;
        p.inputDevice = kMic;
        p.outputDevice = kFeed;
        ASSERT_TRUE(engine::save_engine_params_to(dir / "engine.json", p));
    }
    TempDir home;
    HomeGuard guard{home.path()};
};

TEST_F(Resume, ResumesAfterACleanExitOnly) {
    for (bool unclean : {false, true}) {
        launch(unclean);
        auto plat = std::make_shared<platform::sim::SimPlatform>(true);
        auto& a = plat->sim_audio();
        platform::sim::add_standard_endpoints(a);
        auto app = std::make_shared<shell::App>();
        engine::start_module(*app, plat);
        engine::start_workers(*app);
        auto e = app->try_state<engine::EngineShared>();
        ASSERT_TRUE(e);
        // Past the resume thread's 1.5 s wait, then real time for the start (generous for
        // the one that must come, a while for the one that must not).
        for (int i = 0; i < 200; ++i) a.advance(10ms);
        const auto until = std::chrono::steady_clock::now() + (unclean ? 3s : 20s);
        while (!e->chain_started.load() && std::chrono::steady_clock::now() < until) {
            a.advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(e->chain_started.load(), !unclean) << (unclean ? "unclean" : "clean");
        while_time_moves(a, [&] {
            engine::stop_module(*app);
            app->shutdown();
        });
        // A clean exit leaves the run state saying the chain ran, and no marker.
        EXPECT_TRUE(engine::read_run_state(home.path() / ".config/Brannock/run-state.json").mic);
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/Brannock/engine-session.lock"));
    }
}

}  // namespace
}  // namespace bnk::test
