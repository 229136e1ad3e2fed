#pragma once
// The two-stem model's download: one at a time on thread "bnk-karaoke-dl", streamed to
// "download.tar.bz2.part", checked against its SHA-256 digest, unpacked from the bzip2
// tar file by file (each checked before it is renamed into place). The caller passes the
// address and the digests: the published archive's unless a setting names others.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "result.hpp"

namespace bnk::engine::dsp::karaoke {

// The published archive's size, shown until the server announces a length.
inline constexpr std::uint64_t kSpleeterArchiveBytes = 35271738;
// Model files past this size are refused.
inline constexpr std::uint64_t kMaxModelFileBytes = 256ull << 20;
inline constexpr std::string_view kArchivePart = "download.tar.bz2.part";

struct DownloadSource {
    std::string url;
    std::string archive_sha256;  // 64 hexadecimal characters each
    std::string vocals_sha256;
    std::string accompaniment_sha256;
    // Where the user sets them (a file), named when they are missing.
    std::string origin;
};

// The archive the sherpa-onnx project publishes (release "source-separation-models") and
// the digests of it and of the two files it holds.
DownloadSource published_spleeter_source();

struct FileDigests {
    std::string vocals, accompaniment;  // lower-case hexadecimal
};

struct DownloadRecord {
    bool active = false;
    std::uint64_t done = 0;
    std::uint64_t total = kSpleeterArchiveBytes;
    std::optional<std::string> error;
};

// The file's SHA-256 as 64 lower-case hexadecimal characters.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// Unpacks the two model files of a bzip2 tar archive into `target` (entries found by
// their last path component; anything else is skipped).
Status unpack_separation_model(const std::filesystem::path& archive, const std::filesystem::path& target,
                               const FileDigests& digests);
// Streams `url` into `part` (created afresh): `progress(done, total)` after each piece,
// `total` the announced length else `expected_total`; stops when `cancel` is set. The
// error sentence of the failure ("Download failed: ...", "Could not write ..."), if any.
// A transfer failure is logged under the caller's target and lead word ("karaoke", "takes").
std::optional<std::string> fetch_to_file(const std::string& url, const std::filesystem::path& part, long timeout_s,
                                         const std::atomic<bool>& cancel, std::uint64_t expected_total,
                                         const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                         std::string_view log_target, std::string_view lead);
// "404 Not Found"; "<unknown status code>" after codes without a standard phrase.
std::string http_status_text(long code);

class ModelDownload {
public:
    // `emit` publishes the karaoke state (progress and the end of a download).
    explicit ModelDownload(std::function<void()> emit = {});
    ~ModelDownload();  // cancels a running download and waits for its thread
    ModelDownload(const ModelDownload&) = delete;
    ModelDownload& operator=(const ModelDownload&) = delete;

    DownloadRecord record() const;
    // The body of the download command: checks the id and the source, marks the record
    // active and starts the thread.
    Status start(std::string_view model_id, const DownloadSource& source);
    // Waits for the running download's thread, if any (tests).
    void wait();

private:
    // The body of "bnk-karaoke-dl".
    void download_separation_model(DownloadSource source);
    std::optional<std::string> fetch(const DownloadSource& source, const std::filesystem::path& part);

    std::function<void()> emit_;
    mutable std::mutex m_;
    DownloadRecord record_;
    std::thread thread_;
    std::atomic<bool> cancel_{false};
};

}  // namespace bnk::engine::dsp::karaoke
