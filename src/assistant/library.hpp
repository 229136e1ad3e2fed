#pragma once
// The assistant's records and its file, references.json: the user's reference profiles,
// the last measurement of the voice, the selected reference, the tone macros' memory and
// the time of the last applied gain calibration. Read leniently, written atomically.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/reader_record.hpp"
#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::assistant {

// One clip's measurement (see analysis.hpp for the figures).
struct Analysis {
    std::vector<float> bandsDb;
    float crestDb = 0.0f;
    float loudness = 0.0f;
    float lra = 0.0f;
    float sibilanceDb = 0.0f;
    float seconds = 0.0f;
    float pauses = 0.0f;
    float bassDb = 0.0f;
    std::optional<std::string> music;
    bool operator==(const Analysis&) const = default;
};

struct ReferenceProfile {
    std::string name;
    bool builtin = false;
    std::string kind;
    std::string source;
    std::string created;
    Analysis analysis;
    bool operator==(const ReferenceProfile&) const = default;
};

struct VoiceTake {
    std::string source;
    std::string at;
    Analysis analysis;
    bool operator==(const VoiceTake&) const = default;
};

struct MacroState {
    std::map<std::string, float> values;
    std::map<std::string, nlohmann::json> base;
    std::map<std::string, nlohmann::json> written;
    std::optional<std::string> baseAt;
    void clear();
    bool operator==(const MacroState&) const = default;
};

struct AssistantLibrary {
    std::vector<ReferenceProfile> profiles;
    std::optional<VoiceTake> voice;
    std::optional<std::string> selected;
    MacroState macros;
    std::optional<std::string> gainCalAt;
    bool operator==(const AssistantLibrary&) const = default;
};

// references.json's name and top-level members, for the start-up check of the files.
settings::RecordFile references_record_file();

inline constexpr std::size_t kMaxProfiles = 40;
inline constexpr std::string_view kLibraryLog = "brannock_lib::assistant::library";
inline constexpr std::string_view kAssistantLog = "brannock_lib::assistant";

// ---- the records' fields, listed once for the readers and the writers ----

const bnk::json::RecordDesc<Analysis>& record_descriptor(std::type_identity<Analysis>);
const bnk::json::RecordDesc<ReferenceProfile>& record_descriptor(std::type_identity<ReferenceProfile>);
const bnk::json::RecordDesc<VoiceTake>& record_descriptor(std::type_identity<VoiceTake>);
const bnk::json::RecordDesc<MacroState>& record_descriptor(std::type_identity<MacroState>);
const bnk::json::RecordDesc<AssistantLibrary>& record_descriptor(std::type_identity<AssistantLibrary>);

// A record in the text writer's or the tree writer's form.
template <class W, class R>
    requires bnk::json::Described<R>
void write_json(W& w, const R& record) {
    bnk::json::Codec<R>::write(w, record);
}

// ---- strict readers (unknown keys ignored, the later of two equal keys counts) ----
Result<Analysis> read_analysis(const nlohmann::json& v);
Result<ReferenceProfile> read_profile(const nlohmann::json& v);
Result<VoiceTake> read_voice_take(const nlohmann::json& v);
Result<AssistantLibrary> read_library(const nlohmann::json& v);

// The library as its pretty file text.
std::string library_file_text(const AssistantLibrary& l);
// The library from a file's text: what reads survives; `log` receives the warning, if any.
AssistantLibrary library_from_text(std::string_view text, const std::filesystem::path& path);

std::optional<std::filesystem::path> assistant_library_path();
// Never fails: a missing or unreadable file gives the defaults.
AssistantLibrary load_assistant_library();
// Writes a copy taken by the caller; the error text is the caller's to log.
Status write_assistant_library(const AssistantLibrary& library);

// Trimmed name, or "A reference needs a name of 1 to 60 characters".
Result<std::string> validate_reference_name(std::string_view name);

// ASCII case-insensitive equality (other bytes must match exactly).
bool names_equal(std::string_view a, std::string_view b);

// Now as local RFC 3339 with whole seconds ("Z" for a zero offset).
std::string local_now_text();

}  // namespace bnk::assistant
