// The engine's ends of the modules that feed or tap the chain: virtual-mic outputs and
// their threads, the virtual mix, the soundboard feed, the record, sing and
// type-to-speak taps, the analysis thread, the glitch log; and the narrower live
// operations (tap tempo, output roles, device picking).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>

#include "engine/metering/analysis.hpp"
#include "engine/audio_thread.hpp"
#include "engine/capture_loop.hpp"
#include "engine/dsp/rack_node.hpp"
#include "engine/engine.hpp"
#include "engine/glitch_log.hpp"
#include "engine/handover.hpp"
#include "engine/vmix.hpp"
#include "engine_fixture.hpp"
#include "harness.hpp"
#include "platform/sim/sim_audio.hpp"
#include "replay/commands.hpp"
#include "platform/sim/sim_clock.hpp"
#include "shell/app.hpp"
#include "support/alloc_counter.hpp"
#include "rt_guard.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using engine::VmixBus;
using engine::VmixSources;

// The ids address the simulated endpoints directly, for sources, rendered audio and running
// streams. The names (`kStream`, `kPhones`) are what the hook's plan and the engine's settings
// take, so the two forms are not interchangeable.
constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";
constexpr const char* kStream = "Brannock Stream Mic (Input) (Brannock Virtual Audio)";
constexpr const char* kStreamId = "{0.0.0.00000000}.{sim-brannock-stream-feed}";
constexpr const char* kPhones = "Headphones (Sim Headset)";

// Largest absolute sample from index `from` on, which lets a caller skip the start of a recording.
// It gives 0 for an empty vector or a `from` past its end, so a caller that needs proof of sound
// must compare against a level above 0.
float peak(const std::vector<float>& v, std::size_t from = 0) {
    float p = 0.0f;
    for (std::size_t i = from; i < v.size(); ++i) p = std::max(p, std::fabs(v[i]));
    return p;
}

// Names of this process's threads.
std::vector<std::string> thread_names() {
    // Linux lists each thread of the process as a directory under /proc/self/task, with its name
    // in `comm`. The kernel keeps at most 15 characters of a name, so longer ones could not be
    // matched whole. A thread that ends between the listing and the read gives an empty string
    // here.
    std::vector<std::string> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (auto* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(f, name);
            out.push_back(name);
        }
        closedir(d);
    }
    return out;
}

// Answers each plan request with the same outputs and tap, and records what the engine reports
// back. `m` guards `opened` and the two counters. `plan` reads `outputs` and `tap` without it, so
// a test sets both before it installs the hook.
class VmicHook final : public engine::VirtualMicHook {
public:
    std::vector<engine::VirtualMicOutputPlan> outputs;
    bool tap = false;
    std::mutex m;
    std::vector<engine::VirtualMicOutput> opened;
    int started_calls = 0, stopped_calls = 0;

    std::optional<engine::VirtualMicPlan> plan(const std::string&) override {
        engine::VirtualMicPlan p;
        p.outputs = outputs;
        p.record_tap = tap;
        return p;
    }
    void started(const std::vector<engine::VirtualMicOutput>& o) override {
        std::lock_guard g(m);
        opened = o;
        ++started_calls;
    }
    void stopped() override {
        std::lock_guard g(m);
        ++stopped_calls;
    }
};

// A soundboard that plays a constant while the engine hosts it.
class Board final : public engine::SoundboardHostingHook,
                    public engine::SoundboardFeed,
                    public std::enable_shared_from_this<Board> {
public:
    // Atomic because `render` counts on the audio thread while the test reads from its own.
    // `level` is a plain float and has to stay unchanged while the engine hosts the board.
    std::atomic<int> handed{0}, taken{0};
    std::atomic<std::uint64_t> rendered{0};
    float level = 0.1f;
    // `shared_from_this` needs a board that a shared_ptr already owns, so tests create it with
    // make_shared; on a plain local object it would throw bad_weak_ptr.
    std::shared_ptr<engine::SoundboardFeed> hand_hosting_to_engine() override {
        ++handed;
        // The feed keeps the board alive while the audio thread still holds it.
        return shared_from_this();
    }
    void take_hosting_back() override { ++taken; }
    bool render(std::span<float> block) noexcept override {
        for (float& v : block) v = level;
        rendered.fetch_add(1);
        return true;
    }
};

