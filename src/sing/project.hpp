#pragma once
// A sing-along song: its folder with project.json (the records below), the forgiving
// load that keeps what still reads, and the song list of the songs folder.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "result.hpp"
#include "settings_files/lenient.hpp"
#include "sing/render/report.hpp"

namespace bnk::platform {
class Clock;
}
namespace bnk::json {
template <class R>
struct RecordDesc;
}

namespace bnk::sing::render {
// The key as project.json holds it (tonic, scale, name, from).
const bnk::json::RecordDesc<SongKey>& record_descriptor(std::type_identity<SongKey>);
}

namespace bnk::sing {

inline constexpr std::string_view kSingLog = "brannock_lib::sing";
inline constexpr std::string_view kProjectFile = "project.json";

using SongKey = render::SongKey;

struct SongSource {
    std::string kind;  // "app", "file" or "voice"
    std::optional<std::string> app;
    std::optional<std::string> appName;
    std::optional<std::string> file;
    bool removeVocals = false;
    std::optional<float> clickBpm;
    nlohmann::json to_value() const;
    bool operator==(const SongSource&) const = default;
};

struct AlignInfo {
    float offsetMs = 0.0f;
    float micDriftPpm = 0.0f;
    float backingDriftPpm = 0.0f;
    float inLatencyMs = 0.0f;
    float outLatencyMs = 0.0f;
    float nudgeMs = 0.0f;
    bool resampled = false;
    std::uint64_t droppedBlocks = 0;
    // Members a newer version wrote that this one does not know, written back as they are.
    nlohmann::json others{};
    nlohmann::json to_value() const;
    bool operator==(const AlignInfo&) const = default;
};

struct Take {
    std::uint32_t n = 0;
    std::string vocal;
    std::optional<std::string> backing;
    float seconds = 0.0f;
    std::uint64_t recordedMs = 0;
    float peakDb = 0.0f;
    bool clipped = false;
    AlignInfo align;
    // Members a newer version wrote that this one does not know, written back as they are.
    nlohmann::json others{};
    nlohmann::json to_value() const;
    bool operator==(const Take&) const = default;
};

struct ProSettings {
    std::string style = "auto";
    std::string notes;
    float voice = 0.0f;
    float echo = 0.0f;
    float tuning = 0.0f;
    nlohmann::json to_value() const;
    bool operator==(const ProSettings&) const = default;
};

struct SongSummary;

struct Project {
    std::uint32_t version = 1;
    std::string name;
    std::uint64_t createdMs = 0;
    std::uint64_t updatedMs = 0;
    SongSource source;
    std::optional<SongKey> key;
    std::optional<float> tempo;
    std::vector<Take> takes;
    std::optional<std::uint32_t> chosen;
    ProSettings pro;
    nlohmann::json lastRender;  // null: no finished mix
    float alignNudgeMs = 0.0f;
    std::vector<std::string> saved;
    nlohmann::json to_value() const;
    bool operator==(const Project&) const = default;
};

// Each record's fields, once: project.json's writer, the state's writer, the strict value
// reader and the straight text reader all follow them (json/reader_record.hpp).
const bnk::json::RecordDesc<SongSource>& record_descriptor(std::type_identity<SongSource>);
const bnk::json::RecordDesc<AlignInfo>& record_descriptor(std::type_identity<AlignInfo>);
const bnk::json::RecordDesc<Take>& record_descriptor(std::type_identity<Take>);
const bnk::json::RecordDesc<ProSettings>& record_descriptor(std::type_identity<ProSettings>);
const bnk::json::RecordDesc<Project>& record_descriptor(std::type_identity<Project>);
const bnk::json::RecordDesc<SongSummary>& record_descriptor(std::type_identity<SongSummary>);

// The strict reader of a whole project from a value tree (the lenient load's test).
Result<Project> read_project_value(const nlohmann::json& v);
// project.json's text: pretty, members in declared order, floats in their short form.
std::string project_file_text(const Project& p);

// Milliseconds since 1970 on the clock's wall time, 0 before it.
std::uint64_t wall_clock_ms(const platform::Clock& clock);
// Stamps updatedMs (now, wall clock) and writes project.json through project.json.tmp.
Status save_project(const std::filesystem::path& folder, Project& project);
// The project of a song folder; only an unreadable file is an error.
Result<Project> sing_load_project(const std::filesystem::path& folder);
// project.json's text read straight into the record, without value trees; nothing when
// the forgiving load would do more than that (drop, warn about or keep an unknown
// member), which is then left to it. The same record as the forgiving load otherwise.
std::optional<Project> read_project_text(std::string_view text);
// The forgiving load of project.json's text: what it keeps, drops and does not know.
Result<settings::Lenient<Project>> read_project_lenient(std::string_view text);

struct SongSummary {
    std::string name;
    std::string folder;
    std::uint64_t takes = 0;
    std::optional<std::string> key;
    std::string source;
    std::uint64_t updatedMs = 0;
    bool finished = false;
    bool operator==(const SongSummary&) const = default;
};

// The songs folder's next song, skipping entries without a readable project.json.
class SongScan {
public:
    explicit SongScan(const std::filesystem::path& folder);
    ~SongScan();
    SongScan(SongScan&&) noexcept;
    SongScan& operator=(SongScan&&) noexcept;
    std::optional<SongSummary> scan_song_projects();

private:
    struct Dir;  // the open songs folder; each project.json is opened relative to it
    std::filesystem::path folder_;
    std::unique_ptr<Dir> dir_;
};
// Every song of the folder, newest save first (ties keep the folder's order).
std::vector<SongSummary> sing_list_projects(const std::filesystem::path& folder);

}  // namespace bnk::sing
