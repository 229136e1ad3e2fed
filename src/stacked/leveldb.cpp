/*
 * Reads records straight from the files of a LevelDB store and picks the newest one whose key
 * passes a test. A folder pass loads each log and table file whole and decodes it by kind: logs as
 * framed batches, tables through footer, index block and data blocks. Both decoders append to one
 * list, where sequence numbers, not file order, decide which record wins. Lengths and offsets come
 * from the files themselves, so they are checked against the bytes at hand before use. Matching
 * values are copied into records, because the file's bytes are dropped before the next file is
 * read.
 */
#include "stacked/leveldb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <snappy.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "mixer/text.hpp"

namespace bnk::stacked {

namespace {

constexpr std::size_t kLogBlock = 32768;
// Four checksum bytes, two of length and one of type.
constexpr std::size_t kLogHeader = 7;
constexpr std::uint64_t kTableMagic = 0xdb4775248b80fb57ull;
// 40 bytes for two padded block handles, then the 8-byte magic number.
constexpr std::size_t kFooter = 48;
// The most one compressed byte can become: a 3-byte copy element yields 64 bytes.
constexpr std::uint64_t kSnappyMaxRatio = 22;

// The caller makes sure that four bytes exist at this offset. The cast to unsigned char prevents
// sign extension; the bytes 2C 01 00 00 give 300.
std::uint32_t le32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

std::uint64_t le64(std::string_view b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

// A varint of at most 10 bytes that ends before `end`; advances `pos`.
std::optional<std::uint64_t> varint(std::string_view b, std::size_t& pos, std::size_t end) {
    // Each byte adds seven bits, lowest group first, until one has its top bit clear: AC 02 gives
    // 0x2C + (2 << 7) = 300. On failure pos may already have moved, so callers give up on the
    // entry or block.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        if (pos >= end) return std::nullopt;
        const auto byte = static_cast<unsigned char>(b[pos++]);
        if (i < 10) v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return v;
    }
    return std::nullopt;
}

// n bytes at pos fit before end.
bool fits(std::size_t pos, std::uint64_t n, std::size_t end) { return pos <= end && n <= end - pos; }

// A batch is an 8-byte sequence number, a 4-byte count and the entries. An entry's sequence is the
// batch's plus its position: three entries in a batch at 100 get 100, 101 and 102. A truncated
// entry ends the batch, and the records found before it stay.
void parse_batch(std::string_view batch, const KeyTest& test, std::vector<StorageRecord>& out) {
    if (batch.size() <= 11) return;
    const std::uint64_t sequence = le64(batch, 0);
    const std::uint32_t count = le32(batch, 8);
    std::size_t pos = 12;
    const std::size_t end = batch.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        if (pos >= end) return;
        const auto tag = static_cast<unsigned char>(batch[pos++]);
        auto klen = varint(batch, pos, end);
        if (!klen || !fits(pos, *klen, end)) return;
        const std::string_view key = batch.substr(pos, *klen);
        pos += *klen;
        std::optional<std::string_view> value;
        // Only tag 1 carries a value; an entry with another tag is read as a key alone and
        // recorded without one.
        if (tag == 1) {
            auto vlen = varint(batch, pos, end);
            if (!vlen || !fits(pos, *vlen, end)) return;
            value = batch.substr(pos, *vlen);
            pos += *vlen;
        }
        // The test comes after the value has been stepped over, so pos stands at the next entry
        // whether or not this key matches.
        if (!test(key)) continue;
        StorageRecord r;
        if (value) r.value = std::string(*value);
        r.sequence = sequence + i;
        out.push_back(std::move(r));
    }
}

// The file's extension (after the last dot; none when the name's only dot leads it), lower-cased.
std::string lower_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return mixer::lower_text(name.substr(dot + 1));
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t cap) {
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer. Kind and size are then
    // tested on the open descriptor, so the path cannot come to mean another file between the test
    // and the read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= cap) {
        std::string data;
        data.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        bool ok = true;
        // Reads up to the size seen by fstat, so a file that grows meanwhile is cut there. An
        // interrupted read is repeated; any other read error discards the whole file.
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        // A file that shrank while read keeps what was there.
        if (ok) {
            data.resize(got);
            out = std::move(data);
        }
    }
    ::close(fd);
    return out;
}

