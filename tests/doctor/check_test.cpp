// The sound check and the watch tick on a scripted machine and the simulated clock.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "doctor/state.hpp"
#include "engine/dsp/chain_guard.hpp"
#include "platform/sim/sim_clock.hpp"
#include "support/idle_wait.hpp"

using namespace bnk::doctor;
using namespace std::chrono_literals;
using nlohmann::json;
namespace glitch = bnk::engine::glitch;

namespace {

// The scripted machine a test sets up and the doctor reads. The links capture this object and the
// state uses its clock, so a Machine has to outlive each state it makes; the tests declare it
// first.
struct Machine {
    bnk::platform::sim::SimClock clock;
    EngineView engine;
    SpeakersView speakers;
    std::vector<std::uint32_t> safety_sets;
    std::shared_ptr<bnk::platform::sim::SimProbes> probes = std::make_shared<bnk::platform::sim::SimProbes>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>(std::nullopt, std::vector<RepairRecord>{});
    std::vector<DeviceRow> rows;
    bnk::platform::RealtimeTally realtime;
    // Runs when the check first reads the neural voice, just after it took its cursor.
    std::function<void()> at_start;
    int chain_resets_followed = 0;

    // Each call makes a new state over the same clock, probes and journal, so a test can run a
    // second check on a changed machine.
    std::shared_ptr<DoctorState> make() {
        DoctorLinks l;
        l.neural = [this] {
            // The hook is emptied before it is called, so it runs once even though the neural
            // voice may be read again.
            if (at_start) std::exchange(at_start, nullptr)();
            return NeuralView{};
        };
        l.engine = [this] { return engine; };
        l.speakers = [this] { return speakers; };
        // Records the request and also applies it to the engine view, so the next reading shows
        // the new size, as a real engine would.
        l.set_safety = [this](std::uint32_t ms) -> bnk::Status {
            safety_sets.push_back(ms);
            engine.safetyMs = ms;
            return {};
        };
        l.devices = [this](const ConfiguredDevices&) -> bnk::Result<std::vector<DeviceRow>> { return rows; };
        l.probes = probes;
        l.slow_meters = [] { return false; };
        l.realtime = [this] { return realtime; };
        l.after_chain_reset = [this] { ++chain_resets_followed; };
        return std::make_shared<DoctorState>(clock, std::move(l), journal);
    }
};

// Runs the check body on this thread with time moving by itself.
std::shared_ptr<DoctorState> run_check(Machine& m) {
    auto d = m.make();
    {
        // Sets up the running state that the check body expects to find. The block ends the lock
        // before the body runs, because the body takes the same lock to count its seconds.
        std::lock_guard g(d->m);
        d->check = SoundCheckState{true, d->now_ms(), 0, 30, 0, "measuring"};
    }
    // Lets the simulated time run on by itself, so the 30 s check needs no second thread to move
    // the clock.
    m.clock.set_auto_advance(true);
    doctor_run_sound_check(d);
    return d;
}

}  // namespace

TEST(SoundCheck, AFullRunEndsDoneWithAReport) {
    Machine m;
    m.engine.running = true;
    m.speakers.running = true;
    m.rows = {{"mic", "Microphone", "Mic", EndpointInfo{"m", "Mic", "capture", DeviceFormat{48000, 1, 32, 32, true}}}};
    auto d = run_check(m);
    std::lock_guard g(d->m);
    ASSERT_TRUE(d->check && d->report);
    EXPECT_EQ(d->check->phase, "done");
    EXPECT_EQ(d->check->elapsedS, 30u);
    EXPECT_FALSE(d->check->running);
    const auto& r = *d->report;
    // With both chains running each of the five sources has its row, even at a count of zero.
    EXPECT_EQ(r.glitches.size(), 5u);
    EXPECT_EQ(r.glitchTotal, 0u);
    ASSERT_TRUE(r.jitter);
    EXPECT_GE(r.durationS, 30.0f);
    const auto j = json::parse(sound_check_report_json(r));
    // When nothing is wrong, the list of findings ends with the one that says so.
    EXPECT_EQ(j["findings"].back()["id"], "allGood");
    EXPECT_EQ(j["power"]["planKind"], "highPerformance");
    EXPECT_EQ(j["devices"][0]["endpoint"]["format"]["float"], true);
    EXPECT_TRUE(m.journal->history().empty());
}

