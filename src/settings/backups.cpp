/*
 * Copies a folder's JSON setting files into stamped subfolders of backups/config, replaces damaged
 * ones from the newest usable copy, and answers listing, restore and delete requests. The backup,
 * the start-up check and the change fingerprint share one scan, collect_backup_files, so
 * is_config_path governs what they see. A backup's manifest is written after its copies, and its
 * presence marks the backup complete for listing and pruning. Restore, delete and the thread's own
 * backups hold the store mutex of BackupsState; make_config_backup and prune_backups take no lock
 * and leave that to their caller.
 */
#include "settings/backups.hpp"
#include "log/threads.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "log/log.hpp"
#include "json/excerpt.hpp"
#include "json/reader_record.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
#include "platform/change_watch.hpp"
#include "platform/folder_watch.hpp"
#include "settings/build_config.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/record_members.hpp"
#include "settings_files/text.hpp"

namespace bnk::settings {

namespace fs = std::filesystem;
using nlohmann::json;

// A backup's manifest.json and its files, read from objects alone.
const bnk::json::RecordDesc<BackupFile>& record_descriptor(std::type_identity<BackupFile>) {
    using bnk::json::Presence;
    static const bnk::json::FieldDesc<BackupFile> fields[] = {
        bnk::json::field<&BackupFile::path>("path", Presence::Required),
        bnk::json::field<&BackupFile::bytes>("bytes", Presence::Required),
    };
    static const bnk::json::RecordDesc<BackupFile> desc{"struct BackupFile", "", [] { return BackupFile{}; }, fields,
                                                        bnk::json::Forms::ObjectOnly};
    return desc;
}

const bnk::json::RecordDesc<Manifest>& record_descriptor(std::type_identity<Manifest>) {
    using bnk::json::Presence;
    // Only `skipped` may be absent. A manifest without one of the other members fails to read, and
    // list_config_backups then leaves that backup out.
    static const bnk::json::FieldDesc<Manifest> fields[] = {
        bnk::json::field<&Manifest::createdAt>("createdAt", Presence::Required),
        bnk::json::field<&Manifest::reason>("reason", Presence::Required),
        bnk::json::field<&Manifest::appVersion>("appVersion", Presence::Required),
        bnk::json::field<&Manifest::contentHash>("contentHash", Presence::Required),
        bnk::json::field<&Manifest::files>("files", Presence::Required),
        bnk::json::field<&Manifest::skipped>("skipped", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<Manifest> desc{"struct Manifest", "", [] { return Manifest{}; }, fields,
                                                      bnk::json::Forms::ObjectOnly};
    return desc;
}

namespace {

// The order is shared with the folder watch: run() lists these folders after the main one, and
// backup_watch_counts turns a watch index back into a name from this array.
constexpr std::array<std::string_view, 5> kCopyFolders = {"profiles", "voices", "modes", "scenes", "sounds"};
// Files that are no settings: never backed up, never checked at start, never put back.
// sing-putback.json records a moment (what Sing mode borrowed), and an old copy put back
// would undo what the user set since; Sing mode alone reads it.
constexpr std::array<std::string_view, 8> kExcluded = {"repairs.json",          "manifest.json",
                                                       "plugin-cache.json",     "repair-result.json",
                                                       "last-known-good.json",  "ducking-restore.json",
                                                       "uninstall-report.json", "sing-putback.json"};
// The cast to unsigned char matters: a UTF-8 byte above 0x7F may be a negative char, and passing
// that to tolower is undefined.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A folder that already exists keeps its mode. Of the folders newly created, only the innermost is
// narrowed to its owner; parents made on the way get the process's default mode.
Status create_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    ::chmod(dir.c_str(), 0700);
    return {};
}

// The backup folder's copy of a relative path.
fs::path copy_path(const fs::path& folder, std::string_view rel) {
    // Appends one part at a time, so no part can start with a slash and replace the whole path, as
    // appending an absolute path would. It does not filter "..", so names read from a manifest go
    // through plain_relative first.
    fs::path p = folder;
    std::size_t start = 0;
    while (start <= rel.size()) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
        p /= std::string(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return p;
}

// True when a relative path is plain parts only (no root, drive, "." or "..").
bool plain_relative(std::string_view rel) {
    // Backslashes and colons are refused anywhere in the text, even though Linux allows them in
    // file names.
    if (rel.empty() || rel.front() == '/' || rel.find('\\') != rel.npos || rel.find(':') != rel.npos) return false;
    std::size_t start = 0;
    for (;;) {
        // Each part is tested in turn: "modes//a.json" fails on its empty middle part, "modes/" on
        // its empty last one, and "a.json" passes as a single part.
        const std::size_t slash = rel.find('/', start);
        const std::string_view part = rel.substr(start, slash == rel.npos ? rel.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == rel.npos) return true;
        start = slash + 1;
    }
}

std::string file_name_text(const fs::path& p) { return path_text(p.filename()); }

// The reasons run() gives. make_config_backup drops a backup with one of these when nothing
// changed since the newest one; any other reason, such as "before-restore", writes regardless. A
// new automatic reason has to be added here to get the same treatment.
bool is_automatic(std::string_view reason) { return reason == "startup" || reason == "change" || reason == "daily"; }

template <class W>
void write_files(W& w, const std::vector<BackupFile>& files) {
    bnk::json::Codec<std::vector<BackupFile>>::write(w, files);
}

template <class W>
void write_texts(W& w, const std::vector<std::string>& texts) {
    w.begin_array();
    for (const auto& t : texts) w.str(t);
    w.end_array();
}

// The sizes are summed from s.files because m.files has been moved from by then. The summary does
// not carry the content hash, which is why make_config_backup reads the newest manifest again.
BackupSummary summary_of(std::string id, Manifest m) {
    BackupSummary s{std::move(id), std::move(m.createdAt), std::move(m.reason), std::move(m.appVersion),
                    std::move(m.files), 0, std::move(m.skipped)};
    for (const auto& f : s.files) s.bytes += f.bytes;
    return s;
}

}  // namespace

// Accepts a .json file in the main folder or exactly one level down in a copied folder. The
// extension matches in any case but the folder name does not: "a.JSON" passes, "Profiles/a.json"
// fails, and "voices/x/b.json" fails on its second slash.
bool is_config_path(std::string_view raw) {
    std::string p(raw);
    std::replace(p.begin(), p.end(), '\\', '/');
    // Guards the subtraction below, which would wrap round for a shorter name, and the later
    // p.front(), which needs a non-empty string.
    if (p.size() < 5) return false;
    std::string tail = p.substr(p.size() - 5);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail != ".json") return false;
    // Two dots in a row are refused wherever they stand, so a harmless name like "a..b.json" is
    // turned down too.
    if (p.find("..") != std::string::npos || p.front() == '/' || p.find(':') != std::string::npos) return false;
    const std::size_t slash = p.find('/');
    if (slash == std::string::npos)
        return std::find(kExcluded.begin(), kExcluded.end(), std::string_view(p)) == kExcluded.end();
    if (p.find('/', slash + 1) != std::string::npos) return false;
    const std::string_view first(p.data(), slash);
    return std::find(kCopyFolders.begin(), kCopyFolders.end(), first) != kCopyFolders.end() && slash + 1 < p.size();
}

// Narrower than is_config_path, and used by check_config_files to decide which damaged files it
// may move away. A main-folder file that is_module_file does not know, or a .json in sounds other
// than library.json, can be backed up but is not touched by that check.
bool is_own_config_file(std::string_view rel) {
    const std::size_t slash = rel.find('/');
    // The sound library is a module file that lives in its folder, never directly here.
    if (slash == std::string_view::npos) return rel != "library.json" && is_module_file(rel);
    if (rel.substr(0, slash) == "sounds") return rel.substr(slash + 1) == "library.json";
    return is_config_path(rel);
}

// Says yes once per name, ignoring ASCII case: after "modes/A.json", "modes/a.json" is refused, so
// two entries cannot end up as one file on a file system that ignores case.
bool ConfigNameSet::admit(std::string_view rel) {
    if (rel.find('/') == std::string_view::npos) {
        // SETTINGS.JSON is not settings.json (module files are named in lower case).
        const std::string folded = lower_ascii(rel);
        // Refused before it is recorded in seen_, so the properly spelled module file can still be
        // admitted later.
        if (folded != rel && is_module_file(folded)) return false;
    }
    return seen_.insert(lower_ascii(rel)).second;
}

// The order counts: the byte order mark is dropped before the blank test, so a file holding
// nothing else is blank, and nesting is checked before the parser gets the text.
bool is_json_text(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return false;
    bytes = skip_byte_order_marks(bytes);
    if (is_blank_unicode(bytes)) return false;
    // The loaders refuse what nests deeper than this; so does the check.
    if (bnk::json::nesting_fault(bytes)) return false;
    // Bad syntax makes accept return false by itself. The catch covers anything else thrown, such
    // as running out of memory, and counts the file as not JSON.
    try {
        return json::accept(bytes);
    } catch (...) {
        return false;
    }
}

// Whether the bytes of `rel` can be a setting file: JSON text, and where the file holds
// an object record, that record (an object of its own members, or an array in sequence
// form) rather than nothing or another file's content.
static bool is_usable_config(std::string_view rel, std::string_view bytes) {
    if (!is_json_text(bytes)) return false;
    // Files that hold no object record need only be JSON text; there is no record shape to compare
    // them with.
    if (!is_object_record_file(rel)) return true;
    bytes = skip_byte_order_marks(bytes);
    // The last argument turns exceptions off, so a failure would give a discarded value instead of
    // a throw.
    json v = json::parse(bytes, nullptr, false);
    return !wrong_record_reason(rel, v);
}

// Checks the shape only: eight digits, T, six digits, Z, then optionally a hyphen and at least one
// digit. A bare trailing hyphen fails, while an impossible month passes. No slash or dot fits this
// shape, so restore_backup and delete_backup can join an accepted id to the store path and stay
// inside the store.
bool is_backup_id(std::string_view n) {
    if (n.size() < 16) return false;
    auto digits = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (n[i] < '0' || n[i] > '9') return false;
        return true;
    };
    if (!digits(0, 8) || n[8] != 'T' || !digits(9, 15) || n[15] != 'Z') return false;
    if (n.size() == 16) return true;
    return n[16] == '-' && n.size() > 17 && digits(17, n.size());
}

std::string not_a_backup_name(std::string_view id) { return fmt::format("\"{}\" is not a backup name", bnk::json::excerpt(id)); }

fs::path backup_store(const fs::path& d) { return d / "backups" / "config"; }

std::vector<std::string> collect_backup_files(const fs::path& d) {
    std::vector<std::string> out;
    auto scan = [&](const fs::path& folder, std::string_view prefix) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        // A missing or unreadable folder sets ec and yields no names; an error midway ends that
        // folder's scan and keeps what was found.
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            // is_regular_file follows links, so the second test is what leaves out a link to a
            // regular file.
            if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
            std::string rel = prefix.empty() ? file_name_text(it->path())
                                             : std::string(prefix) + "/" + file_name_text(it->path());
            if (is_config_path(rel)) out.push_back(std::move(rel));
        }
    };
    scan(d, "");
    for (auto f : kCopyFolders) scan(d / std::string(f), f);
    // Directory order is unspecified. config_fingerprint hashes the names in this order, so
    // without the sort an unchanged folder could look changed.
    std::sort(out.begin(), out.end());
    return out;
}