std::optional<std::string> snappy_decompress(std::string_view block) {
    std::size_t pos = 0;
    auto length = varint(block, pos, std::min<std::size_t>(10, block.size()));
    if (!length) return std::nullopt;
    // The claimed length is bounded before any memory is taken: a block of 100 bytes may claim at
    // most 2200, however much kMaxBlock would allow.
    if (*length > kMaxBlock || *length > kSnappyMaxRatio * block.size()) return std::nullopt;
    std::size_t claimed = 0;
    // RawUncompress gets no output size and writes as many bytes as the block claims, so the
    // buffer must have exactly the length the library reads.
    if (!snappy::GetUncompressedLength(block.data(), block.size(), &claimed) || claimed != *length) return std::nullopt;
    std::string out;
    out.resize(claimed);
    if (!snappy::RawUncompress(block.data(), block.size(), out.data())) return std::nullopt;
    return out;
}

std::optional<std::string> leveldb_read_block(std::string_view file, std::uint64_t offset, std::uint64_t size) {
    // The byte after the contents names the compression, so offset + size must itself lie inside
    // the file, hence >=. The first test keeps that sum from wrapping around.
    if (offset > UINT64_MAX - size || offset + size >= file.size()) return std::nullopt;
    const std::string_view contents = file.substr(offset, size);
    switch (static_cast<unsigned char>(file[offset + size])) {
        case 0: return std::string(contents);
        case 1: return snappy_decompress(contents);
        default: return std::nullopt;
    }
}

// Keys are prefix-compressed against the one before: after "apple", an entry sharing 3 bytes and
// adding "ly" is "apply".
std::vector<std::pair<std::string, std::string_view>> leveldb_parse_block(std::string_view block) {
    std::vector<std::pair<std::string, std::string_view>> out;
    if (block.size() < 4) return out;
    const std::uint64_t restarts = le32(block, block.size() - 4);
    // The block ends with its restart offsets, 4 bytes each, and their count. With 100 bytes and 2
    // restarts the entries fill the first 88. Signed arithmetic lets an oversized count go
    // negative instead of wrapping.
    const std::int64_t region = static_cast<std::int64_t>(block.size()) - 4 * static_cast<std::int64_t>(restarts) - 4;
    if (region <= 0) return out;
    const auto end = static_cast<std::size_t>(region);
    std::size_t pos = 0;
    std::string previous;
    while (pos < end) {
        auto shared = varint(block, pos, end);
        if (!shared) break;
        auto unshared = varint(block, pos, end);
        if (!unshared) break;
        auto vlen = varint(block, pos, end);
        // A fault ends the whole block, since the next key could only be rebuilt from this one.
        if (!vlen || *shared > previous.size() || !fits(pos, *unshared, end)) break;
        std::string key = previous.substr(0, *shared);
        key.append(block.substr(pos, *unshared));
        pos += *unshared;
        if (!fits(pos, *vlen, end)) break;
        out.emplace_back(key, block.substr(pos, *vlen));
        pos += *vlen;
        previous = std::move(key);
    }
    return out;
}