// Gives the simulated microphone a steady 1 kHz tone with a peak of 0.25, the reference for the
// level checks below: whatever arrives at an output shows the gain applied on the way.
class Handover : public EngineOnSim {
protected:
    void SetUp() override {
        EngineOnSim::SetUp();
        audio->set_source(kMicId, platform::sim::sine_source(1000.0, 0.25f));
    }
    // The hooks are cleared before the base class ends the back end, since clearing them needs a
    // live engine. The result of the stop is ignored because a test may have stopped the engine
    // already. The guard covers a set-up that failed before there was an engine.
    void TearDown() override {
        // Stopped first, so no hook goes away under a running chain.
        if (backend && engine) {
            (void)call("engine_stop");
            engine::set_virtual_mic_hook(*engine, nullptr);
            engine::set_soundboard_hook(*engine, nullptr);
        }
        EngineOnSim::TearDown();
    }
    // Turns off the stages that would change the level and fixes the gain mode, so the 0.25 tone
    // can be checked against simple products. Without this, a level check would also depend on how
    // each stage reacts to a steady sine.
    void plain_chain() {
        for (const char* path : {"denoise.enabled", "gate.enabled", "limiter.enabled", "compressor.enabled"})
            ASSERT_TRUE(call("engine_set", {{"path", path}, {"value", false}}).ok) << path;
        ASSERT_TRUE(call("engine_set", {{"path", "gain.mode"}, {"value", "manual"}}).ok);
    }
};

// One planned output names a real endpoint and the other a device that does not exist. The start
// must still succeed: the failure shows only in that output's own error text and its latency of 0,
// while the first output streams.
TEST_F(Handover, VirtualMicOutputsStreamOnTheirOwnThreadsAndAMissingOneFailsNothing) {
    plain_chain();
    auto hook = std::make_shared<VmicHook>();
    hook->outputs = {{1, kStream, 1}, {2, "Nowhere Mic", 2}};
    engine::set_virtual_mic_hook(*engine, hook);

    auto r = call("engine_start");
    ASSERT_TRUE(r.ok) << r.text;
    {
        std::lock_guard g(hook->m);
        ASSERT_EQ(hook->started_calls, 1);
        ASSERT_EQ(hook->opened.size(), 2u);
        EXPECT_EQ(hook->opened[0].number, 1u);
        EXPECT_GT(hook->opened[0].latency_ms, 0.0f);
        EXPECT_FALSE(hook->opened[0].error->text);
        EXPECT_EQ(hook->opened[1].latency_ms, 0.0f);
        ASSERT_TRUE(hook->opened[1].error->text);
        EXPECT_THAT(*hook->opened[1].error->text, testing::HasSubstr("Nowhere Mic"));
    }
    EXPECT_THAT(thread_names(), testing::Contains("bnk-vmic-1"));
    // The start does not wait for the analysis thread, which names itself once it runs.
    EXPECT_TRUE(eventually([] {
        const auto names = thread_names();
        return std::ranges::find(names, "bnk-analysis") != names.end();
    }));
    // Exactly one stream on the endpoint: the output's thread has opened it, and nothing else
    // plays to it.
    EXPECT_EQ(audio->running_streams(kStreamId), 1u);

    // The first 300 ms cover the start, and clearing afterwards leaves only settled sound to
    // measure. Without the clear, the peak would include whatever the start produced.
    run_for(300ms);
    audio->clear_rendered(kStreamId);
    run_for(500ms);
    const auto out = audio->rendered(kStreamId);
    ASSERT_EQ(audio->channels(kStreamId), 2u);
    ASSERT_FALSE(out.empty());
    EXPECT_NEAR(peak(out), 0.25f, 0.05f);
    // Both sides carry the voice.
    float left = 0, right = 0;
    // The samples are interleaved, left at even and right at odd indexes. The `i + 1` bound keeps
    // the pair inside the vector.
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) left = std::max(left, out[i]), right = std::max(right, out[i + 1]);
    EXPECT_NEAR(left, right, 1e-6f);
    // The main output is unchanged by the virtual mix (unit gains).
    EXPECT_NEAR(peak(audio->rendered(kFeedId), 4800), 0.25f, 0.05f);

    // Unplugging the virtual microphone ends only that output.
    audio->unplug(kStreamId);
    // This is 400 steps of 10 ms of device time, not a real wait. It gives the output's thread
    // time to find its endpoint gone and record the error before the checks below.
    run_for(4000ms);
    EXPECT_TRUE(call("engine_status").value["running"].get<bool>());
    {
        std::lock_guard g(hook->m);
        ASSERT_TRUE(hook->opened[0].error->text);
        EXPECT_THAT(*hook->opened[0].error->text, testing::HasSubstr("stopped accepting audio"));
    }
    ASSERT_TRUE(call("engine_stop").ok);
    std::lock_guard g(hook->m);
    EXPECT_EQ(hook->stopped_calls, 1);
    // Checked without waiting, so the output's thread must already be gone when engine_stop
    // returns.
    EXPECT_THAT(thread_names(), testing::Not(testing::Contains("bnk-vmic-1")));
}

