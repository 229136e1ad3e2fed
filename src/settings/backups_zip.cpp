// Export of one backup to a zip archive and import of such an archive as a new backup.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "json/tree.hpp"
#include "settings/backups.hpp"
#include "settings_files/files.hpp"

namespace bnk::settings {

namespace fs = std::filesystem;

namespace {


// archive_error_string returns null when libarchive recorded no error, and a std::string cannot be
// built from null. The text is copied because it belongs to the archive object.
std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}


// The lowest time a zip entry can carry: 1980-01-01 00:00:00 as the writer's DOS
// time (which it takes from local time).
std::time_t dos_epoch() {
    // tm_year counts from 1900, so 80 is 1980. With tm_isdst at -1, mktime decides by itself
    // whether summer time applied in the local zone.
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Owns the writer and frees it on every return. It does not own the descriptor the archive writes
// to: export_backup closes that itself.
struct WriteArchive {
    archive* a = archive_write_new();
    ~WriteArchive() { archive_write_free(a); }
};

// Owns the reader, so the many early returns of import_backup need no cleanup of their own.
struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};

// Writes one regular file as header, data and finish, stopping at the first step that fails; the
// Status carries libarchive's text. The size must be set before the header is written. Empty
// content skips the data step.
Status add_entry(archive* a, const std::string& name, std::string_view bytes, std::time_t mtime) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(e, mtime, 0);
    Status st;
    if (archive_write_header(a, e) != ARCHIVE_OK) {
        st = fail(archive_text(a));
    } else if (!bytes.empty() &&
               archive_write_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) {
        st = fail(archive_text(a));
    } else if (archive_write_finish_entry(a) != ARCHIVE_OK) {
        st = fail(archive_text(a));
    }
    // Every branch above ends here instead of returning, so the entry is freed on failure too.
    archive_entry_free(e);
    return st;
}

// Plain parts only: no root, no drive, no "." or ".." part ("/" and backslash both separate).
bool plain_parts(std::string_view name) {
    // Walks the name separator by separator. "profiles/a.json" gives "profiles" and "a.json" and
    // passes; "profiles//a.json" and "profiles/" each give an empty part and fail, as does
    // "C:a.json" for its colon in second place.
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = name.find_first_of("/\\", start);
        const std::string_view part = name.substr(start, sep == name.npos ? name.npos : sep - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (sep == name.npos) return true;
        start = sep + 1;
    }
}

}  // namespace

Status export_backup(BackupsState& state, std::string_view id, const fs::path& archive_path) {
    // Checked before the id becomes part of a path below the store.
    if (!is_backup_id(id)) return fail(not_a_backup_name(id));
    // Held until the export returns, so no other holder of the store lock can prune or delete the
    // folder while its files are read.
    std::lock_guard g(state.store_mutex());
    const fs::path folder = backup_store(state.dir()) / std::string(id);
    // Read before the target is opened: a missing or incomplete backup leaves an existing file at
    // that path untouched.
    auto m = read_backup_manifest(folder);
    if (!m) return fail(fmt::format("Backup {} is incomplete or missing.", id));

    // The archive holds a copy of settings.json with its tokens: owner-only.
    // Opened without waiting and checked before anything is cut: a FIFO or a device
    // would hold the command forever.
    int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("Could not create {}: {}", path_text(archive_path), errno_text(errno)));
    if (struct stat sb{}; ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        return fail(fmt::format("Could not create {}: {}", path_text(archive_path), "it is not a regular file"));
    }
    // Without the cut, a longer file already at this path would keep its old tail behind the new
    // zip.
    if (::ftruncate(fd, 0) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(fmt::format("Could not create {}: {}", path_text(archive_path), errno_text(err)));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::fchmod(fd, 0600);

    WriteArchive w;
    archive_write_set_format_zip(w.a);
    archive_write_set_options(w.a, "zip:compression=deflate,zip:!zip64");
    if (archive_write_open_fd(w.a, fd) != ARCHIVE_OK) {
        const std::string why = archive_text(w.a);
        ::close(fd);
        return fail(fmt::format("Could not write the zip: {}", why));
    }
    // Every failure from here on returns through this. The error text in st is built before the
    // call, so closing cannot replace it. The archive is closed before the descriptor because
    // closing it still writes.
    auto finish = [&](Status st) {
        archive_write_close(w.a);
        ::close(fd);
        return st;
    };
    const std::time_t mtime = dos_epoch();
    auto manifest_bytes = read_file_bytes(folder / "manifest.json");
    if (!manifest_bytes) return finish(fail(std::move(manifest_bytes.error())));
    // The manifest is included as stored; import_backup skips this entry.
    if (auto st = add_entry(w.a, "manifest.json", *manifest_bytes, mtime); !st)
        return finish(fail(fmt::format("Could not write the zip: {}", st.error())));
    for (const auto& f : m->files) {
        // A hand-edited manifest must not make the export read outside the backup.
        if (!plain_parts(f.path) || f.path.find('\\') != std::string::npos)
            return finish(fail(fmt::format("Could not read {} from the backup: {}", f.path,
                                           "the path leaves the backup folder")));
        auto bytes = read_file_bytes(folder / fs::path(f.path));
        if (!bytes) return finish(fail(fmt::format("Could not read {} from the backup: {}", f.path, bytes.error())));
        if (auto st = add_entry(w.a, f.path, *bytes, mtime); !st)
            return finish(fail(fmt::format("Could not write the zip: {}", st.error())));
    }
    // Closing writes the zip's central directory, so a full disk may only show here. Both results
    // count: an export succeeds only if the archive and the descriptor close without error.
    const int closed = archive_write_close(w.a);
    const std::string why = closed == ARCHIVE_OK ? std::string() : archive_text(w.a);
    const int fd_closed = ::close(fd);
    if (closed != ARCHIVE_OK) return fail(fmt::format("Could not finish the zip: {}", why));
    if (fd_closed != 0) return fail(fmt::format("Could not finish the zip: {}", errno_text(errno)));
    return {};
}

