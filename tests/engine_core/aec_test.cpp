// Echo cancelling: the chain's hand-over, the worker's reference alignment, the canceller
// on a simulated room, the reference choice and its status, and the echo threads of a
// running engine on the simulated machine.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <numbers>
#include <random>
#include <vector>

#include "engine/aec.hpp"
#include "engine/dsp/aec.hpp"
#include "engine/audio_thread.hpp"
#include "engine/engine.hpp"
#include "engine_fixture.hpp"
#include "harness.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_audio.hpp"
#include "rt_guard.hpp"
#include "support/alloc_counter.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using engine::dsp::EchoLink;
using engine::dsp::EchoStats;
using platform::Flow;

// One block of the chain: 10 ms at 48 kHz. The room test moves its clock by 10 ms for each block
// of this size.
constexpr std::size_t B = 480;

// ---- hand-over --------------------------------------------------------------------------

struct LinkRig {
    // The test holds the worker's ends of both rings, and no worker runs. What the chain side sent
    // can be read here, and "finished" blocks appear only when a test pushes them.
    rt::SampleReader to_worker;
    rt::SampleWriter from_worker;
    std::unique_ptr<EchoLink> link = std::make_unique<EchoLink>();

    LinkRig() {
        auto in = rt::make_sample_ring(engine::dsp::kAecRingSamples);
        auto out = rt::make_sample_ring(engine::dsp::kAecRingSamples);
        link->mic_out = std::move(in.producer);
        link->clean_in = std::move(out.consumer);
        to_worker = std::move(in.consumer);
        from_worker = std::move(out.producer);
        link->stats = std::make_shared<EchoStats>();
        link->wake = std::make_shared<rt::Parker>();
    }
};

// One ramp that runs on across blocks: block 0 is 1 to 480, block 1 starts at 481. It never holds
// 0, so a 0 in the output can only be silence put in, and each value tells which sample it was.
// Floats hold these whole numbers exactly, so the tests compare with ==.
std::vector<float> ramp_block(std::size_t block) {
    std::vector<float> b(B);
    for (std::size_t i = 0; i < B; ++i) b[i] = static_cast<float>(block * B + i + 1);
    return b;
}

// Nothing is ever pushed to from_worker, so each of the ten calls has to fall back. Sample n of
// the stream must come out as the sample kAecFallbackDelay earlier, and as 0 while n is still
// below that delay. The delay has to run on across calls: a line that started afresh with each
// block would fail from the second block on.
TEST(EchoHandover, AStalledWorkerGivesTheMicrophoneAsLateAsCancelledAudioAndCountsEveryBlock) {
    LinkRig rig;
    for (std::size_t k = 0; k < 10; ++k) {
        auto blk = ramp_block(k);
        const auto r = engine::dsp::echo_handover(*rig.link, blk);
        EXPECT_FALSE(r.took_output);
        for (std::size_t i = 0; i < B; ++i) {
            // Signed on purpose: while the delay is longer than what has been sent, the difference
            // is negative, and unsigned arithmetic would wrap to a huge index instead of choosing
            // the 0.
            const std::int64_t src = static_cast<std::int64_t>(k * B + i) - static_cast<std::int64_t>(engine::dsp::kAecFallbackDelay);
            EXPECT_EQ(blk[i], src < 0 ? 0.0f : static_cast<float>(src + 1)) << k << "/" << i;
        }
    }
    EXPECT_EQ(rig.link->stats->late_blocks.load(), 10u);
    // Eight whole blocks fit in the worker's ring; the rest were never sent.
    EXPECT_EQ(rig.to_worker.size(), engine::dsp::kAecRingSamples);
    std::vector<float> first(B);
    // The front of the full ring is still the very first block, so a full ring turns new blocks
    // away and leaves the waiting ones as they are.
    rig.to_worker.pop(first);
    EXPECT_EQ(first, ramp_block(0));
}

