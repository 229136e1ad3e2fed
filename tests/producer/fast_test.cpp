// The fast loop's rules and pacing on scripted meter frames, passes every 100 ms of a
// simulated timeline, and the change guard.
#include <gmock/gmock.h>

#include "engine/params/params.hpp"
#include "producer/fast_loop.hpp"

namespace bnk::producer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A timeline of rules passes: every 100 ms one pass over the scripted frame; changes
// land in the parameters and the mic as an accepting target would take them.
struct Timeline {
    // The rules object lives as long as the timeline, so its smoothing, cooldowns and held reasons
    // carry over from one run() to the next. A case that needs a fresh start builds a new
    // Timeline.
    FastRules rules;
    engine::EngineParams params;
    engine::Meters meters;
    MicFacts mic;
    // The cases fill this by position. The first switch frees the gate, the denoise strength and
    // the mic's suppressor, the second the de-esser, the third the high-pass, the fourth the low
    // shelf on band 0 and the fifth the mic gain.
    AutoFlags flags;
    std::vector<std::string> stacked;
    bool hw_allowed = true;
    std::chrono::nanoseconds now{0};
    struct Seen {
        double at_s;
        PendingChange change;
    };
    // Each proposed change with the time of its pass, in the order the rules gave them. Blocked
    // hardware changes are kept here too, so an entry does not prove that the value landed.
    std::vector<Seen> seen;

    // The starting frame gives the rules little to act on: floor and speech at -100 count as not
    // measured, a -20 dBFS peak is well under the -3 dBFS limit, and manual gain keeps the
    // software gain from asking for more mic gain until a case sets "auto".
    Timeline() {
        meters.noiseFloorDb = -100.0f;
        meters.peakIn = -20.0f;
        meters.speechRmsDb = -100.0f;
        params.gain.mode = "manual";
    }
    void run(std::chrono::milliseconds span) {
        // The span is half open: run(1000ms) from zero makes passes at 0 to 900 ms, and the pass
        // at 1.0 s belongs to the next run. Expected counts near a boundary depend on this.
        const auto end = now + span;
        while (now < end) {
            // Built anew for every pass, so that meters, mic facts and flags edited between runs,
            // or changed by the previous pass, reach the rules.
            FastPassInput in{&meters, &params, mic, flags, stacked, hw_allowed};
            for (auto& c : rules.pass(in, now)) {
                // This test comes first so that a blocked change leaves the mic facts as they
                // were. The rules then see the old gain again, as they would with a mic that
                // refused the write.
                if (c.hardware && !hw_allowed) {
                    // Skipped by the change path.
                } else if (c.path == "mic.micGain") mic.micGain = c.to.get<std::uint32_t>();
                else if (c.path == "mic.suppressor.sensitivity") mic.sensitivity = c.to.get<float>();
                else EXPECT_TRUE(params.set_path(c.path, c.to)) << c.path;
                // Stamped before the clock advances, so at_s is the time of the pass that proposed
                // the change.
                seen.push_back({std::chrono::duration<double>(now).count(), c});
            }
            now += 100ms;
        }
    }
    // Collects the proposed values for one path in order and ignores changes on other paths.
    // Values on that path must be numbers, since get<double>() throws on other JSON types.
    std::vector<double> values(std::string_view path) const {
        std::vector<double> out;
        for (const auto& s : seen)
            if (s.change.path == path) out.push_back(s.change.to.get<double>());
        return out;
    }
};