Result<Manifest> read_backup_manifest(const fs::path& folder) {
    auto text = read_file_bytes(folder / "manifest.json");
    if (!text) return fail(std::move(text.error()));
    const json v = json::parse(*text, nullptr, false);
    if (v.is_discarded()) return fail("the manifest is not JSON");
    auto m = bnk::json::read_record_value(v, bnk::json::descriptor_of<Manifest>());
    if (!m) return fail("the manifest does not read: " + m.error().message());
    return std::move(*m);
}

// The 0xFF byte, which valid UTF-8 never contains, ends the path, and the length marks where the
// contents stop, so the end of one file cannot pass for the start of the next. The result is
// stored in manifests: altering this layout makes unchanged files differ from the newest stored
// hash, and the next automatic backup is then written.
std::uint64_t backup_content_hash(const FileMap& files) {
    SipHash13 h;
    for (const auto& [path, bytes] : files) {
        h.update(path.data(), path.size());
        h.update_byte(0xFF);
        h.update_u64_le(bytes.size());
        h.update(bytes.data(), bytes.size());
    }
    return h.finish();
}

std::vector<BackupSummary> list_config_backups(const fs::path& d) {
    std::vector<BackupSummary> out;
    std::error_code ec;
    fs::directory_iterator it(backup_store(d), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = file_name_text(it->path());
        std::error_code sec;
        // Entries without a backup's name are passed over, as are folders whose manifest does not
        // read, so one bad backup does not hide the others.
        if (!is_backup_id(name) || !it->is_directory(sec)) continue;
        auto m = read_backup_manifest(it->path());
        if (!m) continue;
        out.push_back(summary_of(name, std::move(*m)));
    }
    // The stamp has a fixed width, so descending text order puts later seconds first.
    // make_config_backup takes the front entry as the newest, and check_config_files tries copies
    // in this order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
    return out;
}

