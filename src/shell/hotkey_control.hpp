#pragma once
// What other modules' commands need of the global hotkeys. The hotkey manager registers
// itself with the shell under this type; until it does, those commands answer that the
// hotkeys are not running. It lives with the shell so that modules below the hotkeys
// (the engine's voice commands) reach it without including them.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace bnk::shell {

class HotkeyControl {
public:
    virtual ~HotkeyControl() = default;

    // Under the manager lock: sets pushToTalkEnabled and saves hotkeys.json; then answers
    // whether the push-to-talk key is held now (an action missing from the held table is
    // not held). A failed save answers its text and leaves the flag set in memory.
    virtual Result<bool> set_push_to_talk(bool enabled) = 0;
    // Sets, replaces or (with none) removes the shortcut of one action record, saves,
    // registers and emits "hotkeys:changed"; answers the HotkeysState as compact JSON.
    virtual Result<std::string> register_hotkeys(const nlohmann::json& action, std::optional<std::string> shortcut) = 0;
    // The HotkeysState as compact JSON (takes the manager lock itself).
    virtual std::string snapshot_state() = 0;
    // Emits "hotkeys:changed" with the current state; called with the lock free.
    virtual void emit_hotkeys_changed() = 0;
};

}  // namespace bnk::shell