// The plug-in racks' ends: made afresh at every start from the racks' factory and run by
// the audio thread on every block, before the voice and after the chain.
TEST_F(Handover, RackNodesAreMadeAtEachStartAndRunOnTheAudioThread) {
    plain_chain();
    // Echo cancelling is off as well, so that the two racks are the only stages meant to change
    // the level.
    ASSERT_TRUE(call("engine_set", {{"path", "aec.mode"}, {"value", "off"}}).ok);
    struct Counts {
        std::atomic<int> made{0}, blocks{0}, elsewhere{0};
    };
    // Shared, because the factory stays in the engine after this body ends and each node holds the
    // counters too. References to locals would dangle during the tear-down.
    auto counts = std::make_shared<Counts>();
    class Halve final : public engine::dsp::MicRackNode {
    public:
        explicit Halve(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
        void process(std::span<float> block) noexcept override {
            c_->blocks.fetch_add(1);
            // Counted here and checked at the end, since a failed expectation inside `process`
            // would do test-framework work on the audio thread.
            if (!engine::on_audio_thread()) c_->elsewhere.fetch_add(1);
            for (float& v : block) v *= 0.5f;
        }

    private:
        std::shared_ptr<Counts> c_;
    };
    {
        std::lock_guard g(engine->neighbours_m);
        // The factory ignores which rack it is asked for, so both get a halving node. It is stored
        // under `neighbours_m`, and before the first start, because nodes are made while the
        // engine starts.
        engine->neighbours.rack_node = [counts](std::size_t) -> std::unique_ptr<engine::dsp::MicRackNode> {
            counts->made.fetch_add(1);
            return std::make_unique<Halve>(counts);
        };
    }
    // Two runs show that nodes are not carried over: `made` must be 2 after the first start and 4
    // after the second.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(call("engine_start").ok);
        EXPECT_EQ(counts->made.load(), 2 * run);
        run_for(300ms);
        // Only the settled part of this run is measured, so the second run cannot pass on sound
        // left from the first. The expected peak is 0.25 * 0.5 * 0.5 = 0.0625; with only one rack
        // working it would be 0.125, well outside the tolerance.
        audio->clear_rendered(kFeedId);
        run_for(500ms);
        // Both racks halve the tone: a quarter of it reaches the virtual microphone.
        EXPECT_NEAR(peak(audio->rendered(kFeedId), 4800), 0.0625f, 0.015f);
        ASSERT_TRUE(call("engine_stop").ok);
    }
    // Each node counts its own calls, so a block that passes through both racks adds two.
    EXPECT_GT(counts->blocks.load(), 100);
    EXPECT_EQ(counts->elsewhere.load(), 0);
}

