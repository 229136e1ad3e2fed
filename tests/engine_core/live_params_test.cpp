// Batch changes and path reads of the live engine parameters, the resources the voice
// section loads, the block hold, and the engine's own block entries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/capture_loop.hpp"
#include "engine/dsp/voice/mod.hpp"
#include "engine/engine.hpp"
#include "engine/neural_load.hpp"
#include "engine/params/params_file.hpp"
#include "engine_fixture.hpp"
#include "platform/platform.hpp"
#include "harness.hpp"
#include "support/idle_wait.hpp"
#include "support/log_capture.hpp"

namespace bnk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using engine::ChangeList;

constexpr const char* kFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";
constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";

float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float s : samples) p = std::max(p, std::fabs(s));
    return p;
}

// A neural voice that counts how often it was loaded.
struct FakeVoice final : engine::NeuralVoice {
    std::uint32_t latency_blocks() const override { return 3; }
    engine::ResourceItem make_stage() override {
        return engine::ResourceItem{1, new int(7), [](void* o) { delete static_cast<int*>(o); }};
    }
};

class LiveParams : public EngineOnSim {
protected:
    std::atomic<int> loads{0};
    std::atomic<int> decodes{0};

    void install_loaders() {
        engine::VoiceLoaders l;
        l.load_neural = [this](const engine::NeuralVoiceConfig& c) -> Result<std::shared_ptr<engine::NeuralVoice>> {
            ++loads;
            if (c.model == "broken") return fail(std::string("the model file is damaged"));
            return std::make_shared<FakeVoice>();
        };
        l.decode_ambience = [this](const std::filesystem::path&, const std::string& name)
            -> Result<std::shared_ptr<const engine::dsp::AmbienceClip>> {
            ++decodes;
            auto clip = std::make_shared<engine::dsp::AmbienceClip>();
            clip->name = name;
            clip->samples.assign(480, 0.1f);
            return std::shared_ptr<const engine::dsp::AmbienceClip>(std::move(clip));
        };
        engine::set_voice_loaders(*engine, std::move(l));
    }
    Result<engine::EngineParams> batch(ChangeList changes) {
        return while_time_moves(*audio, [&] { return engine::engine_set_path(*engine, changes); });
    }
    engine::EngineCore& core() { return engine->core; }
    // Voices load on their own thread: waits (generously) until no load runs.
    void settle() {
        const bool ended = eventually(
            [&] {
                std::lock_guard g(engine->lock);
                return !engine::neural_loading(core());
            },
            30s);
        if (!ended) ADD_FAILURE() << "the neural voice load did not end";
    }
};

