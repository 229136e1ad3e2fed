// The Local Storage reader on LevelDB folders written as the apps leave them, and on
// hostile folders: files of the wrong shape, links, devices, and random bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "harness.hpp"
#include "stacked/leveldb.hpp"
#include "stacked/sources.hpp"
#include "stacked/leveldb_fixture.hpp"

namespace fs = std::filesystem;
namespace ldb = bnk::test::leveldb;
using bnk::stacked::is_discord_voice_key;
using bnk::stacked::read_local_storage;

namespace {

const std::string kKey(ldb::kVoiceKey);

std::optional<std::string> read(const fs::path& dir) {
    auto r = read_local_storage(dir, is_discord_voice_key);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : std::nullopt;
}

}  // namespace

TEST(LocalStorage, NewestRecordWinsAcrossLogsAndTables) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, bytes
        std::optional<std::string> want;
    };
    const std::string table7 = ldb::table_file({{{{ldb::internal_key(kKey, 7, true), "from-table"}}, true}});
    const std::vector<Case> cases = {
        {"the log's sequence 10 beats the table's 7",
         {{"000005.ldb", table7}, {"000007.log", ldb::log_file({ldb::batch(10, {{kKey, "from-log"}})})}},
         "from-log"},
        {"a put then a delete in one batch is no value",
         {{"000003.log", ldb::log_file({ldb::batch(4, {{kKey, "v"}, {kKey, std::nullopt}})})}},
         std::nullopt},
        {"a later table value beats an older log",
         {{"000003.log", ldb::log_file({ldb::batch(2, {{kKey, "old"}})})}, {"000009.ldb", table7}},
         "from-table"},
        {"a table deletion hides the value",
         {{"000003.log", ldb::log_file({ldb::batch(2, {{kKey, "old"}})})},
          {"000009.ldb", ldb::table_file({{{{ldb::internal_key(kKey, 9, false), ""}}}})}},
         std::nullopt},
        {"other keys are never taken",
         {{"000003.log", ldb::log_file({ldb::batch(2, {{"_https://discord.com\0\1token", "secret"}})})}},
         std::nullopt},
        {"extensions in capitals count; LOG, CURRENT and MANIFEST do not",
         {{"000011.LDB", table7}, {"LOG", "junk"}, {"CURRENT", "MANIFEST-000001\n"}, {"MANIFEST-000001", "x"}},
         "from-table"},
    };
    for (const auto& c : cases) {
        bnk::test::TempDir dir;
        for (const auto& [name, bytes] : c.files) ldb::write_file(dir.path() / name, bytes);
        EXPECT_EQ(read(dir.path()), c.want) << c.what;
    }
}

TEST(LocalStorage, LogRecordsSpanBlocksAndPaddingIsSkipped) {
    bnk::test::TempDir dir;
    // A filler that leaves exactly 6 bytes in the first block, then a value of 50 KB split
    // first / middle / last over the next blocks.
    const std::string filler = ldb::batch(1, {{"other", std::string(32733, 'f')}});
    ASSERT_EQ(ldb::log_file({filler}).size(), 32762u);
    const std::string big(50000, 'x');
    std::string file = ldb::log_file({filler, ldb::batch(20, {{kKey, big}})});
    ASSERT_GT(file.size(), 65536u);
    ldb::write_file(dir.path() / "000001.log", file);
    EXPECT_EQ(read(dir.path()), big);

    // A log cut in the middle of its last record keeps the records before it.
    std::string cut = ldb::log_file({ldb::batch(5, {{kKey, "kept"}}), ldb::batch(6, {{kKey, "lost"}})});
    cut.resize(cut.size() - 2);
    ldb::write_file(dir.path() / "000001.log", cut);
    EXPECT_EQ(read(dir.path()), "kept");
}

