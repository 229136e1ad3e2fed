// Suggestions, tone match switching, reference selection, the state's two writers and
// the gain plan.
#include <gmock/gmock.h>

#include <functional>

#include "assistant/curves.hpp"
#include "assistant/fake_host.hpp"
#include "assistant/gaincal.hpp"
#include "assistant/mod.hpp"
#include "assistant/reference.hpp"
#include "assistant/scratch_home.hpp"

namespace bnk::assistant {
namespace {

using nlohmann::json;

// Tests the assistant's operations at two levels. Plain functions for suggestions, match gains and
// the gain plan get tables of numbers, while operations on AssistantShared run against a fake host
// whose parameters, write batches and producer log are read afterwards. The Analysis built here
// takes its bands from a built-in curve, so two of them differ just in crest, loudness range and
// sibilance. Where a test writes to the library or the calibration itself, it holds a->m while
// doing so.
Analysis with(float crest, float lra, float sib) {
    Analysis a;
    a.bandsDb = builtin_target_curves()[2].analysis.bandsDb;
    a.crestDb = crest;
    a.lra = lra;
    a.sibilanceDb = sib;
    return a;
}

TEST(Suggestions, RulesCompareTheVoiceWithTheReference) {
    // crest_d and sib_d are distances from the reference and are added to its 11 and -20 below,
    // while lra_voice is the voice's own loudness range, compared with the reference's 5.
    struct Case {
        float crest_d, lra_voice, sib_d;
        bool comp_on;
        float ratio, threshold;
        bool de_on;
        float amount;
        std::vector<std::string> expect;  // "param from->to"
        std::size_t notes;
    };
    // The rows sit on both sides of each limit. A crest 3 dB over the reference triggers the
    // compressor and 2 dB does not; on the low side -4 triggers and -3 does not. Ratio stops at 10
    // and 1.5, threshold at -50, de-esser amount at 0.9. A switched-off compressor is turned on
    // for a high crest but left alone for a low one. A loudness range 4 LU wider than the
    // reference's gives a note, 3 LU gives none.
    const Case cases[] = {
        {3, 5, 0, false, 2, -20, true, 0.3f,
         {"compressor.enabled false->true", "compressor.ratio 2.0->2.8", "compressor.threshold -20.0->-23.0"}, 0},
        {10, 5, 0, true, 9.5f, -48, true, 0.3f, {"compressor.ratio 9.5->10.0", "compressor.threshold -48.0->-50.0"}, 0},
        {2, 5, 0, true, 3, -20, true, 0.3f, {}, 0},
        {-3, 5, 0, true, 3, -20, true, 0.3f, {}, 0},
        {-4, 5, 0, true, 1.8f, -20, true, 0.3f, {"compressor.ratio 1.8->1.5"}, 0},
        {-4, 5, 0, true, 1.5f, -20, true, 0.3f, {}, 0},
        {-4, 5, 0, false, 1.8f, -20, true, 0.3f, {}, 0},
        {0, 5, 3, true, 3, -20, true, 0.3f, {"deesser.amount 0.3->0.45"}, 0},
        {0, 5, 3, true, 3, -20, true, 0.85f, {"deesser.amount 0.85->0.9"}, 0},
        {0, 5, 3, true, 3, -20, false, 0.3f, {"deesser.enabled false->true", "deesser.amount 0.3->0.45"}, 0},
        {0, 5, -4, true, 3, -20, true, 0.15f, {}, 0},
        {0, 5, -4, true, 3, -20, true, 0.2f, {"deesser.amount 0.2->0.1"}, 0},
        {0, 9, 0, true, 3, -20, true, 0.3f, {}, 1},
        {0, 8, 0, true, 3, -20, true, 0.3f, {}, 0},
    };
    const Analysis ref = with(11, 5, -20);
    for (const auto& c : cases) {
        engine::EngineParams p = engine::EngineParams::defaults();
        p.compressor.enabled = c.comp_on;
        p.compressor.ratio = c.ratio;
        p.compressor.threshold = c.threshold;
        p.deesser.enabled = c.de_on;
        p.deesser.amount = c.amount;
        std::vector<Suggestion> s;
        std::vector<std::string> notes;
        suggestion_rules(with(11 + c.crest_d, c.lra_voice, -20 + c.sib_d), ref, p, s, notes);
        std::vector<std::string> got;
        // The dump shows the full double, so a plain widened float would print 0.30000001192092896
        // instead of 0.3. The expected texts therefore also check that from and to hold clean
        // decimals.
        for (const auto& x : s) got.push_back(x.param + " " + x.from.dump() + "->" + x.to.dump());
        EXPECT_EQ(got, c.expect) << "crest " << c.crest_d << " sib " << c.sib_d;
        EXPECT_EQ(notes.size(), c.notes);
    }
    std::vector<Suggestion> s;
    std::vector<std::string> notes;
    // Crest 14 against 11 and range 9 against 5 set off both kinds of output in one call, a
    // suggestion with its reason and a note.
    suggestion_rules(with(14, 9, -20), ref, engine::EngineParams::defaults(), s, notes);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].reason, "your peaks stand 3.0 dB further out of your level than the reference's");
    EXPECT_THAT(notes, ::testing::ElementsAre(
                           "Your loudness range is 9 LU against the reference's 5 LU; the leveler and Intensity even it out"));
}

