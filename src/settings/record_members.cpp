/*
 * Tells whether a parsed JSON value plausibly belongs to the settings file it was found in. A
 * fixed table pairs file names with member names, and wrong_record_reason counts how many of the
 * value's keys belong to the file itself and how many to another one. Apart from that,
 * note_record_members gathers names the table does not list, in one process-wide list behind a
 * mutex, and unlisted_record_members returns a copy of it.
 */
#include "settings/record_members.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <mutex>

namespace bnk::settings {

namespace {

using Members = std::span<const std::string_view>;

// Both members are views, so a row owns nothing and the names must live as long as the program.
struct FileMembers {
    std::string_view file;
    Members members;
};

template <std::size_t N>
constexpr Members list(const std::array<std::string_view, N>& a) {
    // The span borrows the array, so only arrays with static storage may be passed.
    return Members(a.data(), a.size());
}

// Each record's members as its reader knows them (members written only when set
// included). Kept in step with the records by a test that loads every file.
constexpr std::array<std::string_view, 0> kAnticheat{};
constexpr std::array<std::string_view, 0> kChannels{};
constexpr std::array<std::string_view, 0> kDeviceNames{};
constexpr std::array<std::string_view, 0> kDmca{};
constexpr std::array<std::string_view, 0> kDucking{};
constexpr std::array<std::string_view, 0> kEngine{};
constexpr std::array<std::string_view, 0> kHotkeys{};
constexpr std::array<std::string_view, 0> kKaraoke{};
constexpr std::array<std::string_view, 0> kLights{};
constexpr std::array<std::string_view, 0> kLooper{};
constexpr std::array<std::string_view, 0> kMidi{};
constexpr std::array<std::string_view, 0> kMixer{};
constexpr std::array<std::string_view, 0> kObs{};
constexpr std::array<std::string_view, 0> kOutput{};
constexpr std::array<std::string_view, 0> kPerformance{};
constexpr std::array<std::string_view, 0> kProducer{};
constexpr std::array<std::string_view, 0> kReferences{};
constexpr std::array<std::string_view, 0> kReplay{};
constexpr std::array<std::string_view, 0> kRouting{};
constexpr std::array<std::string_view, 0> kSettings{};
constexpr std::array<std::string_view, 0> kSpeak{};
constexpr std::array<std::string_view, 0> kSystemDefaults{};
constexpr std::array<std::string_view, 0> kUpdateState{};
constexpr std::array<std::string_view, 0> kVmics{};

// The size is written by hand: more rows than 24 do not compile, but fewer do and would leave rows
// with an empty name. Row order also matters, since wrong_record_reason names the first file that
// matches.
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

// Names match exactly, case included, and without a folder. The result points into kFiles, which
// lets a caller recognise its own row by address.
const FileMembers* find_file(std::string_view name) {
    for (const FileMembers& f : kFiles)
        if (f.file == name) return &f;
    return nullptr;
}

bool holds(Members members, std::string_view key) {
    return std::find(members.begin(), members.end(), key) != members.end();
}

// The mutex guards the entries; both functions that touch them take it first.
struct Unlisted {
    std::mutex m;
    std::vector<std::string> entries;
};

// Created at the first call, which the language makes thread-safe, and never deleted, so it can
// still be used while other static objects are being destroyed.
Unlisted& unlisted() {
    static Unlisted* u = new Unlisted;
    return *u;
}

}  // namespace

std::span<const std::string_view> object_record_files() {
    // The rows hold names and members side by side, so the names are copied once into an array of
    // their own. It is static, which keeps the returned span valid.
    static const std::array<std::string_view, kFiles.size()> names = [] {
        std::array<std::string_view, kFiles.size()> out{};
        for (std::size_t i = 0; i < kFiles.size(); ++i) out[i] = kFiles[i].file;
        return out;
    }();
    return names;
}

bool is_object_record_file(std::string_view name) { return find_file(name) != nullptr; }

// An empty result means no objection, which is also the answer for a file name the table does not
// know.
std::optional<std::string> wrong_record_reason(std::string_view name, const nlohmann::json& value) {
    const FileMembers* own = find_file(name);
    if (!own) return std::nullopt;
    // A non-empty array may be the record in sequence form; an empty one holds nothing.
    if (value.is_array() && !value.empty()) return std::nullopt;
    // Catches null, plain values and the empty array, which the line above lets through to here:
    // [] is refused, while [1] has already passed.
    if (!value.is_object()) return "does not hold a JSON object";
    // An empty object has no keys to judge by, so it passes and does not count as holding none of
    // its own.
    if (value.empty()) return std::nullopt;
    std::size_t mine = 0;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (holds(own->members, it.key())) ++mine;
    // This comes before the comparison, so a value without a single key of its own gets this
    // reason even when its keys fit another file.
    if (mine == 0) return "holds none of its own settings";
    for (const FileMembers& other : kFiles) {
        if (&other == own) continue;
        std::size_t theirs = 0;
        // A key known to both files counts for the file itself only, so shared names cannot speak
        // against it.
        for (auto it = value.begin(); it != value.end(); ++it)
            if (holds(other.members, it.key()) && !holds(own->members, it.key())) ++theirs;
        // The other file needs strictly more keys. With mine at 2, theirs at 2 still passes and 3
        // names the other file; a few foreign keys are therefore tolerated.
        if (theirs > mine) return "holds the settings of " + std::string(other.file);
    }
    return std::nullopt;
}

// Files outside the table are ignored, and so are members already listed for the file.
void note_record_members(std::string_view name, const std::vector<std::string>& members) {
    const FileMembers* own = find_file(name);
    if (!own) return;
    Unlisted& u = unlisted();
    std::lock_guard g(u.m);
    for (const std::string& m : members) {
        if (holds(own->members, m)) continue;
        std::string entry = std::string(name) + ": " + m;
        // Entries look like "settings.json: member" and are added once, so loading the same file
        // again does not make the list grow.
        if (std::find(u.entries.begin(), u.entries.end(), entry) == u.entries.end()) u.entries.push_back(std::move(entry));
    }
}

std::vector<std::string> unlisted_record_members() {
    Unlisted& u = unlisted();
    std::lock_guard g(u.m);
    // The copy is made while the lock is held, so the caller can go through it freely while other
    // threads add entries.
    return u.entries;
}

}  // namespace bnk::settings