// Three finished blocks wait, as after a worker that fell behind and caught up. One call has to
// hand out the third and empty the ring; giving out the first would leave every later block two
// blocks (20 ms) late for good.
TEST(EchoHandover, KeepsAtMostOneBlockOfBacklogAndTakesTheNewest) {
    LinkRig rig;
    for (float v : {1.0f, 2.0f, 3.0f}) {
        std::vector<float> done(B, v);
        rig.from_worker.push(done);
    }
    // The worker sets this flag when it runs; here the test sets it, and the hand-over has to pass
    // it on as r.live.
    rig.link->stats->last_block_live.store(true);
    auto blk = ramp_block(0);
    const auto r = engine::dsp::echo_handover(*rig.link, blk);
    EXPECT_TRUE(r.took_output);
    EXPECT_TRUE(r.live);
    EXPECT_EQ(blk, std::vector<float>(B, 3.0f));
    EXPECT_EQ(rig.link->clean_in.size(), 0u);
    EXPECT_EQ(rig.link->stats->late_blocks.load(), 0u);
    // The dry block still went to the worker.
    std::vector<float> sent(B);
    // The count is asserted first, because a short pop would leave zeros in `sent` and the
    // comparison below would then blame the contents.
    ASSERT_EQ(rig.to_worker.pop(sent), B);
    EXPECT_EQ(sent, ramp_block(0));
}

// ---- the worker's reference alignment ---------------------------------------------------

// Passes the microphone through and keeps the last reference frame it was given.
class RecordingCanceller final : public engine::dsp::EchoCanceller {
public:
    // The vector belongs to the test and has to outlive the canceller, which keeps only the
    // pointer.
    explicit RecordingCanceller(std::vector<float>* last) : last_(last) {}
    // Copied, because the tests look at the frame after process_block has returned.
    void render(std::span<const float> r) override { last_->assign(r.begin(), r.end()); }
    // The capture block is changed in place, so doing nothing hands the microphone through as it
    // came.
    void process(std::span<float>) override {}
    std::optional<float> erle_db() override { return std::nullopt; }
    std::optional<std::int32_t> delay_ms() override { return std::nullopt; }
    void reset() override {}

private:
    std::vector<float>* last_;
};

struct WorkerRig {
    // Declared before the worker, and so destroyed after it: the worker gets only a raw pointer to
    // this clock.
    std::shared_ptr<platform::sim::SimClock> clock = std::make_shared<platform::sim::SimClock>();
    rt::SampleWriter mic;
    rt::SampleWriter reference;
    rt::SampleReader out;
    std::shared_ptr<EchoStats> stats = std::make_shared<EchoStats>();
    // Filled by the default canceller through a pointer, so it too has to come before the worker.
    // It stays empty when a test brings its own canceller.
    std::vector<float> last_ref;
    std::optional<engine::dsp::AecWorker> worker;

    // Builds a worker that the tests drive by hand: block() calls process_block on the test's own
    // thread, so the counters can be checked exactly after each block. Without a module it gets
    // the recording canceller.
    explicit WorkerRig(std::unique_ptr<engine::dsp::EchoCanceller> module = nullptr) {
        auto in = rt::make_sample_ring(engine::dsp::kAecRingSamples);
        auto ref = rt::make_sample_ring(engine::dsp::kAecReferenceSamples);
        auto o = rt::make_sample_ring(engine::dsp::kAecRingSamples);
        mic = std::move(in.producer);
        reference = std::move(ref.producer);
        out = std::move(o.consumer);
        if (!module) module = std::make_unique<RecordingCanceller>(&last_ref);
        worker.emplace(std::move(module), std::move(in.consumer), std::move(ref.consumer), std::move(o.producer), stats,
                       std::make_shared<std::atomic<bool>>(false), std::make_shared<rt::Parker>(), clock.get());
        // Marks the reference as fresh from the start. A test that never moves the clock then has
        // a live reference throughout, without another tick.
        tick();
    }
    // Does the part of the thread that captures the reference: it notes the clock's present time
    // as the last sign of life. The worker judges by the age of this mark, not by how many samples
    // wait, whether the reference is still live.
    void tick() { stats->last_tick_ms.store(engine::dsp::echo_clock_ms(*clock)); }
    // All n samples have to fit, or the counts in the tests would be off. A failed ASSERT here
    // leaves only this helper; the test itself goes on.
    void feed_reference(std::size_t n, float v = 0.5f) {
        std::vector<float> r(n, v);
        ASSERT_EQ(reference.push(r), n);
    }
    // One whole turn of the worker: exactly one block goes in, and process_block must report that
    // it handled one. The output stays in `out` until a test pops it.
    void block(float v = 0.1f) {
        std::vector<float> m(B, v);
        ASSERT_EQ(mic.push(m), B);
        ASSERT_TRUE(worker->process_block());
    }
};