// Everything the modules push or tap goes through its ring while the audio thread
// neither allocates nor locks.
TEST_F(Handover, TapsAndFeedsPassThroughWithoutAllocationOrLocks) {
    // The replay worker would take the record taps this test reads.
    bnk::replay::stop_module(backend->app());
    plain_chain();
    ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", kPhones}}).ok);
    ASSERT_TRUE(call("engine_set", {{"path", "soundboard.micVolume"}, {"value", 1.0}}).ok);
    auto hook = std::make_shared<VmicHook>();
    hook->outputs = {{1, kStream, 1}};
    hook->tap = true;
    engine::set_virtual_mic_hook(*engine, hook);
    auto board = std::make_shared<Board>();
    engine::set_soundboard_hook(*engine, board);
    // Shared, because the analysis thread may call the hooks until the engine stops in
    // the tear-down, after this body's locals are gone.
    auto counts = std::make_shared<std::array<std::atomic<std::uint64_t>, 2>>();
    // These names are only for the checks in this body. The hooks capture the shared pointer
    // itself, which keeps the array alive after the references are gone.
    auto& blocks = (*counts)[0];
    auto& ticks = (*counts)[1];
    auto hooks = std::make_shared<engine::AnalysisHooks>();
    hooks->on_block = [counts](std::span<const float> raw, std::span<const float> out) {
        // A block counts only if both the raw and the processed side arrive as full 480-sample
        // spans.
        if (raw.size() == 480 && out.size() == 480) (*counts)[0].fetch_add(1);
    };
    hooks->on_tick = [counts](const engine::MeterBlock&, std::uint64_t) { (*counts)[1].fetch_add(1); };
    engine::set_analysis_hooks(*engine, hooks);
    // Nothing reads this ring until the run is over, so its 400 places must hold the blocks of the
    // whole run: 1200 ms from the `run_for` calls plus the time that passes during commands.
    auto sing = rt::make_spsc_ring<engine::SingTapItem>(400);
    // The tap and the two flags below are process-wide, not part of this engine. They are taken
    // down again at the end so that later tests do not inherit them.
    engine::SingTap::instance().install(std::move(sing.producer), 0);
    engine::RECORD_WANTS_RAW = true;
    engine::RECORD_WANTS_VMICS = true;

    ASSERT_TRUE(call("engine_start").ok);
    EXPECT_EQ(board->handed.load(), 1);
    auto rec = engine::take_engine_record_tap(*engine);
    auto vrec = engine::take_vmic_record_tap(*engine);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(vrec);
    // Built before counting starts and shared as const, so the ten queued clips all use one set of
    // samples.
    auto phrase = std::make_shared<const engine::SpeechClip>(engine::SpeechClip{"typed speech", std::vector<float>(4800, 0.05f)});

    std::uint64_t rec_blocks = 0, with_board = 0;
    // The predicate limits the count to the audio thread; the commands and JSON on the test's
    // threads allocate freely. Counting begins after engine_start, so allocations made while
    // starting are left out.
    bnk::alloc_count::start_counting(&bnk::engine::on_audio_thread);
    g_audio_locks = 0;
    for (int i = 0; i < 10; ++i) {
        run_for(100ms);
        EXPECT_TRUE(engine::queue_speech_clip(*engine, static_cast<std::uint32_t>(i + 1), phrase, i % 3 == 0));
        // Mute goes on for even `i` and off for odd, so settings change while clips and taps are
        // in flight. The soundboard plane must read the same in either state.
        ASSERT_TRUE(call("engine_set", {{"path", "muted"}, {"value", i % 2 == 0}}).ok);
        engine::EngineRecBlock b;
        // Emptied on every pass so the record ring does not fill up during the run.
        while (rec.try_pop(b)) {
            ++rec_blocks;
            // With 480 samples to a plane, index 960 is the first sample of plane 2 and index 2399
            // the last of plane 4. The comparison with 0.1 is exact, so any gain other than 1
            // between the board and its plane would fail it.
            if (b.planes[2 * 480] == 0.1f && b.planes[5 * 480 - 1] == 0.0f) ++with_board;
        }
    }
    run_for(200ms);
    bnk::alloc_count::stop_counting();
    EXPECT_EQ(bnk::alloc_count::allocations(), 0u);
    EXPECT_EQ(g_audio_locks.load(), 0u);

    EXPECT_GT(board->rendered.load(), 50u);
    EXPECT_GT(rec_blocks, 50u);
    EXPECT_EQ(with_board, rec_blocks) << "the soundboard plane carries what the soundboard sent";
    EXPECT_GT(blocks.load(), 50u);
    EXPECT_GT(ticks.load(), 5u);
    std::optional<engine::SingTapItem> item;
    std::uint64_t items = 0, last = 0;
    // Block numbers must strictly rise, so a repeated or reordered block fails while a gap is
    // allowed. The first item has nothing to be compared with.
    while ((item = sing.consumer.try_pop())) {
        if (items > 0) {
            EXPECT_GT(item->block, last);
        }
        last = item->block;
        ++items;
    }
    EXPECT_GT(items, 50u);
    EXPECT_GT(vrec.size(), 50u);
    engine::SingTap::instance().remove();
    engine::RECORD_WANTS_RAW = false;
    engine::RECORD_WANTS_VMICS = false;
    ASSERT_TRUE(call("engine_stop").ok);
    // Hosting was handed over once at the start and must come back exactly once at the stop.
    EXPECT_EQ(board->taken.load(), 1);
}

