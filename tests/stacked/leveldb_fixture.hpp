#pragma once
// Builders of LevelDB files as a Chromium app leaves them: write-ahead logs (records
// split over 32 KiB blocks) and sorted tables (stored or Snappy blocks, an index and the
// footer), so the reader's tests and the benchmark run on real shapes.
#include <snappy.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bnk::test::leveldb {

inline constexpr std::string_view kVoiceKey = std::string_view("_https://discord.com\0\1MediaEngineStore", 38);

inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

inline void put_fixed(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One entry of a write batch: a put (with a value) or a deletion (without).
struct Op {
    std::string key;
    std::optional<std::string> value;
};

inline std::string batch(std::uint64_t sequence, const std::vector<Op>& ops) {
    std::string b;
    put_fixed(b, sequence, 8);
    put_fixed(b, ops.size(), 4);
    for (const auto& op : ops) {
        b += op.value ? '\1' : '\0';
        put_varint(b, op.key.size());
        b += op.key;
        if (op.value) {
            put_varint(b, op.value->size());
            b += *op.value;
        }
    }
    return b;
}

// A log file: each batch as one logical record, fragmented over 32 KiB blocks.
inline std::string log_file(const std::vector<std::string>& batches) {
    constexpr std::size_t kBlock = 32768;
    std::string out;
    for (const auto& data : batches) {
        std::size_t pos = 0;
        bool first = true;
        do {
            std::size_t left = kBlock - out.size() % kBlock;
            if (left < 7) {
                out.append(left, '\0');
                left = kBlock;
            }
            const std::size_t n = std::min(data.size() - pos, left - 7);
            const bool last = pos + n == data.size();
            const char type = first && last ? 1 : first ? 2 : last ? 4 : 3;
            put_fixed(out, 0, 4);
            put_fixed(out, n, 2);
            out += type;
            out.append(data, pos, n);
            pos += n;
            first = false;
        } while (pos < data.size());
    }
    return out;
}

inline std::string internal_key(const std::string& user, std::uint64_t sequence, bool value) {
    std::string k = user;
    put_fixed(k, (sequence << 8) | (value ? 1 : 0), 8);
    return k;
}

inline std::string block_contents(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string b;
    for (const auto& [k, v] : entries) {
        put_varint(b, 0);
        put_varint(b, k.size());
        put_varint(b, v.size());
        b += k;
        b += v;
    }
    put_fixed(b, 0, 4);  // one restart point at 0
    put_fixed(b, 1, 4);
    return b;
}

// A table whose data blocks hold the given entries (internal keys); `compress` per block,
// `corrupt` breaks that block's Snappy data.
struct DataBlock {
    std::vector<std::pair<std::string, std::string>> entries;
    bool compress = false;
    bool corrupt = false;
};

inline std::string table_file(const std::vector<DataBlock>& blocks) {
    std::string out;
    std::vector<std::pair<std::string, std::string>> index;
    for (const auto& blk : blocks) {
        std::string contents = block_contents(blk.entries);
        char type = 0;
        if (blk.compress) {
            std::string packed;
            snappy::Compress(contents.data(), contents.size(), &packed);
            if (blk.corrupt) packed[packed.size() / 2] ^= 0x5A, packed.resize(packed.size() - 3);
            contents = std::move(packed);
            type = 1;
        }
        std::string handle;
        put_varint(handle, out.size());
        put_varint(handle, contents.size());
        out += contents;
        out += type;
        put_fixed(out, 0, 4);
        index.emplace_back(blk.entries.empty() ? std::string("k") : blk.entries.back().first, handle);
    }
    const std::string idx = block_contents(index);
    const std::size_t idx_at = out.size();
    out += idx;
    out += '\0';
    put_fixed(out, 0, 4);
    std::string footer;
    put_varint(footer, 0);
    put_varint(footer, 0);
    put_varint(footer, idx_at);
    put_varint(footer, idx.size());
    footer.resize(40, '\0');
    put_fixed(footer, 0xdb4775248b80fb57ull, 8);
    return out + footer;
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A Discord value: the Latin-1 form (first byte 1) of a JSON text.
inline std::string latin1_value(const std::string& json) { return std::string("\1") + json; }

}  // namespace bnk::test::leveldb