// Of the 9600 samples waiting, 8880 are skipped, which leaves 720, a block and a half. The block
// then uses 480 and 240 remain as a margin against the next delivery being late.
TEST(EchoWorker, ABurstOfReferenceIsSkippedDownToABlockAndAHalf) {
    WorkerRig rig;
    rig.feed_reference(9600);
    rig.block();
    EXPECT_EQ(rig.stats->dropped.load(), 8880u);
    EXPECT_EQ(rig.reference.size(), 240u);
    EXPECT_EQ(rig.stats->padded.load(), 0u);
    EXPECT_EQ(rig.stats->blocks_with_reference.load(), 1u);
    EXPECT_TRUE(rig.stats->last_block_live.load());
    // The block came back for the chain.
    EXPECT_EQ(rig.out.size(), B);
}

// The backlog is topped up to 1680 before each block, as if the reference came in a little faster
// than the microphone. That is too little for the big skip of the burst test, so it may stand for
// 49 blocks. From the 50th (50 x 10 ms) one sample goes with each block, 11 by the 60th; such
// small steps draw the backlog down without a jump in the alignment.
TEST(EchoWorker, AFastReferenceClockLosesOneSampleABlockAfterHalfASecond) {
    WorkerRig rig;
    for (int k = 1; k <= 60; ++k) {
        const std::size_t have = rig.reference.size();
        // A block uses 480 of the 1680, so 1200 are left and 480 are added. Once a sample is
        // dropped as well, 1199 are left and 481 are added, which keeps the excess standing.
        if (have < 1680) rig.feed_reference(1680 - have);
        rig.block();
        EXPECT_EQ(rig.stats->dropped.load(), k < 50 ? 0u : static_cast<std::uint64_t>(k - 49)) << k;
    }
}

// Two different shortages. A live reference with too few samples is used and filled up with zeros:
// 100 + 380 = 480. A reference without a recent tick is not used at all, however much of it waits.
TEST(EchoWorker, ShortReferenceIsPaddedAndAStaleOneIsDead) {
    WorkerRig rig;
    rig.feed_reference(100);
    rig.block();
    EXPECT_EQ(rig.stats->padded.load(), 380u);
    // Index 99 is the last real sample and 100 the first zero, so the padding goes after the real
    // samples and not before them.
    EXPECT_EQ(rig.last_ref[99], 0.5f);
    EXPECT_EQ(rig.last_ref[100], 0.0f);

    // No tick for 600 ms: the waiting reference is thrown away and silence is used.
    rig.feed_reference(960);
    // Only the clock moves; no tick follows, so the mark is 600 ms old when the block is
    // processed.
    rig.clock->advance(600ms);
    rig.block();
    EXPECT_EQ(rig.stats->blocks_without_reference.load(), 1u);
    EXPECT_FALSE(rig.stats->last_block_live.load());
    // All 960 samples are gone, not just the 480 of one block. Kept, they would be lined up with a
    // later microphone block they do not belong to.
    EXPECT_EQ(rig.reference.size(), 0u);
    EXPECT_EQ(rig.last_ref, std::vector<float>(B, 0.0f));
    // Silence reads as a finite floor of -120 dB, where a plain logarithm of zero would give minus
    // infinity.
    EXPECT_FLOAT_EQ(rig.stats->ref_db.load(), -120.0f);
}

// A canceller that passes the microphone through until it is broken, and then answers
// samples that are not numbers (as a filter whose state went bad does) until a reset.
class BreakingCanceller final : public engine::dsp::EchoCanceller {
public:
    // The flag and the counter live in the test, since the worker owns the canceller after the
    // move and the test could not reach into it. They are declared before the rig and so outlive
    // it.
    explicit BreakingCanceller(bool* broken, int* resets) : broken_(broken), resets_(resets) {}
    void render(std::span<const float>) override {}
    void process(std::span<float> capture) override {
        if (*broken_) std::fill(capture.begin(), capture.end(), std::nanf(""));
    }
    std::optional<float> erle_db() override { return std::nullopt; }
    std::optional<std::int32_t> delay_ms() override { return std::nullopt; }
    void reset() override {
        // Only a reset mends the canceller. If the worker did not call it, the next block would be
        // broken as well.
        ++*resets_;
        *broken_ = false;
    }

private:
    bool* broken_;
    int* resets_;
};

