/*
 * Supplies the text for each bindable action and turns key events into runs of an action. One
 * label table, indexed by ActionId, feeds both the single label and the full list. The runner
 * compares the action's kind with the trigger mode: a toggle in hold mode and a hold action in
 * toggle mode go through one of two process-wide latch lists, and other pairings go straight to
 * the given function. The lists have to outlive a call, because a key-down and the key-up or
 * second press that ends it arrive as separate calls.
 */
#include "hotkeys/catalogue.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

namespace bnk::hotkeys {

using automation::Action;
using automation::ActionId;
using automation::ActionKind;

namespace {

// A label's position is the number of its ActionId, so a new action needs its label at the same
// position as its enumerator.
constexpr std::array<std::string_view, 82> kLabels = {
    "Push to talk",
    "Push to voice",
    "Voice FX on/off",
    "Next voice preset",
    "Previous voice preset",
    "Stop all sounds",
    "Random sound",
    "Cycle output mode",
    "Game mode on/off",
    "Hear it raw (hold)",
    "Hear it raw on/off",
    "Save replay",
    "Replay to soundboard",
    "Play back what I just said",
    "Start / stop recording",
    "Echo cancellation on/off",
    "Level voices on/off",
    "Co-host auto-mix on/off",
    "Mute / unmute guest 1",
    "Mute / unmute guest 2",
    "Mute / unmute guest 3",
    "Mute / unmute guest 4",
    "Type to speak (open the speak box)",
    "Stop speaking",
    "Anti-cheat safe mode on/off",
    "Game channel volume up",
    "Game channel volume down",
    "Game channel mute on/off",
    "Chat channel volume up",
    "Chat channel volume down",
    "Chat channel mute on/off",
    "Media channel volume up",
    "Media channel volume down",
    "Media channel mute on/off",
    "Aux channel volume up",
    "Aux channel volume down",
    "Aux channel mute on/off",
    "ChatMix towards Game",
    "ChatMix towards Chat",
    "ChatMix to the centre",
    "Live Tune on/off",
    "Hard tune (hold)",
    "Tap tempo",
    "Harmony on/off",
    "Harmony (hold)",
    "Doubler on/off",
    "Follow music on/off",
    "Lock / unlock the key",
    "Echo on/off",
    "Mic plug-ins bypass on/off",
    "Speakers plug-ins bypass on/off",
    "Mic plug-in 1 bypass on/off",
    "Mic plug-in 2 bypass on/off",
    "Mic plug-in 3 bypass on/off",
    "Mic plug-in 4 bypass on/off",
    "A/B switch (last block compared)",
    "Wet monitor on/off",
    "Reset integrated loudness",
    "Unmask while I speak on/off",
    "Assistant macros back to centre",
    "Modulators on/off",
    "Looper: record / play / overdub (hold: undo, double tap: stop)",
    "Looper: record",
    "Looper: overdub on/off",
    "Looper: play / stop track",
    "Looper: undo",
    "Looper: redo",
    "Looper: clear track",
    "Looper: stop all",
    "Looper: play all from the top",
    "Looper: undo the last change (any track)",
    "Looper: clear all",
    "Looper: next track",
    "Looper: track 1 record / play / overdub",
    "Looper: track 2 record / play / overdub",
    "Looper: track 3 record / play / overdub",
    "Looper: track 4 record / play / overdub",
    "Looper on/off",
    "Instrument input on/off",
    "Vocal chop: grab the last phrase",
    "Karaoke on/off",
    "DMCA guard on/off",
};
// The one id without a row is Sound, whose label is built from its number. Only the count is
// compared, so two swapped labels still compile.
static_assert(kLabels.size() + 1 == automation::kActionCount);

// One entry of a latch list: the action's kind and, for a sound, its id.
struct Latch {
    ActionId id;
    std::uint32_t soundId;
};

// The mutex covers the list alone and is released before an action runs, so a slow action does not
// block other keys and an action that re-enters the runner cannot deadlock here.
struct LatchList {
    std::mutex m;
    std::vector<Latch> items;
};

// Latching toggles switched on by a held key (matched by kind alone).
LatchList& held_toggles() {
    static LatchList l;
    return l;
}
// Hold actions latched down by a toggle-mode press (a sound also by its id).
LatchList& latched_holds() {
    static LatchList l;
    return l;
}

}  // namespace

std::string action_label(const Action& a) {
    if (a.id == ActionId::Sound) return "Sound #" + std::to_string(a.soundId);
    return std::string(kLabels[static_cast<std::size_t>(a.id)]);
}

std::vector<ActionInfo> list_hotkey_actions() {
    std::vector<ActionInfo> out;
    out.reserve(kLabels.size());
    for (std::size_t i = 0; i < kLabels.size(); ++i) {
        const Action a{static_cast<ActionId>(i), 0};
        out.push_back({std::string(a.name()), std::string(kLabels[i]), a.is_hold()});
    }
    return out;
}

nlohmann::json serialize_action_info(const std::vector<ActionInfo>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& i : list) out.push_back({{"action", i.action}, {"label", i.label}, {"hold", i.hold}});
    return out;
}

