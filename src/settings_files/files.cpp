#include "settings_files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "json/members.hpp"
#include "json/tree.hpp"
#include "settings_files/kept_entries.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

namespace bnk::settings {

namespace {

// How a file over the cap is refused.
constexpr std::string_view kTooLarge = "the file is larger than ";


std::filesystem::path sibling(const std::filesystem::path& path, const char* extension) {
    std::filesystem::path p = path;
    p.replace_extension(extension);
    return p;
}

// Writes all of `bytes` to `path`, creating or truncating it. Returns 0 or an errno value.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes, const AtomicOptions& options) {
    const mode_t mode = options.owner_only ? 0600 : 0666;
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // A left-over sibling keeps its old mode across O_TRUNC.
    if (options.owner_only && ::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return err;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The bytes reach the disk before the rename makes them the file's content, so a
    // power cut leaves the old text or the new one, never an empty file.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

// Makes a rename inside `folder` durable. Folders that cannot be synced (some file
// systems refuse) count as done.
int sync_folder(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    int fd;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int err = 0;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) err = errno;
    ::close(fd);
    return err;
}

Status create_parent(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (!ec && !std::filesystem::is_directory(parent, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail("Could not create " + path_text(parent) + ": " + ec.message());
    return {};
}

// Steps after serialising: the sibling, then the replacing rename.
Status write_and_replace(const std::filesystem::path& path, const std::filesystem::path& tmp, std::string_view bytes,
                         const AtomicOptions& options) {
    if (const int err = write_whole_file(tmp, bytes, options); err != 0) {
        return fail("Could not write " + path_text(tmp) + ": " + errno_text(err));
    }
    // rename(2) replaces the destination in one step; readers see the old or the new file.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return fail("Could not replace " + path_text(path) + ": " + errno_text(errno));
    }
    if (const int err = sync_folder(path.parent_path()); err != 0) {
        return fail("Could not replace " + path_text(path) + ": " + errno_text(err));
    }
    return {};
}

Result<std::string> serialise_tree(const void* tree) {
    try {
        return bnk::json::dump(*static_cast<const nlohmann::json*>(tree), bnk::json::Layout::Pretty);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> pass_text(const void* text) { return std::string(*static_cast<const std::string_view*>(text)); }

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& path) { return sibling(path, "json.tmp"); }

std::filesystem::path restore_sibling(const std::filesystem::path& path) { return sibling(path, "json.restore-tmp"); }

std::size_t remove_cut_off_saves(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    // The program's own folders are shallow; a deeper tree is not one of its writers'.
    constexpr int kDeepest = 4;
    std::size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it.depth() >= kDeepest) it.disable_recursion_pending();
        const std::string name = it->path().filename().native();
        if (!name.ends_with(".json.tmp") && !name.ends_with(".json.restore-tmp")) continue;
        std::error_code kind_ec;
        if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
        std::error_code gone;
        if (fs::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

bool is_valid_utf8(std::string_view bytes) { return bnk::json::is_valid_utf8(bytes); }

std::string path_text(const std::filesystem::path& path) { return bnk::json::to_valid_utf8(path.native()); }

namespace detail {
Status write_atomically_with(const std::filesystem::path& path, Result<std::string> (*serialise)(const void*),
                             const void* record, const AtomicOptions& options) {
    if (auto made = create_parent(path); !made) return made;
    auto text = serialise(record);
    if (!text) return fail(std::move(text.error()));
    // Entries of the file that this version does not know go back in, unchanged.
    const auto kept = kept_entries_for(path);
    if (kept) *text = bnk::json::add_missing_members(*text, *kept, bnk::json::Layout::Pretty);
    auto written = write_and_replace(path, temp_sibling(path), *text, options);
    if (written && kept) kept_entries_saved(path);
    return written;
}
}  // namespace detail

Status write_json_text_atomically(const std::filesystem::path& path, std::string_view pretty_text,
                                  const AtomicOptions& options) {
    return detail::write_atomically_with(path, &pass_text, &pretty_text, options);
}

Status write_json_atomically(const std::filesystem::path& path, const nlohmann::json& tree,
                             const AtomicOptions& options) {
    return detail::write_atomically_with(path, &serialise_tree, &tree, options);
}

Status restore_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const AtomicOptions& options) {
    if (auto made = create_parent(path); !made) return made;
    return write_and_replace(path, restore_sibling(path), bytes, options);
}

Result<std::string> read_file_bytes_at(int dir, const char* rel, std::uint64_t cap) {
    int fd;
    do {
        // Non-blocking so that a FIFO in a data file's place cannot hang the reader.
        fd = ::openat(dir, rel, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno_text(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    const auto too_big = [cap] { return fail(std::string(kTooLarge) + std::to_string(cap >> 20) + " MiB"); };
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > cap) return too_big();
    // Read straight into a buffer one byte larger than the file, so that one read
    // usually takes it all and the spare byte shows whether it grew meanwhile.
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(out.size() * 2, 65536), cap + 1)));
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > cap) return too_big();
        // Short of the buffer once the size fstat gave is in: the end.
        if (got < out.size() && got >= size) break;
    }
    out.resize(got);
    return out;
}

bool is_too_large(const std::string& error) { return error.starts_with(kTooLarge); }

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t cap) {
    return read_file_bytes_at(AT_FDCWD, path.c_str(), cap);
}

