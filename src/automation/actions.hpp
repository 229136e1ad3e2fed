#pragma once
// The automation action: one thing a hotkey, a MIDI mapping or the control APIs'
// "action.run" can trigger, its JSON form and its reader, and the runner that carries
// it out against the owning module for one press or one release.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "result.hpp"

namespace bnk::engine {
class EngineShared;
}
namespace bnk::soundboard {
struct SoundboardState;
}

namespace bnk::automation {

inline constexpr std::string_view kActionsLog = "brannock_lib::automation::actions";

enum class ActionKind : std::uint8_t { Hold, Toggle, Once };

// The variants in their fixed order (the hotkey catalogue lists 0..81; Sound needs an id).
enum class ActionId : std::uint8_t {
    PushToTalk, PushToVoice, VoiceToggle, VoiceNext, VoicePrev, SoundStopAll, SoundRandom, OutputModeCycle,
    GameModeToggle, HearRaw, HearRawToggle, ReplaySave, ReplayToSoundboard, ReplayPlayBack, RecordToggle,
    EchoCancelToggle, LevelVoicesToggle, AutomixToggle, Guest1MuteToggle, Guest2MuteToggle, Guest3MuteToggle,
    Guest4MuteToggle, SpeakBox, SpeakStop, SafeModeToggle, GameChannelUp, GameChannelDown, GameChannelMuteToggle,
    ChatChannelUp, ChatChannelDown, ChatChannelMuteToggle, MediaChannelUp, MediaChannelDown,
    MediaChannelMuteToggle, AuxChannelUp, AuxChannelDown, AuxChannelMuteToggle, ChatMixToGame, ChatMixToChat,
    ChatMixCentre, TuneToggle, HardTune, TapTempo, HarmonyToggle, HarmonyHold, DoublerToggle, MusicFollowToggle,
    MusicLockKey, EchoToggle, PluginsBypassMic, PluginsBypassSpeakers, PluginMic1Bypass, PluginMic2Bypass,
    PluginMic3Bypass, PluginMic4Bypass, AbToggle, MonitorFxToggle, MetersReset, UnmaskToggle, MacrosCentre,
    ModulatorsToggle, LooperCycle, LooperRecord, LooperOverdub, LooperPlayStop, LooperUndo, LooperRedo,
    LooperClear, LooperStopAll, LooperPlayAll, LooperUndoAll, LooperClearAll, LooperTrackNext, LooperTrack1,
    LooperTrack2, LooperTrack3, LooperTrack4, LooperToggle, InstrumentToggle, ChopGrab, KaraokeToggle, DmcaToggle,
    Sound,
};
inline constexpr std::size_t kActionCount = 83;

struct ActionInfo {
    std::string_view name;
    ActionKind kind;
};
extern const std::array<ActionInfo, kActionCount> ACTION_TABLE;

struct Action {
    ActionId id = ActionId::PushToTalk;
    std::uint32_t soundId = 0;  // only for Sound

    std::string_view name() const;
    ActionKind kind() const;
    bool is_hold() const { return kind() == ActionKind::Hold; }
    // {"action": name} and, for Sound, "soundId".
    nlohmann::json to_value() const;
    bool operator==(const Action&) const = default;
};

// A bare name or an object with "action" (and "soundId" for "sound"); other members
// are ignored. Errors are the three texts the API answers with.
Result<Action> read_action(const nlohmann::json& value);

// What the caller knows for one run.
struct ActionContext {
    std::shared_ptr<engine::EngineShared> engine;
    std::shared_ptr<soundboard::SoundboardState> soundboard;
    bool push_to_talk_enabled = false;
    // Hotkeys and MIDI: the slow arms go to the action worker and the call returns.
    bool run_detached = false;
};

Status run_action(const ActionContext& ctx, const Action& action, bool pressed);
// The on/off value behind a toggle variant; false when its module is not here.
bool read_toggle_state(const ActionContext& ctx, ActionId id);

// The worker of detached arms: one thread, a bounded queue; started on first use.
// The exit drops what still waits and waits for the running job.
void stop_action_worker();

// Availability texts of the modules the runner reaches.
namespace availability {
inline constexpr std::string_view kGameMode = "Game mode is not ready yet";
inline constexpr std::string_view kSpeak = "Type to speak is not available in this process";
inline constexpr std::string_view kAntiCheat = "Anti-cheat safe mode is not available in this process";
inline constexpr std::string_view kMixer = "The Speakers mixer is not running in this process";
inline constexpr std::string_view kPlugins = "Plugin hosting is not available in this process";
inline constexpr std::string_view kCompare = "A/B is not available in this process";
inline constexpr std::string_view kAssistant = "The assistant is not available in this process";
inline constexpr std::string_view kLooper = "The looper is not available in this process";
inline constexpr std::string_view kKaraoke = "Karaoke is not available in this process";
inline constexpr std::string_view kDmca = "The DMCA guard is not available in this process";
inline constexpr std::string_view kEngine = "The mic engine is not available in this process";
inline constexpr std::string_view kSpeakers = "The speakers chain is not available in this process";
inline constexpr std::string_view kSoundboard = "The soundboard is not available in this process";
}  // namespace availability

}  // namespace bnk::automation
