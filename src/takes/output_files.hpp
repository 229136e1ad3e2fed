#pragma once
// The names and the final move of files that jobs write beside a take: a name safe in
// any folder, the first free "Take (vocals) 2.wav", the ".part" file the work goes to,
// and a move into place that never replaces a file.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "settings_files/partial_files.hpp"

namespace bnk::takes {

inline constexpr std::size_t kMaxSafeNameBytes = 200;
inline constexpr unsigned kMaxOutputCandidates = 999;

// The text with each of  " * / : < > ? \ |  turned into "-" and every control
// character dropped, white space trimmed from both ends, cut to 200 bytes (never inside a character)
// and trimmed again; "." and ".." become "-". The result never names another folder.
std::string safe_file_name(std::string_view text);

// The first free path among "<title>.<ext>", "<title> 2.<ext>" ... "<title> 999.<ext>",
// where title is the safe base name followed by " (<safe suffix>)" when the suffix is
// not empty; `avoid` is passed over too. "Too many files called ..." when all are taken.
Result<std::filesystem::path> job_output_path(const std::filesystem::path& folder, std::string_view base,
                                              std::string_view suffix, std::string_view extension,
                                              const std::optional<std::filesystem::path>& avoid = std::nullopt);

// Removes the files when it goes out of scope, unless kept: the ".part" files a job
// leaves after a failure or a cancel, its temporary files always. The ".part" files are
// noted meanwhile, so that a start after the program was killed removes them.
struct RemoveOnExit {
    std::vector<std::filesystem::path> paths;
    bool keep = false;
    settings::PartialFilesNote note{partial_paths(paths)};
    RemoveOnExit(std::initializer_list<std::filesystem::path> p) : paths(p) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit();

private:
    static std::vector<std::filesystem::path> partial_paths(const std::vector<std::filesystem::path>& all);
};

// ASCII letters lower-cased, other bytes as they are.
std::string ascii_lower(std::string_view s);

// The path with ".part" appended.
std::filesystem::path partial_output_path(const std::filesystem::path& path);

// Moves the finished partial file to its final name, unless something is there: then
// the partial file is deleted and nothing is overwritten.
Status move_output_into_place(const std::filesystem::path& partial, const std::filesystem::path& final_path);

}  // namespace bnk::takes