// While the audio threads run at normal priority the live view says so (with what to
// install) and so does the sound check's report; once granted, neither says a word of it.
TEST(SoundCheck, AudioThreadsAtNormalPriorityAreToldLiveAndInTheReport) {
    Machine m;
    m.engine.running = true;
    // Four refusals and normal priority: the count alone is not the trouble, as the second half
    // shows by leaving it at 4.
    m.realtime.refused = 4;
    m.realtime.normal_priority = true;
    m.realtime.last_refusal = "RealtimeKit does not answer: The name is not activatable";
    auto d = run_check(m);
    const auto live = json::parse(live_counters_json(build_live_counters(*d)));
    ASSERT_TRUE(live["realtime"].is_object()) << live.dump();
    EXPECT_EQ(live["realtime"]["id"], "realtime");
    EXPECT_NE(live["realtime"]["fix"].get<std::string>().find("sudo apt install rtkit"), std::string::npos);
    {
        std::lock_guard g(d->m);
        ASSERT_TRUE(d->report);
        const auto report = json::parse(sound_check_report_json(*d->report));
        EXPECT_EQ(report["findings"][0]["id"], "realtime") << report["findings"].dump();
    }

    // Now the threads have been granted their priority. The earlier refusals are still counted,
    // and they must not bring the finding back.
    m.realtime.kit = 4;
    m.realtime.normal_priority = false;
    d = run_check(m);
    EXPECT_TRUE(json::parse(live_counters_json(build_live_counters(*d)))["realtime"].is_null());
    std::lock_guard g(d->m);
    ASSERT_TRUE(d->report);
    for (const auto& f : d->report->findings) EXPECT_NE(f.id, "realtime");
}

TEST(SoundCheck, RowsFollowTheChainsAndHighFindingsAreJournalled) {
    Machine m;
    m.engine.running = false;
    m.speakers.running = false;
    m.rows = {{"mic", "Microphone", "Mic", EndpointInfo{"m", "Mic", "capture", DeviceFormat{48000, 1, 32, 32, true}}}};
    // One sample of 20000 among two of 50 makes the timing bad enough for a high finding.
    bnk::platform::JitterResult bad = bnk::platform::jitter_stats({20000, 50, 50}, 29.0f);
    m.probes->set_jitter(bad);
    // With the power plan unknown there is no power finding that could add to the journal.
    m.probes->set_power({std::nullopt, "unknown", std::nullopt, std::nullopt});
    // Recorded from the hook so that the three glitches fall after the check took its cursor;
    // recorded before the run, they would not count towards it.
    m.at_start = [] {
        for (int i = 0; i < 3; ++i) glitch::record_glitch(0, 0);  // discontinuities, "high"
    };
    auto d = run_check(m);
    std::lock_guard g(d->m);
    ASSERT_TRUE(d->report);
    // Both chains stopped: only rows that counted something.
    ASSERT_EQ(d->report->glitches.size(), 1u);
    EXPECT_EQ(d->report->glitches[0].source, 0);
    EXPECT_EQ(d->report->glitchTotal, 3u);
    const auto h = m.journal->history();
    ASSERT_EQ(h.size(), 2u);  // micDiscontinuity and dpcHigh
    // The check only reports, so its entries are not marked as fixed and lead to the page with the
    // results.
    for (const auto& r : h) {
        EXPECT_EQ(r.kind, "soundCheck");
        EXPECT_EQ(r.action, "openHealth");
        EXPECT_FALSE(r.fixed);
    }
    EXPECT_TRUE(h[0].message.starts_with("The sound server dropped microphone audio 3 ")) << h[0].message;
    // Shown above any page: the results it points to are named by their page.
    EXPECT_NE(h[0].message.find("See the latency and power results of the sound check on the Health page; "), std::string::npos)
        << h[0].message;
    for (const auto& r : h) EXPECT_EQ(r.message.find(" below"), std::string::npos) << r.message;
}