TEST(LocalStorage, ABadSnappyBlockIsSkippedAlone) {
    bnk::test::TempDir dir;
    const std::string table = ldb::table_file({
        {{{ldb::internal_key(kKey, 30, true), "in-bad-block"}}, true, true},
        {{{ldb::internal_key(kKey, 12, true), "in-good-block"}}, true, false},
    });
    ldb::write_file(dir.path() / "000002.ldb", table);
    EXPECT_EQ(read(dir.path()), "in-good-block");
    // The last 8 bytes are not the magic number: the table is ignored.
    std::string no_magic = table;
    no_magic.back() ^= 1;
    ldb::write_file(dir.path() / "000002.ldb", no_magic);
    EXPECT_EQ(read(dir.path()), std::nullopt);
}

TEST(LocalStorage, SnappyOffsetsAndLiteralLengths) {
    using bnk::stacked::snappy_decompress;
    // Length 4, literal "abcd" with the one-byte-length form (tag 60 << 2).
    EXPECT_EQ(snappy_decompress(std::string("\x04\xf0\x03" "abcd", 7)), "abcd");
    // A copy with offset 0, or reaching before the output's start, is unreadable.
    EXPECT_EQ(snappy_decompress(std::string("\x08\x0c" "abcd" "\x01\x00", 8)), std::nullopt);
    EXPECT_EQ(snappy_decompress(std::string("\x08\x0c" "abcd" "\x01\x09", 8)), std::nullopt);
    // An overlapping copy repeats what it writes.
    EXPECT_EQ(snappy_decompress(std::string("\x08\x0c" "abcd" "\x01\x04", 8)), "abcdabcd");
    // A preamble claiming far more than the block can hold is refused before decoding.
    EXPECT_EQ(snappy_decompress(std::string("\xff\xff\xff\x1f\x00", 5)), std::nullopt);
    EXPECT_EQ(snappy_decompress(std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", 11)), std::nullopt);
}

TEST(LocalStorage, HostileFoldersNeverCrashOrHang) {
    bnk::test::TempDir dir;
    const std::string good = ldb::log_file({ldb::batch(3, {{kKey, "ok"}})});
    ldb::write_file(dir.path() / "000001.log", good);
    // A folder, a link to a file elsewhere, a pipe and a link to a device, all with the
    // extensions the reader looks at: each is skipped.
    fs::create_directories(dir.path() / "000002.log");
    ldb::write_file(dir.path() / "elsewhere" / "x.bin", ldb::log_file({ldb::batch(50, {{kKey, "via-link"}})}));
    fs::create_symlink(dir.path() / "elsewhere" / "x.bin", dir.path() / "000003.log");
    ::mkfifo((dir.path() / "000004.log").c_str(), 0600);
    fs::create_symlink("/dev/zero", dir.path() / "000005.ldb");
    ldb::write_file(dir.path() / "000006.ldb", std::string(47, '\xff'));
    EXPECT_EQ(read(dir.path()), "ok");

    auto missing = read_local_storage(dir.path() / "nope", is_discord_voice_key);
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().empty());
}

TEST(LocalStorage, RandomBytesAndMutatedFilesAreReadSafely) {
    std::mt19937 rng(75);
    const std::string log = ldb::log_file({ldb::batch(3, {{kKey, "v1"}, {"other", "w"}}), ldb::batch(9, {{kKey, "v2"}})});
    const std::string table = ldb::table_file({{{{ldb::internal_key(kKey, 7, true), std::string(300, 'z')}}, true},
                                               {{{ldb::internal_key(kKey, 8, true), "t"}}, false}});
    auto check = [](std::string_view bytes) {
        std::vector<bnk::stacked::StorageRecord> out;
        bnk::stacked::read_log_records(bytes, is_discord_voice_key, out);
        bnk::stacked::read_table_records(bytes, is_discord_voice_key, out);
        (void)bnk::stacked::leveldb_parse_block(bytes);
        (void)bnk::stacked::snappy_decompress(bytes);
        for (const auto& r : out) EXPECT_LE(r.value.value_or("").size(), bytes.size() * 22 + 64);
    };
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = round % 2 ? log : table;
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
        check(bytes);
        std::string noise(rng() % 200, '\0');
        for (auto& c : noise) c = static_cast<char>(rng());
        check(noise);
    }
}