TEST(FastRules, GateClimbsTowardTheFloorInPacedStepsAndStopsWithinThreeDb) {
    Timeline t;
    t.flags = AutoFlags{true, false, false, false, false};
    // A floor of -60 plus the 12 dB margin gives the target of -48. Starting at -60, five 2 dB
    // steps reach -50, which is 2 dB short and inside the 3 dB band, so the sixth step must not
    // come.
    t.meters.noiseFloorDb = -60.0f;
    t.params.gate.threshold = -60.0f;
    t.params.denoise.enabled = false;
    t.run(20s);
    // Target -48: nothing in the first second, then 2 dB a second until within 3 dB.
    EXPECT_THAT(t.values("gate.threshold"), ::testing::ElementsAre(-58, -56, -54, -52, -50));
    ASSERT_FALSE(t.seen.empty());
    // A lower bound on the first move, because the list of values alone would also pass if the
    // gate had started at once.
    EXPECT_GE(t.seen.front().at_s, 1.0);
    EXPECT_EQ(t.seen.front().change.reason, "noise floor -60 dBFS: gate 12 dB above it");

    // Speech 8 dB above the gate wins over the floor: speech -40, floor -45 gives -48.
    Timeline s;
    s.flags = t.flags;
    s.meters.noiseFloorDb = -45.0f;
    s.meters.speechRmsDb = -40.0f;
    s.params.gate.threshold = -60.0f;
    s.params.denoise.enabled = false;
    s.run(30s);
    // The floor alone would ask for -45 + 12 = -33. The speech limit of -40 - 8 = -48 is lower and
    // wins, so the 2 dB steps from -60 end at -50.
    EXPECT_EQ(s.params.gate.threshold, -50.0f);  // within 3 dB of -48
    // A loud floor never takes the gate above -20.
    Timeline loud;
    loud.flags = t.flags;
    loud.meters.noiseFloorDb = -10.0f;
    loud.params.gate.threshold = -30.0f;
    loud.params.denoise.enabled = false;
    loud.run(30s);
    // The unclamped target would be -10 + 12 = 2. Held at -20, it lets the gate go -28, -26, -24,
    // -22 and stop there, 2 dB short.
    EXPECT_EQ(loud.params.gate.threshold, -22.0f);  // the target held at -20

    // A floor the meters have not measured (-100) moves neither the gate nor the
    // smoothing; the first measured floor is the smoothing's first value.
    Timeline unknown;
    unknown.flags = t.flags;
    unknown.params.gate.threshold = -55.0f;
    unknown.params.denoise.enabled = false;
    unknown.run(30s);
    EXPECT_THAT(unknown.values("gate.threshold"), ::testing::IsEmpty());
    // An empty optional tells "no floor yet" apart from a real level, even after 30 s of passes.
    EXPECT_FALSE(unknown.rules.smoothed_floor());
    unknown.meters.noiseFloorDb = -75.0f;
    unknown.run(100ms);
    EXPECT_EQ(unknown.rules.smoothed_floor(), -75.0f);
}

