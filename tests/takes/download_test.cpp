// The recogniser's download against a server of the test's own on 127.0.0.1: digests,
// HTTP failures, the runtime archive unpacked flat, and nothing fetched twice.
#include <gmock/gmock.h>

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "engine/dsp/karaoke/download.hpp"
#include "harness/harness.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "takes/download.hpp"
#include "takes/whisper.hpp"

namespace bnk::takes {
namespace {

namespace fs = std::filesystem;
using bnk::test::TestServer;

std::string digest_of(const std::string& body, const fs::path& scratch) {
    // The stream is a temporary that closes at the end of this statement, so the whole body is on
    // disk before the next line hashes the file.
    std::ofstream(scratch, std::ios::binary) << body;
    return *engine::dsp::karaoke::sha256_file_hex(scratch);
}

// Builds the ZIP in memory: libarchive passes its output to a callback that appends to `out`.
// Entry names go in as given, folders included, and in the order of `files`.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // `&out` comes back to the callback as `u`. Returning `n` tells libarchive that the whole
    // block was taken. The two null callbacks stand for open and close, which a string does not
    // need.
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* u, const void* d, size_t n) -> la_ssize_t {
            // The length is passed along because ZIP data holds zero bytes, where a plain C string
            // append would stop.
            static_cast<std::string*>(u)->append(static_cast<const char*>(d), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& [name, body] : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        // 0644 has no execute bit, so whisper-cli enters the archive as an ordinary file.
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
        // The header is written from the entry as it stands, so name, type, mode and size are set
        // before this call and the data follows it.
        archive_write_header(a, e);
        archive_write_data(a, body.data(), body.size());
        archive_entry_free(e);
    }
    // Closing writes the ZIP's central directory through the callback; until then `out` is not a
    // complete archive.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Swaps PATH for the life of the object. Guards may nest: the inner one is destroyed first and
// puts back the value the outer one had set.
struct PathGuard {
    // Held as a copy, since the storage getenv points to may change with the setenv below.
    std::string old;
    explicit PathGuard(const std::string& path) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", path.c_str(), 1);
    }
    ~PathGuard() { setenv("PATH", old.c_str(), 1); }
};

// Declaration order matters here: `home` and `path` are built from `dir`, so it comes first, and
// being destroyed in reverse they put the environment back before the folder object goes.
class WhisperDownload : public testing::Test {
protected:
    bnk::test::TempDir dir;
    bnk::test::HomeGuard home{dir.path()};
    // PATH names a folder that is not created, so a whisper-cli installed on the machine running
    // the tests is not found through it.
    PathGuard path{(dir.path() / "nothing-here").string()};
    TestServer server;
    JobContext ctx = [] {
        JobContext c;
        // The flag sits behind a shared pointer, so a copy of `ctx` sees a cancel that is stored
        // later.
        c.cancel = std::make_shared<std::atomic<bool>>(false);
        return c;
    }();
    fs::path models() const { return *whisper_models_dir(); }
};

// A refused revision gives an empty URL. The last bad one begins with a valid 40-digit id, so a
// check of the prefix alone would let it through.
TEST(WhisperAddresses, ModelsComeFromOneCommitOfTheRepository) {
    const auto& table = whisper_download_table();
    EXPECT_EQ(table.model_base_url,
              "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1");
    // A branch, a short id or capitals would let the served files drift from the digests.
    for (std::string_view rev : {"main", "5359861", "5359861C739E955E79D9A303BCBC70FB988958B1",
                                 "5359861c739e955e79d9a303bcbc70fb988958b1/../main"})
        EXPECT_EQ(whisper_model_folder_url("https://host/repo", rev), "") << rev;
    // SHA-256 is 32 bytes, two hex digits each, hence 64 characters.
    for (const auto& sha : table.model_sha256) EXPECT_EQ(sha.size(), 64u);
}

// The cases walk through the job in order: model name, runtime, transfer, digest. Cancel comes
// last because the flag stays set.
TEST_F(WhisperDownload, RefusalsAndFailuresInstallNothing) {
    WhisperDownloadTable table;
    table.model_base_url = server.url("/m");
    // Names are matched with their case: "base.en" is on the list, yet "Base.en" is refused.
    EXPECT_EQ(download_whisper(table, "Base.en", ctx).error(),
              "Unknown model \"Base.en\" (tiny.en, tiny, base.en, base, small.en, small)");
    // No runtime archive is published here and none is installed.
    EXPECT_THAT(download_whisper(table, "tiny", ctx).error(), testing::StartsWith("No whisper.cpp build is published for Linux"));
    // Both refusals above came before any request was sent.
    EXPECT_EQ(server.requests(), 0);

    // A runtime on PATH: only the model is fetched.
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "whisper-cli") << "#!/bin/sh\n";
    // The stub gets its execute bit here, as a file made by ofstream has none.
    fs::permissions(bin / "whisper-cli", fs::perms::owner_all);
    // Lies over the fixture's own guard until the test ends, so the runtime lookup succeeds and
    // the job moves on to the model.
    PathGuard with_cli(bin.string());
    ASSERT_TRUE(find_whisper_runtime());
    server.set({503, "Service Unavailable", "busy"});
    // Index 1 is "tiny", following the order of the names in the message above. The digest has the
    // right length but belongs to none of the bodies served here.
    table.model_sha256[1] = std::string(64, 'a');
    EXPECT_EQ(download_whisper(table, "tiny", ctx).error(), "Download failed: HTTP 503 Service Unavailable");
    // A transfer that fails is logged as the take tools' own, not as karaoke's.
    bnk::test::capture_logs();
    // Port 1 is expected to have no listener, so the failure comes from connecting and there is no
    // HTTP status to report.
    table.model_base_url = "http://127.0.0.1:1/m";
    EXPECT_THAT(download_whisper(table, "tiny", ctx).error(), testing::StartsWith("Download failed: "));
    const auto lines = bnk::test::logged();
    const auto failed = std::find_if(lines.begin(), lines.end(),
                                     [](const auto& l) { return l.message.find(" failed: ") != std::string::npos; });
    ASSERT_NE(failed, lines.end());
    EXPECT_EQ(failed->target, "brannock_lib::takes");
    EXPECT_THAT(failed->message, testing::StartsWith("takes: http://127.0.0.1:1/m/"));
    table.model_base_url = server.url("/m");
    // Status 200 lets the transfer succeed, which leaves the digest as the only ground for
    // refusal.
    server.set({200, "OK", "not the model"});
    EXPECT_THAT(download_whisper(table, "tiny", ctx).error(),
                testing::StartsWith("The download does not match the published file (SHA-256 "));
    EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin"));
    EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin.part"));
    ctx.cancel->store(true);
    EXPECT_EQ(download_whisper(table, "tiny", ctx).error(), "Cancelled");
    EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin.part"));
}

