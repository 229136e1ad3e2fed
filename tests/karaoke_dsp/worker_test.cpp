// The worker against a bus the test holds the chain's ends of: pipelines per generation,
// the delay prefill, the backing player as clock-driven source, the report and melody.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "alloc_counter.hpp"
#include "idle_wait.hpp"
#include "engine/dsp/karaoke/center.hpp"
#include "engine/dsp/karaoke/worker.hpp"
#include "platform/sim/sim_clock.hpp"

namespace bnk::engine::dsp::karaoke {
namespace {

using output::KaraokeBlock;

class ConstantModel final : public StemModel {
public:
    explicit ConstantModel(bool fails, std::string name = "test", std::size_t a = 1, StemGeometry geo = {4096, 1024})
        : fails_(fails), name_(std::move(name)), a_(a), geo_(geo) {}
    std::string name() const override { return name_; }
    std::size_t frames_per_call() const override { return a_; }
    std::size_t lookahead() const override { return a_ > 1 ? 4 : 0; }
    // A batching model works on 512 frames in all: with 24 a call, 4 are ahead and 508 - 24 = 484
    // behind. A model of one frame a call asks for neither.
    std::size_t context() const override { return a_ > 1 ? 508 - a_ : 0; }
    Status process(const SpectrumWindow&, std::span<float> masks) override {
        std::fill(masks.begin(), masks.end(), 0.0f);
        // `calls_` moves just on failures, and a failing model fails them all, so the number in
        // the text equals the worker's own count of calls.
        if (fails_) return fail("call " + std::to_string(++calls_) + " failed");
        return {};
    }
    StemGeometry geometry() const override { return geo_; }

private:
    bool fails_;
    std::string name_;
    int calls_ = 0;
    std::size_t a_;
    StemGeometry geo_;
};

// The chain's side of a bus, put where the worker looks for it.
struct Bus {
    rt::SpscProducer<KaraokeBlock> send;
    rt::SpscConsumer<KaraokeBlock> ret;
    // Builds both rings, keeps the sending and the receiving end here and leaves the opposite ends
    // in the process-wide slot, replacing what an earlier test left there. The mutex is the slot's
    // own.
    Bus() {
        auto s = rt::make_spsc_ring<KaraokeBlock>(output::kKaraokeQueueBlocks);
        auto r = rt::make_spsc_ring<KaraokeBlock>(output::kKaraokeQueueBlocks);
        auto ti = rt::make_spsc_ring<rt::SampleWriter>(4);
        auto tb = rt::make_spsc_ring<rt::SampleWriter>(5);
        send = std::move(s.producer);
        ret = std::move(r.consumer);
        auto& slots = output::karaoke_bus_slots();
        std::lock_guard g(slots.ends_m);
        slots.ends = output::KaraokeWorkerEnds{std::move(s.consumer), std::move(r.producer), std::move(ti.producer),
                                               std::move(tb.consumer)};
    }
    // Sends one block of a constant level. `tag` is the generation the worker compares to decide
    // on a rebuild. A full queue fails the assertion, so long tests run the worker between groups
    // of blocks.
    void block(std::uint32_t tag, float value = 0.0f) {
        KaraokeBlock b;
        b.samples.fill(value);
        b.run_id = tag;
        ASSERT_TRUE(send.try_push(b));
    }
    std::vector<KaraokeBlock> drain() {
        std::vector<KaraokeBlock> out;
        KaraokeBlock b;
        while (ret.try_pop(b)) out.push_back(b);
        return out;
    }
};

float peak(const KaraokeBlock& b) {
    float m = 0.0f;
    for (float x : b.samples) m = std::max(m, std::fabs(x));
    return m;
}

// The link comes first because the worker is built from it, and the bus is in its slot before the
// worker's first pass. Tests built on this leave the bus mode alone and rely on a waiting block
// being answered without it.
struct Fixture {
    std::shared_ptr<WorkerLink> link = std::make_shared<WorkerLink>();
    Bus bus;
    KaraokeWorker worker{link};
    // Kind 1 is the app's music, carried in the blocks; kind 2 is the backing player. Call it
    // before the first block, since the pipeline is built when a new tag arrives.
    void params(std::uint8_t kind, std::uint64_t delay = 0, bool remove = true, float tempo = 1.0f) {
        WorkerParams p;
        p.source_kind = kind;
        p.delay = delay;
        p.remove_vocals = remove;
        p.tempo = tempo;
        link->set_params(p);
    }
};

TEST(KaraokeWorker, IdleWithoutABusThenTakesIt) {
    auto link = std::make_shared<WorkerLink>();
    {
        auto& slots = output::karaoke_bus_slots();
        std::lock_guard g(slots.ends_m);
        // The slots outlive each test, so ends left by an earlier one are cleared to start without
        // a bus.
        slots.ends.reset();
    }
    KaraokeWorker w(link);
    EXPECT_EQ(w.pass(), KaraokeWorker::Pass::Idle);
    auto& slots = output::karaoke_bus_slots();
    {
        std::lock_guard g(slots.shared_m);
        if (!slots.shared) slots.shared = std::make_shared<output::KaraokeBusShared>();
        slots.shared->mode.store(0);
    }
    Bus bus;
    EXPECT_EQ(w.pass(), KaraokeWorker::Pass::Idle);  // the chain's bus, karaoke off
    slots.shared->mode.store(1);
    EXPECT_EQ(w.pass(), KaraokeWorker::Pass::Empty);
    bus.block(1);
    EXPECT_EQ(w.pass(), KaraokeWorker::Pass::Worked);
    bus.send = {};  // the chain stopped and dropped its end
    EXPECT_EQ(w.pass(), KaraokeWorker::Pass::Idle);
    slots.shared->mode.store(0);
    // The feed-tap ends stay behind for their own users.
    std::lock_guard g(slots.ends_m);
    ASSERT_TRUE(slots.ends);
    EXPECT_TRUE(slots.ends->tap_in);
    EXPECT_FALSE(slots.ends->sent);
}

// While karaoke is off the thread waits on a clock that does not move here: the wake
// of a start is what makes it take the bus and answer the first block.
TEST(KaraokeWorker, OffItSleepsUntilAStartWakesIt) {
    auto clock = std::make_shared<platform::sim::SimClock>();
    // The clock is process-wide, so the old one is kept and put back once the thread's scope has
    // ended.
    const auto saved = platform::clock_ptr();
    platform::set_clock(clock);
    auto& slots = output::karaoke_bus_slots();
    {
        std::lock_guard g(slots.shared_m);
        if (!slots.shared) slots.shared = std::make_shared<output::KaraokeBusShared>();
        slots.shared->mode.store(0);
    }
    Bus bus;
    auto link = std::make_shared<WorkerLink>();
    WorkerParams p;
    p.source_kind = 1;
    p.delay = 960;
    link->set_params(p);
    {
        auto thread = start_karaoke_worker(link);
        ASSERT_TRUE(thread) << thread.error();
        // Waits until the thread sleeps on the clock; a block pushed sooner might be found without
        // the wake and prove nothing.
        ASSERT_TRUE(test::eventually([&] { return clock->sleepers() > 0; }));
        // The block and the mode are in place before the wake. A worker woken too early could find
        // nothing to do and go back to a sleep this clock does not end.
        bus.block(9);
        slots.shared->mode.store(1);
        link->wake();
        EXPECT_TRUE(test::eventually([&] { return link->report().generation == 9u; }));
        EXPECT_EQ(bus.drain().size(), 2u);  // the delay, as silent blocks
        // Its 2 ms waits on this clock end with the time moving.
        clock->set_auto_advance(true);
        clock->advance(std::chrono::milliseconds(10));
    }
    slots.shared->mode.store(0);
    platform::set_clock(saved);
}

TEST(KaraokeWorker, TheDelayIsPrefilledAsSilentBlocks) {
    struct Case {
        std::uint64_t delay;
        std::size_t blocks;
    };
    for (const Case c : {Case{1920, 4}, Case{479, 0}, Case{480, 1}, Case{5760, 12}}) {
        SCOPED_TRACE(c.delay);
        Fixture f;
        f.params(1, c.delay);
        f.bus.block(7, 0.5f);
        f.worker.pass();
        const auto out = f.bus.drain();
        // Whole blocks are counted: 479 / 480 gives none, 1920 / 480 gives 4. The first block's
        // own music, at 0.5, is not among them, as 480 frames do not fill the separator's first
        // hop of 1024.
        ASSERT_EQ(out.size(), c.blocks);
        for (const auto& b : out) {
            EXPECT_EQ(b.run_id, 7u);
            EXPECT_EQ(peak(b), 0.0f);
        }
    }
}

TEST(KaraokeWorker, ANewTagRebuildsAndTheSameTagNever) {
    Fixture f;
    f.params(1);
    f.bus.block(3);
    f.worker.pass();
    EXPECT_EQ(f.worker.pipeline_generation(), 3u);
    EXPECT_EQ(f.link->report().model, "center");  // no model waiting: centre cancel
    // A model left now waits for the next generation.
    f.link->put_model(std::make_unique<ConstantModel>(false, "waiting"));
    for (int i = 0; i < 5; ++i) f.bus.block(3);
    f.worker.pass();
    EXPECT_EQ(f.link->report().model, "center");
    f.bus.block(4);
    f.worker.pass();
    EXPECT_EQ(f.worker.pipeline_generation(), 4u);
    EXPECT_EQ(f.link->report().model, "waiting");
    EXPECT_EQ(f.link->report().generation, 4u);
    // No new model: the separator's model is kept across generations.
    f.bus.block(5);
    f.worker.pass();
    EXPECT_EQ(f.link->report().model, "waiting");
    // The pipeline of tag 4 took the waiting model, so the link has none left.
    EXPECT_FALSE(f.link->take_model());
}

TEST(KaraokeWorker, AFailingModelIsReportedWithTheFallBackFlag) {
    Fixture f;
    f.params(1);
    f.link->put_model(std::make_unique<ConstantModel>(true));
    // 30 blocks are 14400 frames, 14 whole hops of 1024, which means 14 failing calls.
    for (int i = 0; i < 30; ++i) f.bus.block(1, 0.25f);
    f.worker.pass();
    const WorkerReport r = f.link->report();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, "call " + std::to_string(r.model_calls) + " failed");
    EXPECT_GT(r.model_calls, 10u);
    EXPECT_TRUE(r.fall_back);
    EXPECT_EQ(r.separator_delay, 3072u);
    EXPECT_EQ(r.shifter_delay, 3584u);
    // Zero masks: the music passes after both delays.
    const auto out = f.bus.drain();
    ASSERT_FALSE(out.empty());
    // The delays add up to 6656 frames, less than the 14400 sent, so the last block back already
    // carries the steady 0.25.
    EXPECT_NEAR(out.back().samples[0], 0.25f, 1e-3f);
}

// A 220 Hz sine on both channels, despite the name. Its peak of 8000 is 0.244 of full scale, which
// is what a check for more than 0.2 rests on.
std::shared_ptr<const BackingTrack> ramp_track(std::uint64_t frames) {
    auto t = std::make_shared<BackingTrack>();
    t->name = "ramp";
    t->frames = frames;
    t->samples.resize(2 * frames);
    for (std::uint64_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(8000.0 * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / 48000.0));
        t->samples[2 * i] = v;
        t->samples[2 * i + 1] = v;
    }
    return t;
}

