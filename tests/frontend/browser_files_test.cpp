// The browser page's file hand-over: uploads in pieces, their caps, files kept for
// settings, downloads, and that nothing outside the two folders is ever touched.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "support/env_var.hpp"
#include "shell/webview/browser_files.hpp"

namespace bnk::shell {
namespace {

namespace fs = std::filesystem;

// Encodes with padding: three bytes become four characters, so Man gives TWFu and a lone M gives
// TQ==. Empty input gives an empty string.
std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char keep bytes from 0x80 up from being sign-extended, which would
        // set bits of the neighbouring characters.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        for (int s : {18, 12, 6}) out += kAlphabet[(v >> s) & 63];
        out += "=";
    }
    return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes still
// fails.
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Gives each test a folder with a random name and points the runtime variable into it, so that
// staged files land under root_ and go away with it.
class BrowserFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("bnk-files-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_ / "run");
        // Put back afterwards: a later test would stage its files in the removed folder.
        runtime_.emplace("XDG_RUNTIME_DIR", (root_ / "run").c_str());
    }
    void TearDown() override {
        // The variable is restored while its folder still exists. The error_code form of
        // remove_all keeps a failed removal from throwing out of the teardown.
        runtime_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // SetUp creates only run, so this folder is left for the code under test to make.
    fs::path kept() const { return root_ / "kept"; }

    // Uploads `bytes` in pieces of `piece`; the path or the error.
    static Result<std::string> upload(BrowserFiles& f, const std::string& name, const std::string& bytes, bool keep,
                                      std::size_t piece = 5) {
        // run gives an optional around a result. The outer one is empty for an operation it does
        // not handle, so the dereference is right only for names it knows; the inner one carries
        // the value or the error.
        auto id = *f.run("dialog.upload_begin", {{"name", name}, {"size", bytes.size()}, {"keep", keep}});
        if (!id) return fail(id.error());
        // Each piece is encoded by itself and so carries its own padding: 5 bytes become 8
        // characters ending in one =. Empty bytes send no piece at all.
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            auto r = *f.run("dialog.upload_chunk", {{"id", *id}, {"data", base64(bytes.substr(at, piece))}});
            if (!r) return fail(r.error());
        }
        auto path = *f.run("dialog.upload_end", {{"id", *id}});
        if (!path) return fail(path.error());
        return path->get<std::string>();
    }

    fs::path root_;
    std::optional<bnk::test::EnvVar> runtime_;
};

TEST_F(BrowserFilesTest, AFileInPiecesArrivesWholeAndIsRemovedAfterUse) {
    BrowserFiles files({}, kept());
    const std::string bytes = "RIFF....WAVEfmt the rest of a sound";
    auto path = upload(files, "../../Big Laugh.wav", bytes, false);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::path(*path).filename(), "Big Laugh.wav");
    EXPECT_EQ(read(*path), bytes);
    // The file lies in a subfolder of the staging folder. The discard below has to take that
    // subfolder away too, or the staging folder would not be empty.
    EXPECT_EQ(fs::path(*path).parent_path().parent_path(), files.staging_folder());
    EXPECT_EQ(fs::status(files.staging_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_TRUE(*files.run("dialog.discard", {{"path", *path}}));
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_TRUE(fs::is_empty(files.staging_folder()));
}

TEST_F(BrowserFilesTest, KeptFilesStayAndTheSameFileIsNotKeptTwice) {
    BrowserFiles files({}, kept());
    auto first = upload(files, "amp.nam", "model one", true);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(fs::path(*first), kept() / "amp.nam");
    // Chosen again: the same file; another file of that name gets a name of its own.
    EXPECT_EQ(*upload(files, "amp.nam", "model one", true), *first);
    auto other = upload(files, "amp.nam", "model two", true);
    ASSERT_TRUE(other);
    EXPECT_EQ(fs::path(*other), kept() / "amp (2).nam");
    EXPECT_EQ(read(*other), "model two");
    // A setting names kept files: a discard leaves them alone.
    ASSERT_TRUE(*files.run("dialog.discard", {{"path", *first}}));
    EXPECT_TRUE(fs::exists(*first));
    // No pieces are left behind.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(kept())) ++n;
    // Two files for three uploads: amp.nam and amp (2).nam. A third would be a second copy of
    // model one or a leftover piece.
    EXPECT_EQ(n, 2u);
}

TEST_F(BrowserFilesTest, UploadsOverTheirCapsOrNotAsAnnouncedAreRefusedAndLeaveNothing) {
    // Small caps let each case break one rule. 65 bytes pass the file cap of 64; of 20 bytes
    // announced as 10, the second piece of 8 reaches 16; 5 bytes of 10 can only be noticed at the
    // end; a piece of 40 passes the piece cap of 16 though the file is within its own.
    const BrowserFileLimits limits{.file_bytes = 64, .staged_bytes = 100, .chunk_bytes = 16, .open_uploads = 2};
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t announced;
        std::size_t piece;
        const char* error;
    };
    const Case cases[] = {
        {"over the file cap", std::string(65, 'x'), 65, 8, "too large to hand over here"},
        {"more than announced", std::string(20, 'x'), 10, 8, "larger than announced"},
        {"less than announced", std::string(5, 'x'), 10, 8, "did not arrive intact"},
        {"a piece over its cap", std::string(40, 'x'), 40, 40, "piece of the file was too large"},
    };
    for (const auto& c : cases) {
        // A new object per case, so an upload left open by one case does not count against the
        // caps of the next.
        BrowserFiles files(limits, kept());
        Result<std::string> got = fail("not run");
        auto id = *files.run("dialog.upload_begin", {{"name", "a.wav"}, {"size", c.announced}});
        if (!id) {
            got = fail(id.error());
        } else {
            // An empty success stands until a step fails. The loop condition then stops the
            // sending and the end call is skipped, so got keeps the first error.
            got = std::string();
            for (std::size_t at = 0; at < c.bytes.size() && got; at += c.piece)
                if (auto r = *files.run("dialog.upload_chunk", {{"id", *id}, {"data", base64(c.bytes.substr(at, c.piece))}}); !r)
                    got = fail(r.error());
            if (got)
                if (auto r = *files.run("dialog.upload_end", {{"id", *id}}); !r) got = fail(r.error());
        }
        ASSERT_FALSE(got) << c.what;
        EXPECT_NE(got.error().find(c.error), std::string::npos) << c.what << ": " << got.error();
        const auto staging = files.staging_folder();
        if (!staging.empty())
            for (const auto& e : fs::recursive_directory_iterator(staging))
                EXPECT_FALSE(e.is_regular_file()) << c.what << " left " << e.path();
    }
    // What waits in the staging folder counts against its cap until it is used.
    BrowserFiles files(limits, kept());
    auto a = upload(files, "a.wav", std::string(60, 'a'), false);
    ASSERT_TRUE(a);
    // 60 + 60 = 120 bytes pass the staging cap of 100 although each file is under 64. Once the
    // first is discarded, the second fits.
    auto b = upload(files, "b.wav", std::string(60, 'b'), false);
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().find("Too much is waiting"), std::string::npos) << b.error();
    ASSERT_TRUE(*files.run("dialog.discard", {{"path", *a}}));
    EXPECT_TRUE(upload(files, "b.wav", std::string(60, 'b'), false));
    // Bytes that are not base64 end the upload.
    auto id = *files.run("dialog.upload_begin", {{"name", "c.wav"}, {"size", 4}});
    ASSERT_TRUE(id);
    EXPECT_FALSE(*files.run("dialog.upload_chunk", {{"id", *id}, {"data", "!!!!"}}));
    // The bad piece has already ended the upload, so its id is no longer good here.
    EXPECT_FALSE(*files.run("dialog.upload_end", {{"id", *id}}));
}