class Ops : public ::testing::Test {
protected:
    test::ScratchHome home;
    std::shared_ptr<test::FakeAssistantHost> host = std::make_shared<test::FakeAssistantHost>();
    std::shared_ptr<AssistantShared> a = std::make_shared<AssistantShared>(host, AssistantLibrary{});
    std::vector<json> events;

    void SetUp() override {
        a->install_emitter([this](const json& v) { events.push_back(v); });
    }
    // A voice as sibilant as the warm curve, so only the crest differs.
    void give_voice(float crest) {
        const float sib = builtin_target_curves()[0].analysis.sibilanceDb;
        std::lock_guard g(a->m);
        // The bands come from the third built-in curve and the sibilance from the first, so
        // against the warm reference no de-esser suggestion joins the compressor ones.
        a->library.voice = VoiceTake{"replay", "now", with(crest, 4, sib)};
    }
};

TEST_F(Ops, FreshStateInBothWriters) {
    const AssistantState s = build_assistant_state(*a);
    auto text = assistant_state_json(s);
    ASSERT_TRUE(text);
    // The text writer keeps its own field order and starts with macros, whereas the json value
    // sorts its keys and starts with baseAt. Both orders are pinned here.
    EXPECT_THAT(*text, ::testing::StartsWith(R"({"macros":[{"id":"shape","label":"Shape","low":"Darker")"));
    EXPECT_THAT(*text, ::testing::HasSubstr(R"("centred":true,"baseAt":null,"references":[{"name":"Warm broadcast")"));
    EXPECT_THAT(*text, ::testing::HasSubstr(R"("job":null,"jobError":null,"gainCal":null,"gainCalAt":null,"readThis":")"));
    EXPECT_THAT(*text, ::testing::EndsWith(R"(setup.","vocalSeparation":true})"));
    const json value = s.serialize();
    const json parsed = json::parse(*text);
    // The count covers the top-level fields, so adding or dropping one in the state fails here.
    EXPECT_EQ(value.size(), 16u);
    EXPECT_EQ(value.begin().key(), "baseAt");  // sorted keys
    EXPECT_EQ(parsed["references"].size(), 3u);
    EXPECT_TRUE(parsed["match"]["targetDb"].is_null());
    EXPECT_TRUE(parsed["match"]["skippedHz"].empty());
    EXPECT_EQ(parsed["match"]["bandsHz"].size(), 26u);
    EXPECT_EQ(parsed["readThis"].get<std::string>().size(), 261u);
    // 0.7 of the match amount: shortest f32 text in the reply, widened in the value.
    EXPECT_THAT(*text, ::testing::HasSubstr(R"("amount":0.7,)"));
    // 0.7f widened to double is about 0.699999988, so this value differs from the 0.7 in the text.
    // Comparing it with the literal 0.7 would fail.
    EXPECT_EQ(json::parse(value["match"].dump())["amount"].get<double>(), static_cast<double>(0.7f));
}

// The status entry says what the whole state says, however the assistant stands: macros
// moved, a reference selected (and one gone from the library), the match on, a
// calibration running and one finished.
TEST_F(Ops, TheStatusEntrySaysWhatTheStateSays) {
    // Rebuilds the short status from the full state. A macro without a number counts as 0.0, and
    // just the three running steps of a calibration are named; a finished one becomes null, as if
    // there were none.
    const auto from_state = [&] {
        const json st = build_assistant_state(*a).serialize();
        json out = json::object();
        for (const auto& m : st["macros"]) out[m["id"].get<std::string>()] = m["value"].is_number() ? m["value"] : json(0.0);
        out["reference"] = st["selected"];
        out["match"] = st["match"]["enabled"];
        out["matchAmount"] = st["match"]["amount"];
        const json& g = st["gainCal"];
        // nlohmann's value() throws on anything but an object, and gainCal is null until a
        // calibration exists, so the type is tested first.
        const std::string step = g.is_object() ? g.value("step", "") : "";
        out["gainCal"] = step == "read" || step == "loud" || step == "analysing" ? json(step) : json(nullptr);
        return out;
    };
    // The steps build on each other and must stay in this order: the last one changes the
    // calibration that the one before it created, and the macros moved early on stay moved to the
    // end.
    const std::function<void()> steps[] = {
        [] {},
        [&] { ASSERT_TRUE(assistant_apply_macro(*a, "warmth", 0.35f)); },
        [&] { ASSERT_TRUE(assistant_apply_macro(*a, "shape", -1.0f)); },
        [&] { ASSERT_TRUE(assistant_select_reference(*a, "bright youtube")); },
        [&] {
            host->p.tone.match.enabled = true;
            host->p.tone.match.amount = 0.7f;
        },
        [&] {
            std::lock_guard g(a->m);
            a->gaincal = GainCalStatus{};
            a->gaincal->step = GainCalStep::loud;
        },
        [&] {
            std::lock_guard g(a->m);
            a->gaincal->step = GainCalStep::done;
            // The selected name matches no reference now. Whatever the state says about it, the
            // status has to say the same.
            a->library.selected = "No longer here";
        },
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        steps[i]();
        // Compared after each step, so the trace index tells which change made the two views drift
        // apart.
        EXPECT_EQ(assistant_status_value(*a), from_state());
    }
}

TEST_F(Ops, ToneMatchNeedsAReferenceAndAVoice) {
    // The order of the checks shows here: 1.2 is refused for its range although no reference is
    // picked either.
    const struct {
        std::optional<bool> enabled;
        std::optional<float> amount;
        const char* error;
    } refusals[] = {
        {std::nullopt, std::nullopt, "Nothing to change: give enabled or amount"},
        {true, 1.2f, "The match amount must be between 0 and 1 (0..100 %)"},
        {true, std::nullopt, "Pick a reference first"},
    };
    for (const auto& r : refusals) {
        auto out = assistant_set_tone_match(*a, r.enabled, r.amount);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), r.error);
    }
    ASSERT_TRUE(assistant_select_reference(*a, "bright youtube"));
    // The name is matched without regard to case, but the library's own spelling is what gets
    // stored.
    EXPECT_EQ(a->library.selected, "Bright YouTube");
    EXPECT_FALSE(a->tone_match);  // no voice yet: nothing to compare
    auto no_voice = assistant_set_tone_match(*a, true, std::nullopt);
    ASSERT_FALSE(no_voice);
    EXPECT_EQ(no_voice.error(), "Measure your voice first (a \"read this\" take, or from the replay buffer)");
    // Off needs nothing else.
    ASSERT_TRUE(assistant_set_tone_match(*a, false, std::nullopt));
    EXPECT_EQ(host->batches.back(), (ChangeList{{"tone.match.enabled", false}}));

    give_voice(12);
    // The batches from switching off are dropped, so the count below covers the switch-on alone.
    host->batches.clear();
    auto on = assistant_set_tone_match(*a, true, 0.333f);
    ASSERT_TRUE(on) << on.error();
    ASSERT_EQ(host->batches.size(), 1u);
    const auto& batch = host->batches[0];
    // All four changes travel in one batch, with enabled last, after the amount, gains and
    // reference it relies on. The amount 0.333 is rounded to 0.33.
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(batch[0].first, "tone.match.amount");
    EXPECT_FLOAT_EQ(batch[0].second.get<float>(), 0.33f);
    EXPECT_EQ(batch[1].first, "tone.match.gains");
    EXPECT_EQ(batch[2], (std::pair<std::string, json>{"tone.match.reference", "Bright YouTube"}));
    EXPECT_EQ(batch[3], (std::pair<std::string, json>{"tone.match.enabled", true}));
    EXPECT_TRUE(host->p.tone.match.enabled);
    EXPECT_TRUE(on->match.targetDb);
    auto missing = assistant_select_reference(*a, "Nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No reference called \"Nobody\"");

    // A reference the voice cannot be matched against leaves the working one selected.
    {
        std::lock_guard g(a->m);
        // An analysis without bands cannot be compared with a reference's 26, which makes the next
        // selection fail.
        a->library.voice->analysis.bandsDb.clear();
    }
    auto broken = assistant_select_reference(*a, "Warm broadcast");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "A reference or voice analysis has the wrong number of bands");
    EXPECT_EQ(a->library.selected, "Bright YouTube");
}

