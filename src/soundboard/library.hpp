#pragma once
// The sound library: library.json in the sounds folder beside the sounds' audio files,
// its records, its load (which also builds the soundboard's state), its atomic save,
// clips the program recorded, imports of the user's files, the file-name slug and the
// UTC time stamp text.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "result.hpp"
#include "settings_files/lenient.hpp"

namespace bnk::json {
class Writer;
}
namespace bnk::engine {
class EngineShared;
}

namespace bnk::soundboard {

struct SoundboardState;

inline constexpr std::string_view kLibraryLog = "brannock_lib::soundboard::library";
inline constexpr std::string_view kSoundboardLog = "brannock_lib::soundboard";

// The chop pad's data of a sound.
struct ChopInfo {
    std::optional<float> root;  // fractional MIDI note; none without a clear pitch
    bool formant = false;
    bool midi = true;
    std::uint8_t low = 60;
    std::uint8_t high = 81;  // 22 keys up from low
    bool operator==(const ChopInfo&) const = default;
};

// One library entry.
struct Sound {
    std::uint32_t id = 0;
    std::string name;
    std::string file;  // a plain name inside the sounds folder
    float volume = 1.0f;
    std::optional<std::string> hotkey;
    bool hold = false;
    bool loop = false;
    float durationSecs = 0.0f;
    std::string addedAt;
    std::optional<ChopInfo> chop;

    // The JSON object of library.json and of command answers (keys in table order,
    // `chop` left out when absent).
    void write(json::Writer& w) const;
    std::string serialize() const;  // compact text
    bool operator==(const Sound&) const = default;
};

struct Library {
    std::uint32_t nextId = 1;
    std::vector<Sound> sounds;
};

// What an import or a recorded clip gives: the new entry.
class SoundLibrary {
public:
    // None when the application-data folder cannot be found: then every operation that
    // needs the folder answers that error instead of writing somewhere else.
    std::optional<std::filesystem::path> folder;
    mutable std::mutex m;  // the library lock
    Library lib;

    // Builds the soundboard state around library.json of the application-data folder and
    // installs the engine's hosting hook.
    static std::shared_ptr<SoundboardState> load(std::shared_ptr<engine::EngineShared> engine);
    // The same with a given sounds folder (tests).
    static std::shared_ptr<SoundboardState> load_from(std::optional<std::filesystem::path> folder,
                                                      std::shared_ptr<engine::EngineShared> engine);
    // Writes library.json (the caller holds the library lock).
    static Status save(const std::filesystem::path& folder, const Library& lib);
    // Adds mono 48 kHz samples the program recorded as a new sound (WAV in the folder).
    static Result<Sound> add_clip(SoundboardState& state, std::string_view name, std::vector<float> samples);
    // A copy of the first sound with that id, or "No sound with id {}".
    static Result<Sound> get(const SoundboardState& state, std::uint32_t id);

    // The sounds folder, or the application-data error text.
    Result<std::filesystem::path> need_folder() const;
};

// Reads library.json text entry by entry: a bad entry is dropped and noted in `notes`
// (the first few named, all counted), never the whole library. Fails only when the text
// is not a JSON object.
Result<Library> read_library_text(std::string_view text, settings::BadEntries& notes);
// The pretty text of library.json.
std::string library_text(const Library& lib);

// Whether a library file name stays inside the sounds folder (no separators, no ".").
bool is_plain_file_name(std::string_view name);

// The file-name stem for a name: letters, digits, "-", "_" and spaces kept (spaces
// become "-"), everything else "_", at most 40 bytes, "sound" when empty.
std::string sound_file_slug(std::string_view name);

// "2026-12-16T01:46:59Z" for a wall-clock time, and for now.
std::string utc_text(platform::SystemTime t);
std::string now_utc_parts();

// ---- text helpers shared by the commands ----
std::string trim_unicode(std::string_view s);
// The first `n` Unicode scalar values.
std::string first_chars(std::string_view s, std::size_t n);
// The longest prefix of whole characters within `bytes` bytes.
std::string first_bytes(std::string_view s, std::size_t bytes);
std::string lower_unicode(std::string_view s);
// Pieces between Unicode white space; empty pieces dropped.
std::vector<std::string> split_unicode_words(std::string_view s);
// Only the letters and digits (any script) and the ASCII characters of `keep`, in order.
std::string letters_and_digits(std::string_view s, std::string_view keep = {});
bool has_letter_or_digit(std::string_view s);

// The import of a user's audio file: decode, copy into the sounds folder under a new
// id, append, save, cache. Runs on a blocking worker.
Result<Sound> import_sound_file(SoundboardState& state, const std::filesystem::path& path);

}  // namespace bnk::soundboard
