#include "settings_files/record_members.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

namespace bnk::settings {

namespace {

using Members = std::span<const std::string_view>;

struct FileMembers {
    std::string_view file;
    Members members;
};

template <std::size_t N>
constexpr Members list(const std::array<std::string_view, N>& a) {
    return Members(a.data(), a.size());
}

// Each record's members as its reader knows them (members written only when set
// included). Kept in step with the records by a test that loads every file.
constexpr std::array<std::string_view, 2> kAnticheat{"journal", "mode"};
constexpr std::array<std::string_view, 3> kChannels{"apps", "channels", "chatMix"};
constexpr std::array<std::string_view, 2> kDeviceNames{"originals", "resetDismissed"};
constexpr std::array<std::string_view, 5> kDmca{"enabled", "outputs", "recorder", "replay", "warn"};
constexpr std::array<std::string_view, 2> kDucking{"enabled", "rules"};
constexpr std::array<std::string_view, 29> kEngine{
    "aec",      "buffer",     "bypass",        "cohost",    "compressor", "deesser", "denoise",     "doubler",
    "enhance",  "eq",         "gain",          "gate",      "harmony",    "hpf",     "inputDevice", "limiter",
    "meters",   "modulators", "monitorDevice", "monitorFx", "monitorRaw", "music",   "muted",       "outputDevice",
    "sidetone", "soundboard", "tone",          "tune",      "voice"};
constexpr std::array<std::string_view, 2> kHotkeys{"bindings", "pushToTalkEnabled"};
constexpr std::array<std::string_view, 14> kKaraoke{"acapella",  "app",     "bleed",        "isolate",     "latencyMs",
                                                    "model",     "player",  "provider",     "score",       "source",
                                                    "transpose", "version", "waveformPath", "waveformStem"};
constexpr std::array<std::string_view, 3> kLights{"lights", "osc", "reactive"};
constexpr std::array<std::string_view, 17> kLooper{
    "beatsPerBar", "clickDb",    "clockOut",       "countInBars", "enabled", "feedback",
    "input",       "instrument", "latencyNudgeMs", "maxSeconds",  "monitor", "monitorDb",
    "quantize",    "selected",   "tracks",         "undoLevels",  "version"};
constexpr std::array<std::string_view, 6> kMidi{"disabledDevices", "enabled", "mappings", "nextId", "notes", "version"};
constexpr std::array<std::string_view, 2> kMixer{"output", "pinned"};
constexpr std::array<std::string_view, 5> kObs{"muteSource", "onRecord", "onStream", "revertOnStop", "sceneRules"};
constexpr std::array<std::string_view, 9> kOutput{"autoSwitch",   "autoSwitchEnabled", "chain",  "hpcal", "mode",
                                                  "outputDevice", "sourceDevice",      "unmask", "voices"};
constexpr std::array<std::string_view, 7> kPerformance{"gameLightDenoise", "gameModeAuto",      "gamePauseProducer",
                                                       "gameSlowMeters",   "gameUnloadMinutes", "idleUnload",
                                                       "idleUnloadMinutes"};
constexpr std::array<std::string_view, 7> kProducer{
    "auto", "callsPerHourCap", "maxTokensPerCall", "slowEnabled", "slowIntervalS", "targetLufs", "targetSpeechRmsDb"};
constexpr std::array<std::string_view, 5> kReferences{"gainCalAt", "macros", "profiles", "selected", "voice"};
constexpr std::array<std::string_view, 12> kReplay{
    "desktop",       "enabled",      "gameModeSeconds",  "minFreeGb",         "musicApps", "recordCohosts",
    "recordDesktop", "recordRawMic", "recordSoundboard", "recordVirtualMics", "seconds",   "trackApps"};
constexpr std::array<std::string_view, 1> kRouting{"apps"};
constexpr std::array<std::string_view, 28> kSettings{"apiEnabled",
                                                     "apiPort",
                                                     "apiToken",
                                                     "audioSetupVersion",
                                                     "autoRepair",
                                                     "checkUpdatesAutomatically",
                                                     "crashReports",
                                                     "historyRetentionDays",
                                                     "hwWritesAllowed",
                                                     "lastCrashSeen",
                                                     "listenAlsoDefault",
                                                     "listenDevice",
                                                     "listenOverrides",
                                                     "obsEnabled",
                                                     "obsHost",
                                                     "obsPort",
                                                     "remoteEnabled",
                                                     "remotePort",
                                                     "remoteToken",
                                                     "sentryDsn",
                                                     "speakersMakeDefault",
                                                     "speakersMode",
                                                     "startMinimized",
                                                     "startPage",
                                                     "startWithWindows",
                                                     "termsAcceptedAt",
                                                     "termsVersion",
                                                     "updateChannel"};
constexpr std::array<std::string_view, 8> kSpeak{"autoMute", "monitor", "phrases", "pitch",
                                                 "rate",     "raw",     "voice",   "volume"};
constexpr std::array<std::string_view, 2> kSystemDefaults{"chosen", "originals"};
constexpr std::array<std::string_view, 4> kUpdateState{"channel", "previousVersion", "updatedAt", "updatedTo"};
constexpr std::array<std::string_view, 2> kVmics{"mixMinus", "outputs"};

constexpr std::array<FileMembers, 24> kFiles{{
    {"anticheat.json", list(kAnticheat)},
    {"channels.json", list(kChannels)},
    {"device-names.json", list(kDeviceNames)},
    {"dmca.json", list(kDmca)},
    {"ducking.json", list(kDucking)},
    {"engine.json", list(kEngine)},
    {"hotkeys.json", list(kHotkeys)},
    {"karaoke.json", list(kKaraoke)},
    {"lights.json", list(kLights)},
    {"looper.json", list(kLooper)},
    {"midi.json", list(kMidi)},
    {"mixer.json", list(kMixer)},
    {"obs.json", list(kObs)},
    {"output.json", list(kOutput)},
    {"performance.json", list(kPerformance)},
    {"producer.json", list(kProducer)},
    {"references.json", list(kReferences)},
    {"replay.json", list(kReplay)},
    {"routing.json", list(kRouting)},
    {"settings.json", list(kSettings)},
    {"speak.json", list(kSpeak)},
    {"system-defaults.json", list(kSystemDefaults)},
    {"update-state.json", list(kUpdateState)},
    {"vmics.json", list(kVmics)},
}};

const FileMembers* find_file(std::string_view name) {
    for (const FileMembers& f : kFiles)
        if (f.file == name) return &f;
    return nullptr;
}

bool holds(Members members, std::string_view key) {
    return std::find(members.begin(), members.end(), key) != members.end();
}

struct Unlisted {
    std::mutex m;
    std::vector<std::string> entries;
};

Unlisted& unlisted() {
    static Unlisted* u = new Unlisted;
    return *u;
}

}  // namespace

std::span<const std::string_view> object_record_files() {
    static const std::array<std::string_view, kFiles.size()> names = [] {
        std::array<std::string_view, kFiles.size()> out{};
        for (std::size_t i = 0; i < kFiles.size(); ++i) out[i] = kFiles[i].file;
        return out;
    }();
    return names;
}

bool is_object_record_file(std::string_view name) { return find_file(name) != nullptr; }

std::optional<std::string> wrong_record_reason(std::string_view name, const nlohmann::json& value) {
    const FileMembers* own = find_file(name);
    if (!own) return std::nullopt;
    // A non-empty array may be the record in sequence form, one element per member; an
    // empty or a longer one is not the record.
    if (value.is_array() && !value.empty() && value.size() <= own->members.size()) return std::nullopt;
    if (!value.is_object()) return "does not hold a JSON object";
    if (value.empty()) return std::nullopt;
    std::size_t mine = 0;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (holds(own->members, it.key())) ++mine;
    if (mine == 0) return "holds none of its own settings";
    for (const FileMembers& other : kFiles) {
        if (&other == own) continue;
        std::size_t theirs = 0;
        for (auto it = value.begin(); it != value.end(); ++it)
            if (holds(other.members, it.key()) && !holds(own->members, it.key())) ++theirs;
        if (theirs > mine) return "holds the settings of " + std::string(other.file);
    }
    return std::nullopt;
}

void note_record_members(std::string_view name, const std::vector<std::string>& members) {
    const FileMembers* own = find_file(name);
    if (!own) return;
    Unlisted& u = unlisted();
    std::lock_guard g(u.m);
    for (const std::string& m : members) {
        if (holds(own->members, m)) continue;
        std::string entry = std::string(name) + ": " + m;
        if (std::find(u.entries.begin(), u.entries.end(), entry) == u.entries.end())
            u.entries.push_back(std::move(entry));
    }
}

std::vector<std::string> unlisted_record_members() {
    Unlisted& u = unlisted();
    std::lock_guard g(u.m);
    return u.entries;
}

}  // namespace bnk::settings
