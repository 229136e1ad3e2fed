/*
 * Downloads the Spleeter archive on a worker thread, checks it against a SHA-256 digest and
 * unpacks two model files that are checked in turn. ModelDownload::start validates the source,
 * claims the record and launches the thread, which runs fetch, the hash and the unpacking in that
 * order, stopping at the first error. Progress and outcome live in record_, guarded by m_, and
 * emit_ tells the listener to look again. The curl callbacks share one Transfer with
 * fetch_to_file, which closes the file and chooses the error to report.
 */
#include "engine/dsp/karaoke/download.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/dsp/karaoke/models.hpp"
#include "engine/dsp/karaoke/stem_model.hpp"
#include "platform/clock.hpp"
#include "settings_files/net_text.hpp"
#include "settings_files/partial_files.hpp"

namespace bnk::engine::dsp::karaoke {

namespace fs = std::filesystem;

namespace {

std::string sys_text(int err) { return std::system_category().message(err); }

// Writes all of `len` bytes, retrying interrupted writes; errno on failure.
int write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take only part of the data: if 5000 of 8192 bytes are accepted, the loop
        // goes on with the other 3192.
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Owns one descriptor and cannot be copied, so it is closed once. The destructor drops the close
// error; code that must know whether the data was written calls close itself and checks the errno
// it returns.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close() {
        int r = 0;
        if (fd_ >= 0 && ::close(fd_) != 0) r = errno;
        // Cleared even when the close failed, because Linux has released the number by then and
        // another thread may already have it. A second call does nothing and returns 0.
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

// A new file for writing, never through a link planted at its name.
int create_part(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644); }

bool is_hex64(std::string_view s) {
    // The cast matters because isxdigit is undefined for negative char values.
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Changes A to F only, which is enough for digests. sha256_file_hex produces lower case, and the
// digests are compared as plain strings.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// https everywhere; plain http only to this machine.
bool address_allowed(const std::string& url) {
    // Curl's own parser splits the address, so the check sees the same scheme and host as the
    // request will. Text that it cannot parse is refused.
    CURLU* u = curl_url();
    char* scheme = nullptr;
    char* host = nullptr;
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string s = scheme, h = host;
        ok = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]"));
    }
    // Either pointer may still be null after a failed step, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return ok;
}

}  // namespace

// Gives 404 as "404 Not Found"; a code outside the table, such as 299, becomes "299 <unknown
// status code>".
std::string http_status_text(long code) {
    static const std::pair<long, const char*> kPhrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [c, text] : kPhrases)
        if (c == code) return fmt::format("{} {}", code, text);
    return fmt::format("{} <unknown status code>", code);
}

// Hashes in 64 KiB pieces, so a large model never sits in memory whole. The result is 64
// lower-case hex characters; an empty file yields the digest of zero bytes, not an error.
Result<std::string> sha256_file_hex(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(fmt::format("Could not open {}: {}", path.string(), sys_text(errno)));
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    std::vector<unsigned char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_text(errno));
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&st, buf.data(), static_cast<unsigned long long>(n));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, digest);
    std::string hex;
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

