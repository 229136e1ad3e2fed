/*
 * Walks chunks, pages and boxes by the lengths they declare and compares those with the source's
 * size, to tell a whole file from one that breaks off. Two further helpers unpack bit fields from
 * an MP3 frame header and a FLAC STREAMINFO block. The walkers move the source's position, so
 * decode_with_probe rewinds after scan_wav and runs ogg_cut and mp4_cut only once its packets are
 * read. Where a walker cannot read or recognise what it meets, it reports no cut instead of
 * guessing.
 */
#include "audiofile/containers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace bnk::audiofile {

namespace {

// Exactly n bytes from where the source stands.
bool read_exact(ByteSource& source, unsigned char* out, std::size_t n) {
    auto got = source.read(std::span<std::byte>(reinterpret_cast<std::byte*>(out), n));
    return got && *got == n;
}

// Leaves the source just past the bytes read, and callers rely on that to continue with
// read_exact.
bool read_at(ByteSource& source, std::uint64_t at, unsigned char* out, std::size_t n) {
    return source.seek(static_cast<std::int64_t>(at), SEEK_SET) && read_exact(source, out, n);
}

// The casts come before the shifts because a byte promoted to int would overflow at << 24. Bytes
// 44 AC 00 00 give 44100.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::optional<WavDeclared> scan_wav(ByteSource& source) {
    const auto size = source.size();
    unsigned char h[12];
    if (!size || !read_at(source, 0, h, 12) || std::memcmp(h + 8, "WAVE", 4) != 0) return std::nullopt;
    const bool rf64 = std::memcmp(h, "RF64", 4) == 0;
    if (!rf64 && std::memcmp(h, "RIFF", 4) != 0) return std::nullopt;
    WavDeclared out;
    // The 64-bit size is remembered from ds64 because it is needed only when the data chunk turns
    // up later.
    std::uint64_t at = 12, ds64_data = 0;
    // Chunk headers only, at most a few hundred of them.
    for (int chunk = 0; chunk < 512 && at + 8 <= *size; ++chunk) {
        unsigned char c[8];
        if (!read_at(source, at, c, 8)) break;
        const std::uint64_t len = le32(c + 4);
        if (std::memcmp(c, "fmt ", 4) == 0 && len >= 16) {
            unsigned char f[8];
            if (!read_exact(source, f, 8)) break;
            out.rate = le32(f + 4);
        } else if (std::memcmp(c, "ds64", 4) == 0 && len >= 16) {
            unsigned char d[16];
            if (!read_exact(source, d, 16)) break;
            // The first 8 bytes of the body hold the size of the whole file; the data size follows
            // them.
            ds64_data = le32(d + 8) | (static_cast<std::uint64_t>(le32(d + 12)) << 32);
        } else if (std::memcmp(c, "data", 4) == 0) {
            // 0, or all ones without RF64: a writer that never knew the size.
            const bool unknown = !rf64 && len == 0xFFFFFFFFu;
            // Under RF64 all ones means the size is in ds64; if no ds64 came before, this yields
            // 0, which wav_cut_short takes as unknown.
            out.promised = unknown ? 0 : rf64 && len == 0xFFFFFFFFu ? ds64_data : len;
            // Counts everything up to the file's end, trailing chunks included, so it may exceed
            // what was promised.
            out.held = *size - (at + 8);
            break;
        }
        // Chunks are padded to an even length: one of 5 bytes advances by 8 + 5 + 1 = 14.
        at += 8 + len + (len & 1);
    }
    return out;
}

std::optional<std::string> wav_cut_short(const WavDeclared& wav) {
    if (wav.promised == 0 || wav.promised <= wav.held) return std::nullopt;
    return fmt::format("it ends after {} of the {} bytes of samples its header promises", wav.held, wav.promised);
}