TEST(FastRules, EachRuleByItsTable) {
    // One rule under one scripted frame. The values are the full sequence expected on the path, so
    // an extra move fails as surely as a missing one. An empty list with a null reason means the
    // path must stay still for the whole span.
    struct Case {
        const char* name;
        std::function<void(Timeline&)> setup;
        std::chrono::milliseconds span;
        const char* path;
        std::vector<double> values;
        const char* first_reason;
    };
    auto noise = [](Timeline& t) {
        t.flags = AutoFlags{true, false, false, false, false};
        t.meters.noiseFloorDb = -70.0f;
        // Exactly the floor plus 12 dB (-70 + 12 = -58), so the gate already sits on its target
        // and the noise cases below can watch another path.
        t.params.gate.threshold = -58.0f;
    };
    const Case cases[] = {
        {"denoise back to its ceiling",
         [&](Timeline& t) {
             noise(t);
             // The proposed value must compare equal to the double 0.6. A plain widening of the
             // float 0.6f would give about 0.60000002 and fail the match.
             t.params.denoise.strength = 0.62f;
             t.params.denoise.ceiling = 0.6f;
         },
         3s, "denoise.strength", {0.6}, "back to your 60 % ceiling"},
        {"denoise within half a per cent is left",
         [&](Timeline& t) {
             noise(t);
             // Only 0.004 above the ceiling, inside the half per cent that is tolerated, where the
             // case before it was 0.02 above.
             t.params.denoise.strength = 0.604f;
             t.params.denoise.ceiling = 0.6f;
         },
         3s, "denoise.strength", {}, nullptr},
        {"suppressor toward floor + 6 in 10 dB steps every 5 s",
         [&](Timeline& t) {
             noise(t);
             // Passes in an 11 s run end at 10.9 s, so three moves 5 s apart fit only if the first
             // comes by 0.9 s. The one-second wait seen on the gate and the high-pass therefore
             // does not hold for this mic path.
             t.mic = MicFacts{true, true, -120.0f, 10};
         },
         11s, "mic.suppressor.sensitivity", {-110, -100, -90}, "noise floor -70 dBFS: suppressor sensitivity toward -65 dB"},
        {"suppressor never pushed harder over stacked suppression",
         [&](Timeline& t) {
             noise(t);
             t.mic = MicFacts{true, true, -120.0f, 10};
             // The one difference from the case before. A higher sensitivity is a harder push, so
             // the whole climb disappears once another suppressor is listed.
             t.stacked = {"NVIDIA Broadcast"};
         },
         11s, "mic.suppressor.sensitivity", {}, nullptr},
        {"de-esser up to its range maximum",
         [](Timeline& t) {
             t.flags = AutoFlags{false, true, false, false, false};
             t.meters.speechActive = true;
             t.meters.sibilanceOut = 0.16f;
             // The index of 0.16 is over the 0.12 target, so the amount goes up once, to 0.9. The
             // span is too short for a second ten-second wait.
             t.params.deesser.amount = 0.85f;
         },
         11s, "deesser.amount", {0.9}, "sibilance index 0.16 (target 0.12)"},
        {"de-esser eased back when sibilance is low",
         [](Timeline& t) {
             t.flags = AutoFlags{false, true, false, false, false};
             t.meters.speechActive = true;
             t.meters.sibilanceOut = 0.05f;
             // Two moves in 21 s show that each new amount starts its own ten seconds of
             // listening. A move judged on speech heard under the old amount would come too early.
             t.params.deesser.amount = 0.2f;
         },
         21s, "deesser.amount", {0.15, 0.1}, "sibilance index 0.05 (target 0.12)"},
        {"de-esser waits for ten seconds of speech heard with the amount in force",
         [](Timeline& t) {
             t.flags = AutoFlags{false, true, false, false, false};
             t.meters.speechActive = true;
             // Sibilance is far over the target, yet 9.8 s is 98 speech passes, just under ten
             // seconds, so nothing may move.
             t.meters.sibilanceOut = 0.3f;
         },
         9800ms, "deesser.amount", {}, nullptr},
        {"high-pass raised on plosives",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, true, false, false};
             t.meters.plosivesOutPerS = 2.0f;
             // Two raises of 10 Hz fit in the 4 s, the first after the opening second.
             t.params.hpf.frequency = 140.0f;
         },
         4s, "hpf.frequency", {150, 160}, "2.0 plosives/s: raising the high-pass corner"},
        {"high-pass eased after a quiet minute, not before",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, true, false, false};
             // Half a plosive a second still counts as quiet. The last pass is at 59.4 s, before
             // the minute is up; a later test covers the easing itself.
             t.meters.plosivesOutPerS = 0.5f;
             t.params.hpf.frequency = 90.0f;
         },
         59500ms, "hpf.frequency", {}, nullptr},
        {"high-pass at 80.5 stays",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, true, false, false};
             // Half a hertz above 80, the value that easing reaches elsewhere in these tests. The
             // corner must stay put even after more than a minute of quiet, not make a tiny move.
             t.params.hpf.frequency = 80.5f;
         },
         70s, "hpf.frequency", {}, nullptr},
        {"low shelf after 300 speech passes",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, false, true, false};
             t.meters.speechActive = true;
             // At one pass every 100 ms, 300 speech passes take 30 s. The 33 s span leaves room
             // for one 2 dB cut and none after it.
             t.meters.proximityDb = 6.0f;
             t.params.eq[0].kind = "lowShelf";
             t.params.eq[0].enabled = true;
         },
         33s, "eq.0.gain", {-2}, "proximity +6.0 dB vs the rolling reference"},
        {"low shelf waits on a first band of another kind",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, false, true, false};
             t.meters.speechActive = true;
             t.meters.proximityDb = 6.0f;
             // Everything else matches the case above, so the band's kind alone holds the rule
             // back, although the span is longer.
             t.params.eq[0].kind = "bell";
             t.params.eq[0].enabled = true;
         },
         40s, "eq.0.gain", {}, nullptr},
        {"mic gain down on a hot capture peak, every 5 s",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, false, false, true};
             t.meters.peakIn = -1.0f;
             // Each accepted step lands in the mic facts, so the next pass works from the lower
             // gain and gives 9, 8, 7. The first must come within the first 0.9 s for all three to
             // fit.
             t.mic = MicFacts{true, false, 0.0f, 10};
         },
         11s, "mic.micGain", {9, 8, 7}, "capture peak -1.0 dBFS above -3 dBFS"},
        {"mic gain at 3 stays on a hot peak",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, false, false, true};
             t.meters.peakIn = -1.0f;
             // A gain of 3 is not lowered further, although the peak stays hot throughout.
             t.mic = MicFacts{true, false, 0.0f, 3};
         },
         11s, "mic.micGain", {}, nullptr},
        {"mic gain up after 30 s of high software gain",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, false, false, true};
             // The timeline starts in manual mode, and this case needs automatic gain for the
             // software gain to count as a reason.
             t.params.gain.mode = "auto";
             t.meters.gainDb = 14.0f;
             t.mic = MicFacts{true, false, 0.0f, 10};
         },
         31s, "mic.micGain", {11}, "software gain +14.0 dB above +12 dB for 30 s"},
        {"a hot peak wins over high software gain",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, false, false, true};
             t.params.gain.mode = "auto";
             t.meters.gainDb = 14.0f;
             // Both reasons are present, and they pull in opposite directions: the peak must bring
             // the gain down to 9, not let it rise to 11.
             t.meters.peakIn = -2.0f;
             t.mic = MicFacts{true, false, 0.0f, 10};
         },
         1s, "mic.micGain", {9}, "capture peak -2.0 dBFS above -3 dBFS"},
    };
    for (const auto& c : cases) {
        Timeline t;
        c.setup(t);
        t.run(c.span);
        EXPECT_THAT(t.values(c.path), ::testing::ElementsAreArray(c.values)) << c.name;
        // Only the first change on the path has its reason checked. The find is needed because
        // other paths may have moved earlier in the same run.
        if (c.first_reason) {
            auto it = std::find_if(t.seen.begin(), t.seen.end(), [&](auto& s) { return s.change.path == c.path; });
            ASSERT_NE(it, t.seen.end()) << c.name;
            EXPECT_EQ(it->change.reason, c.first_reason) << c.name;
        }
    }
}

