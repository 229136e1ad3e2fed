#pragma once
// DAWproject export: a recording's tracks (or a replay's stems) side by side from time
// zero in a tempo grid, the transcript's chapters as markers, packed as a ZIP archive
// (deflated XML, audio stored with 64-bit sizes) beside the take.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "takes/chapter.hpp"
#include "takes/jobs.hpp"

namespace bnk::takes {

struct DawprojectStem {
    std::string name;
    std::filesystem::path file;
    std::uint64_t channels = 0;
    double durationS = 0.0;
};

struct DawprojectMarker {
    double t = 0.0;
    std::string title;
};

struct DawprojectJob {
    std::string take_name;
    std::filesystem::path output_folder;
    std::string title;
    std::string note;
    float tempo = 120.0f;
    std::vector<DawprojectStem> stems;
    std::vector<DawprojectMarker> markers;
};

inline constexpr std::size_t kPackChunk = 1u << 20;

std::string xml_escape(std::string_view text);
std::string write_project_xml(const DawprojectJob& job);
std::string write_metadata_xml(std::string_view title, std::string_view comment);
// One "audio/..." name per track; a name taken earlier (ASCII case ignored) gets
// "2 ", "3 " ... in front.
std::vector<std::string> archive_audio_names(const std::vector<DawprojectStem>& stems);
std::uint64_t total_track_bytes(const std::vector<DawprojectStem>& stems);
// A ".wav" file of a replay's stems folder that is not one of the take tools' outputs.
bool is_extra_stem_file(const std::filesystem::path& file, const std::vector<std::string>& outputs);
// The chapters, then the suggestions; a suggested one says so in its name.
std::vector<DawprojectMarker> chapters_to_markers(const std::vector<Chapter>& chapters,
                                                  const std::vector<Chapter>& suggestions);
// The job body; the result names the archive, its counts, the tempo and its size.
Result<nlohmann::json> export_dawproject(const DawprojectJob& job, const JobContext& ctx);

}  // namespace bnk::takes