// ---- the virtual mix ----

TEST(VirtualMix, MixBusPicksItsSourcesAndClamps) {
    // The three voice sources have different levels, so the output value alone tells which one the
    // bus picked: 0.5 processed, 0.25 raw, 0.125 host tap. The application block is interleaved
    // stereo, hence 960 samples.
    std::vector<float> processed(480, 0.5f), raw(480, 0.25f), host(480, 0.125f), board(480, 0.5f), looper(480, 0.5f);
    std::vector<float> app(960);
    for (std::size_t i = 0; i < 960; i += 2) app[i] = 0.2f, app[i + 1] = 0.4f;
    // The entries refer to the vectors above, which must outlive `src`. Entries not set here stay
    // empty and stand for sources that are absent, such as the guest's tap.
    VmixSources src;
    src.entries[engine::vmix_src::kProcessed] = processed;
    src.entries[engine::vmix_src::kRaw] = raw;
    src.entries[engine::vmix_src::kHostTap] = host;
    src.entries[engine::vmix_src::kSoundboard] = board;
    src.entries[engine::vmix_src::kLooper] = looper;
    src.entries[engine::vmix_src::kApps] = app;
    // Silences the other sources so that only the voice choice shows. As the cases use it, source
    // 0 is off, 1 processed and 3 raw; mic 0 is the whole mix and 1 the host.
    auto only_voice = [](std::uint8_t source, std::uint8_t mic) {
        VmixBus b;
        b.soundboard_gain = b.looper_gain = b.instrument_gain = 0.0f;
        b.voice_source = source;
        b.mic = mic;
        return b;
    };
    // In the last case, voice, soundboard and looper add up to 0.5 + 0.5 + 0.5 = 1.5, which must
    // come out as 1.0.
    struct Case {
        const char* what;
        VmixBus bus;
        float first;
    } cases[] = {
        {"processed voice", only_voice(1, 0), 0.5f},
        {"raw voice of the host uses the all-mic raw block", only_voice(3, 1), 0.25f},
        {"processed voice of the host uses its tap", only_voice(1, 1), 0.125f},
        {"a missing guest tap gives no voice", only_voice(1, 3), 0.0f},
        {"voice off", only_voice(0, 0), 0.0f},
        {"three sources clamp at full scale", VmixBus{}, 1.0f},
    };
    for (const auto& c : cases) {
        // Filled with 9 beforehand, so a bus that merely skips its block fails: silence has to be
        // written. The returned peak must match what was written, after clamping.
        std::vector<float> out(480, 9.0f);
        const float pk = engine::mix_bus(c.bus, src, out.data(), 480, 1);
        EXPECT_FLOAT_EQ(out[0], c.first) << c.what;
        EXPECT_FLOAT_EQ(pk, c.first) << c.what;
    }
    VmixBus off;
    off.enabled = false;
    std::vector<float> out(960, 9.0f);
    // The length counts samples over all channels: 960 with two channels is 480 frames. A disabled
    // bus still overwrites the block with zeros.
    EXPECT_EQ(engine::mix_bus(off, src, out.data(), 960, 2), 0.0f);
    EXPECT_EQ(peak(out), 0.0f);
    // An application send: averaged in a mono mix, kept in a stereo one.
    VmixBus apps = only_voice(0, 0);
    // The mono mix gives (0.2 + 0.4) / 2 = 0.3, while the stereo mix keeps 0.2 on the left and 0.4
    // on the right.
    apps.app_gains[0] = 1.0f;
    std::vector<float> mono(480), stereo(960);
    engine::mix_bus(apps, src, mono.data(), 480, 1);
    engine::mix_bus(apps, src, stereo.data(), 960, 2);
    EXPECT_FLOAT_EQ(mono[7], 0.3f);
    EXPECT_FLOAT_EQ(stereo[0], 0.2f);
    EXPECT_FLOAT_EQ(stereo[1], 0.4f);
}