TEST(KaraokeWorker, FileSourceWithoutVocalRemovalBuildsNoSeparator) {
    Fixture f;
    f.params(2, 1920, false);
    f.link->put_model(std::make_unique<ConstantModel>(false));
    f.link->player()->set_track(ramp_track(48000));
    ASSERT_TRUE(f.link->player()->set_playing(true));
    // The sent blocks hold silence and serve as the clock: each one is answered with a block of
    // the track. 20 blocks are 9600 frames, past the shifter's 3584, so the last one back is at
    // full level.
    for (int i = 0; i < 20; ++i) f.bus.block(9);
    f.worker.pass();
    EXPECT_FALSE(f.link->take_model());  // dropped, not kept waiting
    const WorkerReport r = f.link->report();
    EXPECT_EQ(r.model, "none");
    EXPECT_EQ(r.separator_delay, 0u);
    EXPECT_TRUE(f.link->melody().empty());
    const auto out = f.bus.drain();
    EXPECT_EQ(out.size(), 4u + 20u);  // the prefill, then one block per block sent
    EXPECT_GT(peak(out.back()), 0.2f);
}

TEST(KaraokeWorker, APausedPlayerAnswersEachBlockWithSilence) {
    Fixture f;
    f.params(2, 0, false);
    f.link->player()->set_track(ramp_track(48000));
    // The track is loaded but playing was not asked for. Blocks still come back one for one, so
    // the chain is not left short.
    for (int i = 0; i < 6; ++i) f.bus.block(2);
    f.worker.pass();
    const auto out = f.bus.drain();
    ASSERT_EQ(out.size(), 6u);
    for (const auto& b : out) EXPECT_EQ(peak(b), 0.0f);
}