// Every rule that moved one way goes back only once its reason has held 30 s longer than
// the move out's had: a reason that turns at once (a floor that falls, a voice that stops
// popping) brings no move back before then, and one soon after. Taking the mic's gain off
// a clipping capture is never held back.
TEST(FastRules, AMoveBackWaitsUntilItsReasonHasHeld) {
    struct Case {
        const char* name;
        const char* path;
        std::function<void(Timeline&)> out;   // the reason for the first move
        std::chrono::milliseconds out_span;
        // Plus one when the first move raised the value, minus one when it lowered it. It lets one
        // comparison below recognise a move back in either direction.
        int out_dir;                          // the way the first move went
        std::function<void(Timeline&)> back;  // the reason turned
        // Measured from the moment the meters turn, not from the start of the timeline, and
        // inclusive at both ends.
        double earliest_s, latest_s;          // the first move back, after the turn
    };
    auto voice = [](Timeline& t, AutoFlags f) {
        t.flags = f;
        t.meters.speechActive = true;
    };
    const Case cases[] = {
        {"gate", "gate.threshold",
         [](Timeline& t) {
             t.flags = AutoFlags{true, false, false, false, false};
             t.params.denoise.enabled = false;
             t.meters.noiseFloorDb = -60.0f;
             t.params.gate.threshold = -60.0f;
         },
         20s, 1, [](Timeline& t) { t.meters.noiseFloorDb = -75.0f; }, 30.0, 40.0},
        {"suppressor", "mic.suppressor.sensitivity",
         [](Timeline& t) {
             t.flags = AutoFlags{true, false, false, false, false};
             t.params.gate.enabled = true;
             t.meters.noiseFloorDb = -70.0f;
             t.mic = MicFacts{true, true, -120.0f, 10};
         },
         30s, 1, [](Timeline& t) { t.meters.noiseFloorDb = -95.0f; }, 30.0, 45.0},
        {"de-esser", "deesser.amount",
         [&](Timeline& t) {
             voice(t, AutoFlags{false, true, false, false, false});
             t.meters.sibilanceOut = 0.2f;
         },
         25s, 1, [](Timeline& t) { t.meters.sibilanceOut = 0.02f; }, 30.0, 50.0},
        {"high-pass", "hpf.frequency",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, true, false, false};
             // Both plosive readings are set here and turned together below. Easing needs a quiet
             // minute on its own, and the extra 30 s after a raise make the earliest move back 90
             // s.
             t.meters.plosivesPerS = t.meters.plosivesOutPerS = 2.0f;
             t.params.hpf.frequency = 100.0f;
         },
         8s, 1, [](Timeline& t) { t.meters.plosivesPerS = t.meters.plosivesOutPerS = 0.0f; }, 90.0, 95.0},
        {"low shelf", "eq.0.gain",
         [&](Timeline& t) {
             voice(t, AutoFlags{false, false, false, true, false});
             t.meters.proximityDb = 6.0f;
             t.params.eq[0].kind = "lowShelf";
             t.params.eq[0].enabled = true;
         },
         35s, -1, [](Timeline& t) { t.meters.proximityDb = -6.0f; }, 30.0, 35.0},
        {"mic gain up after taking it down", "mic.micGain",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, false, false, true};
             t.params.gain.mode = "auto";
             // The gain is lowered within the first second. Raising it normally takes 30 s of high
             // software gain, and 30 s more after a move down gives the 60 s bound.
             t.meters.peakIn = -1.0f;
             t.mic = MicFacts{true, false, 0.0f, 10};
         },
         1s, -1,
         [](Timeline& t) {
             t.meters.peakIn = -20.0f;
             t.meters.gainDb = 14.0f;
         },
         60.0, 65.0},
        {"mic gain down off a clipping capture at once", "mic.micGain",
         [](Timeline& t) {
             t.flags = AutoFlags{false, false, false, false, true};
             t.params.gain.mode = "auto";
             // Here the gain goes up first. The clipping peak may then act at once; the 5 s limit
             // allows for what is left of the pace since the move up.
             t.meters.gainDb = 14.0f;
             t.mic = MicFacts{true, false, 0.0f, 10};
         },
         31s, 1, [](Timeline& t) { t.meters.peakIn = -1.0f; }, 0.0, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        c.out(t);
        t.run(c.out_span);
        const auto out = t.values(c.path);
        ASSERT_FALSE(out.empty()) << "no move out";
        // Counts changes on all paths, so the search below starts with the first entry recorded
        // after the turn.
        const std::size_t moved_out = t.seen.size();
        // The clock already points at the next pass, so a change in the first pass under the
        // turned meters has an offset of exactly zero.
        const double turned = std::chrono::duration<double>(t.now).count();
        c.back(t);
        // The extra 100 ms brings in the pass that falls exactly on the latest allowed time, since
        // run() leaves out its end point.
        t.run(std::chrono::milliseconds(static_cast<long>(c.latest_s * 1000.0) + 100));
        // Holds the first entry on the path that lies on the opposite side of the last outward
        // value. With out_dir 1 and a gate at -50, a change to -52 gives (-52 + 50) * 1 = -2 and
        // counts; a further rise does not.
        std::optional<double> back_at;
        for (std::size_t i = moved_out; i < t.seen.size() && !back_at; ++i)
            if (t.seen[i].change.path == c.path && (t.seen[i].change.to.get<double>() - out.back()) * c.out_dir < 0.0)
                back_at = t.seen[i].at_s - turned;
        ASSERT_TRUE(back_at) << "no move back within " << c.latest_s << " s";
        EXPECT_GE(*back_at, c.earliest_s);
        EXPECT_LE(*back_at, c.latest_s);
    }
}

