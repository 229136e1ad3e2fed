/*
 * Takes files from a browser page in base64 pieces and hands files back, with run() turning an
 * operation name and its JSON arguments into one private call. An upload passes through begin,
 * which opens a partial file and answers an id, then chunk, which appends to it, then end, which
 * renames it into place. For a download, target answers a path to write to, and download later
 * reads that file, deletes it and answers its bytes. One mutex guards the staging path, the upload
 * table and the counter; helpers that touch them expect their caller to hold it.
 */
#include "shell/webview/browser_files.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "settings_files/paths.hpp"
#include "shell/webview/operation_args.hpp"

namespace bnk::shell {

namespace fs = std::filesystem;
namespace base64 = boost::beast::detail::base64;

namespace {

std::string errno_text() { return std::strerror(errno); }

// Rounds down to whole units of 2^20 bytes, so a limit of 256 << 20 reads "256 MB".
std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

// write() may take fewer bytes than it was given, so the loop moves on by what was accepted until
// nothing is left. A signal just repeats the call; a result of 0 counts as a failure, since
// repeating it could loop forever.
Status write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail("Could not keep the file: " + errno_text());
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

// Whether two files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // A size that cannot be read comes back as the largest value, so one failure shows up as a
    // difference; when both fail the values match and `ec` decides. Comparing sizes first spares
    // reading files that cannot be equal.
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    char ba[65536], bb[65536];
    while (fa && fb) {
        fa.read(ba, sizeof ba);
        fb.read(bb, sizeof bb);
        if (fa.gcount() != fb.gcount() || std::memcmp(ba, bb, static_cast<std::size_t>(fa.gcount())) != 0) return false;
    }
    // Both streams must have stopped at their end: a read error also ends the loop and must not
    // pass for equality.
    return fa.eof() && fb.eof();
}

// Whether `p` (made whole) lies inside `folder`.
std::optional<fs::path> inside(const fs::path& folder, const std::string& p) {
    // The staging path is empty until first use, and then no path can be inside it.
    if (folder.empty() || p.empty()) return std::nullopt;
    std::error_code ec;
    // Links and ".." are resolved before the comparison, which looks at names alone. With the
    // folder /run/x, the path /run/x/3/../../y becomes /run/y, whose relative form ../y is
    // refused; the folder itself gives "." and is refused too.
    const auto canon = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    const auto rel = canon.lexically_relative(folder);
    if (rel.empty() || rel.begin()->string() == ".." || rel == ".") return std::nullopt;
    return canon;
}

}  // namespace

// Both kinds of slash end a folder part, so "C:\docs\a.txt" gives "a.txt". A name with nothing
// usable left becomes "file", so the result is never empty.
std::string plain_file_name(std::string name) {
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
    std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (name.empty() || name == "." || name == "..") name = "file";
    // The end of a long name is kept, because the extension is there: of 130 bytes the first 10
    // go.
    if (name.size() > 120) name = name.substr(name.size() - 120);
    return name;
}

BrowserFiles::BrowserFiles(BrowserFileLimits limits, fs::path kept_folder)
    : limits_(limits), kept_(std::move(kept_folder)) {
    // Without an application data folder `kept_` stays empty, and begin() then refuses uploads
    // that ask to be kept.
    if (kept_.empty())
        if (auto dir = settings::app_data_dir()) kept_ = *dir / "files";
}

BrowserFiles::~BrowserFiles() {
    std::lock_guard g(m_);
    // Partial files of kept uploads lie outside the staging folder, so removing that folder alone
    // would leave them behind.
    for (auto& [id, u] : uploads_) drop(u);
    std::error_code ec;
    if (!staging_.empty()) fs::remove_all(staging_, ec);
}

fs::path BrowserFiles::staging_folder() const {
    std::lock_guard g(m_);
    return staging_;
}

