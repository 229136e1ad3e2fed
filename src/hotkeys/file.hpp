#pragma once
// hotkeys.json: the user's global keyboard shortcuts (which action each chord runs and
// in which mode) and the push-to-talk switch. Read once at start, leniently; rewritten
// whole after every change.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "automation/actions.hpp"
#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::hotkeys {

inline constexpr std::string_view kHotkeysLog = "brannock_lib::hotkeys";
inline constexpr std::string_view kHotkeysFile = "hotkeys.json";

// How a binding's key reports reach the action runner.
enum class TriggerMode : std::uint8_t { Press, Hold, Toggle };
std::string_view mode_name(TriggerMode m);
// Exactly "press", "hold" or "toggle"; anything else gets the reader's refusal, which
// lists the three names.
Result<TriggerMode> read_trigger_mode(const nlohmann::json& v);

struct Binding {
    automation::Action action;
    std::string shortcut;
    TriggerMode mode = TriggerMode::Press;
    bool operator==(const Binding&) const = default;
};

struct HotkeyFile {
    bool pushToTalkEnabled = false;
    std::vector<Binding> bindings;
    bool operator==(const HotkeyFile&) const = default;
};

// hotkeys.json's name and top-level members, for the start-up check of the files.
settings::RecordFile hotkeys_record_file();

// The stored name of an action ("sound" for every sound).
std::string_view action_name(const automation::Action& a);

// The strict read of a whole file value.
Result<HotkeyFile> read_hotkey_file(const nlohmann::json& v);
// The pretty text of the file (no final newline).
std::string hotkeys_text(const HotkeyFile& f);

// From the application-data folder; never fails (defaults, or what reads). Bindings of
// "sound" are removed: a sound's chord lives with the sound.
HotkeyFile load_hotkeys_file();
// The same from given text; `path` only names the file in the warning.
HotkeyFile load_hotkeys_text(const std::string& text, const std::filesystem::path& path);
// Writes hotkeys.json through hotkeys.json.tmp; the writers' texts on failure.
Status save_hotkeys(const HotkeyFile& f);

}  // namespace bnk::hotkeys