TEST_F(BrowserFilesTest, DownloadsAndDiscardsReachOnlyFilesOfTheStagingFolder) {
    BrowserFiles files({}, kept());
    // The host picks the path for the name, the test writes the file there, and the download hands
    // over its bytes and deletes it.
    auto target = *files.run("dialog.save_target", {{"name", "Brannock-my-data.zip"}});
    ASSERT_TRUE(target);
    const fs::path path = target->get<std::string>();
    EXPECT_EQ(path.filename(), "Brannock-my-data.zip");
    std::ofstream(path, std::ios::binary) << "PK zip bytes";
    auto got = *files.run("dialog.download", {{"path", path.string()}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["name"], "Brannock-my-data.zip");
    EXPECT_EQ((*got)["data"], base64("PK zip bytes"));
    EXPECT_FALSE(fs::exists(path));

    // Outside the folder, or climbing out of it: refused, and the file stays.
    const fs::path outside = root_ / "secret.txt";
    std::ofstream(outside) << "keep out";
    // For these paths a download is an error, while a discard reports success and yet removes
    // nothing, as the checks after the loop show.
    for (const std::string p : {outside.string(), (files.staging_folder() / ".." / "secret.txt").string(),
                                files.staging_folder().string()}) {
        EXPECT_FALSE(*files.run("dialog.download", {{"path", p}})) << p;
        EXPECT_TRUE(*files.run("dialog.discard", {{"path", p}})) << p;
    }
    EXPECT_EQ(read(outside), "keep out");
    EXPECT_TRUE(fs::exists(files.staging_folder()));
    // Other operations are not these.
    EXPECT_FALSE(files.run("dialog.open", nlohmann::json::object()).has_value());
}

TEST_F(BrowserFilesTest, TheStagingFolderAndUnfinishedUploadsGoWithTheHost) {
    // Declared outside the block, since the path is looked at after the object that owns the
    // folder is gone.
    fs::path staging;
    {
        BrowserFiles files({}, kept());
        ASSERT_TRUE(upload(files, "a.wav", "bytes", false));
        auto id = *files.run("dialog.upload_begin", {{"name", "b.nam"}, {"size", 10}, {"keep", true}});
        ASSERT_TRUE(id);
        staging = files.staging_folder();
    }
    EXPECT_FALSE(fs::exists(staging));
    // The kept upload announced 10 bytes and sent none. The kept folder itself stays, but without
    // a trace of that upload.
    EXPECT_TRUE(fs::is_empty(kept()));
}

}  // namespace
}  // namespace bnk::shell