void read_log_records(std::string_view file, const KeyTest& test, std::vector<StorageRecord>& out) {
    if (file.size() <= 6) return;
    std::string pending;
    std::size_t pos = 0;
    while (pos < file.size()) {
        // A header needs 7 bytes and does not start in the last 6 of a block: at 32762 the
        // position jumps to 32768, while at 32761 a header still fits.
        if (pos % kLogBlock >= kLogBlock - 6) {
            pos += kLogBlock - pos % kLogBlock;
            continue;
        }
        if (file.size() - pos < kLogHeader) break;
        const std::size_t length = static_cast<unsigned char>(file[pos + 4]) |
                                   (static_cast<std::size_t>(static_cast<unsigned char>(file[pos + 5])) << 8);
        const auto type = static_cast<unsigned char>(file[pos + 6]);
        // A record that runs past the end of the file, such as the tail of a log still being
        // written, ends the read.
        if (!fits(pos + kLogHeader, length, file.size())) break;
        const std::string_view data = file.substr(pos + kLogHeader, length);
        switch (type) {
            case 1: parse_batch(data, test, out); break;
            // Types 2, 3 and 4 are the first, middle and last pieces of a batch too long for one
            // block. It is parsed when the last piece arrives; a new first piece replaces whatever
            // an unfinished batch left behind.
            case 2: pending.assign(data); break;
            case 3: pending.append(data); break;
            case 4:
                pending.append(data);
                parse_batch(pending, test, out);
                pending.clear();
                break;
            default: break;
        }
        pos += kLogHeader + length;
    }
}

void read_table_records(std::string_view file, const KeyTest& test, std::vector<StorageRecord>& out) {
    if (file.size() < kFooter || le64(file, file.size() - 8) != kTableMagic) return;
    // The footer starts with two handles of offset and size. The second pair, handles[2] and
    // handles[3], locates the index block.
    std::size_t pos = file.size() - kFooter;
    const std::size_t end = file.size() - 8;
    std::uint64_t handles[4];
    for (auto& h : handles) {
        auto v = varint(file, pos, end);
        if (!v) return;
        h = *v;
    }
    auto index = leveldb_read_block(file, handles[2], handles[3]);
    if (!index) return;
    for (const auto& [ikey, handle] : leveldb_parse_block(*index)) {
        // The value of an index entry is the handle of a data block; a bad handle or block costs
        // only that block.
        std::size_t hp = 0;
        auto offset = varint(handle, hp, handle.size());
        if (!offset) continue;
        auto size = varint(handle, hp, handle.size());
        if (!size) continue;
        auto data = leveldb_read_block(file, *offset, *size);
        if (!data) continue;
        for (const auto& [key, value] : leveldb_parse_block(*data)) {
            if (key.size() < 24) continue;
            // A table key is the stored key plus 8 bytes, with the kind in the low byte and the
            // sequence number above it: a trailer of 0x501 is kind 1, sequence 5.
            const std::string_view user(key.data(), key.size() - 8);
            if (!test(user)) continue;
            const std::uint64_t trailer = le64(key, key.size() - 8);
            StorageRecord r;
            if ((trailer & 0xFF) == 1) r.value = std::string(value);
            r.sequence = trailer >> 8;
            out.push_back(std::move(r));
        }
    }
}

Result<std::optional<std::string>> read_local_storage(const std::filesystem::path& folder, const KeyTest& test) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // Only a folder that cannot be opened is an error; if the listing fails later, the loop ends
    // with the records found so far.
    if (ec) return fail(ec.message());
    std::vector<StorageRecord> records;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const std::string ext = lower_extension(name);
        if (ext != "log" && ext != "ldb") continue;
        auto bytes = read_regular_file(it->path(), kMaxStorageFile);
        if (!bytes) continue;
        if (ext == "log") read_log_records(*bytes, test, records);
        else read_table_records(*bytes, test, records);
    }
    // On equal sequence numbers the record read later wins. Pointing into the list is sound
    // because nothing is added to it any more.
    const StorageRecord* newest = nullptr;
    for (const auto& r : records)
        if (!newest || r.sequence >= newest->sequence) newest = &r;
    // A deletion that is newest hides older values that are still in the files.
    if (!newest || !newest->value) return std::optional<std::string>{};
    return newest->value;
}

}  // namespace bnk::stacked