// Returns early on the first failure and leaves the unfinished folder behind. Without a manifest
// it is not listed, and prune_backups removes it once it is old enough.
Result<BackupSummary> write_backup_manifest(const fs::path& d, const FileMap& files, std::string_view reason,
                                            const std::vector<std::string>& skipped, platform::SystemTime now) {
    const fs::path store = backup_store(d);
    if (auto st = create_private_dirs(store); !st)
        return fail(fmt::format("Could not create {}: {}", path_text(store), st.error()));
    const std::string stamp = utc_compact_stamp(now);
    std::string id = stamp;
    std::error_code ec;
    // A second backup within the same second gets "-1", a third "-2". symlink_status does not
    // follow links, so a dangling link also counts as a name taken.
    for (unsigned n = 1; fs::exists(fs::symlink_status(store / id, ec)); ++n) id = stamp + "-" + std::to_string(n);
    const fs::path folder = store / id;
    // mkdir fails if the folder has appeared since the test above, whereas create_directories
    // would accept it and let two backups mix their files.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return fail(fmt::format("Could not create {}: {}", path_text(folder), errno_text(errno)));

    Manifest m;
    m.createdAt = utc_rfc3339(now);
    m.reason = std::string(reason);
    m.appVersion = std::string(kAppVersion);
    // make_config_backup compares this text with a fresh hash, so both sides must go through
    // hex16.
    m.contentHash = hex16(backup_content_hash(files));
    m.skipped = skipped;
    for (const auto& [rel, bytes] : files) {
        const fs::path target = copy_path(folder, rel);
        if (auto st = create_private_dirs(target.parent_path()); !st)
            return fail(fmt::format("Could not create {}: {}", path_text(target.parent_path()), st.error()));
        if (auto st = restore_file_atomically(target, bytes, {.owner_only = true}); !st)
            return fail(fmt::format("Could not write {}: {}", path_text(target), st.error()));
        m.files.push_back({rel, bytes.size()});
    }
    const std::string text = bnk::json::record_text(m, bnk::json::Layout::Pretty, 512);
    // Has to stay the last write: once manifest.json exists, the folder counts as a complete
    // backup.
    if (auto st = write_json_text_atomically(folder / "manifest.json", text, {.owner_only = true}); !st)
        return fail(fmt::format("Could not write the backup manifest: {}", st.error()));
    log::info(kBackupsTarget, "backups: saved {} ({}, {} files)", id, reason, m.files.size());
    return summary_of(id, std::move(m));
}

