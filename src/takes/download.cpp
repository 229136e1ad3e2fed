/*
 * Installs a speech recogniser and one of its models into the models folder, as the body of a
 * queued job. download_whisper works out which of the two is absent, adds up their sizes for one
 * progress scale and sends each fetch through fetch_checked, which gives a file its final name
 * after its SHA-256 has matched. A runtime archive is then unpacked flat into "bin" and the
 * program's digest is written beside it, where whisper_runtime_verified reads it back. The runtime
 * comes before the model, and a failed fetch or unpack ends the job.
 */
#include "takes/download.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "engine/dsp/karaoke/download.hpp"
#include "json/excerpt.hpp"
#include "settings_files/files.hpp"
#include "takes/mod.hpp"
#include "takes/output_files.hpp"
#include "takes/state.hpp"
#include "takes/whisper.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;
namespace kd = engine::dsp::karaoke;
using nlohmann::json;

namespace {

// Compares the lower-cased base name, so "libggml-base.so" and "libggml.so.0" pass while
// "libggml.a" does not.
bool wanted(const std::string& name) {
    const std::string l = ascii_lower(name);
    return l == "whisper-cli" || l == "libwhisper.so" || l.starts_with("libwhisper.so.") ||
           (l.starts_with("libggml") && (l.ends_with(".so") || l.find(".so.") != std::string::npos));
}

// One file fetched to ".part", checked, then renamed over the target.
Status fetch_checked(const std::string& url, long timeout_s, const fs::path& target, const std::string& sha256,
                     std::uint64_t offset, std::uint64_t total, const std::string& step, const JobContext& ctx) {
    if (ctx.cancelled()) return fail(std::string(kCancelled));
    const fs::path part_path = partial_output_path(target);
    RemoveOnExit part{part_path};
    // Stands in when the context has no cancel flag, since the fetch needs a reference to one.
    const std::atomic<bool> never{false};
    const std::atomic<bool>& cancel = ctx.cancel ? *ctx.cancel : never;
    auto err = kd::fetch_to_file(url, part_path, timeout_s, cancel, total, [&](std::uint64_t done, std::uint64_t) {
        // The offset is what earlier files of the same job contributed: with 10 MB of runtime
        // done, 45 MB of a 90 MB model reports (10 + 45) / 100 = 0.55. A total of zero becomes 1
        // to avoid dividing by zero.
        const double whole = static_cast<double>(total == 0 ? 1 : total);
        ctx.report(static_cast<float>(static_cast<double>(offset + done) / whole), step);
    }, kTakesLog, "takes");
    // Tested before err, so a transfer broken off by a cancel returns kCancelled and not a
    // transfer error. A cancel that comes just as the transfer completes also stops the install
    // here.
    if (ctx.cancelled()) return fail(std::string(kCancelled));
    if (err) return fail(*err);
    auto digest = kd::sha256_file_hex(part_path);
    if (!digest) return fail(digest.error());
    if (*digest != sha256)
        return fail(fmt::format("The download does not match the published file (SHA-256 {}); nothing was installed", *digest));
    // The old target stays in place until the new file's digest has matched. The rename overwrites
    // the error code of the remove, so the rename alone decides the outcome.
    std::error_code ec;
    fs::remove(target, ec);
    fs::rename(part_path, target, ec);
    if (ec) return fail(ec.message());
    part.keep = true;
    return {};
}

}  // namespace

// A branch name such as "main" or an id with upper-case digits gives an empty string, which
// download_whisper treats as having no address for the model.
std::string whisper_model_folder_url(std::string_view repository, std::string_view revision) {
    if (revision.size() != 40) return {};
    for (char c : revision)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    return fmt::format("{}/resolve/{}", repository, revision);
}

