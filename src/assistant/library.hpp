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
#include <vector>

#include "result.hpp"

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

inline constexpr std::size_t kMaxProfiles = 40;
inline constexpr std::string_view kLibraryLog = "brannock_lib::assistant::library";
inline constexpr std::string_view kAssistantLog = "brannock_lib::assistant";

// ---- writers: one template per record, for the text writer and the tree writer ----
template <class W>
void write_json(W& w, const Analysis& a) {
    w.begin_object();
    w.key("bandsDb").f32_list(a.bandsDb);
    w.key("crestDb").f32(a.crestDb);
    w.key("loudness").f32(a.loudness);
    w.key("lra").f32(a.lra);
    w.key("sibilanceDb").f32(a.sibilanceDb);
    w.key("seconds").f32(a.seconds);
    w.key("pauses").f32(a.pauses);
    w.key("bassDb").f32(a.bassDb);
    w.key("music").opt_str(a.music);
    w.end_object();
}

template <class W>
void write_json(W& w, const VoiceTake& v) {
    w.begin_object();
    w.key("source").str(v.source);
    w.key("at").str(v.at);
    w.key("analysis");
    write_json(w, v.analysis);
    w.end_object();
}

template <class W>
void write_json(W& w, const ReferenceProfile& p) {
    w.begin_object();
    w.key("name").str(p.name);
    w.key("builtin").boolean(p.builtin);
    w.key("kind").str(p.kind);
    w.key("source").str(p.source);
    w.key("created").str(p.created);
    w.key("analysis");
    write_json(w, p.analysis);
    w.end_object();
}

template <class W>
void write_json(W& w, const MacroState& m) {
    w.begin_object();
    w.key("values").begin_object();
    for (const auto& [k, v] : m.values) w.key(k).f32(v);
    w.end_object();
    w.key("base").begin_object();
    for (const auto& [k, v] : m.base) w.key(k).value(v);
    w.end_object();
    w.key("written").begin_object();
    for (const auto& [k, v] : m.written) w.key(k).value(v);
    w.end_object();
    w.key("baseAt").opt_str(m.baseAt);
    w.end_object();
}

template <class W>
void write_json(W& w, const AssistantLibrary& l) {
    w.begin_object();
    w.key("profiles").begin_array();
    for (const auto& p : l.profiles) write_json(w, p);
    w.end_array();
    w.key("voice");
    if (l.voice) write_json(w, *l.voice);
    else w.null();
    w.key("selected").opt_str(l.selected);
    w.key("macros");
    write_json(w, l.macros);
    w.key("gainCalAt").opt_str(l.gainCalAt);
    w.end_object();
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