TEST(EchoWorker, ABrokenCancellerStartsAgainInsteadOfSilencingTheMicForGood) {
    bool broken = false;
    int resets = 0;
    WorkerRig rig(std::make_unique<BreakingCanceller>(&broken, &resets));
    std::vector<float> got(B);
    // Sends one block through and takes it out again, so the output ring never holds more than the
    // block being checked. The lambda returns a value, which rules out ASSERT_EQ in it: that macro
    // returns from the function with nothing.
    const auto next = [&](float v) {
        rig.block(v);
        EXPECT_EQ(rig.out.pop(got), B);
        return got;
    };
    EXPECT_EQ(next(0.1f), std::vector<float>(B, 0.1f));
    // Broken: the block goes out as the microphone heard it, and the canceller starts again.
    broken = true;
    // NaN never equals anything, itself included, so this comparison also proves that none of the
    // broken samples got out.
    EXPECT_EQ(next(0.2f), std::vector<float>(B, 0.2f));
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(next(0.3f), std::vector<float>(B, 0.3f));
    // The block after the break comes out right either way, because a broken one is replaced by
    // the microphone. That the count stays at 1 is what shows the first reset was enough.
    EXPECT_EQ(resets, 1);
    // The chain's guard asks for a fresh start: the next block gets one, once.
    rig.stats->reset_requested.store(true);
    EXPECT_EQ(next(0.4f), std::vector<float>(B, 0.4f));
    EXPECT_EQ(resets, 2);
    // The worker clears the request when it serves it. Left set, it would reset the canceller at
    // each block and the canceller could never converge.
    EXPECT_FALSE(rig.stats->reset_requested.load());
    (void)next(0.5f);
    EXPECT_EQ(resets, 2);
}

// ---- a simulated room -------------------------------------------------------------------

// What the speakers play: filtered noise with two tones, slowly swelling.
std::vector<float> music(std::size_t n, std::uint32_t seed) {
    // A fixed seed gives the same signal on each run, so the decibel limits below do not depend on
    // luck.
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> x(n);
    float lp = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 48000.0f;
        // A one-pole low-pass: each output keeps nine tenths of the one before, which takes the
        // edge off the white noise.
        lp = 0.9f * lp + 0.1f * nd(rng);
        // The last factor swings between 0.2 and 1.0 once every two seconds, so the level keeps
        // changing but the sound never stops and the canceller always has something to learn from.
        x[i] = 0.3f * (2.0f * lp + 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * t) +
                       0.2f * std::sin(2.0f * std::numbers::pi_v<float> * 330.0f * t)) *
               (0.6f + 0.4f * std::sin(2.0f * std::numbers::pi_v<float> * 0.5f * t));
    }
    return x;
}

// The microphone hears the speakers `delay` later through a low-pass and a weaker
// reflection, plus a little room noise.
std::vector<float> room(const std::vector<float>& ref, std::size_t delay, std::uint32_t seed) {
    // Called with another seed than the music, so that the room noise is not a copy of the noise
    // in the reference, which the canceller could then remove as echo.
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> mic(ref.size());
    float y = 0.0f;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const float x = i >= delay ? ref[i - delay] : 0.0f;
        y = 0.7f * y + 0.3f * x;
        // The reflection comes 240 samples (5 ms) after the direct sound. The bound is checked
        // before subtracting, because the unsigned index would wrap for the first samples.
        const float reflection = i >= delay + 240 ? 0.15f * ref[i - delay - 240] : 0.0f;
        mic[i] = 0.4f * y + reflection + 0.001f * nd(rng);
    }
    return mic;
}

