#pragma once
// The hotkey manager: the bindings of hotkeys.json and the push-to-talk switch, the
// chords registered with the desktop's global-shortcut facility (sounds' chords too),
// the keys held down, and the state the Voices page shows.
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "automation/actions.hpp"
#include "shell/hotkey_control.hpp"
#include "hotkeys/file.hpp"
#include "platform/services.hpp"
#include "result.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::engine {
class EngineShared;
}
namespace bnk::soundboard {
struct SoundboardState;
}

namespace bnk::hotkeys {

inline constexpr std::string_view kReservedShortcut = "Ctrl+Shift+M";
inline constexpr std::string_view kReservedLabel = "Mute microphone (tray)";

// A parsed chord: its modifiers and key, and its identity (its canonical text).
struct Chord {
    platform::Accelerator keys;
    std::string text;
};

// "Ctrl", "Shift", "Alt", "Win" in that order, then the key: "Ctrl+Alt+K", "Win+Up".
std::string shortcut_text(const platform::Accelerator& keys);
// Case-insensitive, blanks around the parts allowed, "win", "windows", "meta" and "cmd"
// for the Win modifier. Errors: "Empty shortcut", "\"<text>\" is not a valid shortcut: <why>".
Result<Chord> parse_shortcut(std::string_view text);

// Action records as map keys (a sound by its id).
struct ActionKeyLess {
    bool operator()(const automation::Action& a, const automation::Action& b) const {
        return std::tie(a.id, a.soundId) < std::tie(b.id, b.soundId);
    }
};

struct HotkeyRegistration {
    std::string text;
    std::optional<std::string> error;  // the facility's refusal
    Chord chord;
};

class HotkeyManager final : public shell::HotkeyControl {
public:
    HotkeyManager(std::weak_ptr<shell::App> app, std::shared_ptr<engine::EngineShared> engine,
                  std::shared_ptr<soundboard::SoundboardState> soundboard, HotkeyFile file);

    // HotkeyControl
    Result<bool> set_push_to_talk(bool enabled) override;
    Result<std::string> register_hotkeys(const nlohmann::json& action, std::optional<std::string> shortcut) override;
    std::string snapshot_state() override;
    void emit_hotkeys_changed() override;

    // Sets, replaces or (none) removes the chord of one action, stores it (a sound's on
    // the sound), announces it and answers the state. A bad, reserved or taken chord, or
    // an unknown sound, changes nothing.
    Result<std::string> register_action(const automation::Action& action, std::optional<std::string> shortcut);
    // Registers one chord for one action; answers its canonical text. A refusal by the
    // desktop is no failure: it is kept as the registration's error.
    Result<std::string> register_binding(const automation::Action& action, std::string_view text);
    // Changes the mode of the action's first binding, forgets its held state, saves.
    Result<std::string> set_mode(const automation::Action& action, TriggerMode mode);
    // The facility's report of a press or release of a registered chord.
    void handle_shortcut_event(const std::string& chord, bool pressed);

    bool push_to_talk_enabled();
    HotkeyFile file();
    void set_self(std::weak_ptr<HotkeyManager> self);

private:
    platform::GlobalShortcuts& facility();
    Status facility_register(const Chord& chord);
    TriggerMode mode_locked(const automation::Action& action) const;
    automation::ActionContext context(bool pushToTalk) const;

    std::weak_ptr<shell::App> app_;
    std::shared_ptr<engine::EngineShared> engine_;
    std::shared_ptr<soundboard::SoundboardState> soundboard_;

    // Serialises registrations: a chord's check and its recording happen under it, while
    // the facility (not the manager lock) is asked in between.
    std::mutex register_m_;
    // The manager lock.
    std::mutex m_;
    HotkeyFile file_;
    std::map<automation::Action, HotkeyRegistration, ActionKeyLess> registrations_;
    std::map<std::string, automation::Action> owners_;
    std::map<automation::Action, bool, ActionKeyLess> held_;

    std::mutex self_m_;
    std::weak_ptr<HotkeyManager> self_;
};

// Reads hotkeys.json, registers every chord (bindings, then the sounds' chords), mutes
// the microphone when push-to-talk is on, and publishes the manager (with the shell,
// the soundboard's hotkey hook and the process-wide cell).
void start_hotkeys(shell::App& app);
// The manager of this process, once started.
std::shared_ptr<HotkeyManager> published_hotkeys();
// pushToTalkEnabled of the running manager; false before it starts.
bool push_to_talk_enabled();

}  // namespace bnk::hotkeys