TEST(FastRules, HighPassEasesAtTheMinuteAndNeedsAnotherQuietMinute) {
    Timeline t;
    t.flags = AutoFlags{false, false, true, false, false};
    t.meters.plosivesOutPerS = 0.5f;
    t.params.hpf.frequency = 100.0f;
    // Includes the pass at exactly 60.0 s. Together with the 59.5 s case in the table, this
    // brackets the first easing.
    t.run(60100ms);
    EXPECT_THAT(t.values("hpf.frequency"), ::testing::ElementsAre(90));
    EXPECT_EQ(t.seen.back().change.reason, "no plosives for a minute: easing the high-pass corner back");
    // Takes the clock to 119.1 s, still less than a minute after the first easing, so the quiet
    // time before that easing must not count again.
    t.run(59s);
    EXPECT_THAT(t.values("hpf.frequency"), ::testing::ElementsAre(90));
    // Crosses the second minute, which allows the step from 90 to 80.
    t.run(2s);
    EXPECT_THAT(t.values("hpf.frequency"), ::testing::ElementsAre(90, 80));
}

TEST(FastRules, BlockedHardwareChangesAreSubmittedOnceAMinutePerPath) {
    Timeline t;
    t.flags = AutoFlags{false, false, false, false, true};
    t.meters.peakIn = -1.0f;
    t.mic = MicFacts{true, false, 0.0f, 10};
    t.hw_allowed = false;
    // The reason holds throughout, so the usual 5 s pace would give about 25 submissions over 125
    // s. One a minute leaves those near 0, 60 and 120 s.
    t.run(125s);
    ASSERT_EQ(t.seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(t.seen[i].change.hardware);
        // The gain stays at 10 because the timeline does not apply blocked changes, so each
        // submission repeats 10 - 1 = 9 and the sequence does not run down.
        EXPECT_EQ(t.seen[i].change.to, 9);  // the mic never took it
    }
    EXPECT_DOUBLE_EQ(t.seen[1].at_s - t.seen[0].at_s, 60.0);
    EXPECT_DOUBLE_EQ(t.seen[2].at_s - t.seen[1].at_s, 60.0);
}