Status run_hotkey_action_with(ActionRunner run, const automation::ActionContext& ctx, const Action& action,
                              bool pressed, TriggerMode mode) {
    const ActionKind kind = action.kind();
    if (mode == TriggerMode::Hold && kind == ActionKind::Toggle) {
        // On while the key is held: flip on key-down, flip back on key-up.
        auto& l = held_toggles();
        auto same = [&](const Latch& e) { return e.id == action.id; };
        if (pressed) {
            {
                std::lock_guard g(l.m);
                // A repeated key-down finds the latch and ends here; running it again would flip
                // the toggle back while the key is still held.
                if (std::any_of(l.items.begin(), l.items.end(), same)) return {};
            }
            // The latch is stored only after a successful run, so a failed key-down leaves nothing
            // for the key-up to undo.
            if (auto s = run(ctx, action, true); !s) return s;
            std::lock_guard g(l.m);
            l.items.push_back({action.id, action.soundId});
            return {};
        }
        {
            std::lock_guard g(l.m);
            auto it = std::find_if(l.items.begin(), l.items.end(), same);
            // Without a latch there is no flip to take back, so a stray key-up succeeds and
            // changes nothing.
            if (it == l.items.end()) return {};
            l.items.erase(it);
        }
        // Passes true although the key went up, since a toggle is flipped by a press. With a
        // toggle that starts off, key-down runs it on and latches it, and key-up drops the latch
        // and runs it off.
        return run(ctx, action, true);
    }
    if (mode == TriggerMode::Toggle && kind == ActionKind::Hold) {
        // Latched down by one press, let go by the next; key-ups do nothing.
        if (!pressed) return {};
        auto& l = latched_holds();
        bool down = true;
        {
            std::lock_guard g(l.m);
            auto it = std::find_if(l.items.begin(), l.items.end(), [&](const Latch& e) {
                // Sounds share one ActionId, so the number must match too: with sound 7 latched, a
                // press for sound 8 adds its own latch instead of releasing 7.
                return e.id == action.id && (action.id != ActionId::Sound || e.soundId == action.soundId);
            });
            if (it != l.items.end()) {
                l.items.erase(it);
                down = false;
            } else {
                l.items.push_back({action.id, action.soundId});
            }
        }
        // The first press adds a latch and runs with true, the second removes it and runs with
        // false, the third starts over.
        return run(ctx, action, down);
    }
    return run(ctx, action, pressed);
}

Status run_hotkey_action(const automation::ActionContext& ctx, const Action& action, bool pressed, TriggerMode mode) {
    return run_hotkey_action_with(&automation::run_action, ctx, action, pressed, mode);
}

}  // namespace bnk::hotkeys