// Keeps the newest kKeepRecent ids plus the newest id of each of the latest kKeepDays days that
// have a backup; the two sets may overlap. If both limits were 2, ids 3b, 3a, 2b, 2a and 1a (day,
// then order within it) would give 3b and 3a as recent and 2b for the second day, dropping 2a and
// 1a.
std::vector<std::string> prune_plan(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end(), std::greater<>());
    std::vector<std::string> keep(ids.begin(), ids.begin() + std::min(ids.size(), kKeepRecent));
    std::vector<std::string> days;
    for (const auto& id : ids) {
        // The first eight characters are the date. As ids run newest first, the first one met for
        // a day is that day's latest.
        const std::string day = id.substr(0, 8);
        if (std::find(days.begin(), days.end(), day) != days.end()) continue;
        if (days.size() >= kKeepDays) break;
        days.push_back(day);
        if (std::find(keep.begin(), keep.end(), id) == keep.end()) keep.push_back(id);
    }
    return keep;
}

// `spare` is an id that must survive even when the plan drops it; restore_backup passes the backup
// it is restoring, since the undo backup may push it out.
void prune_backups(const fs::path& d, platform::SystemTime now, std::string_view spare) {
    const fs::path store = backup_store(d);
    std::error_code ec;
    fs::directory_iterator it(store, ec), end;
    if (ec) return;
    std::vector<std::string> candidates;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = file_name_text(it->path());
        if (!is_backup_id(name)) continue;
        std::error_code sec;
        // Only the manifest's existence is tested, so a backup with an unreadable manifest still
        // takes a place in the plan although it is not listed.
        if (fs::exists(it->path() / "manifest.json", sec)) {
            candidates.push_back(name);
            continue;
        }
        // An incomplete backup: removed once it is clearly not being written any more.
        const auto mtime = fs::last_write_time(it->path(), sec);
        if (sec) continue;
        const auto sys = std::chrono::file_clock::to_sys(mtime);
        const auto age = now - std::chrono::time_point_cast<platform::Nanos>(sys);
        // A folder dated in the future has a negative age and stays.
        if (age > std::chrono::seconds(600)) fs::remove_all(it->path(), sec);
    }
    const std::vector<std::string> keep = prune_plan(candidates);
    std::vector<std::string> doomed;
    for (const auto& id : candidates)
        if (std::find(keep.begin(), keep.end(), id) == keep.end() && id != spare) doomed.push_back(id);
    // Oldest first, so that a run cut short has removed the oldest backups.
    std::sort(doomed.begin(), doomed.end());
    for (const auto& id : doomed) {
        std::error_code rec;
        fs::remove_all(store / id, rec);
        if (rec) log::warn(kBackupsTarget, "backups: could not prune {}: {}", id, rec.message());
    }
}