// The two layers of the result differ in meaning: an empty optional says the operation belongs to
// someone else, while a failed Result says it was recognised but could not be done.
std::optional<Result<nlohmann::json>> BrowserFiles::run(std::string_view op, const nlohmann::json& args) {
    // Every argument is read with its type: a wrong one answers an error.
    auto text = [&](const char* key) { return operation_arg<std::string>(op, args, key); };
    if (op == "dialog.upload_begin") {
        auto name = operation_arg<std::optional<std::string>>(op, args, "name");
        auto size = operation_arg<std::uint64_t>(op, args, "size");
        auto keep = operation_arg<std::optional<bool>>(op, args, "keep");
        if (!name) return fail(name.error());
        if (!size) return fail(size.error());
        if (!keep) return fail(keep.error());
        return begin(name->value_or(""), *size, keep->value_or(false));
    }
    if (op == "dialog.upload_chunk") {
        auto id = text("id");
        auto data = text("data");
        if (!id) return fail(id.error());
        if (!data) return fail(data.error());
        return chunk(*id, *data);
    }
    if (op == "dialog.upload_end" || op == "dialog.upload_cancel") {
        auto id = text("id");
        if (!id) return fail(id.error());
        return op == "dialog.upload_end" ? end(*id) : cancel(*id);
    }
    if (op == "dialog.save_target") {
        auto name = operation_arg<std::optional<std::string>>(op, args, "name");
        if (!name) return fail(name.error());
        return target(name->value_or(""));
    }
    if (op == "dialog.download" || op == "dialog.discard") {
        auto path = text("path");
        if (!path) return fail(path.error());
        return op == "dialog.download" ? download(*path) : discard(*path);
    }
    return std::nullopt;
}

// Made on first use and remembered, so later calls answer the same folder. mkdtemp replaces the
// X's in the string itself and creates the folder with access for its owner alone.
Result<fs::path> BrowserFiles::staging() {
    if (!staging_.empty()) return staging_;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::string tmpl = std::string(run && *run ? run : "/tmp") + "/brannock-files-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return fail("Could not make a folder for the file: " + errno_text());
    staging_ = tmpl;
    return staging_;
}

// Each file gets a numbered folder of its own, so two files called "a.pdf" can wait side by side,
// as 3/a.pdf and 4/a.pdf, and still keep their names. The file itself is not created here.
Result<fs::path> BrowserFiles::fresh_staged_path(const std::string& name) {
    auto dir = staging();
    if (!dir) return fail(dir.error());
    auto sub = *dir / std::to_string(next_++);
    std::error_code ec;
    fs::create_directory(sub, ec);
    if (ec) return fail("Could not make a folder for the file: " + ec.message());
    return sub / plain_file_name(name);
}

std::uint64_t BrowserFiles::staged_total() {
    std::uint64_t total = 0;
    std::error_code ec;
    if (!staging_.empty())
        for (auto it = fs::recursive_directory_iterator(staging_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec)) total += it->file_size(ec);
    // What uploads under way announced counts already.
    for (const auto& [id, u] : uploads_)
        if (!u.keep) total += u.size - u.received;
    return total;
}

// Gives up an upload's descriptor and partial file; taking it out of `uploads_` is left to the
// caller. A staged upload also loses its numbered folder, while the kept folder is shared with
// other files and must stay.
void BrowserFiles::drop(Upload& u) {
    if (u.fd >= 0) ::close(u.fd);
    u.fd = -1;
    std::error_code ec;
    fs::remove(u.partial, ec);
    if (!u.keep) fs::remove(u.partial.parent_path(), ec);
}

