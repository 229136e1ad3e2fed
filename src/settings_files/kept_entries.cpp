#include "settings_files/kept_entries.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "json/writer.hpp"
#include "log/log.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/record_members.hpp"
#include "settings_files/text.hpp"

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

// What has been told of the files' unknown entries, kept beside the logs that told it, so
// that a start does not tell again what an earlier one told: per file, a mark of its
// unknown entries (their names and values).
constexpr const char* kToldFile = "kept-entries.json";
constexpr std::uint64_t kToldFileCap = 1ull << 20;

std::mutex& told_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::string told_mark(const UnknownEntries& unknown) {
    SipHash13 h;
    for (const std::string& n : unknown.names) {
        h.update(n.data(), n.size());
        h.update_byte(0xFF);
    }
    if (unknown.tree) {
        const std::string values = bnk::json::dump(*unknown.tree, bnk::json::Layout::Compact);
        h.update(values.data(), values.size());
    }
    return hex16(h.finish());
}

// Records `mark` for `path` (an empty mark forgets the file) and says whether it is news.
// Without a place to keep what was told, everything is news.
bool first_told(const std::filesystem::path& path, const std::string& mark) {
    const auto logs = logs_dir();
    if (!logs) return !mark.empty();
    const std::filesystem::path told = *logs / kToldFile;
    std::lock_guard g(told_mutex());
    nlohmann::json files = nlohmann::json::object();
    if (auto text = read_file_bytes(told, kToldFileCap)) {
        auto v = nlohmann::json::parse(*text, nullptr, false);
        if (v.is_object() && v.contains("files") && v["files"].is_object()) files = std::move(v["files"]);
    }
    const std::string key = path_text(path.lexically_normal());
    const auto it = files.find(key);
    if (mark.empty()) {
        if (it == files.end()) return false;
        files.erase(it);
    } else {
        if (it != files.end() && it->is_string() && it->get_ref<const std::string&>() == mark) return false;
        files[key] = mark;
    }
    // A mark that cannot be kept only means telling again at the next start.
    (void)write_json_atomically(told, nlohmann::json{{"files", std::move(files)}});
    return !mark.empty();
}

}  // namespace

void keep_unknown_entries(const std::filesystem::path& path, const UnknownEntries& unknown) {
    note_record_members(path_text(path.filename()), unknown.record_members);
    Registry& r = registry();
    if (unknown.empty() || !unknown.tree) {
        {
            std::lock_guard g(r.m);
            // Most loads have nothing kept: spare them normalising the path.
            if (!r.files.empty()) r.files.erase(key_of(path));
        }
        // Entries that come back after they were gone are told of again.
        (void)first_told(path, {});
        return;
    }
    const std::string key = key_of(path);
    const auto id = file_id(path);
    if (!id) return;
    // A file of a million unknown keys names a few and counts the rest.
    BadEntries named;
    for (const std::string& n : unknown.names) named.add(n);
    {
        std::lock_guard g(r.m);
        r.files[key] = Kept{*id, unknown.tree};
    }
    // Told once: every later start keeps them as silently as this run's saves do.
    if (first_told(path, told_mark(unknown)))
        log::warn(kLenientTarget, "{}: kept entries that this version does not know, as they are: {}", path_text(path),
                  named.text(", "));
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