// An application input stays silent until 1920 samples are queued, then gives 960 per pull.
// Running short, as with 500 queued, plays what is there but loses the priming, so 1920 are needed
// again. A backlog is cut to the start level first: 6000 becomes 1920, and the pull leaves 960.
TEST(VirtualMix, ApplicationInputsStartAtTheirLevelAndCatchUp) {
    struct Case {
        const char* what;
        bool primed_before;
        bool used;
        std::size_t queued;
        std::size_t left;
        bool audio;
        bool primed_after;
    } cases[] = {
        {"1919 queued, not primed: silence", false, true, 1919, 1919, false, false},
        {"1920 queued: primed, one block taken", false, true, 1920, 960, true, true},
        {"primed with 500: all taken, priming lost", true, true, 500, 0, true, false},
        {"primed with 6000: pulled back, then a block", true, true, 6000, 960, true, true},
        {"unused with 3000: trimmed to the start level", false, false, 3000, 1920, false, false},
    };
    for (const auto& c : cases) {
        auto buses = rt::make_triple_buffer<engine::VmixBuses>();
        engine::VmixBuses b{};
        b[0].app_gains[0] = c.used ? 1.0f : 0.0f;
        buses.writer.write(b);
        auto ring = rt::make_sample_ring(16384);
        std::array<rt::SampleReader, engine::VMIX_APPS> apps{};
        // A copy of the reader goes to the mix while the test keeps its own. Both work on the same
        // ring, which is how the test can drain it and check its size.
        apps[0] = ring.consumer;
        engine::VirtualMix mix(std::move(buses.reader), std::move(apps));
        // Makes the mix take up the gains written above. It has to come before the pull, which
        // tells used inputs from unused ones by those gains.
        mix.update_buses();
        std::vector<float> samples(c.primed_before ? 1920 : c.queued, 0.5f);
        ring.producer.push(samples);
        // Brings the input to primed with an empty ring: of the 1920 samples the pull takes 960
        // and the pop removes the other 960. The ring then holds exactly `queued` samples for the
        // pull under test.
        if (c.primed_before) {
            mix.pull_apps();  // primes and takes 960
            ring.consumer.pop(std::span<float>(std::vector<float>(960).data(), 960));
            std::vector<float> rest(c.queued, 0.5f);
            ring.producer.push(rest);
        }
        mix.pull_apps();
        EXPECT_EQ(ring.consumer.size(), c.left) << c.what;
        EXPECT_EQ(mix.has_audio(0), c.audio) << c.what;
        EXPECT_EQ(mix.primed(0), c.primed_after) << c.what;
    }
}

TEST(VirtualMix, AlignDelayDelaysAndCrossfadesAChange) {
    engine::AlignDelay line(2048);
    // The input counts up by one per sample, so each output value tells the delay: in the third
    // block the first input is 961, and 961 - 240 = 721 must come out.
    std::vector<float> in(480), out(480);
    for (int block = 0; block < 3; ++block) {
        for (std::size_t i = 0; i < 480; ++i) in[i] = static_cast<float>(block * 480 + i + 1);
        line.process(in, 240, out);
    }
    // After the first block's cross-fade from 0 the delay is a plain 240 samples.
    EXPECT_FLOAT_EQ(out[0], static_cast<float>(2 * 480 + 1 - 240));
    // Only the last sample of this block is checked, because the old and new delays are blended
    // until then: 1920 - 480 = 1440.
    for (std::size_t i = 0; i < 480; ++i) in[i] = static_cast<float>(3 * 480 + i + 1);
    line.process(in, 480, out);
    EXPECT_FLOAT_EQ(out[479], static_cast<float>(3 * 480 + 480 - 480));
    // A delay beyond the line's reach is cut to its capacity less one block, 2048 - 480 = 1568.
    line.process(in, 5000, out);
    EXPECT_EQ(line.delay(), 2048u - 480u);
}

// ---- smaller pieces ----

TEST(GlitchLog, CountsAndStampsEachGlitch) {
    // The log is shared by the whole process and may already hold glitches, so the checks compare
    // with the counts from before. The unknown source 7 must add neither a write nor an entry,
    // which is why the total rises by one and not two.
    const auto before = engine::glitch::glitch_count(2, 2);
    const auto writes = engine::glitch::glitch_writes();
    engine::glitch::record_glitch(2, 2);
    engine::glitch::record_glitch(7, 2);  // no such source
    EXPECT_EQ(engine::glitch::glitch_count(2, 2), before + 1);
    EXPECT_EQ(engine::glitch::glitch_writes(), writes + 1);
    const auto entries = engine::glitch::glitch_entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().source, 2);
    EXPECT_EQ(entries.back().kind, 2);
    EXPECT_GT(entries.back().unix_ms, 0u);
    EXPECT_EQ(engine::glitch::source_label(2), "Monitor output");
    EXPECT_EQ(engine::glitch::kind_label(5), "pluginMiss");
}