Status import_backup(BackupsState& state, const fs::path& archive_path, platform::SystemTime now) {
    const std::string shown = bnk::json::excerpt(path_text(archive_path), bnk::json::kExcerptPathChars);
    // A FIFO would block the open until a writer comes: open without waiting, then
    // refuse anything that is not a regular file.
    int fd = ::open(archive_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("Could not open {}: {}", shown, errno_text(errno)));
    // Declared before the reader, hence destroyed after it: the descriptor stays open until
    // libarchive has let go of it.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat sb{};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        return fail(fmt::format("{} is not a Brannock backup zip.", shown));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    ReadArchive r;
    // This reader takes the entry list from the central directory at the end of the file, which
    // needs a seekable descriptor.
    archive_read_support_format_zip_seekable(r.a);
    if (archive_read_open_fd(r.a, fd, 65536) != ARCHIVE_OK)
        return fail(fmt::format("{} is not a Brannock backup zip.", shown));

    FileMap files;
    std::vector<std::string> skipped;
    ConfigNameSet names;
    std::size_t entries = 0;
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* e = nullptr;
        const int rc = archive_read_next_header(r.a, &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(fmt::format("The zip is damaged: {}", archive_text(r.a)));
        // Counts directories and skipped entries as well, so an archive full of ignored entries
        // also hits the limit. Entry 2000 is accepted, entry 2001 ends the import.
        if (++entries > kImportMaxEntries)
            return fail(fmt::format("The zip holds more than {} entries; it is not a Brannock backup.", kImportMaxEntries));
        const char* raw = archive_entry_pathname_utf8(e);
        if (!raw) raw = archive_entry_pathname(e);
        const std::string stored = raw ? raw : "";
        // Folders and nameless entries carry no settings, so they are passed over without being
        // listed as skipped.
        if (stored.empty() || stored.back() == '/' || stored.back() == '\\' ||
            archive_entry_filetype(e) == AE_IFDIR) {
            archive_read_data_skip(r.a);
            continue;
        }
        if (!is_valid_utf8(stored)) {
            // Listed by a readable form of the name, so the manifest stays valid text.
            const std::string shown = bnk::json::to_valid_utf8(stored);
            log::warn(kBackupsTarget, "backups: left out the zip entry {}: its name is not valid UTF-8", shown);
            skipped.push_back(shown);
            archive_read_data_skip(r.a);
            continue;
        }
        std::string name = stored;
        // "profiles\a.json" becomes "profiles/a.json", the form used for the checks and keys
        // below.
        std::replace(name.begin(), name.end(), '\\', '/');
        if (name == "manifest.json") {
            archive_read_data_skip(r.a);
            continue;
        }
        // An entry of exactly 16,777,216 bytes is still taken; one byte more is skipped.
        const bool too_big = archive_entry_size_is_set(e) && archive_entry_size(e) >= 0 &&
                             static_cast<std::uint64_t>(archive_entry_size(e)) > kImportEntryLimit;
        // admit comes last because it records the name: an entry refused by an earlier test does
        // not block a later one of the same name. A recorded name stays taken even if its content
        // then turns out not to be JSON.
        if (!plain_parts(stored) || !is_config_path(name) || too_big || !archive_entry_size_is_set(e) ||
            !names.admit(name)) {
            skipped.push_back(name);
            archive_read_data_skip(r.a);
            continue;
        }
        // Read at most what the entry declares; more data is a damaged entry.
        const auto declared = static_cast<std::uint64_t>(archive_entry_size(e));
        // Added before any data is read. Four entries of 16 MiB reach exactly 64 MiB and pass; one
        // more byte in a fifth refuses the whole archive.
        total += declared;
        if (total > kImportTotalLimit)
            return fail(fmt::format("The zip's settings files add up to more than {} MiB; it is not a Brannock backup.",
                                    kImportTotalLimit >> 20));
        std::string bytes;
        char buf[65536];
        for (;;) {
            const la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
            if (n < 0) return fail(fmt::format("Could not read {} from the zip: {}", name, archive_text(r.a)));
            if (n == 0) break;
            // Tested before appending, so the buffer never grows past the declared size that the
            // limits above were checked against.
            if (bytes.size() + static_cast<std::size_t>(n) > declared)
                return fail(fmt::format("Could not read {} from the zip: {}", name,
                                        "the entry holds more data than it declares"));
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        if (is_json_text(bytes)) files[name] = std::move(bytes);
        else skipped.push_back(name);
    }
    if (files.empty()) return fail("The zip holds no Brannock settings files.");
    // Taken only now: the archive was read into memory alone, so a slow read does not hold up
    // other users of the store, and the refusals above leave the store unchanged.
    std::lock_guard g(state.store_mutex());
    auto written = write_backup_manifest(state.dir(), files, "imported", skipped, now);
    if (!written) return fail(std::move(written.error()));
    return {};
}

}  // namespace bnk::settings