// The entries cover a leading folder, a versioned library name, a library name in capitals and a
// file the runtime does not need.
TEST_F(WhisperDownload, RuntimeArchiveAndModel) {
    const std::string archive = zip_of({{"Release/whisper-cli", "#!/bin/sh\nexit 0\n"},
                                        {"Release/libwhisper.so.1", "lib"},
                                        {"Release/LIBGGML-BASE.so", "ggml"},
                                        {"Release/readme.txt", "skip me"}});
    WhisperDownloadTable table;
    table.runtime_url = server.url("/whisper-bin.zip");
    table.runtime_sha256 = digest_of(archive, dir.path() / "a");
    table.runtime_bytes = archive.size();
    table.model_base_url = server.url("/m");
    // The model file of the test is short: its listed size decides "installed", so the
    // state reads it as missing, but the job installs what matched its digest.
    server.set({200, "OK", archive});
    // The server is given one response for both addresses, so the model request receives the ZIP
    // bytes too, and index 2, "base.en", must carry the digest of the archive.
    table.model_sha256[2] = digest_of(archive, dir.path() / "m");
    auto r = download_whisper(table, "base.en", ctx);
    ASSERT_TRUE(r) << r.error();
    // The "Release/" folder is dropped: the files land directly in `bin`.
    EXPECT_TRUE(fs::is_regular_file(models() / "bin" / "whisper-cli"));
    EXPECT_TRUE(fs::is_regular_file(models() / "bin" / "libwhisper.so.1"));
    EXPECT_TRUE(fs::is_regular_file(models() / "bin" / "LIBGGML-BASE.so"));
    EXPECT_FALSE(fs::exists(models() / "bin" / "readme.txt"));
    EXPECT_FALSE(fs::exists(models() / "whisper-bin.zip"));
    EXPECT_TRUE(fs::exists(models() / "ggml-base.en.bin"));
    EXPECT_EQ((*r)["runtimeInstalled"], true);
    EXPECT_TRUE(whisper_runtime_verified(models() / "bin" / "whisper-cli"));
    // One appended line is enough to make the installed program fail the check that it passed just
    // before.
    std::ofstream(models() / "bin" / "whisper-cli", std::ios::app) << "# changed\n";
    EXPECT_FALSE(whisper_runtime_verified(models() / "bin" / "whisper-cli"));

    // An archive without the library: named, counted, and the archive is gone all the same.
    fs::remove_all(models() / "bin");
    const std::string partial = zip_of({{"x/whisper-cli", "p"}});
    server.set({200, "OK", partial});
    // `runtime_bytes` keeps the size of the first archive. The job still reaches the unpacking, so
    // the digest is what decides here.
    table.runtime_sha256 = digest_of(partial, dir.path() / "p");
    EXPECT_EQ(download_whisper(table, "base.en", ctx).error(),
              "The archive did not contain whisper-cli and libwhisper.so (1 files unpacked)");
    EXPECT_FALSE(fs::exists(models() / "whisper-bin.zip"));
}

}  // namespace
}  // namespace bnk::takes