// An empty optional is not an error: it means there was nothing usable to save, or an automatic
// backup would have repeated the newest one. An error means the backup could not be written.
Result<std::optional<BackupSummary>> make_config_backup(const fs::path& d, std::string_view reason,
                                                        platform::SystemTime now, std::string_view spare) {
    FileMap files;
    std::vector<std::string> skipped;
    for (const auto& rel : collect_backup_files(d)) {
        auto bytes = read_file_bytes(copy_path(d, rel));
        // A file that cannot be read, for instance because it vanished after the scan, is left out
        // without being listed as skipped.
        if (!bytes) continue;
        if (is_usable_config(rel, *bytes)) {
            files.emplace(rel, std::move(*bytes));
        } else {
            log::warn(kBackupsTarget, "backups: {} is not a valid setting file; left out of the backup", rel);
            skipped.push_back(rel);
        }
    }
    if (files.empty()) return std::optional<BackupSummary>{};
    if (is_automatic(reason)) {
        auto list = list_config_backups(d);
        if (!list.empty()) {
            // Only the newest backup is compared, so going back to older contents still makes a
            // new one. If its manifest no longer reads, the backup is written.
            auto m = read_backup_manifest(backup_store(d) / list.front().id);
            if (m && m->contentHash == hex16(backup_content_hash(files))) return std::optional<BackupSummary>{};
        }
    }
    auto written = write_backup_manifest(d, files, reason, skipped, now);
    if (!written) return fail(std::move(written.error()));
    // Runs after the write so that the new backup is counted among the recent ones; a failed write
    // prunes nothing.
    prune_backups(d, now, spare);
    return std::optional<BackupSummary>(std::move(*written));
}

// Index 0 is the main folder and index n is kCopyFolders[n - 1], so "a.json" in folder 2 is tested
// as "voices/a.json". In the main folder the copied folders' own names count too, because one
// appearing or going away changes what the scan finds.
bool backup_watch_counts(std::size_t folder, std::string_view name) {
    if (folder == 0)
        return is_config_path(name) || std::find(kCopyFolders.begin(), kCopyFolders.end(), name) != kCopyFolders.end();
    return folder <= kCopyFolders.size() &&
           is_config_path(std::string(kCopyFolders[folder - 1]) + "/" + std::string(name));
}

// Hashes names, sizes and modification times without opening the files, which keeps each look
// cheap. A file merely touched therefore counts as a change here, and the content hash in
// make_config_backup later finds nothing new to save.
std::uint64_t config_fingerprint(const fs::path& d) {
    SipHash13 h;
    for (const auto& rel : collect_backup_files(d)) {
        h.update(rel.data(), rel.size());
        h.update_byte(0xFF);
        std::error_code ec;
        const fs::path p = copy_path(d, rel);
        const auto size = fs::file_size(p, ec);
        // The name is already hashed by now, so a file that vanishes between scan and look still
        // contributes that much.
        if (ec) continue;
        const auto mtime = fs::last_write_time(p, ec);
        if (ec) continue;
        h.update_u64_le(size);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                            .count();
        // The flag separates times before 1970, whose value is not hashed, from the others.
        h.update_byte(ms >= 0 ? 1 : 0);
        if (ms >= 0) h.update_u64_le(static_cast<std::uint64_t>(ms));
    }
    return h.finish();
}

// ---- start-up check ----

std::string describe_startup_fix(const StartupFix& fix) {
    const std::string kept = fix.movedTo.value_or("-");
    // Without a backupId, either no listed backup had a usable copy or none could be written back.
    // "modes/a.json" takes the first wording, while "sounds/library.json" is kept out of it and
    // goes on to the object record test.
    if (!fix.backupId) {
        // A settings record starts from its defaults; a list or a state starts empty; a
        // saved item is simply gone from the lists that offered it.
        const std::string_view became = fix.file.find('/') != std::string::npos && !fix.file.starts_with("sounds/")
                                            ? "Brannock no longer offers it"
                                        : is_object_record_file(fix.file) ? "its settings went back to defaults"
                                                                          : "Brannock starts without what it held";
        return fmt::format("{} was damaged and no backup of it existed, so {} (the damaged file was kept as {}).",
                           fix.file, became, kept);
    }
    std::string when = fix.backupAt.value_or("");
    // A time that does not parse is shown as the manifest had it.
    if (auto t = parse_rfc3339(when)) when = local_minutes(*t);
    return fmt::format("{} was damaged, so Brannock put back the copy saved {} (the damaged file was kept as {}).",
                       fix.file, when, kept);
}

namespace {
// settings.json, in any letter case, is put back readable by its owner alone; other files do not
// ask for that, although their backup copies do.
AtomicOptions restore_options(std::string_view rel) {
    std::string lower(rel);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return AtomicOptions{.owner_only = lower == "settings.json"};
}
}  // namespace

