/*
 * Keeps a record on disk of files a job is still writing, so that a later start can clear up after
 * a killed process. A note is a small file whose name begins with the writer's process id and
 * whose content is a run of absolute paths. The constructor writes it and the destructor deletes
 * it, so a note that outlives its process marks a job that never finished. The sweep tells such
 * notes by the id and deletes the listed files first, then the note.
 */
#include "settings_files/partial_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"

namespace bnk::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotesFolder = "unfinished";

std::atomic<std::uint64_t> g_next_note{0};

bool ends_with_part(const fs::path& p) { return p.filename().string().ends_with(".part"); }

// The process a note's name begins with ("<pid>-<n>"), or 0.
pid_t note_owner(const std::string& name) {
    long pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // "4711-0" gives 4711. A name of digits alone leaves end on the string's closing NUL, which
    // may be read and is not '-'. Zero and negative numbers are refused because kill() takes them
    // as process groups.
    if (ec != std::errc{} || end == name.data() || *end != '-' || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs to
// another user.
bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

PartialFilesNote::PartialFilesNote(const std::vector<fs::path>& partials) {
    auto dir = app_data_dir();
    if (!dir || partials.empty()) return;
    const fs::path folder = *dir / kNotesFolder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path note =
        folder / (std::to_string(::getpid()) + "-" + std::to_string(g_next_note.fetch_add(1)));
    // The paths one after another, each ended by a NUL (no byte a path can hold).
    std::string text;
    // Made absolute because the sweep may run from another working directory and skips relative
    // paths.
    for (const auto& p : partials) {
        text += fs::absolute(p, ec).string();
        text += '\0';
    }
    const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // A short write counts as a failure: a path cut off midway could name a different file. note_
    // then stays empty and the destructor has nothing to remove.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (written) note_ = note;
    else fs::remove(note, ec);
}

PartialFilesNote::~PartialFilesNote() {
    if (note_.empty()) return;
    std::error_code ec;
    fs::remove(note_, ec);
}

std::vector<fs::path> remove_unfinished_partial_files() {
    std::vector<fs::path> removed;
    auto dir = app_data_dir();
    if (!dir) return removed;
    std::error_code ec;
    // When the folder does not exist, ec is set and the loop runs zero times.
    for (const auto& entry : fs::directory_iterator(*dir / kNotesFolder, ec)) {
        const std::string name = entry.path().filename().string();
        const pid_t owner = note_owner(name);
        // A job of this run, or of another that still runs, is not done with its files.
        if (owner != 0 && (owner == ::getpid() || running(owner))) continue;
        if (auto text = read_file_bytes(entry.path())) {
            // With "/a.part", NUL, "/b.part", NUL, the first path spans 0 to 7 and the next starts
            // at 8; start then reaches 16, the size, and the loop ends.
            std::size_t start = 0;
            while (start < text->size()) {
                std::size_t end = text->find('\0', start);
                if (end == std::string::npos) end = text->size();
                const fs::path p = text->substr(start, end - start);
                start = end + 1;
                struct stat st {};
                if (!p.is_absolute() || !ends_with_part(p) || ::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                if (::unlink(p.c_str()) == 0) removed.push_back(p);
            }
        }
        std::error_code rm;
        fs::remove(entry.path(), rm);
    }
    return removed;
}

}  // namespace bnk::settings