TEST(ToneMatchGains, AreScaledIntoTheChainsSectionRange) {
    // The whole curve is scaled by 6 / 8.35, about 0.719, so its shape survives: -3 becomes -2.16
    // and 6 becomes 4.31. Cutting off the peak alone would have left those two as they were.
    std::vector<float> gains{8.35f, -3.0f, 6.0f, 0.0f};
    fit_to_chain_sections(gains);
    EXPECT_THAT(gains, ::testing::ElementsAre(6.0f, -2.16f, 4.31f, 0.0f));
    // Values at or inside 6 dB either way need no scaling and come back untouched.
    std::vector<float> inside{5.99f, -6.0f};
    fit_to_chain_sections(inside);
    EXPECT_THAT(inside, ::testing::ElementsAre(5.99f, -6.0f));
}

TEST_F(Ops, ProfilesAreStoredReplacedTrimmedAndDeleted) {
    // One more than the library holds: storing the 41st profile drops the oldest, P0, so P1 moves
    // to the front.
    for (int i = 0; i < 41; ++i) ASSERT_TRUE(store_reference_profile(*a, "P" + std::to_string(i), "file", "f", with(10, 4, -20)));
    EXPECT_EQ(a->library.profiles.size(), 40u);
    EXPECT_EQ(a->library.profiles.front().name, "P1");
    // Names are compared without case, so p40 replaces P40 instead of pushing out another profile,
    // and the new spelling is kept.
    ASSERT_TRUE(store_reference_profile(*a, "p40", "app", "x.exe", with(10, 4, -20)));
    EXPECT_EQ(a->library.profiles.back().name, "p40");
    EXPECT_EQ(a->library.profiles.size(), 40u);
    Analysis broken = with(10, 4, -20);
    // A single number that is not finite is enough to refuse the profile, and the library stays as
    // it was.
    broken.lra = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(store_reference_profile(*a, "Broken", "file", "f", broken));
    EXPECT_EQ(a->library.profiles.back().name, "p40");
    auto builtin = store_reference_profile(*a, "warm BROADCAST", "file", "f", with(10, 4, -20));
    ASSERT_FALSE(builtin);
    EXPECT_EQ(builtin.error(), "\"warm BROADCAST\" is a built-in reference; pick another name");
    EXPECT_EQ(reference_delete_action(*a, "Warm broadcast").error(), "Built-in references cannot be deleted");
    EXPECT_EQ(reference_delete_action(*a, "Nope").error(), "No reference called \"Nope\"");
    ASSERT_TRUE(reference_delete_action(*a, "P40"));
    EXPECT_FALSE(a->library.selected);
    // Loaded afresh from the scratch folder, so this proves that the deletion reached the file.
    EXPECT_EQ(load_assistant_library().profiles.size(), 39u);
}