namespace {

// Config-named entries that are not regular files once links are followed (a FIFO, a
// device, a socket, a link to one): reading them would block or never end.
std::vector<std::string> collect_unusable_entries(const fs::path& d) {
    std::vector<std::string> out;
    auto scan = [&](const fs::path& folder, std::string_view prefix) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            const auto st = fs::status(it->path(), sec);
            // status follows links, so a dangling link reports not_found and is passed over.
            // Regular files are left to collect_backup_files, which in turn leaves out the kinds
            // gathered here.
            if (sec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::regular ||
                st.type() == fs::file_type::directory)
                continue;
            std::string rel = prefix.empty() ? file_name_text(it->path())
                                             : std::string(prefix) + "/" + file_name_text(it->path());
            if (is_config_path(rel)) out.push_back(std::move(rel));
        }
    };
    scan(d, "");
    for (auto f : kCopyFolders) scan(d / std::string(f), f);
    return out;
}

}  // namespace

// Returns one entry for each damaged file, including those for which no copy could be put back.
std::vector<StartupFix> check_config_files(const fs::path& d, platform::SystemTime now) {
    const auto backups = list_config_backups(d);
    // These are judged by type alone and not opened for reading here.
    std::vector<std::string> damaged = collect_unusable_entries(d);
    for (const auto& rel : collect_backup_files(d)) {
        auto bytes = read_file_bytes(copy_path(d, rel));
        // A file too big to be a setting counts as damaged; other read errors are left to the loaders.
        if (!bytes) {
            // Matches the start of the error text from read_file_bytes. Rewording that message
            // would leave oversized files out of the repair.
            if (bytes.error().starts_with("the file is larger")) damaged.push_back(rel);
            continue;
        }
        if (!is_usable_config(rel, *bytes)) damaged.push_back(rel);
    }
    // Must come before the loop that moves files: it drops the names that are not this program's
    // own.
    std::erase_if(damaged, [](const std::string& rel) { return !is_own_config_file(rel); });
    std::sort(damaged.begin(), damaged.end());
    std::vector<StartupFix> fixes;
    for (const auto& rel : damaged) {
        const fs::path path = copy_path(d, rel);
        StartupFix fix;
        fix.file = rel;
        // Moved away first, so that putting a copy back at the same path does not overwrite the
        // damaged file.
        fix.movedTo = move_damaged_file(path, now);
        // Goes from newest to oldest. A copy that is missing, unreadable, unusable or cannot be
        // written makes the loop try the next older backup.
        for (const auto& b : backups) {
            const bool listed = std::any_of(b.files.begin(), b.files.end(), [&](const auto& f) { return f.path == rel; });
            if (!listed) continue;
            auto copy = read_file_bytes(copy_path(backup_store(d) / b.id, rel));
            if (!copy || !is_usable_config(rel, *copy)) continue;
            if (!restore_file_atomically(path, *copy, restore_options(rel))) continue;
            fix.backupId = b.id;
            fix.backupAt = b.createdAt;
            break;
        }
        log::warn(kBackupsTarget, "backups: {}", describe_startup_fix(fix));
        fixes.push_back(std::move(fix));
    }
    return fixes;
}

// ---- listing and commands ----

std::string backup_listing_text(const BackupsState& state) {
    // Reads the manifests from disk on each call and takes no store mutex here; the start-up fixes
    // come from the state instead.
    bnk::json::Writer w(bnk::json::Layout::Compact, 1024);
    w.begin_object();
    w.key("folder").str(path_text(backup_store(state.dir())));
    w.key("backups").begin_array();
    for (const auto& b : list_config_backups(state.dir())) {
        w.begin_object();
        w.key("id").str(b.id);
        w.key("createdAt").str(b.createdAt);
        w.key("reason").str(b.reason);
        w.key("appVersion").str(b.appVersion);
        w.key("files");
        write_files(w, b.files);
        w.key("bytes").u64(b.bytes);
        w.key("skipped");
        write_texts(w, b.skipped);
        w.end_object();
    }
    w.end_array();
    w.key("startupFixes").begin_array();
    for (const auto& f : state.fixes()) {
        w.begin_object();
        w.key("file").str(f.file);
        w.key("movedTo").opt_str(f.movedTo);
        w.key("backupId").opt_str(f.backupId);
        w.key("backupAt").opt_str(f.backupAt);
        w.end_object();
    }
    w.end_array();
    w.key("keepRecent").u64(kKeepRecent);
    w.key("keepDays").u64(kKeepDays);
    w.end_object();
    return w.take();
}