TEST(KaraokeWorker, TheBackingPlaysAtItsTempo) {
    for (const float tempo : {0.5f, 1.0f, 1.5f}) {
        SCOPED_TRACE(tempo);
        Fixture f;
        f.params(2, 0, false, tempo);
        // At 1.5 the run uses about 360000 of these 960000 frames, so the end of the track does
        // not stop it.
        f.link->player()->set_track(ramp_track(48000 * 20));
        ASSERT_TRUE(f.link->player()->set_playing(true));
        for (int round = 0; round < 10; ++round) {
            for (int i = 0; i < 50; ++i) f.bus.block(1);
            f.worker.pass();
            f.bus.drain();
        }
        // 500 blocks of 480 frames: the track moved tempo × as far (give or take the queues).
        const double moved = static_cast<double>(f.link->player()->transport().position);
        EXPECT_NEAR(moved, 500.0 * 480.0 * tempo, 6000.0);
    }
}

TEST(KaraokeWorker, TheMelodyFollowsTheSeparatedVoice) {
    Fixture f;
    WorkerParams p;
    p.source_kind = 1;
    p.delay = 960;
    p.transpose = 2;
    f.link->set_params(p);
    // A centred A4 (440 Hz): the centre model hands it to the voice.
    for (int b = 0; b < 200; ++b) {
        KaraokeBlock blk;
        for (std::size_t i = 0; i < 480; ++i) {
            const double t = static_cast<double>(b * 480 + static_cast<int>(i)) / 48000.0;
            blk.samples[2 * i] = blk.samples[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t));
        }
        blk.run_id = 11;
        ASSERT_TRUE(f.bus.send.try_push(blk));
        if (b % 50 == 49) {
            f.worker.pass();
            f.bus.drain();
        }
    }
    const MelodyHistory m = f.link->melody();
    ASSERT_GT(m.size(), 100u);
    EXPECT_EQ(m.generation(), 11u);
    // The first point lies at the 960-frame prefill plus the shifter's 3584, which the voice still
    // has to pass after the separator; the separator's own 3072 is not in the sum. The next point
    // follows 192 frames later.
    EXPECT_EQ(m.at(0).position, 960u + 3584u);
    EXPECT_EQ(m.at(1).position, 960u + 3584u + 480u - 288u);
    // A4 is note 69, and the transpose of 2 makes it 71.
    EXPECT_NEAR(m.at(m.size() - 1).note, 71.0f, 0.1f);  // A4 plus the transpose
}

