// The bindable actions and the runner's press, hold and toggle behaviour per action class.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hotkeys/catalogue.hpp"

namespace bnk::hotkeys {
namespace {

using automation::Action;
using automation::ActionContext;
using automation::ActionId;

// Checks the action catalogue with its JSON and label forms, then drives run_hotkey_action_with
// with a fake action call in place of the real one. run_steps feeds key reports to the runner,
// fake_run appends each call that gets through to g_calls, and the tests compare that record with
// the calls they want. Both g_calls and g_fail are shared, so a test that uses them has to reset
// them. The runner remembers latched and held actions between calls, so each sequence of steps
// ends with nothing left down.
TEST(HotkeyCatalogue, ListsTheEightyTwoBindableActions) {
    const auto list = list_hotkey_actions();
    ASSERT_EQ(list.size(), 82u);
    EXPECT_EQ(list.front(), (ActionInfo{"pushToTalk", "Push to talk", true}));
    EXPECT_EQ(list.back(), (ActionInfo{"dmcaToggle", "DMCA guard on/off", false}));
    std::vector<std::string> holds;
    for (const auto& i : list) {
        // A sound needs an id to say which one is meant, so it has no row in the fixed list.
        EXPECT_NE(i.action, "sound");
        if (i.hold) holds.push_back(i.action);
    }
    // Compared whole and in catalogue order, so an action that gains or loses hold behaviour fails
    // here, and so does a reordering.
    EXPECT_EQ(holds, (std::vector<std::string>{"pushToTalk", "pushToVoice", "hearRaw", "hardTune", "harmonyHold",
                                               "looperCycle", "looperTrack1", "looperTrack2", "looperTrack3",
                                               "looperTrack4"}));
    const auto v = serialize_action_info(list);
    EXPECT_EQ(v[61], (nlohmann::json{{"action", "looperCycle"},
                                     {"label", "Looper: record / play / overdub (hold: undo, double tap: stop)"},
                                     {"hold", true}}));
    // Id 0 is labelled like any other number, not treated as "no sound".
    EXPECT_EQ(action_label(Action{ActionId::Sound, 0}), "Sound #0");
    EXPECT_EQ(action_label(Action{ActionId::Sound, 7}), "Sound #7");
}

// What the runner handed on, and a switch that fails on demand.
struct Recorded {
    ActionId id;
    std::uint32_t soundId;
    bool pressed;
    bool operator==(const Recorded&) const = default;
};
std::vector<Recorded> g_calls;
bool g_fail = false;

// The failure comes before the push, so a failed call leaves no trace in g_calls.
Status fake_run(const ActionContext&, const Action& a, bool pressed) {
    if (g_fail) return fail("The voice effects are not ready");
    g_calls.push_back({a.id, a.soundId, pressed});
    return {};
}

struct Step {
    Action action;
    bool pressed;
    TriggerMode mode;
};

// Every step must succeed, including the reports the runner swallows. Clearing g_calls does not
// clear the runner's own latches.
std::vector<Recorded> run_steps(const std::vector<Step>& steps) {
    g_calls.clear();
    for (const auto& s : steps) EXPECT_TRUE(run_hotkey_action_with(&fake_run, {}, s.action, s.pressed, s.mode));
    return g_calls;
}

TEST(HotkeyRunner, ModesPerActionClass) {
    const Action voice{ActionId::VoiceToggle, 0};
    const Action ptt{ActionId::PushToTalk, 0};
    const Action save{ActionId::ReplaySave, 0};
    // Both share ActionId::Sound, so the latch has to be kept per sound id as well.
    const Action s3{ActionId::Sound, 3}, s5{ActionId::Sound, 5};
    const Action harmony{ActionId::HarmonyToggle, 0};
    using M = TriggerMode;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Recorded> want;
    };
    // A latching toggle flips on key-down, so under hold the release is sent as a second press:
    // down, up gives true, true. A hold action under toggle gives true, nothing, false, nothing
    // for down, up, down, up.
    const std::vector<Case> cases = {
        {"hold makes a latching toggle momentary",
         {{voice, true, M::Hold}, {voice, false, M::Hold}},
         {{ActionId::VoiceToggle, 0, true}, {ActionId::VoiceToggle, 0, true}}},
        {"a second source held meanwhile adds nothing; the first release flips back, the second does nothing",
         {{voice, true, M::Hold}, {voice, true, M::Hold}, {voice, false, M::Hold}, {voice, false, M::Hold}},
         {{ActionId::VoiceToggle, 0, true}, {ActionId::VoiceToggle, 0, true}}},
        {"hold on a hold action passes both reports",
         {{ptt, true, M::Hold}, {ptt, false, M::Hold}},
         {{ActionId::PushToTalk, 0, true}, {ActionId::PushToTalk, 0, false}}},
        {"hold on a plain action is press",
         {{save, true, M::Hold}, {save, false, M::Hold}},
         {{ActionId::ReplaySave, 0, true}, {ActionId::ReplaySave, 0, false}}},
        {"toggle latches a hold action: press, then release on the next key-down; key-ups do nothing",
         {{ptt, true, M::Toggle}, {ptt, false, M::Toggle}, {ptt, true, M::Toggle}, {ptt, false, M::Toggle}},
         {{ActionId::PushToTalk, 0, true}, {ActionId::PushToTalk, 0, false}}},
        {"two sounds latch independently",
         {{s3, true, M::Toggle}, {s5, true, M::Toggle}, {s3, true, M::Toggle}, {s5, true, M::Toggle}},
         {{ActionId::Sound, 3, true}, {ActionId::Sound, 5, true}, {ActionId::Sound, 3, false},
          {ActionId::Sound, 5, false}}},
        {"toggle on a latching toggle is press",
         {{harmony, true, M::Toggle}, {harmony, false, M::Toggle}},
         {{ActionId::HarmonyToggle, 0, true}, {ActionId::HarmonyToggle, 0, false}}},
    };
    for (const auto& c : cases) EXPECT_EQ(run_steps(c.steps), c.want) << c.name;
}

TEST(HotkeyRunner, AFailedHeldSwitchLeavesNothingForTheRelease) {
    const Action voice{ActionId::VoiceToggle, 0};
    g_calls.clear();
    g_fail = true;
    auto r = run_hotkey_action_with(&fake_run, {}, voice, true, TriggerMode::Hold);
    // Reset before the ASSERT, which leaves the test on failure and would keep the switch on for
    // later tests.
    g_fail = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The voice effects are not ready");
    // The fake works again by now, so a remembered press would show up as a recorded flip.
    EXPECT_TRUE(run_hotkey_action_with(&fake_run, {}, voice, false, TriggerMode::Hold));
    EXPECT_TRUE(g_calls.empty());
}

}  // namespace
}  // namespace bnk::hotkeys