TEST(SoundCheck, ACapturedEndpointsRateFindingIsJournalledWithItsFlow) {
    Machine m;
    m.engine.running = true;
    m.engine.outputDevice = "CABLE Input";
    // The two ends differ only in direction and format: the render end runs at 48000 and the
    // capture end at 44100. The entry must therefore send the user to the capture side of the
    // sound settings.
    m.rows = {{"virtualMicIn", "Virtual mic (Brannock plays into it)", "CABLE Input",
               EndpointInfo{"vi", "CABLE Input", "render", DeviceFormat{48000, 2, 32, 32, true}}},
              {"virtualMicOut", "Virtual mic (apps record from it)", "CABLE Output",
               EndpointInfo{"vo", "CABLE Output", "capture", DeviceFormat{44100, 2, 16, 16, false}}}};
    run_check(m);
    const auto h = m.journal->history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].action, "openSoundSettings");
    EXPECT_EQ(h[0].actionArg, "capture");
}

TEST(SoundCheck, AProbeThatCannotMeasureLeavesItsFieldsUnknown) {
    Machine m;
    m.engine.running = true;
    // The error is built from the probe's own prefix and a reason, and the report must pass it on
    // complete.
    m.probes->set_jitter(bnk::fail(std::string(bnk::platform::kJitterTimerError) + "no timer"));
    m.probes->set_power({std::nullopt, "unknown", std::nullopt, std::nullopt});
    auto d = run_check(m);
    std::lock_guard g(d->m);
    ASSERT_TRUE(d->report);
    EXPECT_FALSE(d->report->jitter);
    EXPECT_EQ(d->report->jitterError, "Could not create a high-resolution timer: no timer");
    const auto j = json::parse(sound_check_report_json(*d->report));
    // What is unknown is written as null; a zero or a false would read like a measurement.
    EXPECT_TRUE(j["jitter"].is_null());
    EXPECT_TRUE(j["power"]["plan"].is_null());
    EXPECT_TRUE(j["power"]["onBattery"].is_null());
    EXPECT_EQ(j["power"]["planKind"], "unknown");
    // Nothing measured is never called good: no latency or power finding at all.
    for (const auto& f : j["findings"]) {
        EXPECT_NE(f["id"], "dpcOk");
        EXPECT_NE(f["id"], "powerOk");
    }
}

TEST(SoundCheck, ACancelEndsTheRunWithoutAReport) {
    Machine m;
    auto d = m.make();
    // Stands for the report of an earlier check. A cancelled run must leave it alone, and the 77
    // shows that it did.
    d->report = SoundCheckReport{};
    d->report->glitchTotal = 77;
    d->check = SoundCheckState{true, d->now_ms(), 0, 30, 0, "measuring"};
    // The check runs on a thread of its own here, with time moved by the test, so the cancel can
    // come at a known second.
    std::thread t([d] { doctor_run_sound_check(d); });
    // Twelve seconds pass, then the cancel comes during the 13th.
    for (int s = 0; s < 12; ++s) {
        // Time moves only when two sleepers wait on the clock, and the next second only after this
        // one was counted. Without both waits a step could pass unseen and the count would lag
        // behind.
        const bool waiting = bnk::test::eventually([&] { return m.clock.sleepers() >= 2; });
        m.clock.advance(1s);
        const bool counted = bnk::test::eventually([&] {
            std::lock_guard g(d->m);
            return d->check->elapsedS == static_cast<std::uint32_t>(s + 1);
        });
        // Leaves the loop without leaving the test: a return here would destroy a thread that has
        // not been joined, which ends the whole program. The cancel and the join below still run.
        if (!waiting || !counted) {
            ADD_FAILURE() << "second " << s + 1 << (waiting ? " was not counted" : " found the check awake");
            break;
        }
    }
    // No time is moved after this, so the join returns only because the check sees the flag. The
    // thirteenth second never ends and the count stays at 12.
    d->cancel->store(true);
    t.join();
    std::lock_guard g(d->m);
    EXPECT_EQ(d->check->phase, "cancelled");
    EXPECT_EQ(d->check->elapsedS, 12u);
    EXPECT_FALSE(d->check->running);
    EXPECT_EQ(d->report->glitchTotal, 77u);
}