// Runs the real canceller over ten seconds, 1000 blocks, for each of three delays. The result is a
// ratio of powers over the last four seconds, so a constant delay of the output against the
// microphone does not disturb it.
TEST(EchoWorker, CancelsASimulatedRoomByMoreThan15Decibels) {
    for (const int delay_ms : {30, 60, 120}) {
        auto module = engine::dsp::make_echo_canceller();
        ASSERT_TRUE(module) << module.error();
        WorkerRig rig(std::move(*module));
        const std::size_t n = 48000 * 10;
        const auto ref = music(n, 7);
        // 48 samples to the millisecond: 120 ms is a delay of 5760 samples.
        const auto mic = room(ref, static_cast<std::size_t>(delay_ms) * 48, 11);
        std::vector<float> out(n);
        for (std::size_t at = 0; at + B <= n; at += B) {
            // The reference goes in before the worker runs, so that each block finds its 480
            // samples and nothing has to be padded.
            ASSERT_EQ(rig.reference.push(std::span<const float>(ref.data() + at, B)), B);
            ASSERT_EQ(rig.mic.push(std::span<const float>(mic.data() + at, B)), B);
            rig.clock->advance(10ms);
            // After the clock has moved, so that the reference is 0 ms old when the block is
            // processed.
            rig.tick();
            ASSERT_TRUE(rig.worker->process_block());
            ASSERT_EQ(rig.out.pop(std::span<float>(out.data() + at, B)), B);
        }
        // After convergence (the last 4 s).
        double pm = 0.0, po = 0.0;
        for (std::size_t i = n - 48000 * 4; i < n; ++i) {
            pm += double(mic[i]) * mic[i];
            po += double(out[i]) * out[i];
        }
        // 15 dB means that less than about a thirtieth of the echo's power is left. The lower
        // bound on the output's power keeps a perfectly silent result from dividing by zero.
        const double erle = 10.0 * std::log10(pm / std::max(po, 1e-20));
        EXPECT_GT(erle, 15.0) << delay_ms << " ms";
        EXPECT_GT(rig.stats->erle_db.load(), 15.0f) << delay_ms << " ms";
        EXPECT_NE(rig.stats->delay_ms.load(), -1) << delay_ms << " ms";
        EXPECT_EQ(rig.stats->blocks_with_reference.load(), n / B);
        EXPECT_GT(rig.stats->cost_us.load(), 0.0f);
    }
}

// ---- the status record ------------------------------------------------------------------

TEST(AecStatusRecord, WritesSixteenKeysInOrderWithNulls) {
    engine::AecStatus s;
    // Compared as text, because a parsed nlohmann::json object sorts its keys and would hide a
    // change in their order.
    EXPECT_EQ(s.serialize(),
              R"({"mode":"","active":false,"wanted":false,"reason":"","device":null,"listen":"","formFactor":null,)"
              R"("referenceLive":false,"referenceError":null,"erleDb":0.0,"delayMs":null,"costUs":0.0,"latencyMs":0.0,)"
              R"("refDb":-100.0,"dropped":0,"padded":0})");
    s.device = "Speakers";
    s.formFactor = 1;
    s.delayMs = 42;
    // JSON has no way to write NaN, so the field has to become null for the text to stay
    // parseable.
    s.erleDb = std::nanf("");
    const auto v = nlohmann::json::parse(s.serialize());
    EXPECT_EQ(v["formFactor"], 1);
    EXPECT_EQ(v["delayMs"], 42);
    EXPECT_TRUE(v["erleDb"].is_null());
    EXPECT_FALSE(s.same_as(s)) << "a float that is not a number never compares equal";
}

// ---- the engine on the simulated machine ------------------------------------------------

constexpr const char* kSpeakers = "Speakers (Realtek(R) Audio)";
// Endpoints have both an id and a name. The simulated machine and audio_setup_set are given ids
// here, while aec.reference and the status use names.
constexpr const char* kSpeakersId = "{0.0.0.00000000}.{sim-speakers}";
constexpr const char* kPhones = "Headphones (Sim Headset)";
constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";

class EchoOnSim : public EngineOnSim {
protected:
    nlohmann::json aec() { return call("aec_status").value; }
    // The watcher refreshes on its own thread: device time moves until `pred` holds on
    // the status, for up to 20 s of real time (a loaded machine gives that thread little
    // of it per step of device time).
    nlohmann::json aec_until(const std::function<bool(const nlohmann::json&)>& pred) {
        // Returns the last status read even when `pred` never held, so a test has to check the
        // result again itself.
        nlohmann::json s = backend->call("aec_status").value;
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             !pred(s) && std::chrono::steady_clock::now() < until;) {
            for (int i = 0; i < 5; ++i) audio->advance(10ms);
            std::this_thread::sleep_for(2ms);
            s = backend->call("aec_status").value;
        }
        return s;
    }
    void set(const char* path, nlohmann::json v) {
        auto r = call("engine_set", {{"path", path}, {"value", v}});
        ASSERT_TRUE(r.ok) << path << ": " << r.text;
    }
};

