#include "settings_files/kept_entries.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::settings {

namespace {

// Which file a path holds: a save renames a new file into place, and an edit changes
// the size or the time.
struct FileId {
    dev_t dev;
    ino_t ino;
    off_t size;
    long mtime_s;
    long mtime_ns;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, st.st_size, static_cast<long>(st.st_mtim.tv_sec),
                  static_cast<long>(st.st_mtim.tv_nsec)};
}

struct Kept {
    FileId id;
    std::shared_ptr<const nlohmann::json> tree;
    std::string names;  // as last logged
};

struct Registry {
    std::mutex m;
    std::map<std::string, Kept> files;  // by normalised path
};

// Never destroyed: modules save from static objects' destructors too.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::string key_of(const std::filesystem::path& path) { return path.lexically_normal().native(); }

}  // namespace

void keep_unknown_entries(const std::filesystem::path& path, const UnknownEntries& unknown) {
    note_record_members(path_text(path.filename()), unknown.record_members);
    Registry& r = registry();
    if (unknown.empty() || !unknown.tree) {
        std::lock_guard g(r.m);
        // Most loads have nothing kept: spare them normalising the path.
        if (!r.files.empty()) r.files.erase(key_of(path));
        return;
    }
    const std::string key = key_of(path);
    const auto id = file_id(path);
    if (!id) return;
    // A file of a million unknown keys names a few and counts the rest.
    BadEntries named;
    for (const std::string& n : unknown.names) named.add(n);
    std::string names = named.text(", ");
    bool tell;
    {
        std::lock_guard g(r.m);
        Kept& slot = r.files[key];
        tell = slot.names != names;
        slot = Kept{*id, unknown.tree, names};
    }
    if (tell)
        log::warn(kLenientTarget, "{}: kept entries that this version does not know, as they are: {}", path_text(path),
                  names);
}

namespace detail {

std::shared_ptr<const nlohmann::json> kept_entries_for(const std::filesystem::path& path) {
    Registry& r = registry();
    std::lock_guard g(r.m);
    if (r.files.empty()) return nullptr;
    const auto it = r.files.find(key_of(path));
    if (it == r.files.end()) return nullptr;
    if (file_id(path) != std::optional<FileId>(it->second.id)) {
        r.files.erase(it);
        return nullptr;
    }
    return it->second.tree;
}

void kept_entries_saved(const std::filesystem::path& path) {
    const auto id = file_id(path);
    Registry& r = registry();
    std::lock_guard g(r.m);
    const auto it = r.files.find(key_of(path));
    if (it == r.files.end()) return;
    if (id) it->second.id = *id;
    else r.files.erase(it);
}

}  // namespace detail

}  // namespace bnk::settings