TEST(KaraokeWorker, BlocksAllocateNothingOnceThePipelineIsBuilt) {
    struct Case {
        const char* what;
        std::uint8_t kind;
        bool remove;
        std::size_t a;
        StemGeometry geo;
    };
    const Case cases[] = {
        {"app source, centre model", 1, true, 0, {}},
        {"app source, a model releasing 24 frames of 1115 at once", 1, true, 24, {4460, 1115}},
        {"backing track with vocal removal and a slow tempo", 2, true, 24, {4460, 1115}},
        {"backing track as it is", 2, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        WorkerParams p;
        p.source_kind = c.kind;
        p.remove_vocals = c.remove;
        p.delay = 5760;
        p.transpose = -3;
        p.tempo = 0.5f;
        f.link->set_params(p);
        // With `a` at 0 no model is left, so centre cancel does the work where vocals are removed.
        if (c.a) f.link->put_model(std::make_unique<ConstantModel>(false, "batch", c.a, c.geo));
        f.link->player()->set_track(ramp_track(48000 * 30));
        ASSERT_TRUE(f.link->player()->set_playing(true));
        auto blocks = [&](int n) {
            for (int i = 0; i < n; ++i) {
                f.bus.block(1, 0.1f);
                f.worker.pass();
                KaraokeBlock b;
                // Popped into one local block: drain() fills a vector, and its allocations would
                // be counted.
                while (f.bus.ret.try_pop(b)) {
                }
            }
        };
        blocks(3);  // builds the pipeline
        // Counting starts after the build. The 600 blocks are enough for the batching model to run
        // several times, so its large releases are covered too: 24 × 1115 = 26760 frames at once,
        // nearly 56 blocks.
        alloc_count::start_counting();
        blocks(600);
        alloc_count::stop_counting();
        EXPECT_EQ(alloc_count::allocations(), 0u);
        if (c.remove) {
            // At half tempo the track supplies about 603 × 240 = 144720 frames, 129 hops of 1115.
            // Five calls need 5 × 24 + 4 = 124 hops, so 5 is close to what that case can reach.
            EXPECT_GE(f.link->report().model_calls, 5u);  // the separator really ran, batches included
        }
    }
}

TEST(MelodyHistory, KeepsTheNewest2000OfOneGeneration) {
    MelodyHistory h;
    for (std::uint64_t i = 0; i < 2500; ++i) h.push(1, {i, 60.0f});
    ASSERT_EQ(h.size(), 2000u);
    EXPECT_EQ(h.at(0).position, 500u);
    EXPECT_EQ(h.at(1999).position, 2499u);
    // A point of another generation empties the history before it is added.
    h.push(2, {7, 61.0f});
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.generation(), 2u);
    EXPECT_EQ(h.points().front().position, 7u);
}