// With both devices present the Brannock endpoint wins although the cable is listed first; the
// cable is taken only when it is alone. With the last argument true, the Brannock endpoint is not
// picked and the output stays unset.
TEST(PickDevices, OutputFallsBackToTheCableOnlyOutsideCableMode) {
    using platform::DeviceEntry;
    std::vector<DeviceEntry> list = {
        {"c", "CABLE Input (VB-Audio Virtual Cable)", "render", false},
        {"b", "Brannock Microphone (Input) (Brannock Virtual Audio)", "render", false},
    };
    engine::EngineParams p;
    engine::pick_engine_devices(p, list);
    EXPECT_EQ(p.outputDevice, "Brannock Microphone (Input) (Brannock Virtual Audio)");
    engine::EngineParams q;
    engine::pick_engine_devices(q, {list[0]});
    EXPECT_EQ(q.outputDevice, "CABLE Input (VB-Audio Virtual Cable)");
    engine::EngineParams r;
    engine::pick_engine_devices(r, {list[1]}, true);
    EXPECT_FALSE(r.outputDevice);
}

TEST_F(Handover, TapTempoAndOutputRoles) {
    // One tap has no gap to measure, so the tempo keeps its 120. Gaps come from the simulated
    // clock: 500 ms gives 60000 / 500 = 120, and a further 400 ms makes the mean gap 450 ms, so
    // 133.33, rounded to 133.3.
    auto first = engine::music_tap_tempo(*engine);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->taps, 1u);
    EXPECT_EQ(first->params.music.tempo, 120.0f);
    backend->clock().advance(500ms);
    auto second = engine::music_tap_tempo(*engine);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->taps, 2u);
    EXPECT_EQ(second->params.music.tempo, 120.0f);
    backend->clock().advance(400ms);
    auto third = engine::music_tap_tempo(*engine);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->params.music.tempo, 133.3f);
    backend->clock().advance(2500ms);
    EXPECT_EQ(engine::music_tap_tempo(*engine)->taps, 1u) << "a long gap starts a new series";

    // The command answers the record in its event form and the taps held.
    backend->clock().advance(500ms);
    const auto answer = backend->call("music_tap");
    ASSERT_TRUE(answer.ok) << answer.text;
    // The tap 500 ms earlier went through the function and this one through the command, so a
    // count of 2 shows that both feed the same series.
    EXPECT_EQ(answer.value["taps"], 2);
    EXPECT_TRUE(answer.text.starts_with("{\"params\":{\"inputDevice\":")) << answer.text;

    ASSERT_TRUE(engine::set_music_source(*engine, true));
    EXPECT_EQ(engine::engine_params_snapshot(*engine).music.source, "midiClock");
    ASSERT_TRUE(engine::set_music_source(*engine, false));
    EXPECT_EQ(engine::engine_params_snapshot(*engine).music.source, "manual");

    auto changed = engine::set_output_role_device(*engine, engine::OutputRole::Monitor, {"id", kPhones});
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    // There are three outcomes: a change gives true, setting the same device again gives a value
    // of false, and a refusal gives no value at all. Hence the dereference here and none on the
    // next line.
    EXPECT_FALSE(*engine::set_output_role_device(*engine, engine::OutputRole::Monitor, {"id", kPhones}));
    EXPECT_FALSE(engine::set_output_role_device(*engine, engine::OutputRole::Mixer, {"id", kPhones}));

    // `held` is left at its default in the new parameters while the live setting is true. The
    // result must take `enabled` from the new ones and `held` from the live ones.
    engine::Voice v;
    v.enabled = true;
    ASSERT_TRUE(call("engine_set", {{"path", "voice.held"}, {"value", true}}).ok);
    auto replaced = engine::replace_voice_params(*engine, v);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->voice.enabled);
    EXPECT_TRUE(replaced->voice.held) << "a preset keeps the push-to-voice hold";
}

}  // namespace
}  // namespace bnk::test
