#pragma once
// The actions a user can bind, with their labels, and the runner that carries out one
// key-down or key-up of an action in press, hold or toggle mode. Hotkeys, MIDI action
// targets and the control API's "action.run" share the runner and its two latch lists.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "automation/actions.hpp"
#include "hotkeys/file.hpp"
#include "result.hpp"

namespace bnk::hotkeys {

struct ActionInfo {
    std::string action;
    std::string label;
    bool hold = false;
    bool operator==(const ActionInfo&) const = default;
};

// "Push to talk", ...; "Sound #7" for sound 7.
std::string action_label(const automation::Action& a);
// The 82 bindable actions in catalogue order (sound is not among them).
std::vector<ActionInfo> list_hotkey_actions();
nlohmann::json serialize_action_info(const std::vector<ActionInfo>& list);

// What the runner calls to carry out an action; run_action outside tests.
using ActionRunner = Status (*)(const automation::ActionContext&, const automation::Action&, bool pressed);

Status run_hotkey_action(const automation::ActionContext& ctx, const automation::Action& action, bool pressed,
                         TriggerMode mode);
// The same with another runner behind it (tests).
Status run_hotkey_action_with(ActionRunner run, const automation::ActionContext& ctx,
                              const automation::Action& action, bool pressed, TriggerMode mode);

}  // namespace bnk::hotkeys
