#pragma once
// A read-only reader of a Chromium "Local Storage" folder (a LevelDB database): the
// newest value of one key out of the write-ahead logs and the sorted tables, without
// the database library, its lock or any write, so it works while the app runs. Every
// fault skips the smallest unit (file, block, batch, entry) and keeps what was read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace bnk::stacked {

using KeyTest = std::function<bool(std::string_view key)>;

// Files above this size are not read (a Local Storage file is a few megabytes).
inline constexpr std::uint64_t kMaxStorageFile = 256ull << 20;
// A decompressed block larger than this is refused.
inline constexpr std::uint64_t kMaxBlock = 64ull << 20;

// The newest value of a key that passes the test; none when there is none or the newest
// record is a deletion; the folder-listing error (the system's message) otherwise.
Result<std::optional<std::string>> read_local_storage(const std::filesystem::path& folder, const KeyTest& test);

// One found record: a value (none for a deletion) with its sequence number.
struct StorageRecord {
    std::optional<std::string> value;
    std::uint64_t sequence = 0;
};
// The records of one file's bytes whose keys pass the test, in reading order.
void read_log_records(std::string_view file, const KeyTest& test, std::vector<StorageRecord>& out);
void read_table_records(std::string_view file, const KeyTest& test, std::vector<StorageRecord>& out);

// A block's contents (stored or Snappy-compressed), or none on any fault.
std::optional<std::string> leveldb_read_block(std::string_view file, std::uint64_t offset, std::uint64_t size);
// The entries of a block up to its first fault; the values point into `block`.
std::vector<std::pair<std::string, std::string_view>> leveldb_parse_block(std::string_view block);
// A raw Snappy block, or none when it is malformed or would expand past the bounds.
std::optional<std::string> snappy_decompress(std::string_view block);

// A whole regular file (never through a symbolic link, never a device or a pipe) of at
// most `cap` bytes; none otherwise.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t cap);

}  // namespace bnk::stacked