TEST_F(Ops, ApplyingSuggestionsGoesThroughTheProducerPath) {
    host->p.compressor.enabled = false;
    host->p.compressor.ratio = 2.0f;
    ASSERT_TRUE(assistant_select_reference(*a, "Warm broadcast"));
    give_voice(14);
    // Selecting a reference can send events of its own; clearing them makes the later check speak
    // for the suggestions alone.
    events.clear();
    auto r = assistant_apply_suggestions(*a);
    ASSERT_TRUE(r) << r.error();
    // One entry each for enabled, ratio and threshold: the crest of 14 stands 3 dB above the
    // reference, as in the first row of the rules table.
    EXPECT_EQ(host->producer_log.size(), 3u);
    EXPECT_THAT(host->producer_log[0], ::testing::HasSubstr("(reference match: your peaks stand 3.0 dB"));
    EXPECT_TRUE(host->p.compressor.enabled);
    EXPECT_FLOAT_EQ(host->p.compressor.ratio, 2.8f);
    EXPECT_FALSE(events.empty());
    host->refuse_path = "compressor.threshold";
    auto partly = assistant_apply_suggestions(*a);
    ASSERT_FALSE(partly);
    EXPECT_EQ(partly.error(), "Some suggestions could not be applied: compressor.threshold: refused compressor.threshold");
    // The voice was not measured again, so the same 3 dB gap raises the ratio once more. That
    // change stays although the threshold was refused: unlike a macro move, suggestions are
    // applied one by one.
    EXPECT_GT(host->p.compressor.ratio, 2.8f);
    host->refuse_path.clear();
    std::lock_guard g(a->m);
    a->library.selected.reset();
}

