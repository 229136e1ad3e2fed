#pragma once
// The ".part" files that jobs write before moving them into place, noted in the
// application-data folder while a job holds them: a start after the program was killed
// (or crashed) removes those its jobs never finished, which nothing else would.
#include <filesystem>
#include <vector>

namespace bnk::settings {

// Notes the files for the object's life: a job's, from before it creates them until it
// has moved, kept or removed them. Without an application-data folder nothing is noted.
class PartialFilesNote {
public:
    explicit PartialFilesNote(const std::vector<std::filesystem::path>& partials);
    ~PartialFilesNote();
    PartialFilesNote(const PartialFilesNote&) = delete;
    PartialFilesNote& operator=(const PartialFilesNote&) = delete;

private:
    std::filesystem::path note_;
};

// Removes the ".part" files that notes of processes no longer running name, then those
// notes; a named path that does not end in ".part" or is no regular file (a folder, a
// link) is left alone. Returns the files removed.
std::vector<std::filesystem::path> remove_unfinished_partial_files();

}  // namespace bnk::settings