// Reads the archive once from front to back. Each wanted entry is written to a ".part" file in
// target, hashed from disk and renamed to its final name only if the digest matches. The target
// folder must already exist.
Status unpack_separation_model(const fs::path& archive_path, const fs::path& target, const FileDigests& digests) {
    // Frees the reader on every return path.
    struct Reader {
        archive* a = archive_read_new();
        ~Reader() { archive_read_free(a); }
    } r;
    // Only bzip2 and tar are enabled, so an archive of another kind ends as unreadable.
    archive_read_support_filter_bzip2(r.a);
    archive_read_support_format_tar(r.a);
    {
        // The system's text when the file itself cannot be opened.
        Fd probe(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (probe.get() < 0) return fail(sys_text(errno));
    }
    const auto unreadable = [&] {
        const char* e = archive_error_string(r.a);
        return fail(fmt::format("Could not read the archive: {}", e ? e : "unknown error"));
    };
    if (archive_read_open_filename(r.a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) return unreadable();
    std::vector<char> buf(8192);
    for (;;) {
        archive_entry* e = nullptr;
        const int h = archive_read_next_header(r.a, &e);
        if (h == ARCHIVE_EOF) break;
        // A warning still leaves a usable entry; any other result ends the unpacking.
        if (h != ARCHIVE_OK && h != ARCHIVE_WARN) return unreadable();
        const char* raw = archive_entry_pathname_utf8(e);
        if (!raw) continue;  // not valid text
        std::string_view full(raw);
        // Folders in the entry's path are dropped: "a/b/name" is looked up as "name" and written
        // directly into target.
        const std::size_t slash = full.find_last_of('/');
        const std::string name(slash == std::string_view::npos ? full : full.substr(slash + 1));
        const std::string* want = name == kVocalsFile ? &digests.vocals
                                  : name == kAccompanimentFile ? &digests.accompaniment
                                                               : nullptr;
        // Only regular file entries; links and folders of those names are skipped.
        if (!want || archive_entry_filetype(e) != AE_IFREG) continue;
        // The declared size allows a refusal before a file is created. An entry need not declare
        // one, so the bytes are counted during the copy as well.
        if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > kMaxModelFileBytes)
            return fail(fmt::format("{} in the archive is larger than 256 MiB; nothing was installed", name));
        const fs::path final_path = target / name;
        const fs::path part = target / (name + ".part");
        const settings::PartialFilesNote note({part});
        std::error_code ec;
        // A leftover from an earlier run goes first, since create_part refuses to open a link. The
        // error is ignored here because create_part reports a name it cannot use.
        fs::remove(part, ec);
        Fd out(create_part(part));
        if (out.get() < 0) return fail(fmt::format("Could not write {}: {}", part.string(), sys_text(errno)));
        std::uint64_t written = 0;
        for (;;) {
            const la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
            if (n == 0) break;
            if (n < 0) {
                out.close();
                fs::remove(part, ec);
                return unreadable();
            }
            written += static_cast<std::uint64_t>(n);
            // Checked before the write, so the part file never grows past the limit.
            if (written > kMaxModelFileBytes) {
                out.close();
                fs::remove(part, ec);
                return fail(fmt::format("{} in the archive is larger than 256 MiB; nothing was installed", name));
            }
            if (const int err = write_all(out.get(), buf.data(), static_cast<std::size_t>(n)); err != 0)
                return fail(fmt::format("Could not unpack {}: {}", name, sys_text(err)));
        }
        // Some file systems report a failed write only at close, so this result counts as much as
        // those of the writes.
        if (const int err = out.close(); err != 0) return fail(fmt::format("Could not unpack {}: {}", name, sys_text(err)));
        // Hashes what reached the disk rather than the buffers, so a storage error shows up too.
        auto digest = sha256_file_hex(part);
        if (!digest) return fail(digest.error());
        if (*digest != *want) {
            fs::remove(part, ec);
            return fail(fmt::format("{} does not match the published file; nothing was installed", name));
        }
        // Both names are in the same folder, so the rename replaces an older file in one step and
        // readers see the old or the new content, never half of it.
        fs::rename(part, final_path, ec);
        if (ec) return fail(ec.message());
    }
    if (!is_plain_file(target / std::string(kVocalsFile)) || !is_plain_file(target / std::string(kAccompanimentFile)))
        return fail("The archive did not contain both Spleeter files");
    return {};
}

// ---- the download ----

ModelDownload::ModelDownload(std::function<void()> emit) : emit_(std::move(emit)) {}

ModelDownload::~ModelDownload() {
    // Set before the join, or the destructor could wait for the whole transfer. The flag is polled
    // only during the transfer; hashing and unpacking run to their end.
    cancel_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

// Returns a copy taken under the lock, so progress and error belong together.
DownloadRecord ModelDownload::record() const {
    std::lock_guard g(m_);
    return record_;
}

// Waits without cancelling. emit_ also runs on the worker thread, so its callback must not call
// this: a thread cannot join itself.
void ModelDownload::wait() {
    if (thread_.joinable()) thread_.join();
}

// The first digest covers the compressed archive, the other two the unpacked files. All three
// belong to this address, so a new address needs new digests.
DownloadSource published_spleeter_source() {
    DownloadSource s;
    s.url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/source-separation-models/"
            "sherpa-onnx-spleeter-2stems-fp16.tar.bz2";
    s.archive_sha256 = "d54561979bd2e08a51e7dbd99ac36bb47564e089eefd403636dbca93e811bba2";
    s.vocals_sha256 = "24cef84aedcd1fe87c0b743ef3370ad34dc1fabf6c9014d6128a75a538c7b668";
    s.accompaniment_sha256 = "d14cea55793cc531a5875f5f4da08207d1c5ab9292e8e0099a104eecb014fcc0";
    return s;
}

// Returns once the worker is running; later failures appear in the record, not here. All checks of
// the source come before the record is touched, so a refused call leaves the last outcome
// readable.
Status ModelDownload::start(std::string_view model_id, const DownloadSource& in) {
    if (model_id != "spleeter")
        return fail(fmt::format("Only Spleeter can be downloaded (\"{}\" is your own file or built in)",
                                bnk::json::excerpt(model_id)));
    DownloadSource source = in;
    source.archive_sha256 = lower(source.archive_sha256);
    source.vocals_sha256 = lower(source.vocals_sha256);
    source.accompaniment_sha256 = lower(source.accompaniment_sha256);
    // Nothing is fetched without an address and the digests to check it against.
    if (source.url.empty() || source.archive_sha256.empty() || source.vocals_sha256.empty() ||
        source.accompaniment_sha256.empty())
        return fail(fmt::format("The Spleeter download is not set up: it needs an address and three SHA-256 "
                                "digests{}. Nothing was installed.",
                                source.origin.empty() ? std::string()
                                                      : " (" + source.origin +
                                                            ": \"url\", \"archiveSha256\", \"vocalsSha256\", "
                                                            "\"accompanimentSha256\")"));
    if (!is_hex64(source.archive_sha256) || !is_hex64(source.vocals_sha256) || !is_hex64(source.accompaniment_sha256))
        return fail("The Spleeter download's SHA-256 digests must be 64 hexadecimal characters each. Nothing was installed.");
    if (!address_allowed(source.url))
        return fail(fmt::format("The Spleeter download address {} is not an https address. Nothing was installed.",
                                source.url));
    {
        std::lock_guard g(m_);
        // Test and claim happen under one lock, so of two simultaneous calls only one goes on. The
        // total is an estimate until the server states a length.
        if (record_.active) return fail("A download is already running");
        record_.error.reset();
        record_.done = 0;
        record_.total = kSpleeterArchiveBytes;
        record_.active = true;
    }
    // Assigning to a std::thread that is still joinable ends the program, so even a finished
    // worker must be joined first. It may still be inside its last emit_, as active is cleared
    // before that call.
    if (thread_.joinable()) thread_.join();  // the last one has finished
    cancel_.store(false, std::memory_order_release);
    try {
        // The lambda holds its own copy of the source, because the worker outlives this call.
        thread_ = crash::start_thread("bnk-karaoke-dl", [this, source] { download_separation_model(source); });
    } catch (const std::system_error& e) {
        std::lock_guard g(m_);
        // Without this, a thread that failed to start would leave the record active and every
        // later start would be refused.
        record_.active = false;
        return fail(e.code().message());
    }
    return {};
}

namespace {

// Global curl setup is shared by the whole process and must run once before the first handle,
// whichever thread gets there first.
std::once_flag g_curl_once;

// State the curl callbacks share with fetch_to_file. fd stays -1 until the first body bytes
// arrive, which is also how an empty body is recognised; fetch_to_file closes it.
struct Transfer {
    CURL* curl = nullptr;
    fs::path part;
    int fd = -1;
    std::optional<std::string> error;  // ours: a refused status or a file failure
    std::uint64_t done = 0, total = kSpleeterArchiveBytes;
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    const std::atomic<bool>* cancel = nullptr;
};

bool ok_status(long s) { return s >= 200 && s <= 299; }

// Returning less than len makes curl abort the transfer. Each refusal stores its own text in error
// first, because curl would report only a general write error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    // The file is opened with the first body bytes, after the status is known, so the body of an
    // error page is never saved as the archive.
    if (t->fd < 0) {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (!ok_status(status)) {
            t->error = fmt::format("Download failed: HTTP {}", http_status_text(status));
            return 0;
        }
        t->fd = create_part(t->part);
        if (t->fd < 0) {
            t->error = fmt::format("Could not write {}: {}", t->part.string(), sys_text(errno));
            return 0;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // Curl gives -1 for an unknown length; the caller's estimate then stays.
        if (length >= 0) t->total = static_cast<std::uint64_t>(length);
    }
    if (const int err = write_all(t->fd, data, len); err != 0) {
        t->error = sys_text(err);
        return 0;
    }
    t->done += len;
    t->progress(t->done, t->total);
    return len;
}

// A nonzero result stops the transfer. Curl also calls this while no data arrives, so cancelling
// works on a stalled connection.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancel->load(std::memory_order_acquire) ? 1 : 0;
}

}  // namespace

// Returns nothing on success and a message for the user otherwise. It blocks until the transfer
// ends and does not delete the part file on failure. An empty progress function is allowed.
std::optional<std::string> fetch_to_file(const std::string& url, const fs::path& part, long timeout_s,
                                         const std::atomic<bool>& cancel, std::uint64_t expected_total,
                                         const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                         std::string_view log_target, std::string_view lead) {
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* c = curl_easy_init();
    if (!c) return std::string("Download failed: could not start an HTTP request");
    Transfer t;
    t.curl = c;
    t.part = part;
    t.cancel = &cancel;
    t.total = expected_total;
    t.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (progress) progress(done, total);
    };
    // Curl writes here during the transfer, so the buffer must live as long as the handle. If it
    // stays empty, the general text for the result code is logged.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The first request may use plain http, but a redirect must lead to https.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Keeps curl from using signals for timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole transfer, not the time without data.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Brannock");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Curl calls the progress function, and with it the cancel check, only when this is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    // Must be read before the cleanup, which destroys the handle holding it.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    const int fd = t.fd;
    t.fd = -1;
    int close_err = 0;
    if (fd >= 0 && ::close(fd) != 0) close_err = errno;
    // Our own error goes first, since rc would then only say that the callback stopped the
    // transfer.
    if (t.error) return t.error;
    if (rc != CURLE_OK) {
        log::info(log_target, "{}: {} failed: {}", lead, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
        return "Download failed: " + settings::network_failure_text(rc, settings::host_of_url(url));
    }
    // Catches an error status without a body, for which on_body never ran.
    if (!ok_status(status)) return fmt::format("Download failed: HTTP {}", http_status_text(status));
    if (close_err != 0) return sys_text(close_err);
    if (fd < 0) {
        // An empty body: the file still exists, and its digest decides.
        const int empty = create_part(part);
        if (empty < 0) return fmt::format("Could not write {}: {}", part.string(), sys_text(errno));
        ::close(empty);
    }
    return std::nullopt;
}

// Runs on the worker thread. The record follows every chunk, but emit_ is called only when more
// than 300 ms have passed since the last call: chunks at 100, 200 and 350 ms cause one call, at
// 350.
std::optional<std::string> ModelDownload::fetch(const DownloadSource& source, const fs::path& part) {
    platform::Clock& clock = platform::clock();
    platform::SteadyTime last = clock.steady_now();
    return fetch_to_file(source.url, part, 600L, cancel_, kSpleeterArchiveBytes,
                         [&](std::uint64_t done, std::uint64_t total) {
                             {
                                 // The lock is released before emit_, so the listener can call
                                 // record(), which takes the same mutex.
                                 std::lock_guard g(m_);
                                 record_.done = done;
                                 record_.total = total;
                             }
                             const platform::SteadyTime now = clock.steady_now();
                             if (now - last > std::chrono::milliseconds(300)) {
                                 if (emit_) emit_();
                                 last = now;
                             }
                         },
                         kKaraokeLog, "karaoke");
}

void ModelDownload::download_separation_model(DownloadSource source) {
    std::optional<std::string> error;
    // Wrapping the steps in a lambda lets each failure return early and still reach the common
    // ending, which logs, clears active and emits.
    [&] {
        auto dir = karaoke_model_folder();
        if (!dir) {
            error = "No settings folder";
            return;
        }
        const fs::path folder = *dir / std::string(kSpleeterFolder);
        std::error_code ec;
        // An existing folder is not an error, so a repeated download passes here.
        fs::create_directories(folder, ec);
        if (ec) {
            error = fmt::format("Could not create {}: {}", folder.string(), ec.message());
            return;
        }
        const fs::path part = folder / std::string(kArchivePart);
        const settings::PartialFilesNote note({part});
        if (auto e = fetch(source, part)) {
            error = std::move(e);
            return;
        }
        auto digest = sha256_file_hex(part);
        if (!digest) {
            error = digest.error();
            return;
        }
        // The whole archive is checked before any of it is unpacked.
        if (*digest != source.archive_sha256) {
            fs::remove(part, ec);
            error = fmt::format("The download does not match the published file (SHA-256 {}); nothing was installed",
                                *digest);
            return;
        }
        if (auto st = unpack_separation_model(part, folder, {source.vocals_sha256, source.accompaniment_sha256}); !st) {
            error = st.error();
            return;
        }
        // Reached only when the unpacking succeeded; the archive is no longer needed then.
        fs::remove(part, ec);
    }();
    if (error) log::info(kKaraokeLog, "karaoke: the model download failed: {}", *error);
    else log::info(kKaraokeLog, "karaoke: the Spleeter model is installed");
    {
        // Both fields change under one lock, so a reader that sees the download finished also sees
        // its error.
        std::lock_guard g(m_);
        record_.active = false;
        if (error) record_.error = error;
    }
    // Not subject to the 300 ms spacing, so the listener always learns of the end.
    if (emit_) emit_();
}

}  // namespace bnk::engine::dsp::karaoke