TEST_F(Ops, StartingAJobWhileOneRunsIsRefused) {
    ASSERT_TRUE(start_assistant_job(*a, "file", "Analysing a.wav"));
    // Stands for a cancel already asked of the running job. The refused start must not clear the
    // flag, or that job would carry on.
    a->job_cancel.store(true);
    auto second = start_assistant_job(*a, "app", "Listening");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Still busy with \"Analysing a.wav\"; wait for it or cancel it");
    EXPECT_TRUE(a->job_cancel.load());
    finish_assistant_job(*a, "bad");
    ASSERT_TRUE(start_assistant_job(*a, "app", "Listening"));
    // A start that is accepted clears both the old cancel flag and the previous job's error.
    EXPECT_FALSE(a->job_cancel.load());
    EXPECT_FALSE(a->job_error);
}

TEST(GainPlan, AdviceTable) {
    // The loudest line should land at -12 dBFS, so -20 needs 8 dB. With a hardware gain in steps
    // of about 3 dB that is three steps, 9 dB, and -1 on the trim. A need of 0.5 dB moves nothing.
    // Clipping asks for 2 dB more reduction than the level alone: -6 instead of -4. The trim stops
    // at 24, so -50 reaches just -26.
    const struct {
        float loud;
        bool clipped;
        MicGainInfo mic;
        float needed, trim, expected;
        std::optional<GainCalHardware> hw;
        std::vector<std::string> note_starts;
    } cases[] = {
        {-20, false, {0, false, false}, 8, 8, -12, std::nullopt, {"Auto gain"}},
        {-20, false, {10, true, true}, 8, -1, -12, GainCalHardware{10, 13},
         {"The mic's gain goes from 10 to 13 (about 9 dB at ~3 dB a step); the last -1.0 dB goes on the software trim.",
          "Auto gain"}},
        {-12.5f, false, {10, true, true}, 0.5f, 0, -12.5f, GainCalHardware{10, 10}, {"Auto gain"}},
        {-8, true, {0, false, false}, -6, -6, -14, std::nullopt, {"Your loudest line clipped", "Auto gain"}},
        {-20, false, {10, true, false}, 8, 8, -12, std::nullopt, {"Hardware writes are off", "Auto gain"}},
        {-50, false, {0, false, false}, 38, 24, -26, std::nullopt, {"You need 38 dB more.", "Auto gain"}},
    };
    for (const auto& c : cases) {
        const GainCalResult r = gaincal_advice_text(-30, -25, c.loud, c.clipped, c.mic, 1.5f);
        EXPECT_FLOAT_EQ(r.neededDb, c.needed) << c.loud;
        EXPECT_FLOAT_EQ(r.trimDb, c.trim) << c.loud;
        EXPECT_FLOAT_EQ(r.expectedPeakDb, c.expected) << c.loud;
        EXPECT_EQ(r.hardware, c.hw) << c.loud;
        EXPECT_FLOAT_EQ(r.trimBeforeDb, 1.5f);
        EXPECT_FALSE(r.applied);
        // The sizes are asserted first because the loop below uses one index for both lists.
        ASSERT_EQ(r.notes.size(), c.note_starts.size()) << c.loud;
        for (std::size_t i = 0; i < r.notes.size(); ++i)
            EXPECT_THAT(r.notes[i], ::testing::StartsWith(c.note_starts[i])) << c.loud;
    }
}