// Overwrites the files the backup lists and leaves other setting files in place; nothing is
// deleted.
Result<RestoreReport> restore_backup(BackupsState& state, std::string_view id, platform::SystemTime now) {
    if (!is_backup_id(id)) return fail(not_a_backup_name(id));
    // Held to the end, so the backup thread cannot save a half-restored folder or prune this
    // backup while it is being read.
    std::lock_guard g(state.store_mutex());
    const fs::path folder = backup_store(state.dir()) / std::string(id);
    auto m = read_backup_manifest(folder);
    if (!m) return fail(fmt::format("Backup {} is incomplete or missing.", id));
    // Read every copy before the undo backup, whose pruning also spares this backup.
    RestoreReport report;
    std::vector<std::pair<std::string, std::string>> copies;
    ConfigNameSet names;
    for (const auto& f : m->files) {
        // Both path tests are needed: is_config_path reads a backslash as a slash and would accept
        // "modes\a.json", which plain_relative refuses.
        if (!is_config_path(f.path) || !plain_relative(f.path) || !names.admit(f.path)) {
            report.skipped.push_back(f.path);
            continue;
        }
        auto bytes = read_file_bytes(copy_path(folder, f.path));
        // Only JSON text is required here, unlike the start-up check, which also looks at the
        // record's shape.
        if (!bytes || !is_json_text(*bytes)) {
            report.skipped.push_back(f.path);
            continue;
        }
        copies.emplace_back(f.path, std::move(*bytes));
    }
    // "before-restore" is no automatic reason, so the undo backup is made even if nothing changed.
    // If it fails or has nothing to save, the restore goes on and undoBackup stays empty.
    if (auto undo = make_config_backup(state.dir(), "before-restore", now, id); undo && *undo)
        report.undoBackup = (*undo)->id;
    for (const auto& [rel, bytes] : copies) {
        // The first failed write ends the restore with an error; files written before it stay
        // replaced.
        if (auto st = restore_file_atomically(copy_path(state.dir(), rel), bytes, restore_options(rel)); !st)
            return fail(std::move(st.error()));
        report.restored.push_back(rel);
    }
    log::info(kBackupsTarget, "backups: restored {} ({} files, {} skipped)", id, report.restored.size(),
              report.skipped.size());
    return report;
}

std::string restore_report_text(const RestoreReport& r) {
    bnk::json::Writer w;
    w.begin_object();
    w.key("restored");
    write_texts(w, r.restored);
    w.key("skipped");
    write_texts(w, r.skipped);
    w.key("undoBackup").opt_str(r.undoBackup);
    w.end_object();
    return w.take();
}

Status delete_backup(BackupsState& state, std::string_view id) {
    if (!is_backup_id(id)) return fail(not_a_backup_name(id));
    std::lock_guard g(state.store_mutex());
    const fs::path folder = backup_store(state.dir()) / std::string(id);
    std::error_code ec;
    // remove_all reports nothing for a missing folder; deleting what is not there is an error here.
    if (!fs::exists(fs::symlink_status(folder, ec)))
        return fail(fmt::format("Could not delete backup {}: {}", id, errno_text(ENOENT)));
    // No manifest is needed, so an incomplete backup can be deleted as well.
    fs::remove_all(folder, ec);
    if (ec) return fail(fmt::format("Could not delete backup {}: {}", id, ec.message()));
    return {};
}

// ---- the thread ----

ConfigBackupThread::ConfigBackupThread(std::weak_ptr<BackupsState> state, platform::Clock& clock)
    : state_(std::move(state)), clock_(clock) {
    // Started in the constructor body, when the members run() uses are already built. The thread
    // holds the state only weakly and ends once it finds the state gone.
    thread_ = crash::start_thread("config-backup", [this] { run(); });
}

ConfigBackupThread::~ConfigBackupThread() { stop(); }