TEST(KaraokePlayer, LoopsAndTheTrackEnd) {
    struct Case {
        const char* what;
        bool loop_on;
        std::uint64_t start, end, from;
        std::uint64_t frames_read;  // of 3 × 4096 asked
        std::uint64_t position;
        bool playing;
    };
    // Track of 20000 frames.
    const Case cases[] = {
        {"no loop reaches the end and stops", false, 0, 0, 15000, 5000, 20000, false},
        {"a loop wraps", true, 1000, 9000, 8000, 3 * 4096, 1000 + (3 * 4096 - 1000) % 8000, true},
        {"a loop shorter than 0.1 s plays to the end", true, 1000, 5799, 15000, 5000, 20000, false},
        {"a loop starting past the track plays to the end", true, 25000, 40000, 15000, 5000, 20000, false},
        {"a loop end past the track ends at the track", true, 10000, 90000, 19000, 3 * 4096, 10000 + (3 * 4096 - 1000) % 10000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KaraokePlayer p;
        p.set_track(ramp_track(20000));
        ASSERT_TRUE(p.set_playing(true));
        p.edit_transport([&](Transport& t) {
            t.loop_on = c.loop_on;
            t.loop_start = c.start;
            t.loop_end = c.end;
            t.position = c.from;
        });
        std::vector<float> chunk(2 * 4096);
        std::uint64_t total = 0;
        // A read that meets the end returns fewer frames and the next returns none: 4096 + 904 + 0
        // = 5000.
        for (int i = 0; i < 3; ++i) total += p.read(chunk).frames;
        EXPECT_EQ(total, c.frames_read);
        EXPECT_EQ(p.transport().position, c.position);
        EXPECT_EQ(p.transport().playing, c.playing);
    }
}

TEST(KaraokePlayer, PlayingNeedsATrackAndRestartsFromTheEnd) {
    KaraokePlayer p;
    EXPECT_EQ(p.set_playing(true).error(), "Load a backing track first");
    p.set_track(ramp_track(1000));
    p.edit_transport([](Transport& t) { t.position = 1000; });
    // Position 1000 is the end of this track, so playing starts over at 0 instead of stopping at
    // once.
    ASSERT_TRUE(p.set_playing(true));
    EXPECT_EQ(p.transport().position, 0u);
    p.edit_transport([](Transport& t) { t.position = 500; });
    ASSERT_TRUE(p.set_playing(false));
    EXPECT_EQ(p.transport().position, 500u);
    // A failed load drops the old track and sets the position back to 0.
    p.set_track(fail("bad file"));
    EXPECT_FALSE(p.track());
    EXPECT_EQ(p.transport().position, 0u);
}

}  // namespace
}  // namespace bnk::engine::dsp::karaoke