TEST_F(EchoOnSim, ChoosesTheReferenceAndDecidesWithoutTheChain) {
    // It reports the same form factor as ordinary speakers, so the form factor alone would switch
    // cancelling on. The row for it expects the opposite.
    auto phone = platform::sim::SimEndpointSetup::speakers("{sim-speakerphone}", "Echo Cancelling Speakerphone (USB)");
    phone.form_factor = platform::form_factor::Speakers;
    audio->add_endpoint(phone);
    struct Row {
        const char* mode;
        nlohmann::json reference;
        bool wanted;
        nlohmann::json device;
        const char* listen;
        nlohmann::json form_factor;
        std::string reason;
    };
    // The last sentence is there because cancelling is wanted and the chain is not running. With
    // the chain running the same reason comes without it, as the next test checks.
    const std::string on_auto = std::string("On (automatic): \"") + kSpeakers +
                                "\" is a speaker, so its sound reaches your mic and is removed. It starts with the chain.";
    // No reference and a blank one both mean the automatic choice. "On" overrules what kind of
    // device it is, so even headphones are wanted. The row with the unknown device has to stay
    // last, because the check after the loop reads what the last row left behind.
    const std::vector<Row> rows = {
        {"auto", nullptr, true, kSpeakers, "speakers", 1, on_auto},
        {"auto", "   ", true, kSpeakers, "speakers", 1, on_auto},
        {"auto", kPhones, false, kPhones, "headphones", 5,
         std::string("Off (automatic): \"") + kPhones + "\" is headphones, so there is no echo to cancel."},
        {"on", kPhones, true, kPhones, "headphones", 5,
         std::string("On: removing what \"") + kPhones + "\" plays from your mic. It starts with the chain."},
        {"off", nullptr, false, kSpeakers, "speakers", 1,
         "Off. Turn it on if people hear themselves when you use speakers."},
        {"auto", "Echo Cancelling Speakerphone (USB)", false, "Echo Cancelling Speakerphone (USB)", "speakers", 1,
         "Off (automatic): \"Echo Cancelling Speakerphone (USB)\" cancels its own echo."},
        {"auto", "Nowhere", false, "Nowhere", "unknown", nullptr,
         "Off (automatic): Brannock cannot tell whether \"Nowhere\" is speakers or headphones. Choose On if it is "
         "speakers."},
    };
    for (const auto& r : rows) {
        set("aec.mode", r.mode);
        set("aec.reference", r.reference);
        // Read straight after the settings, with no device time in between: engine_set has to
        // leave the status already decided.
        const auto s = aec();
        const std::string at = std::string(r.mode) + " / " + r.reference.dump();
        EXPECT_EQ(s["mode"], r.mode) << at;
        EXPECT_EQ(s["wanted"], r.wanted) << at;
        EXPECT_FALSE(s["active"].get<bool>()) << at;
        EXPECT_EQ(s["device"], r.device) << at;
        EXPECT_EQ(s["listen"], r.listen) << at;
        EXPECT_EQ(s["formFactor"], r.form_factor) << at;
        EXPECT_EQ(s["reason"], r.reason) << at;
        EXPECT_EQ(s["latencyMs"], 0.0) << at;
    }
    EXPECT_EQ(engine::LISTEN_CLASS.load(), 0u) << "the unknown device of the last row";
}

// The automatic reference is where the audio set-up plays everything while the speakers
// chain is off, not the system default: with the headset nothing is cancelled; with the
// speakers chosen there, they are the reference and cancelling runs with the chain.
TEST_F(EchoOnSim, TheAutomaticReferenceIsTheDeviceTheAudioSetupPlaysIn) {
    audio->set_source(kMicId, platform::sim::sine_source(300.0, 0.2f));
    auto chosen = call("audio_setup_set", {{"path", "headphones"}, {"value", "{0.0.0.00000000}.{sim-headset}"}});
    ASSERT_TRUE(chosen.ok) << chosen.text;
    ASSERT_TRUE(call("engine_start").ok);
    // With the chain running the device is followed by the watcher, so the test waits for the name
    // instead of reading once.
    auto s = aec_until([](const nlohmann::json& v) { return v["device"] == kPhones; });
    EXPECT_EQ(s["device"], kPhones) << s.dump();
    EXPECT_EQ(s["listen"], "headphones");
    EXPECT_FALSE(s["wanted"].get<bool>());
    EXPECT_FALSE(s["active"].get<bool>());
    EXPECT_EQ(s["reason"], std::string("Off (automatic): \"") + kPhones + "\" is headphones, so there is no echo to cancel.");
    EXPECT_EQ(audio->running_streams(kSpeakersId), 0u) << "nothing listens to the speakers";

    // Changed while the chain runs: cancelling has to begin on the new device without a restart of
    // the chain.
    chosen = call("audio_setup_set", {{"path", "headphones"}, {"value", kSpeakersId}});
    ASSERT_TRUE(chosen.ok) << chosen.text;
    s = aec_until([](const nlohmann::json& v) { return v["active"].get<bool>(); });
    EXPECT_EQ(s["device"], kSpeakers) << s.dump();
    EXPECT_EQ(s["listen"], "speakers");
    EXPECT_TRUE(s["active"].get<bool>());
    EXPECT_EQ(s["reason"],
              std::string("On (automatic): \"") + kSpeakers + "\" is a speaker, so its sound reaches your mic and is removed.");
    ASSERT_TRUE(call("engine_stop").ok);
}