void ConfigBackupThread::stop() {
    {
        // Setting the flag under the mutex the thread waits with keeps it from missing the flag
        // between its test and its sleep.
        std::lock_guard g(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    // A second call finds nothing to join. A call from the backup thread itself skips the join,
    // which would otherwise wait for itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BackupsState::mark_startup_pass_done() {
    {
        std::lock_guard g(startup_mutex_);
        startup_pass_done_ = true;
    }
    startup_cv_.notify_all();
}

bool BackupsState::wait_startup_pass(std::chrono::milliseconds real_timeout) {
    std::unique_lock lk(startup_mutex_);
    // Returns true at once if the pass is already done, so a late caller misses nothing; false
    // means the time ran out.
    return startup_cv_.wait_for(lk, real_timeout, [this] { return startup_pass_done_; });
}

namespace {
// The longest sleep of the backup thread when its folders announce their changes.
constexpr auto kLookAgain = std::chrono::minutes(10);
}  // namespace

void ConfigBackupThread::run() {
    // False means only that the state is gone. A failed backup is logged and still returns true,
    // so the thread carries on.
    auto backup = [&](std::string_view reason) {
        auto state = state_.lock();
        if (!state) return false;
        std::lock_guard g(state->store_mutex());
        auto r = make_config_backup(state->dir(), reason, clock_.system_now());
        if (!r) log::warn(kBackupsTarget, "backups: {}", r.error());
        return true;
    };
    const bool alive = backup("startup");
    // Marked whatever the backup's outcome, so that a failure does not leave wait_startup_pass
    // waiting for its full time-out.
    if (auto state = state_.lock()) state->mark_startup_pass_done();
    if (!alive) return;
    std::uint64_t fingerprint = 0;
    {
        auto state = state_.lock();
        if (!state) return;
        fingerprint = config_fingerprint(state->dir());
    }
    // The folders announce their changes: the thread sleeps until one comes, a change has
    // settled for its backup or the daily one is due. Where the system cannot announce
    // them, it looks every 10 s.
    platform::ChangeWatch files;
    // Declared after `files`, which it is built with, so that it is destroyed first.
    std::unique_ptr<platform::FolderWatch> folders;
    // Tried again on each look until the folder exists.
    auto watch_folders = [&](const fs::path& dir) {
        if (folders && folders->ok()) return true;
        // The main folder comes first and the others follow in array order, as backup_watch_counts
        // expects.
        std::vector<fs::path> watched{dir};
        for (auto f : kCopyFolders) watched.push_back(dir / std::string(f));
        folders = std::make_unique<platform::FolderWatch>(std::move(watched), files, backup_watch_counts);
        return folders->ok();
    };
    bool announced = false;
    {
        auto state = state_.lock();
        if (!state) return;
        announced = watch_folders(state->dir());
    }
    const auto attached = files.attach(m_, cv_);
    std::uint64_t seen = files.generation();
    bool pending = false;
    platform::SteadyTime changed_at{};
    // The start-up backup has just looked (an automatic backup of unchanged files is never
    // made), so the first daily look waits its turn: looking at once could take files laid
    // out just after start as a daily backup.
    platform::SteadyTime daily_due = clock_.steady_now() + kLookAgain;
    for (;;) {
        {
            std::unique_lock lk(m_);
            platform::SteadyTime deadline = clock_.steady_now() + std::chrono::seconds(10);
            // With a change pending, the thread wakes when 30 s have passed since it or when the
            // daily look is due, whichever is sooner.
            if (announced) deadline = pending ? std::min(changed_at + std::chrono::seconds(30), daily_due) : daily_due;
            platform::wait_for_change(clock_, files, lk, cv_, seen, deadline, [&] { return stopping_; });
            if (stopping_) return;
        }
        // Locked only after the wait, so the sleeping thread does not keep the state alive.
        auto state = state_.lock();
        if (!state) return;
        if (!announced) announced = watch_folders(state->dir());
        const std::uint64_t now_fp = config_fingerprint(state->dir());
        // Each further change restarts the 30 s, so files still being edited are not saved as a
        // "change" backup. For a change seen at 100 s, the daily look comes at 110 s at the
        // latest; if no daily backup is due then, the "change" backup follows at 130 s.
        if (now_fp != fingerprint) {
            fingerprint = now_fp;
            pending = true;
            changed_at = clock_.steady_now();
            // As on the 10 s round: a daily backup that is due comes at the next look.
            daily_due = std::min<platform::SteadyTime>(daily_due, changed_at + std::chrono::seconds(10));
            continue;
        }
        std::string_view reason;
        if (pending && clock_.steady_now() - changed_at >= std::chrono::seconds(30)) {
            reason = "change";
        } else if (clock_.steady_now() < daily_due) {
            // Woken early (a backup written, a file touched but unchanged): the daily look
            // waits its turn, or files just laid out would be taken as a daily backup.
            continue;
        } else {
            const auto list = list_config_backups(state->dir());
            const auto newest = list.empty() ? std::nullopt : parse_rfc3339(list.front().createdAt);
            // Having no backup, or a newest one whose time does not parse, counts as due.
            if (list.empty() || !newest || clock_.system_now() - *newest >= std::chrono::seconds(86400)) {
                reason = "daily";
            } else {
                // Looked at again when the newest turns a day old, and at least every
                // 10 minutes (the wall clock may jump, a notification may be lost).
                const auto left = std::chrono::seconds(86400) - (clock_.system_now() - *newest);
                // With the newest backup 23 h 55 min old the next look is 5 min away; at 2 h old
                // it is capped at 10 min. A backup dated in the future gives more than a day left
                // and meets the same cap.
                daily_due = clock_.steady_now() + std::min<platform::Nanos>(left, kLookAgain);
                continue;
            }
        }
        {
            std::lock_guard g(state->store_mutex());
            auto r = make_config_backup(state->dir(), reason, clock_.system_now());
            if (!r) log::warn(kBackupsTarget, "backups: {}", r.error());
        }
        // Cleared for a daily backup too, since it has saved the pending change, and also after a
        // failure, so the retry then comes from the daily look.
        pending = false;
        // Made, the next one is a day away; not made (nothing to keep, an error), it is
        // tried again later rather than at once.
        daily_due = clock_.steady_now() + kLookAgain;
    }
}

}  // namespace bnk::settings