TEST(FastRules, NothingMovesInTheFirstSecondAndCooldownsArePerPath) {
    Timeline t;
    t.flags = AutoFlags{true, false, true, false, false};
    t.meters.noiseFloorDb = -60.0f;
    t.meters.plosivesOutPerS = 2.0f;
    t.params.gate.threshold = -70.0f;
    t.params.hpf.frequency = 100.0f;
    // Passes at 0 to 900 ms, one short of the second.
    t.run(1000ms);
    EXPECT_TRUE(t.seen.empty());
    // A single pass at 1.0 s. Both changes must come out of it, which a cooldown shared between
    // the paths would prevent; their order in the result is checked too.
    t.run(100ms);
    ASSERT_EQ(t.seen.size(), 2u);  // both paths at their first allowed pass
    EXPECT_EQ(t.seen[0].change.path, "gate.threshold");
    EXPECT_EQ(t.seen[1].change.path, "hpf.frequency");
    // Passes from 1.1 to 1.9 s, all less than a second after the first moves, so both paths are
    // still cooling down.
    t.run(900ms);
    EXPECT_EQ(t.seen.size(), 2u);
}

TEST(ChangeGuard, RefusesByPathPrefixLockCeilingAndStacking) {
    // The fields are positional: stacked suppressors, the denoise ceiling, whether denoise is
    // locked, whether the user asked for the change and, where given, the measured speech level.
    const GuardInputs fast{{"NVIDIA Broadcast", "Krisp"}, 0.6f, false, false};
    // With no stacked suppressor and a ceiling of 1.0, the lock is the one thing here that can
    // refuse. It refuses lowering the strength as well as switching denoise off.
    const GuardInputs locked{{}, 1.0f, true, false};
    const GuardInputs user{{}, 1.0f, false, true};
    // Speech measured at -40 dBFS: the producer keeps the gate 8 dB below it.
    const GuardInputs speaking{{}, 1.0f, false, false, -40.0f};
    // Same speech level as above but asked for by the user, so a gate at -30, well over the voice,
    // is allowed.
    const GuardInputs user_speaking{{}, 1.0f, false, true, -40.0f};
    struct Case {
        const GuardInputs* in;
        const char* path;
        json current, proposed;
        const char* refusal;  // nullptr: allowed
    };
    // The order of checks shows in some rows: 0.7 breaks both the ceiling and the stacking rule,
    // and the ceiling's text is expected. For speech at -40 the gate limit is -48, where -48
    // passes and -45 does not. Moves that ease suppression or lower the gate are allowed.
    const Case cases[] = {
        {&fast, "plugin.micPre.3.17", 0.2, 0.4, "plugin.micPre.3.17: the producer moves your plugins only when you ask it to"},
        {&user, "plugin.micPre.3.17", 0.2, 0.4, nullptr},
        {&fast, "tune.speedMs", 50, 20,
         "tune.speedMs: the producer changes Live Tune, harmony, the doubler, character effects, the key and the "
         "assistant's macros / reference match only when you ask it to"},
        {&fast, "gain.trimDb", 0, 2,
         "gain.trimDb: the producer changes Live Tune, harmony, the doubler, character effects, the key and the "
         "assistant's macros / reference match only when you ask it to"},
        {&fast, "macro.warmth", 0, 0.5,
         "macro.warmth: the producer changes Live Tune, harmony, the doubler, character effects, the key and the "
         "assistant's macros / reference match only when you ask it to"},
        {&fast, "gain.targetDb", -18, -16, nullptr},
        {&locked, "denoise.enabled", true, false, "denoise.enabled: you locked noise suppression, so the producer leaves it alone"},
        {&locked, "denoise.strength", 0.5, 0.4, "denoise.strength: you locked noise suppression, so the producer leaves it alone"},
        {&fast, "denoise.strength", 0.5, 0.7, "denoise.strength: 70 % is above your 60 % ceiling"},
        {&fast, "denoise.strength", 0.5, 0.55,
         "denoise.strength: NVIDIA Broadcast and Krisp already suppresses noise on this voice, so the producer will "
         "not push suppression harder"},
        {&fast, "denoise.strength", 0.5, 0.4, nullptr},
        {&fast, "denoise.enabled", false, true,
         "denoise.enabled: NVIDIA Broadcast and Krisp already suppresses noise on this voice, so the producer will "
         "not push suppression harder"},
        {&fast, "mic.suppressor.sensitivity", -100, -90,
         "mic.suppressor.sensitivity: NVIDIA Broadcast and Krisp already suppresses noise on this voice, so the "
         "producer will not push suppression harder"},
        {&fast, "mic.suppressor.sensitivity", -90, -100, nullptr},
        {&fast, "gate.threshold", -60, -40, nullptr},
        {&speaking, "gate.threshold", -60, -45,
         "gate.threshold: -45.0 dBFS would close the gate on your voice (speech at -40.0 dBFS, the gate stays 8 dB "
         "below it)"},
        {&speaking, "gate.threshold", -60, -48, nullptr},
        {&speaking, "gate.threshold", -30, -35, nullptr},  // lower, though still above the voice
        {&user_speaking, "gate.threshold", -60, -30, nullptr},
    };
    for (const auto& c : cases) {
        auto r = guard_producer_change(*c.in, c.path, c.current, c.proposed);
        // The guard returns the refusal text, or nothing when the change may go ahead. The
        // "(allowed)" fallback makes a missing refusal readable in the failure output, and the
        // full wording is compared.
        if (c.refusal) EXPECT_EQ(r.value_or("(allowed)"), c.refusal) << c.path;
        else EXPECT_FALSE(r) << c.path << ": " << *r;
    }
}

}  // namespace
}  // namespace bnk::producer