TEST_F(EchoOnSim, RefusesVirtualDefaultsAndSaysWhenNothingPlays) {
    set("aec.reference", nullptr);
    set("aec.mode", "on");
    // The mode is set again after each change of the default device, so that the status read next
    // was decided with the new device and does not depend on when the watcher gets its turn.
    audio->set_default(Flow::Render, "{0.0.0.00000000}.{sim-brannock-speakers}");
    set("aec.mode", "auto");
    auto s = aec();
    EXPECT_TRUE(s["device"].is_null());
    EXPECT_EQ(s["reason"],
              "Off: the system default playback device \"Brannock Speakers\" is one of Brannock's own devices; start "
              "the speakers chain or pick the device you listen on.");
    audio->clear_default(Flow::Render);
    set("aec.mode", "on");
    s = aec();
    EXPECT_EQ(s["reason"], "Off: no playback device is connected.");
    EXPECT_EQ(s["listen"], "unknown");
    EXPECT_TRUE(s["formFactor"].is_null());
    set("aec.mode", "off");
    // Without a device the text is just this; with speakers connected the same mode adds the
    // advice to turn it on, as the table above shows.
    EXPECT_EQ(aec()["reason"], "Off.");
    // A word that is no mode and a value that is no text are both refused, and the mode set before
    // them stays.
    EXPECT_FALSE(call("engine_set", {{"path", "aec.mode"}, {"value", "loud"}}).ok);
    EXPECT_FALSE(call("engine_set", {{"path", "aec.mode"}, {"value", 1}}).ok);
    EXPECT_EQ(call("engine_params").value["aec"]["mode"], "off");
}

TEST_F(EchoOnSim, TheStatusIsFilledFromStartUpAndFollowsTheDevices) {
    // The back end started before the fixture added the machine's devices; the watcher
    // follows them as soon as they are announced, so either status may show first.
    auto s = backend->call("aec_status").value;
    EXPECT_EQ(s["mode"], "auto");
    EXPECT_TRUE(s["reason"] == "Off: no playback device is connected." || s["device"] == kSpeakers) << s.dump();
    s = aec_until([](const nlohmann::json& v) { return v["device"] == kSpeakers; });
    EXPECT_EQ(s["device"], kSpeakers) << s.dump();
    EXPECT_TRUE(s["wanted"].get<bool>());
    // The change went out as an event too.
    auto sent = [&] {
        // The whole record has to match, so an event from an earlier state of the devices does not
        // count.
        for (const auto& e : backend->events())
            if (e.name == "aec:status" && e.value() == s) return true;
        return false;
    };
    EXPECT_TRUE(eventually(sent, 20s));
}