TEST(GainPlan, EnvelopeAndRecordingsChecks) {
    // 961 samples are two blocks of 480 and one sample more, so the third value comes from a block
    // holding a single sample.
    std::vector<float> x(961, 0.0f);
    x[5] = -0.5f;
    x[500] = std::numeric_limits<float>::quiet_NaN();
    x[960] = 1.0f;
    const auto e = peak_envelope_db(x);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_NEAR(e[0], -6.0206f, 1e-3f);
    // The NaN in this block is skipped, not passed on, and the silence around it gives the floor
    // of -200 dB.
    EXPECT_FLOAT_EQ(e[1], -200.0f);
    EXPECT_FLOAT_EQ(e[2], 0.0f);
    EXPECT_TRUE(peak_envelope_db({}).empty());

    const std::vector<float> silence(8 * 48000, 0.0f);
    auto quiet = plan_gain_calibration(silence, silence, {}, 0);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), "Hardly any speech was heard while reading: is the right mic selected and unmuted?");
    // Speech at 0.1 half of the time; a loud line quieter than the sentence.
    std::vector<float> read(8 * 48000, 0.0f);
    for (std::size_t i = 0; i < read.size(); ++i) read[i] = (i / 24000) % 2 ? 0.1f * ((i % 40) < 20 ? 1 : -1) : 0.0f;
    // A steady 0.01 is -40 dBFS, 20 dB below the sentence, so it is refused as a loud line.
    const std::vector<float> soft(6 * 48000, 0.01f);
    auto weak = plan_gain_calibration(read, soft, {}, 0);
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error(), "The loud line was not louder than the sentence; try again and really go for it");
    std::vector<float> loud(6 * 48000, 0.0f);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 40) < 20 ? 0.25f : -0.25f;
    auto plan = plan_gain_calibration(read, loud, {}, 0);
    ASSERT_TRUE(plan) << plan.error();
    // 0.25 is -12.04 dBFS; the expected -12.0 shows that the peak is rounded to a tenth, which
    // also makes the needed gain exactly 0.
    EXPECT_FLOAT_EQ(plan->loudPeakDb, -12.0f);
    EXPECT_FLOAT_EQ(plan->readPeakDb, -20.0f);
    EXPECT_FLOAT_EQ(plan->neededDb, 0.0f);
    EXPECT_FALSE(plan->clipped);
}

}  // namespace
}  // namespace bnk::assistant