namespace {

std::string damaged_name(const std::filesystem::path& path, platform::SystemTime now, int attempt) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string name = path.filename().native() + ".corrupt-" + stamp;
    if (attempt > 0) name += "-" + std::to_string(attempt);
    return name;
}

// The kept name of an earlier copy of `bytes` beside `path`, or of `path` itself (a link).
std::optional<std::string> kept_before(const std::filesystem::path& path, const struct stat& own,
                                       const std::optional<std::string>& bytes) {
    const std::string prefix = path.filename().native() + ".corrupt-";
    std::error_code ec;
    std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(prefix)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != own.st_size) continue;
        if (st.st_dev == own.st_dev && st.st_ino == own.st_ino) return name;
        if (!bytes) continue;
        auto other = read_file_bytes(it->path());
        if (other && *other == *bytes) return name;
    }
    return std::nullopt;
}

// Writes a new file (never over one): 0, or the error (EEXIST when the name is taken).
int write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    const bool synced = off == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (synced) return 0;
    ::unlink(path.c_str());
    return EIO;
}

}  // namespace

std::optional<std::string> keep_damaged_file(const std::filesystem::path& path, platform::SystemTime now) {
    struct stat own {};
    // An empty file holds nothing to keep.
    if (::stat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode) || own.st_size == 0) return std::nullopt;
    // A copy, not a link: an editor that writes the file in place must not change it. A
    // file too large to read whole is kept by a second name.
    std::optional<std::string> bytes;
    if (static_cast<std::uint64_t>(own.st_size) <= kDataFileCap) {
        auto read = read_file_bytes(path);
        if (!read) return std::nullopt;
        bytes = std::move(*read);
    }
    if (auto name = kept_before(path, own, bytes)) return path_text(*name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = damaged_name(path, now, attempt);
        const std::filesystem::path kept = path.parent_path() / name;
        const int error = bytes ? write_new_file(kept, *bytes, own.st_mode & 0777)
                                : (::link(path.c_str(), kept.c_str()) == 0 ? 0 : errno);
        if (error == 0) return path_text(name);
        if (error != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> move_damaged_file(const std::filesystem::path& path, platform::SystemTime now) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = damaged_name(path, now, attempt);
        const std::filesystem::path moved = path.parent_path() / name;
        // Never over an earlier kept file of the same second.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) == 0)
            return path_text(name);
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
        // A file system without the flag: a link and an unlink do the same.
        if (::link(path.c_str(), moved.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        ::unlink(path.c_str());
        return path_text(name);
    }
    return std::nullopt;
}

bool is_regular_data_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto out = read_file_bytes(path);
    if (!out) return out;
    if (!is_valid_utf8(*out)) return fail("stream did not contain valid UTF-8");
    return out;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace bnk::settings