// The limits are checked before anything is written, so a refused upload leaves no partial file.
// `size` is a promise: chunk() accepts no byte beyond it and end() demands exactly that many.
Result<nlohmann::json> BrowserFiles::begin(const std::string& name, std::uint64_t size, bool keep) {
    std::lock_guard g(m_);
    const std::string shown = plain_file_name(name);
    if (size > limits_.file_bytes)
        return fail(shown + " is too large to hand over here (at most " + mib(limits_.file_bytes) + ")");
    if (uploads_.size() >= limits_.open_uploads) return fail("Too many files are being handed over at once; try again");
    Upload u;
    u.name = shown;
    u.size = size;
    u.keep = keep;
    if (keep) {
        if (kept_.empty()) return fail("There is no folder to keep the file in");
        std::error_code ec;
        fs::create_directories(kept_, ec);
        ::chmod(kept_.c_str(), 0700);
        u.folder = kept_;
        // The process id and the counter keep partial names apart when several processes use the
        // same kept folder. Being in the final folder, the partial can later be renamed without
        // copying.
        u.partial = kept_ / (".upload-" + std::to_string(::getpid()) + "-" + std::to_string(next_++) + ".part");
    } else {
        if (staged_total() + size > limits_.staged_bytes)
            return fail("Too much is waiting to be used already (at most " + mib(limits_.staged_bytes) +
                        "); try again in a moment");
        auto path = fresh_staged_path(shown);
        if (!path) return fail(path.error());
        u.folder = path->parent_path();
        u.partial = path->parent_path() / ".part";
    }
    // O_EXCL refuses a name that already exists, so an upload never writes into a file or through
    // a link that was there before.
    u.fd = ::open(u.partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (u.fd < 0) {
        // The reason is read before drop(), whose own system calls may change errno.
        const std::string why = errno_text();
        drop(u);
        return fail("Could not keep the file: " + why);
    }
    const std::string id = "u" + std::to_string(next_++);
    uploads_.emplace(id, std::move(u));
    return nlohmann::json(id);
}

// Pieces carry no position: they are appended as they arrive, so the page must send them in order.
// The answer is the total received so far; any failure after the lookup ends the whole upload.
Result<nlohmann::json> BrowserFiles::chunk(const std::string& id, const std::string& data) {
    std::lock_guard g(m_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return fail("That file is not being handed over (any more)");
    Upload& u = it->second;
    // `why` is taken by value because it may be built from `u`, which no longer exists once the
    // entry is erased.
    auto abandon = [&](std::string why) -> Result<nlohmann::json> {
        drop(u);
        uploads_.erase(it);
        return fail(std::move(why));
    };
    if (data.size() > base64::encoded_size(limits_.chunk_bytes)) return abandon("A piece of the file was too large");
    std::string bytes(base64::decoded_size(data.size()), '\0');
    const auto [written, read] = base64::decode(bytes.data(), data.data(), data.size());
    // The decoder stops at the first "=", so the padding is counted here to prove that the whole
    // text was used. "QQ==" has 2 characters read and 2 of padding, which makes 4 and passes;
    // "QQ==QQ==" stops at 4 of 8 and is refused.
    std::size_t padding = 0;
    while (read + padding < data.size() && data[read + padding] == '=') ++padding;
    if (read + padding != data.size() || padding > 2) return abandon("The file's bytes did not arrive intact");
    bytes.resize(written);
    if (u.received + bytes.size() > u.size) return abandon(u.name + " is larger than announced");
    if (auto w = write_all(u.fd, bytes.data(), bytes.size()); !w) return abandon(w.error());
    u.received += bytes.size();
    return nlohmann::json(u.received);
}

// Tries the plain name first, then "report (2).pdf" up to "report (999).pdf". A candidate with the
// same content is returned although it exists, and the rename in end() then replaces it with its
// equal.
Result<fs::path> BrowserFiles::kept_path_for(const Upload& u) {
    const fs::path name(u.name);
    for (int n = 1; n < 1000; ++n) {
        const fs::path candidate =
            u.folder / (n == 1 ? name : fs::path(name.stem().string() + " (" + std::to_string(n) + ")" +
                                                 name.extension().string()));
        std::error_code ec;
        if (!fs::exists(candidate, ec)) return candidate;
        // The same file chosen again is the one kept before.
        if (same_bytes(candidate, u.partial)) return candidate;
    }
    return fail("Could not find a free name for " + u.name);
}

Result<nlohmann::json> BrowserFiles::end(const std::string& id) {
    std::lock_guard g(m_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return fail("That file is not being handed over (any more)");
    // The entry leaves the table first, so the id is spent whether or not the rest succeeds.
    Upload u = std::move(it->second);
    uploads_.erase(it);
    if (u.received != u.size) {
        drop(u);
        return fail("The file's bytes did not arrive intact");
    }
    // A kept file must reach the disk before it gets its final name; for a staged one, which lives
    // no longer than the host, a failed sync does not matter.
    const bool synced = ::fsync(u.fd) == 0 || !u.keep;
    ::close(u.fd);
    u.fd = -1;
    if (!synced) {
        drop(u);
        return fail("Could not keep the file: " + errno_text());
    }
    fs::path final_path = u.folder / u.name;
    if (u.keep) {
        auto p = kept_path_for(u);
        if (!p) {
            drop(u);
            return fail(p.error());
        }
        final_path = *p;
    }
    std::error_code ec;
    // Until this rename the final name shows no half-written file.
    fs::rename(u.partial, final_path, ec);
    if (ec) {
        drop(u);
        return fail("Could not keep the file: " + ec.message());
    }
    return nlohmann::json(final_path.string());
}

// An unknown id is answered like a known one, so cancelling twice, or after the upload ended, does
// no harm.
Result<nlohmann::json> BrowserFiles::cancel(const std::string& id) {
    std::lock_guard g(m_);
    if (auto it = uploads_.find(id); it != uploads_.end()) {
        drop(it->second);
        uploads_.erase(it);
    }
    return nlohmann::json(nullptr);
}

// Answers a path where no file exists yet; whoever writes there must do so before the page asks
// for the download.
Result<nlohmann::json> BrowserFiles::target(const std::string& name) {
    std::lock_guard g(m_);
    auto path = fresh_staged_path(name);
    if (!path) return fail(path.error());
    return nlohmann::json(path->string());
}

std::optional<fs::path> BrowserFiles::staged_file(const std::string& path) { return inside(staging_, path); }

Result<nlohmann::json> BrowserFiles::download(const std::string& path) {
    std::optional<fs::path> p;
    {
        // The lock covers the path check alone, so reading a large file does not hold up uploads.
        std::lock_guard g(m_);
        p = staged_file(path);
    }
    if (!p) return fail("Only files that Brannock prepared for download can be downloaded");
    // O_NONBLOCK keeps the open from waiting forever if the path is a pipe; the type is checked on
    // the open descriptor afterwards.
    const int fd = ::open(p->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("Could not read the file: " + errno_text());
    struct stat sb{};
    std::string bytes;
    bool too_large = false;
    if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
        too_large = static_cast<std::uint64_t>(sb.st_size) > limits_.file_bytes;
        char buf[65536];
        while (!too_large) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
            // Checked again while reading, because the file may have grown since its size was
            // taken.
            too_large = bytes.size() > limits_.file_bytes;
        }
    }
    ::close(fd);
    std::error_code ec;
    // The file goes even when it proved too large, so each prepared file can be fetched once.
    fs::remove(*p, ec);
    fs::remove(p->parent_path(), ec);
    if (too_large) return fail("The file is too large to download here (at most " + mib(limits_.file_bytes) + ")");
    std::string encoded(base64::encoded_size(bytes.size()), '\0');
    encoded.resize(base64::encode(encoded.data(), bytes.data(), bytes.size()));
    return nlohmann::json{{"name", p->filename().string()}, {"data", std::move(encoded)}};
}

Result<nlohmann::json> BrowserFiles::discard(const std::string& path) {
    std::lock_guard g(m_);
    // Kept files stay: a setting names them.
    if (auto p = staged_file(path)) {
        std::error_code ec;
        fs::remove(*p, ec);
        // The staging folder itself must stay, since staging() returns the remembered path without
        // creating it again.
        if (p->parent_path() != staging_) fs::remove(p->parent_path(), ec);
    }
    return nlohmann::json(nullptr);
}

}  // namespace bnk::shell
