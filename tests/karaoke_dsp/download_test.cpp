// The model download against an HTTP server of the test's own on 127.0.0.1, serving
// archives the test makes: status errors, missing lengths, digests, partial and nested
// archives, crafted entries, and one download at a time.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/dsp/karaoke/download.hpp"
#include "engine/dsp/karaoke/models.hpp"
#include "graphs.hpp"
#include "support/http_server.hpp"
#include "support/idle_wait.hpp"

namespace bnk::engine::dsp::karaoke {
namespace {

namespace fs = std::filesystem;
using bnk::test::TestServer;

// What data means depends on type: the contents for a regular file, the link's target for
// AE_IFLNK, and nothing for a folder, whose data is never written.
struct Entry {
    std::string path;
    std::string data;
    unsigned type = AE_IFREG;
};

// A bzip2-compressed tar file's bytes.
std::string make_archive(const std::vector<Entry>& entries, const fs::path& scratch) {
    // libarchive writes to a file here, so the archive goes through scratch and is read back
    // whole. Whatever scratch held before is replaced.
    archive* a = archive_write_new();
    archive_write_add_filter_bzip2(a);
    archive_write_set_format_pax_restricted(a);
    EXPECT_EQ(archive_write_open_filename(a, scratch.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* x = archive_entry_new();
        archive_entry_set_pathname(x, e.path.c_str());
        archive_entry_set_filetype(x, e.type);
        archive_entry_set_perm(x, 0644);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(x, e.data.c_str());
        // A tar header states the size of the body after it, so the size is set before the header
        // is written. Links and folders get 0 because no body follows them.
        archive_entry_set_size(x, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
        archive_write_header(a, x);
        if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(x);
    }
    // Closing writes the end of the tar and flushes the bzip2 stream. Reading scratch before this
    // would give a truncated archive.
    archive_write_close(a);
    archive_write_free(a);
    std::ifstream in(scratch, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hashes through a file because sha256_file_hex takes a path. The temporary stream is destroyed at
// the end of its statement, so the bytes are on disk before the hash reads them.
std::string digest_of(const std::string& bytes, const fs::path& scratch) {
    std::ofstream(scratch, std::ios::binary) << bytes;
    return sha256_file_hex(scratch).value();
}

// The two contents differ in both letter and length, so neither file can pass the other's digest
// check if the two are swapped.
const std::string kVocals(3000, 'v');
const std::string kAccompaniment(5000, 'a');

// The callback given to dl increments emits through this, so emits has to outlive dl. Members are
// destroyed in reverse order, which takes dl down first, before the counter and the server. Keep
// dl declared last.
struct Download : testing::Test {
    fs::path app, folder, scratch;
    TestServer server;
    std::atomic<int> emits{0};
    std::unique_ptr<ModelDownload> dl;
    void SetUp() override {
        // This comes before the ModelDownload is made because it empties the folder and points
        // HOME and XDG_CONFIG_HOME at it. scratch is made beside app, not inside it, so a test can
        // count the files under app without meeting the helper's own.
        app = test::private_app_data("dl");
        folder = app / "models" / "karaoke" / "spleeter-2stems";
        scratch = app.parent_path() / "scratch";
        fs::create_directories(scratch);
        dl = std::make_unique<ModelDownload>([this] { ++emits; });
    }
    // Serves `entries` and answers the source with the right digests (unless told).
    DownloadSource serve(const std::vector<Entry>& entries, TestServer::Reply reply = {}) {
        // The body in the caller's reply is replaced, even for an error status: the 404 case's
        // "gone" never reaches the server. The digests below therefore belong to the bytes really
        // served.
        reply.body = make_archive(entries, scratch / "a.tar.bz2");
        server.set(reply);
        return {server.url("/spleeter.tar.bz2"), digest_of(reply.body, scratch / "d"), digest_of(kVocals, scratch / "v"),
                digest_of(kAccompaniment, scratch / "q")};
    }
    // Waits before taking the record, so the tests see the final state and not a download still in
    // progress.
    DownloadRecord finish() {
        dl->wait();
        return dl->record();
    }
    // is_regular_file follows links, so a link to an existing file would count as installed. The
    // case with a link named vocals.fp16.onnx relies on that: it expects false, which holds only
    // if the link was not created.
    bool installed(const char* name) const { return fs::is_regular_file(folder / name); }
};

TEST(ModelDownloadTexts, Sha256AndStatusPhrases) {
    const fs::path f = test::private_app_data("sha").parent_path() / "abc";
    std::ofstream(f) << "abc";
    // The expected value is the well-known SHA-256 example for the three bytes "abc". A trailing
    // newline in the file would change it.
    EXPECT_EQ(sha256_file_hex(f).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(sha256_file_hex(f.string() + "-missing").error().starts_with("Could not open "));
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST_F(Download, OnlySpleeterAndOnlyWithItsSettings) {
    // The source is empty here, yet the answer is about the model's id, so the id is judged before
    // the settings.
    for (const char* id : {"waveform", "center"})
        EXPECT_EQ(dl->start(id, {}).error(),
                  std::string("Only Spleeter can be downloaded (\"") + id + "\" is your own file or built in)");
    const DownloadSource ok = serve({{"vocals.fp16.onnx", kVocals}, {"accompaniment.fp16.onnx", kAccompaniment}});
    struct Case {
        const char* what;
        DownloadSource source;
    };
    // Each copy starts from a source that would work and spoils one field, so a refusal can only
    // come from that field.
    DownloadSource no_url = ok, no_digest = ok, bad_digest = ok, plain_http = ok, file_url = ok;
    no_url.url.clear();
    no_digest.vocals_sha256.clear();
    bad_digest.archive_sha256 = "xyz";
    // Plain http is refused for this host, while the other tests download over it from 127.0.0.1.
    plain_http.url = "http://example.invalid/a.tar.bz2";
    file_url.url = "file:///etc/passwd";
    for (const Case& c : {Case{"no address", no_url}, Case{"no digest", no_digest}, Case{"a bad digest", bad_digest},
                          Case{"plain http elsewhere", plain_http}, Case{"a file address", file_url}}) {
        SCOPED_TRACE(c.what);
        const auto st = dl->start("spleeter", c.source);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().ends_with("Nothing was installed.")) << st.error();
        EXPECT_FALSE(dl->record().active);
    }
    // Refusals come from start() itself, before any request is sent and before the model folder is
    // created.
    EXPECT_EQ(server.requests(), 0);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Download, InstallsBothFilesAndRemovesTheArchive) {
    const DownloadSource src = serve({{"vocals.fp16.onnx", kVocals}, {"accompaniment.fp16.onnx", kAccompaniment}});
    ASSERT_TRUE(dl->start("spleeter", src));
    const DownloadRecord r = finish();
    EXPECT_FALSE(r.active);
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.total, r.done);
    EXPECT_TRUE(spleeter_model_files());
    EXPECT_FALSE(fs::exists(folder / "download.tar.bz2.part"));
    EXPECT_FALSE(fs::exists(folder / "vocals.fp16.onnx.part"));
    // Only a lower bound, since the test does not fix how many times progress is announced.
    EXPECT_GE(emits.load(), 1);
}

TEST_F(Download, FailuresAndWhatTheyLeave) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        TestServer::Reply reply;
        // Runs after serve() has filled in the right digests, so a case can spoil one of them.
        std::function<void(DownloadSource&)> tweak;
        std::string error;  // prefix
        bool vocals, accompaniment, archive_kept;
    };
    // 64 hex digits, so start() accepts it as a digest and the mismatch shows only once the
    // download has been hashed.
    const std::string wrong = std::string(64, '0');
    const Case cases[] = {
        {"404", {}, {404, "Not Found", "gone", true, false}, {}, "Download failed: HTTP 404 Not Found", false, false, false},
        {"an odd status", {}, {599, "Whatever", "", true, false}, {}, "Download failed: HTTP 599 <unknown status code>",
         false, false, false},
        {"the archive's digest differs",
         {{"vocals.fp16.onnx", kVocals}, {"accompaniment.fp16.onnx", kAccompaniment}},
         {},
         [&](DownloadSource& s) { s.archive_sha256 = wrong; },
         "The download does not match the published file (SHA-256 ",
         false, false, false},
        {"vocals only",
         {{"vocals.fp16.onnx", kVocals}},
         {},
         {},
         "The archive did not contain both Spleeter files",
         true, false, true},
        {"a model file's digest differs",
         {{"vocals.fp16.onnx", kVocals}, {"accompaniment.fp16.onnx", "tampered"}},
         {},
         {},
         "accompaniment.fp16.onnx does not match the published file; nothing was installed",
         true, false, true},
        {"links and folders of those names are skipped",
         {{"vocals.fp16.onnx", "/etc/passwd", AE_IFLNK}, {"accompaniment.fp16.onnx", "", AE_IFDIR}},
         {},
         {},
         "The archive did not contain both Spleeter files",
         false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, files left by one case would count as installed in the next.
        fs::remove_all(folder);
        DownloadSource src = serve(c.entries, c.reply);
        if (c.tweak) c.tweak(src);
        ASSERT_TRUE(dl->start("spleeter", src));
        const DownloadRecord r = finish();
        EXPECT_FALSE(r.active);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error->starts_with(c.error)) << *r.error;
        // Each model file is put in place on its own: good vocals stay even when the accompaniment
        // is absent or fails its digest.
        EXPECT_EQ(installed("vocals.fp16.onnx"), c.vocals);
        EXPECT_EQ(installed("accompaniment.fp16.onnx"), c.accompaniment);
        EXPECT_FALSE(fs::exists(folder / "accompaniment.fp16.onnx.part"));
        // The archive stays once its own digest has matched, even if its contents then disappoint.
        // After an error status or a wrong archive digest it is removed.
        EXPECT_EQ(fs::exists(folder / "download.tar.bz2.part"), c.archive_kept);
    }
    // The archive digest message names the digest received.
    fs::remove_all(folder);
    DownloadSource src = serve({{"vocals.fp16.onnx", kVocals}});
    // Saved before the expected digest is overwritten. It is the hash of the bytes served, so the
    // whole message can be compared.
    const std::string got = src.archive_sha256;
    src.archive_sha256 = wrong;
    ASSERT_TRUE(dl->start("spleeter", src));
    EXPECT_EQ(*finish().error,
              "The download does not match the published file (SHA-256 " + got + "); nothing was installed");
}

TEST_F(Download, EntriesAreFoundByTheirLastComponentAndStayInTheFolder) {
    const DownloadSource src = serve({{"sherpa-onnx-spleeter-2stems-fp16/vocals.fp16.onnx", kVocals},
                                      {"../../escape/accompaniment.fp16.onnx", kAccompaniment},
                                      {"README.md", "hello"}});
    ASSERT_TRUE(dl->start("spleeter", src));
    const DownloadRecord r = finish();
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(spleeter_model_files());
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    // From the model folder, "../../escape" would land in app/models/escape, which is the path
    // checked here.
    EXPECT_FALSE(fs::exists(folder.parent_path().parent_path() / "escape"));
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(app)) files += e.is_regular_file() ? 1 : 0;
    // Counting under the whole application folder also catches a stray file in a place the checks
    // above do not name.
    EXPECT_EQ(files, 2u);
}

TEST_F(Download, NotAnArchive) {
    TestServer::Reply reply;
    reply.body = "this is not bzip2";
    server.set(reply);
    // The archive digest is taken from the served text itself, so that check passes and the
    // failure comes from unpacking.
    const DownloadSource src{server.url("/spleeter.tar.bz2"), digest_of(reply.body, scratch / "d"), digest_of(kVocals, scratch / "v"),
                             digest_of(kAccompaniment, scratch / "q")};
    ASSERT_TRUE(dl->start("spleeter", src));
    const DownloadRecord r = finish();
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("Could not read the archive: ")) << *r.error;
    EXPECT_TRUE(fs::exists(folder / "download.tar.bz2.part"));
}

TEST_F(Download, NoServerIsAFailedDownload) {
    DownloadSource src = serve({{"vocals.fp16.onnx", kVocals}});
    // serve() is called only for its digests. The address is replaced by a loopback port where no
    // server is expected, so the connection is refused.
    src.url = "http://127.0.0.1:1/spleeter.tar.bz2";
    ASSERT_TRUE(dl->start("spleeter", src));
    const DownloadRecord r = finish();
    ASSERT_TRUE(r.error);
    // A sentence for the user, not the transfer library's own words.
    EXPECT_EQ(*r.error, "Download failed: 127.0.0.1 did not accept the connection. Check the internet connection (or a "
                        "firewall) and try again.");
    EXPECT_FALSE(installed("vocals.fp16.onnx"));
}

TEST_F(Download, WithoutALengthTheTotalStaysAndASecondStartIsRefused) {
    TestServer::Reply reply;
    // With no length from the server, total has to come from the built-in kSpleeterArchiveBytes.
    // The hold keeps the download unfinished for as long as the test needs to look at it.
    reply.length = false;
    reply.hold = true;
    const DownloadSource src =
        serve({{"vocals.fp16.onnx", kVocals}, {"accompaniment.fp16.onnx", kAccompaniment}}, reply);
    ASSERT_TRUE(dl->start("spleeter", src));
    ASSERT_TRUE(server.wait_holding());
    // Half the body has been sent; wait until some of it arrived.
    (void)bnk::test::eventually([&] { return dl->record().done > 0; }, std::chrono::seconds(20));
    DownloadRecord mid = dl->record();
    EXPECT_TRUE(mid.active);
    EXPECT_GT(mid.done, 0u);
    EXPECT_EQ(mid.total, kSpleeterArchiveBytes);
    EXPECT_EQ(dl->start("spleeter", src).error(), "A download is already running");
    EXPECT_TRUE(dl->record().active);
    // Has to come before finish(), which waits for a transfer that cannot end while the server
    // holds back the rest.
    server.release();
    const DownloadRecord r = finish();
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.total, kSpleeterArchiveBytes);
    EXPECT_GT(r.done, mid.done);
    EXPECT_TRUE(spleeter_model_files());
    // One request in all: the refused second start never reached the server.
    EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace bnk::engine::dsp::karaoke