TEST_F(LiveParams, BatchesApplyWholeOrNotAtAll) {
    const auto before = engine::engine_params_snapshot(*engine);
    // A restart path is refused before anything changes, even among valid pairs.
    auto r = batch({{"gain.db", 3.0}, {"sidetone.deviceMode", "shared"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sidetone.deviceMode cannot be part of an A/B or a snapshot");
    EXPECT_EQ(engine::engine_params_snapshot(*engine), before);
    // The second pair fails: the first does not stay either.
    r = batch({{"gain.db", 3.0}, {"deesser.amount", "lots"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("deesser.amount"), std::string::npos) << r.error();
    EXPECT_EQ(engine::engine_params_snapshot(*engine), before);

    // With the engine stopped a batch still changes the record, saves it and tells the
    // front-end.
    backend->clear_events();
    r = batch({{"gain.db", 3.0}, {"eq.1.gain", -4.5}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->gain.db, 3.0f);
    EXPECT_EQ(r->eq[1].gain, -4.5f);
    ASSERT_TRUE(backend->wait_event("engine:params", 1s));
    engine::flush_engine_saves(*engine);
    auto saved = engine::load_engine_params_from(backend->data_dir() / "engine.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->eq[1].gain, -4.5f);

    // The assistant's access is the same pair of operations.
    engine::EngineParamAccess access(engine);
    ASSERT_TRUE(access.write({{"deesser.amount", 0.25}}));
    EXPECT_EQ(access.read("deesser.amount"), json(0.25));
    EXPECT_EQ(access.write({{"inputDevice", "x"}}).error(), "inputDevice cannot be part of an A/B or a snapshot");
}

// A stage goes back to its defaults in one change; its switch, the other stages and the
// producer's lock stay as they were.
TEST_F(LiveParams, AStageResetsToItsDefaultsKeepingItsSwitch) {
    const auto d = engine::EngineParams::defaults();
    ASSERT_TRUE(batch({{"compressor.enabled", false}, {"compressor.ratio", 8.0}, {"compressor.knee", 1.0},
                       {"denoise.strength", 0.3}, {"denoise.ceiling", 0.5},
                       {"denoise.lock", true}, {"eq.1.enabled", true}, {"eq.1.gain", -4.5}, {"eq.2.kind", "notch"},
                       {"enhance.exciter.enabled", true}, {"enhance.exciter.amount", 0.9}, {"enhance.bass.freqHz", 90.0},
                       {"gain.mode", "manual"}, {"gain.trimDb", 4.0}}));
    backend->clear_events();
    auto r = call("engine_reset_stage", {{"stage", "compressor"}});
    ASSERT_TRUE(r.ok) << r.error();
    auto p = engine::engine_params_snapshot(*engine);
    EXPECT_FALSE(p.compressor.enabled);
    EXPECT_EQ(p.compressor.ratio, d.compressor.ratio);
    EXPECT_EQ(p.compressor.knee, d.compressor.knee);
    EXPECT_EQ(p.eq[1].gain, -4.5f);
    EXPECT_EQ(r.value["compressor"]["ratio"], json(d.compressor.ratio));
    ASSERT_TRUE(backend->wait_event("engine:params", 1s));

    for (const char* stage : {"denoise", "eq", "enhance", "gain"}) ASSERT_TRUE(call("engine_reset_stage", {{"stage", stage}}).ok) << stage;
    p = engine::engine_params_snapshot(*engine);
    EXPECT_EQ(p.eq, d.eq);
    EXPECT_EQ(p.gain, d.gain);
    EXPECT_TRUE(p.denoise.lock);
    p.denoise.lock = d.denoise.lock;
    EXPECT_EQ(p.denoise, d.denoise);
    EXPECT_TRUE(p.enhance.exciter.enabled);
    EXPECT_EQ(p.enhance.exciter.amount, d.enhance.exciter.amount);
    EXPECT_EQ(p.enhance.bass, d.enhance.bass);
    engine::flush_engine_saves(*engine);
    auto saved = engine::load_engine_params_from(backend->data_dir() / "engine.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->eq, d.eq);

    auto bad = call("engine_reset_stage", {{"stage", "voice"}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.error().rfind("No chain stage \"voice\" to reset", 0), 0u) << bad.error();
}

TEST_F(LiveParams, ReadsAValueByPath) {
    ASSERT_TRUE(batch({{"eq.1.gain", 2.5}}));
    struct Case {
        const char* path;
        std::optional<json> want;
    } cases[] = {
        {"eq.1.gain", json(2.5)},
        {"denoise.enabled", json(true)},
        {"denoise.nothing", std::nullopt},
        {"eq.9.gain", std::nullopt},
        {"eq.01.gain", std::nullopt},
        {"eq.+1.gain", std::nullopt},
        {"", std::nullopt},
        {"eq.~2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::engine_read_param_path(*engine, c.path), c.want) << c.path;
    const auto whole_eq = engine::engine_read_param_path(*engine, "eq");
    ASSERT_TRUE(whole_eq && whole_eq->is_array());
}

TEST_F(LiveParams, NeuralVoiceLoadsOnlyWhenItsModelChanges) {
    // The voice module's own loader comes with start-up: a model that is not in the
    // models folder leaves the change in force and the status says why.
    ASSERT_TRUE(batch({{"voice.neural.model", "alto"}, {"voice.neural.enabled", true}}));
    settle();
    {
        std::lock_guard g(engine->lock);
        EXPECT_EQ(core().neural_error, "Model \"alto\" is not in the models folder");
        EXPECT_FALSE(core().neural_voice);
    }
    install_loaders();  // loads what the record names
    ASSERT_TRUE(batch({{"voice.neural.model", "alto"}, {"voice.neural.enabled", true}}));
    settle();
    EXPECT_EQ(loads.load(), 1);
    std::shared_ptr<engine::NeuralControl> control;
    {
        std::lock_guard g(engine->lock);
        ASSERT_TRUE(core().neural_voice);
        EXPECT_EQ(core().neural_blocks, 3u);
        control = core().neural_voice->control;
        EXPECT_EQ(engine::compose_dsp_block(core()).voice.neuralLatency, 1440u);
    }
    // Pitch and retrieval rate reach the running voice without a reload.
    ASSERT_TRUE(batch({{"voice.neural.pitch", 2.5}}));
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(control->pitch_cents.load(), 250);
    ASSERT_TRUE(batch({{"voice.neural.indexRate", 0.75}}));
    EXPECT_EQ(control->index_rate.load(), 0.75f);
    EXPECT_EQ(loads.load(), 1);
    // The chunk size needs the model again.
    ASSERT_TRUE(batch({{"voice.neural.chunkMs", 200}}));
    settle();
    EXPECT_EQ(loads.load(), 2);
    // A model that does not load: the change stands (the load runs after it), no voice
    // stays loaded and the status keeps the loader's text.
    ASSERT_TRUE(batch({{"voice.neural.model", "broken"}}));
    settle();
    EXPECT_EQ(engine::engine_params_snapshot(*engine).voice.neural.model, "broken");
    std::lock_guard g(engine->lock);
    EXPECT_FALSE(core().neural_voice);
    EXPECT_FALSE(core().neural_blocks);
    EXPECT_EQ(core().neural_error, "the model file is damaged");
}

TEST_F(LiveParams, ALoadOvertakenByALaterChangeIsDropped) {
    install_loaders();
    // Two changes in a row: only the second model is installed, whatever order the
    // loading threads finish in.
    ASSERT_TRUE(batch({{"voice.neural.model", "alto"}, {"voice.neural.enabled", true}}));
    ASSERT_TRUE(batch({{"voice.neural.model", "tenor"}}));
    settle();
    std::lock_guard g(engine->lock);
    EXPECT_TRUE(core().neural_voice);
    EXPECT_FALSE(core().neural_error);
    EXPECT_FALSE(engine::neural_loading(core()));
}

// Loads run one at a time on one thread: changes made while a model loads wait their turn
// (only the newest is loaded), and the engine's end waits for the load in progress.
TEST_F(LiveParams, OneLoaderAtATimeJoinedWhenTheEngineEnds) {
    std::mutex m;
    std::condition_variable cv;
    bool gate_open = false;
    std::atomic<int> running{0}, most{0}, done{0};
    engine::VoiceLoaders l;
    l.load_neural = [&](const engine::NeuralVoiceConfig&) -> Result<std::shared_ptr<engine::NeuralVoice>> {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
        {
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return gate_open; });
        }
        --running;
        ++done;
        return std::make_shared<FakeVoice>();
    };
    engine::set_voice_loaders(*engine, std::move(l));
    auto open_gate = [&](bool open) {
        {
            std::lock_guard g(m);
            gate_open = open;
        }
        cv.notify_all();
    };
    auto until_running = [&] {
        EXPECT_TRUE(eventually([&] { return running.load() != 0; }, 20s));
        ASSERT_EQ(running.load(), 1);
    };
    ASSERT_TRUE(batch({{"voice.neural.model", "a"}, {"voice.neural.enabled", true}}));
    until_running();
    for (const char* model : {"b", "c", "d"}) ASSERT_TRUE(batch({{"voice.neural.model", model}}));
    open_gate(true);
    settle();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(done.load(), 2);  // "a", then only the newest, "d"
    {
        std::lock_guard g(engine->lock);
        EXPECT_TRUE(core().neural_voice);
        EXPECT_FALSE(core().neural_error);
    }

    open_gate(false);
    ASSERT_TRUE(batch({{"voice.neural.model", "e"}}));
    until_running();
    // The back end ends first; the test's handle is then the engine's last.
    end_backend();
    std::atomic<bool> ended{false};
    std::thread closer([&] {
        engine.reset();
        ended = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended.load()) << "the engine ended with its loader still running";
    open_gate(true);
    closer.join();
    EXPECT_EQ(done.load(), 3);
}

TEST_F(LiveParams, AParkedVoiceReloadsInTheBackgroundWhenWanted) {
    install_loaders();
    ASSERT_TRUE(batch({{"voice.neural.model", "alto"}, {"voice.neural.enabled", true}}));
    settle();
    {
        std::lock_guard g(engine->lock);
        core().neural_voice.reset();
        core().neural_blocks.reset();
        core().neural_parked = "idle";
    }
    // Not wanted while the voice effects are off; forced, it reloads anyway.
    engine::reload_neural_voice(*engine, false);
    EXPECT_EQ(loads.load(), 1);
    ASSERT_TRUE(batch({{"voice.enabled", true}}));  // a "voice." change asks for the reload
    EXPECT_TRUE(eventually([&] { return loads.load() >= 2; }, 20s));
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard g(engine->lock);
            return !core().neural_reload_in_flight;
        },
        20s));
    std::lock_guard g(engine->lock);
    EXPECT_EQ(loads.load(), 2);
    EXPECT_TRUE(core().neural_voice);
    EXPECT_FALSE(core().neural_parked);
    EXPECT_EQ(core().neural_blocks, 3u);
}

TEST_F(LiveParams, AmbienceFileMustBeInItsFolder) {
    const auto folder = backend->data_dir() / "ambience";
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "rain.wav") << "RIFF";
    std::ofstream(backend->data_dir() / "outside.wav") << "RIFF";

    // The voice module's decoder answers for a file that is not audio, as it comes.
    auto r = batch({{"voice.ambience.file", "rain.wav"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("rain.wav"), std::string::npos) << r.error();

    install_loaders();
    for (const char* name : {"missing.wav", "sub", "../outside.wav", "..", "sub/../rain.wav"}) {
        r = batch({{"voice.ambience.file", name}});
        if (!r) {  // the setter may refuse the name itself
            EXPECT_TRUE(r.error() == fmt::format("Ambience file \"{}\" is not in the ambience folder", name) ||
                        r.error().find("voice.ambience.file") != std::string::npos)
                << r.error();
        }
        EXPECT_FALSE(r) << name;
        EXPECT_FALSE(engine::engine_params_snapshot(*engine).voice.ambience.file) << name;
    }
    ASSERT_TRUE(batch({{"voice.ambience.file", "rain.wav"}}));
    EXPECT_EQ(decodes.load(), 1);
    {
        std::lock_guard g(engine->lock);
        ASSERT_TRUE(core().ambience);
        EXPECT_EQ(core().ambience->name, "rain.wav");
    }
    // A failing change keeps the clip loaded before; an absent name releases it.
    EXPECT_FALSE(batch({{"voice.ambience.file", "missing.wav"}}));
    {
        std::lock_guard g(engine->lock);
        EXPECT_TRUE(core().ambience);
    }
    ASSERT_TRUE(batch({{"voice.ambience.file", nullptr}}));
    std::lock_guard g(engine->lock);
    EXPECT_FALSE(core().ambience);
}

TEST_F(LiveParams, ResourcesThatDoNotLoadAtStartAreLoggedAndLeftOut) {
    // engine.json names a clip that is not there and a voice that does not load: the
    // engine starts without them, each with its warning.
    {
        std::lock_guard g(engine->lock);
        core().params.voice.ambience.file = "gone.wav";
        core().params.voice.neural.model = "broken";
        core().params.voice.neural.enabled = true;
    }
    capture_logs();
    install_loaders();
    settle();
    EXPECT_EQ(logged_starting("engine: ambience: "),
              std::vector<std::string>{"engine: ambience: Ambience file \"gone.wav\" is not in the ambience folder"});
    EXPECT_EQ(logged_starting("engine: neural voice: "),
              std::vector<std::string>{"engine: neural voice: the model file is damaged"});
    std::lock_guard g(engine->lock);
    EXPECT_FALSE(core().ambience);
    EXPECT_FALSE(core().neural_voice);
}

TEST_F(LiveParams, AHeldBlockIsNotPublished) {
    audio->set_source(kMicId, platform::sim::sine_source(440.0, 0.3f));
    // The echo canceller switching on publishes the block of its own accord, which would
    // carry the held change whenever its start comes late.
    ASSERT_TRUE(batch({{"denoise.enabled", false}, {"aec.mode", "off"}}));
    ASSERT_TRUE(call("engine_start").ok);
    run_for(300ms);
    // The feed's loudest sample over 300 ms, once the last change has had time to land.
    const auto heard = [&] {
        run_for(300ms);
        audio->clear_rendered(kFeedId);
        run_for(300ms);
        return peak(audio->rendered(kFeedId));
    };
    // Held, a batch and a single-path change (as other modules make on their own
    // threads) both store the mute, and the audio thread keeps its block.
    engine::set_block_hold(*engine, "glide");
    ASSERT_TRUE(call("engine_set", {{"path", "muted"}, {"value", true}}).ok);
    EXPECT_GT(heard(), 0.01f) << "a single-path change replaced the held block";
    ASSERT_TRUE(batch({{"muted", true}}));
    EXPECT_TRUE(engine::engine_params_snapshot(*engine).muted);
    EXPECT_GT(heard(), 0.01f) << "a batch replaced the held block";
    engine::set_block_hold(*engine, std::nullopt);
    ASSERT_TRUE(batch({{"muted", true}}));
    EXPECT_EQ(heard(), 0.0f);
}

TEST_F(LiveParams, StopResetsTheMixersReadingOfTheMic) {
    audio->set_source(kMicId, platform::sim::sine_source(440.0, 0.3f));
    ASSERT_TRUE(call("engine_start").ok);
    run_for(500ms);
    EXPECT_GT(engine::MIC_PEAK_DB.load(), -60.0f);
    const auto now_ms = [&] {
        return static_cast<std::uint64_t>(engine->platform().clock().steady_now().time_since_epoch().count() /
                                          1'000'000);
    };
    // The stop stamps the reading while it runs: between the call and its answer.
    const auto before = now_ms();
    ASSERT_TRUE(call("engine_stop").ok);
    const auto after = now_ms();
    EXPECT_FALSE(engine::MIC_VOICE_ACTIVE.load());
    EXPECT_EQ(engine::MIC_PEAK_DB.load(), -100.0f);
    EXPECT_GE(engine::MIC_HEARTBEAT_MS.load(), before + 1);
    EXPECT_LE(engine::MIC_HEARTBEAT_MS.load(), after + 1);
}

TEST_F(LiveParams, VirtualCableModeOnlyEverPicksTheCable) {
    struct Reset {
        ~Reset() { engine::VIRTUAL_CABLE_MODE.store(false); }
    } reset;
    engine::VIRTUAL_CABLE_MODE.store(true);
    // The cable is taken even though the product's own feed is listed first.
    ASSERT_TRUE(call("engine_set", {{"path", "outputDevice"}, {"value", nullptr}}).ok);
    auto r = call("engine_start");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["outputDevice"], "CABLE Input (VB-Audio Virtual Cable)");
    ASSERT_TRUE(call("engine_stop").ok);
    // Without the cable nothing else is chosen.
    audio->remove_endpoint("{0.0.0.00000000}.{sim-cable-input}");
    ASSERT_TRUE(call("engine_set", {{"path", "outputDevice"}, {"value", nullptr}}).ok);
    r = call("engine_start");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Choose an output device first");
    EXPECT_TRUE(call("engine_params").value["outputDevice"].is_null());
}

TEST_F(LiveParams, GameModeKeepsTheDeepModelOff) {
    std::lock_guard g(engine->lock);
    core().params.denoise.model = "deepfilter";  // the setter refuses it in this build
    EXPECT_TRUE(engine::compose_dsp_block(core()).chain.denoise_deep);
    core().game_light_denoise = true;
    EXPECT_FALSE(engine::compose_dsp_block(core()).chain.denoise_deep);
    EXPECT_TRUE(engine::compose_dsp_block(core()).chain.denoise_on);
}

}  // namespace
}  // namespace bnk::test