TEST(WatchTick, DropoutsRaiseTheBufferAndTheJournalSaysSo) {
    Machine m;
    m.engine.running = true;
    m.engine.safetyMs = 20;
    auto d = m.make();
    // Holds when the counters were last emitted; empty means not yet, which makes the first tick
    // emit.
    std::optional<bnk::platform::SteadyTime> last;
    doctor_tick(*d, last);
    ASSERT_TRUE(last);  // the first tick always emits
    // Source 1 and kind 1, read back further down as sources[1].counts[1].
    for (int i = 0; i < 3; ++i) glitch::record_glitch(1, 1);
    doctor_tick(*d, last);
    // Three dropouts raise the buffer by one step, from 20 to 30 ms, and with a single request.
    EXPECT_EQ(m.safety_sets, (std::vector<std::uint32_t>{30}));
    const auto h = m.journal->history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].message,
              "Raised the mic's safety buffer from 20 to 30 ms after 3 dropouts in a minute (adds 10 ms of latency). Pin a "
              "size on the Health page if you prefer.");
    EXPECT_EQ(h[0].kind, "bufferTune");
    // Marked as fixed, because the tick has already acted by the time the user reads the entry.
    EXPECT_TRUE(h[0].fixed);
    const auto live = build_live_counters(*d);
    ASSERT_TRUE(live.autoTune.lastChange);
    EXPECT_EQ(live.autoTune.lastChange->reason, "3 dropouts in a minute");
    EXPECT_EQ(live.autoTune.safetyMs, 30u);
    EXPECT_EQ(live.sources[1].counts[1], 3u);
    EXPECT_EQ(live.recent.size(), 3u);

    // Reset: counts and lists start again; the tuning's memory stays.
    const auto fresh = reset_live_counters(*d);
    EXPECT_EQ(fresh.total, 0u);
    EXPECT_TRUE(fresh.recent.empty());
    EXPECT_TRUE(fresh.autoTune.lastChange);
}

TEST(WatchTick, TheChainGuardsResetsAreJournalledAndCountedOnTheHealthPage) {
    Machine m;
    m.engine.running = true;
    auto d = m.make();
    std::optional<bnk::platform::SteadyTime> last;
    // A first tick before any reset, so that the next one has something to compare with and the
    // journal is known to be empty.
    doctor_tick(*d, last);
    EXPECT_TRUE(m.journal->history().empty());

    // The audio thread's guard reset the chain once.
    bnk::engine::dsp::CHAIN_GUARD_RESETS.silent.fetch_add(1);
    m.clock.advance(1s);
    doctor_tick(*d, last);
    auto h = m.journal->history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].kind, "chainReset");
    EXPECT_EQ(h[0].message, chain_reset_message({1, 0}));
    EXPECT_TRUE(h[0].fixed);
    EXPECT_EQ(h[0].action, "openHealth");
    // The follow-up runs once for the reset, and the quiet tick further down must not run it
    // again.
    EXPECT_EQ(m.chain_resets_followed, 1) << "the engine replaces what the reset used up";
    auto live = build_live_counters(*d);
    EXPECT_EQ(live.chainResets.count, 1u);
    EXPECT_EQ(live.chainResets.lastAtMs, d->now_ms());

    // Nothing new: nothing more in the journal; a reset of the counters starts the count again.
    doctor_tick(*d, last);
    EXPECT_EQ(m.journal->history().size(), 1u);
    EXPECT_EQ(m.chain_resets_followed, 1);
    EXPECT_EQ(reset_live_counters(*d).chainResets, ChainResetView{});
}

// A check whose state nobody else holds any more ends on its own thread, which then drops
// the last reference (it cannot join itself).
TEST(SoundCheck, TheLastReferenceMayGoWithTheCheckThread) {
    Machine m;
    auto d = m.make();
    // Watches the state without keeping it alive, so its expiry shows that the last owner is gone.
    std::weak_ptr<DoctorState> weak = d;
    // Keeps the flag reachable after the test has given up its own reference to the state.
    auto cancel = d->cancel;
    ASSERT_TRUE(start_sound_check(d));
    // From here on only the check's thread can hold the state.
    d.reset();
    // Set before time starts to run, so the check ends through its cancel and not by completing
    // its 30 s.
    cancel->store(true);
    m.clock.set_auto_advance(true);
    // Waiting for the expiry also protects the machine, which the state's links point into and
    // which goes away when the test returns.
    EXPECT_TRUE(bnk::test::eventually([&] { return weak.expired(); }, 30s));
}
