/*
 * Tells whether a program is installed, by looking for an executable of its name on the PATH and
 * then for a desktop entry that answers to it. The names from desktop entries are collected into
 * one set shared by all callers, which is rebuilt under a lock when the folders' time stamps
 * differ from those of the last scan. Names are compared in lower case throughout.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/app_names.hpp"
#include "platform/desktop.hpp"

namespace bnk::platform {

namespace {

namespace fs = std::filesystem;

// The cast to unsigned char is needed: tolower is undefined for negative values, which bytes above
// 127 can be where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An unset and an empty variable both give the fallback. Empty parts are skipped, so "/a::/b"
// gives two folders, and an empty PATH part does not stand for the current folder here.
std::vector<fs::path> split_dirs(const char* value, std::string_view fallback) {
    const std::string text = value && *value ? value : std::string(fallback);
    std::vector<fs::path> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(':', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) out.emplace_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The folders desktop entries live in: the user's, the system's, and those of Flatpak
// and snap, which are not always on XDG_DATA_DIRS.
std::vector<fs::path> application_dirs() {
    std::vector<fs::path> data;
    if (const char* own = std::getenv("XDG_DATA_HOME"); own && *own) data.emplace_back(own);
    else if (const char* home = std::getenv("HOME"); home && *home) data.push_back(fs::path(home) / ".local" / "share");
    for (auto& d : split_dirs(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) data.push_back(std::move(d));
    if (const char* home = std::getenv("HOME"); home && *home)
        data.push_back(fs::path(home) / ".local" / "share" / "flatpak" / "exports" / "share");
    data.emplace_back("/var/lib/flatpak/exports/share");
    std::vector<fs::path> out;
    for (const auto& d : data) out.push_back(d / "applications");
    out.emplace_back("/var/lib/snapd/desktop/applications");
    return out;
}

// The names a desktop entry answers to: its id and each dot-separated part of it
// ("com.spotify.Client" gives "spotify"), and its Exec program's file name.
void add_entry_names(const fs::path& file, std::set<std::string>& names) {
    // The stem drops just the last extension: "com.spotify.Client.desktop" gives
    // "com.spotify.client", and the loop below adds "com", "spotify" and "client".
    const std::string id = lower(file.stem().string());
    names.insert(id);
    std::size_t start = 0;
    while (start < id.size()) {
        const auto dot = id.find('.', start);
        names.insert(id.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    std::ifstream in(file);
    std::string line;
    // Reading stops at the first Exec line, or after 400 lines, so a huge file costs little.
    for (int n = 0; n < 400 && std::getline(in, line); ++n) {
        if (!line.starts_with("Exec=")) continue;
        std::string program = line.substr(5);
        // "Exec=/usr/bin/vlc --started-from-file %U" is cut to "/usr/bin/vlc" here and to "vlc"
        // below.
        if (const auto sp = program.find(' '); sp != std::string::npos) program.resize(sp);
        std::erase(program, '"');
        if (const auto slash = program.find_last_of('/'); slash != std::string::npos) program.erase(0, slash + 1);
        // These two start something else, so their names would say nothing about the entry's own
        // program.
        if (!program.empty() && program != "env" && program != "flatpak") names.insert(lower(program));
        break;
    }
}

// The names of every desktop entry, read again only when a folder of them changed.
class EntryIndex {
public:
    bool has(const std::string& name) {
        std::lock_guard g(m_);
        // Stamps are taken before the scan: a folder that changes during it differs from its kept
        // stamp on the next call and is read again.
        auto stamps = folder_stamps();
        if (stamps != stamps_) {
            names_.clear();
            for (const auto& dir : application_dirs()) {
                std::error_code ec;
                for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
                    if (it->path().extension() == ".desktop") add_entry_names(it->path(), names_);
            }
            stamps_ = std::move(stamps);
        }
        return names_.contains(name);
    }

private:
    // The modification time of a folder moves when an entry is added, removed or renamed, not when
    // a file is edited in place. A missing folder gets -1, so its appearance shows as a change,
    // and the path beside each stamp makes a changed environment variable show as well.
    static std::vector<std::pair<std::string, std::int64_t>> folder_stamps() {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& dir : application_dirs()) {
            struct stat st {};
            const std::int64_t stamp = ::stat(dir.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec : -1;
            out.emplace_back(dir.string(), stamp);
        }
        return out;
    }
    std::mutex m_;
    std::vector<std::pair<std::string, std::int64_t>> stamps_;
    std::set<std::string> names_;
};

bool on_path(const std::string& name) {
    for (const auto& dir : split_dirs(std::getenv("PATH"), "/usr/local/bin:/usr/bin:/bin")) {
        const fs::path p = dir / name;
        struct stat st {};
        // The file type is checked because folders usually pass the X_OK test too. stat follows
        // symbolic links, so a link to a program counts.
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace

bool Desktop::program_installed(std::string_view app) {
    // An app of a shared runtime ("python3 (calibre)") is there when its runtime is.
    const std::string name = lower(app_executable(app));
    // A name with a slash would lead the PATH search out of the folder being tried.
    if (name.empty() || name.ends_with(".exe") || name.find('/') != std::string::npos) return false;
    if (on_path(name)) return true;
    static EntryIndex entries;
    return entries.has(name);
}

}  // namespace bnk::platform