TEST_F(EchoOnSim, CancelsWhileTheChainRunsOnSpeakersAndStopsWithIt) {
    audio->set_source(kMicId, platform::sim::sine_source(300.0, 0.2f));
    // So that the aec:status event awaited below can only have been sent after this point.
    backend->clear_events();
    auto r = call("engine_start");
    ASSERT_TRUE(r.ok) << r.text;
    run_for(1000ms);
    auto s = aec();
    EXPECT_TRUE(s["active"].get<bool>()) << s.dump();
    EXPECT_EQ(s["device"], kSpeakers);
    EXPECT_TRUE(s["referenceError"].is_null()) << s.dump();
    EXPECT_NEAR(s["latencyMs"].get<double>(), 15.0, 1e-4);  // the hand-over's block and the canceller's 5 ms
    EXPECT_TRUE(engine::AEC_RUNNING.load());
    // Loopback and the silent clock stream on the speakers.
    EXPECT_EQ(audio->running_streams(kSpeakersId), 2u);
    EXPECT_TRUE(backend->wait_event("aec:status", 1s));
    // The watcher sees the reference ticking (the clock stream keeps an idle device going).
    s = aec_until([](const nlohmann::json& v) { return v["referenceLive"].get<bool>(); });
    EXPECT_TRUE(s["referenceLive"].get<bool>()) << s.dump();
    // The speakers play nothing but silence. A higher level would mean that something else, such
    // as the microphone's tone, had got into the reference.
    EXPECT_LT(s["refDb"].get<double>(), -60.0);
    // The idle speakers deliver silent loopback packets while the clock stream plays:
    // the worker rarely has to pad the reference.
    EXPECT_LT(s["padded"].get<std::uint64_t>(), 100u * 480u) << s.dump();
    backend->clear_events();
    // Alternates up to 50 ms of real waiting with 50 ms of device time, at most 20 times: the
    // meters are sent from a running chain, which stands still unless the device moves.
    for (int i = 0; i < 20 && !backend->wait_event("engine:meters", 50ms); ++i) audio->advance(50ms);
    const auto meters = backend->wait_event("engine:meters", 1s);
    ASSERT_TRUE(meters);
    EXPECT_TRUE(meters->value()["aecOn"].get<bool>());
    // The engine's own latency has to include the 15 ms that cancelling adds.
    EXPECT_GT(status()["latencyMs"].get<double>(), 14.9);

    ASSERT_TRUE(call("engine_stop").ok);
    s = aec();
    EXPECT_FALSE(s["active"].get<bool>());
    EXPECT_EQ(audio->running_streams(kSpeakersId), 0u);
    EXPECT_FALSE(engine::AEC_RUNNING.load());
    EXPECT_TRUE(s["reason"].get<std::string>().ends_with(" It starts with the chain.")) << s.dump();
}

TEST_F(EchoOnSim, ALostReferenceIsReportedAndTheChainGoesOnDry) {
    set("aec.mode", "on");
    set("aec.reference", kSpeakers);
    ASSERT_TRUE(call("engine_start").ok);
    run_for(500ms);
    ASSERT_TRUE(aec()["active"].get<bool>());
    audio->remove_endpoint(kSpeakersId);
    // The reference thread ends, the next pass stops the run and cannot start a new one.
    const auto s = aec_until([](const nlohmann::json& v) { return !v["referenceError"].is_null() && !v["active"].get<bool>(); });
    EXPECT_FALSE(s["active"].get<bool>()) << s.dump();
    // Losing the device does not change the decision: cancelling is still wanted, it just cannot
    // run.
    EXPECT_TRUE(s["wanted"].get<bool>());
    EXPECT_EQ(s["referenceError"], std::string("Could not listen to \"") + kSpeakers + "\": Audio device \"" +
                                       kSpeakers + "\" was not found. Is it connected and enabled?")
        << s.dump();
    EXPECT_FALSE(engine::AEC_RUNNING.load());
    EXPECT_TRUE(status()["running"].get<bool>());
}

TEST_F(EchoOnSim, TheAudioThreadNeitherAllocatesNorLocksWithCancellingOn) {
    audio->set_source(kMicId, platform::sim::sine_source(300.0, 0.2f));
    ASSERT_TRUE(call("engine_start").ok);
    // A second to settle first, so that what starting the chain and the canceller allocates is not
    // counted.
    run_for(1000ms);
    // Without cancelling running, the zeros below would say nothing about it.
    ASSERT_TRUE(aec()["active"].get<bool>());
    // The predicate limits the count to audio threads; the watcher and the test itself may
    // allocate meanwhile.
    bnk::alloc_count::start_counting(&bnk::engine::on_audio_thread);
    g_audio_locks = 0;
    run_for(1000ms);
    bnk::alloc_count::stop_counting();
    EXPECT_EQ(bnk::alloc_count::allocations(), 0u);
    EXPECT_EQ(g_audio_locks.load(), 0u);
}

}  // namespace
}  // namespace bnk::test