const WhisperDownloadTable& whisper_download_table() {
    // No whisper.cpp build is published for Linux (the program brings its own, built from
    // the pinned source), so the runtime row has no digest; the models are the ggml files
    // of the model repository at one commit, pinned by their digests.
    static const WhisperDownloadTable table{
        "",
        "",
        kWhisperRuntimeBytes,
        whisper_model_folder_url("https://huggingface.co/ggerganov/whisper.cpp", kWhisperModelRevision),
        {"921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f",
         "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21",
         "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002",
         "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe",
         "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d",
         "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
        3600};
    return table;
}

Result<std::size_t> unpack_whisper_runtime(const fs::path& archive_path, const fs::path& bin) {
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    // Frees the reader on each return below, the failures included.
    struct Free {
        archive* a;
        ~Free() { archive_read_free(a); }
    } freer{a};
    if (archive_read_open_filename(a, archive_path.c_str(), 65536) != ARCHIVE_OK)
        return fail(fmt::format("Could not read the archive: {}", archive_error_string(a) ? archive_error_string(a) : "?"));
    std::error_code ec;
    fs::create_directories(bin, ec);
    if (ec) return fail(ec.message());
    std::size_t count = 0;
    for (;;) {
        archive_entry* e = nullptr;
        const int rc = archive_read_next_header(a, &e);
        if (rc == ARCHIVE_EOF) break;
        // A warning still delivers a usable entry, so the walk goes on; other codes end it, and
        // files already unpacked stay in the folder.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archive_error_string(a) ? archive_error_string(a) : "?");
        if (archive_entry_filetype(e) != AE_IFREG) continue;
        const char* raw = archive_entry_pathname(e);
        if (!raw) continue;
        const std::string path(raw);
        // Folders inside the archive are dropped, with either separator: "build/bin/whisper-cli"
        // becomes "whisper-cli". If two entries share a base name, the later one replaces the
        // earlier.
        const auto slash = path.find_last_of("/\\");
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty() || name == "." || name == ".." || !wanted(name)) continue;
        const fs::path dest = bin / name;
        const bool program = ascii_lower(name) == "whisper-cli";
        // Removing first makes the open create a new file, which matters because the mode 0755 or
        // 0644 is applied at creation and not to a file that already exists.
        fs::remove(dest, ec);
        const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, program ? 0755 : 0644);
        if (fd < 0) return fail(fmt::format("Could not write {}: {}", settings::path_text(dest), std::strerror(errno)));
        char buf[8192];
        la_ssize_t n;
        std::optional<std::string> err;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
            if (::write(fd, buf, static_cast<std::size_t>(n)) != n) {
                err = std::strerror(errno);
                break;
            }
        }
        // A failed write leaves the loop with n above zero, so its message is kept; n below zero
        // means that reading the entry failed.
        if (n < 0) err = archive_error_string(a) ? archive_error_string(a) : "?";
        ::close(fd);
        if (err) return fail(fmt::format("Could not unpack {}: {}", settings::path_text(dest), *err));
        ++count;
    }
    // Looks at what is in the folder, not at what this archive supplied, so a library left by an
    // earlier install also satisfies the check.
    bool lib = false;
    for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n == "libwhisper.so" || n.starts_with("libwhisper.so.")) lib = true;
    }
    if (!fs::is_regular_file(bin / "whisper-cli", ec) || !lib)
        return fail(fmt::format("The archive did not contain whisper-cli and libwhisper.so ({} files unpacked)", count));
    return count;
}

// Reads the first word of the record beside the program and hashes the program again on each call.
// A missing or empty record, or a program that cannot be hashed, counts as not verified.
bool whisper_runtime_verified(const fs::path& cli) {
    std::ifstream in(cli.parent_path() / std::string(kRuntimeDigestFile));
    std::string recorded;
    if (!(in >> recorded)) return false;
    auto digest = kd::sha256_file_hex(cli);
    return digest && *digest == recorded;
}

Result<json> download_whisper(const WhisperDownloadTable& table, std::string_view model_id, const JobContext& ctx) {
    const WhisperModel* model = find_whisper_model(model_id);
    if (!model)
        return fail(fmt::format("Unknown model \"{}\" (tiny.en, tiny, base.en, base, small.en, small)",
                                bnk::json::excerpt(model_id)));
    const auto dir = whisper_models_dir();
    if (!dir) return fail("No settings folder");
    const bool need_runtime = !find_whisper_runtime();
    const bool need_model = !whisper_model_installed(*model);
    // Refused before a folder is made or a byte fetched, even when the model alone could be
    // downloaded.
    if (need_runtime && table.runtime_sha256.empty())
        return fail("No whisper.cpp build is published for Linux and the recogniser built with Brannock is missing: "
                    "reinstall Brannock, or put a whisper-cli on your PATH; then download the model");
    // Counts just the parts that will be fetched, so progress runs to 1 whether one or both are
    // needed. With both present it is zero and the function goes straight to the state.
    const std::uint64_t total = (need_runtime ? table.runtime_bytes : 0) + (need_model ? model->bytes : 0);
    if (need_runtime || need_model) {
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) return fail(fmt::format("Could not create {}: {}", settings::path_text(*dir), ec.message()));
    }
    std::uint64_t offset = 0;
    if (need_runtime) {
        const fs::path archive = *dir / std::string(kWhisperArchive);
        if (auto s = fetch_checked(table.runtime_url, table.timeout_s, archive, table.runtime_sha256, 0, total, "Downloading whisper.cpp…", ctx);
            !s)
            return fail(s.error());
        auto unpacked = unpack_whisper_runtime(archive, *dir / "bin");
        std::error_code ec;
        // Deleted before the unpack result is looked at, so the archive does not stay behind after
        // a failure.
        fs::remove(archive, ec);
        if (!unpacked) return fail(unpacked.error());
        // The digest at install: the recogniser runs only while it still matches.
        if (auto d = kd::sha256_file_hex(*dir / "bin" / "whisper-cli")) {
            std::ofstream(*dir / "bin" / std::string(kRuntimeDigestFile)) << *d << "\n";
        }
        offset = table.runtime_bytes;
    }
    if (need_model) {
        // The position in WHISPER_MODELS picks the digest: a pointer to the third model gives
        // index 2. The subtraction holds only while model points into that array, and reordering
        // the models means reordering the digests.
        const auto index = static_cast<std::size_t>(model - WHISPER_MODELS.data());
        const std::string& sha = table.model_sha256[index];
        if (sha.empty() || table.model_base_url.empty())
            return fail(fmt::format("No download of the {} model is known", model->id));
        const std::string url = table.model_base_url + "/" + std::string(model->file);
        if (auto s = fetch_checked(url, table.timeout_s, *dir / std::string(model->file), sha, offset, total,
                                   fmt::format("Downloading the {} model…", model->id), ctx);
            !s)
            return fail(s.error());
    }
    return json::parse(whisper_state_json());
}

}  // namespace bnk::takes