std::optional<CutPart> ogg_cut(ByteSource& source, std::uint64_t at) {
    const auto size = source.size();
    if (!size) return std::nullopt;
    const auto cut = [](std::uint64_t held, std::uint64_t declared) { return CutPart{"last page", held, declared}; };
    while (at < *size) {
        // "OggS", version, flags, granule, serial, sequence, checksum, segment count; then
        // the segment table, whose lengths add up to the page's body.
        unsigned char h[27 + 255];
        const std::uint64_t left = *size - at;
        const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(left, 27));
        // Compares only as many marker bytes as remain, so a file ending in a lone "Og" still
        // counts as a page cut after 2 of 27 bytes.
        if (!read_at(source, at, h, head) || std::memcmp(h, "OggS", std::min<std::size_t>(head, 4)) != 0)
            return std::nullopt;
        if (head < 27) return cut(left, 27);
        const unsigned segments = h[26];
        // With the segment table incomplete the body's length is unknown, so the declared figure
        // covers header and table only.
        if (left < 27 + segments) return cut(left, 27 + segments);
        if (!read_exact(source, h + 27, segments)) return std::nullopt;
        std::uint64_t page = 27 + segments;
        // Two segments of 255 and 10 bytes make a page of 27 + 2 + 265 = 294.
        for (unsigned i = 0; i < segments; ++i) page += h[27 + i];
        if (left < page) return cut(left, page);
        at += page;
    }
    return std::nullopt;
}

std::optional<CutPart> mp4_cut(ByteSource& source) {
    const auto size = source.size();
    if (!size) return std::nullopt;
    std::uint64_t at = 0;
    for (int boxes = 0; boxes < 1024 && at + 8 <= *size; ++boxes) {
        // A big-endian size and a type; size 1: a 64-bit size follows, 0: to the end.
        unsigned char h[16];
        if (!read_at(source, at, h, 8)) return std::nullopt;
        std::uint64_t len = (std::uint64_t{h[0]} << 24) | (std::uint64_t{h[1]} << 16) | (std::uint64_t{h[2]} << 8) | h[3];
        // A box that runs to the end of the file declares no length it could fall short of.
        if (len == 0) return std::nullopt;
        if (len == 1) {
            if (at + 16 > *size || !read_exact(source, h + 8, 8)) return std::nullopt;
            len = 0;
            for (int i = 8; i < 16; ++i) len = (len << 8) | h[i];
        }
        // A length below the 8-byte header is invalid, and a 64-bit size of 0 would keep the walk
        // in place.
        if (len < 8) return std::nullopt;
        const std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
        // Compared by subtraction because at + len could wrap around with a 64-bit length.
        if (len > *size - at) {
            // Bytes past the boxes that matter (a tag a tool appended) prove nothing.
            if (type != "moov" && type != "mdat") return std::nullopt;
            return CutPart{std::string(type) + " box", *size - at, len};
        }
        at += len;
    }
    return std::nullopt;
}

std::size_t mp3_frame_bytes(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4) return 0;
    const std::uint32_t h = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                            (std::uint32_t{frame[2]} << 8) | frame[3];
    const unsigned version = (h >> 19) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const unsigned layer = (h >> 17) & 3;    // 1: layer III
    const unsigned bitrate = (h >> 12) & 15, rate = (h >> 10) & 3, padding = (h >> 9) & 1;
    // Also guards the tables below: bitrate 15 and rate 3 would index past their ends.
    if ((h >> 21) != 0x7FF || version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rate == 3) return 0;
    static constexpr unsigned kMpeg1Kbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr unsigned kMpeg2Kbps[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr unsigned kRates[3] = {44100, 48000, 32000};
    // MPEG-2 halves the base rates and MPEG-2.5 quarters them: 44100 becomes 22050 or 11025.
    const unsigned hz = kRates[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    // Header FF FB 90 00 means 128 kbps at 44100 Hz without padding: 18432000 / 44100 = 417 bytes,
    // rounded down. The factor is 72000 below because those frames carry half as many samples.
    if (version == 3) return 144000u * kMpeg1Kbps[bitrate] / hz + padding;
    return 72000u * kMpeg2Kbps[bitrate] / hz + padding;
}

std::uint32_t flac_streaminfo_rate(std::span<const std::uint8_t> info) {
    // Skips the 4-byte marker and 4-byte block header, hence 42 = 8 + 34.
    if (info.size() >= 42 && std::memcmp(info.data(), "fLaC", 4) == 0) info = info.subspan(8);
    // Ensures bytes 10 to 12 exist. There 0A C4 4x yields 0x0AC44 = 44100, as the low half of byte
    // 12 belongs to other fields.
    if (info.size() < 34) return 0;
    // Block sizes (2 + 2 bytes), frame sizes (3 + 3), then the rate in 20 bits.
    return (std::uint32_t{info[10]} << 12) | (std::uint32_t{info[11]} << 4) | (info[12] >> 4);
}

}  // namespace bnk::audiofile
