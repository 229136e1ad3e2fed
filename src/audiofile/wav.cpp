/*
 * Reads and writes WAV files: a 32-bit float writer and a 16-bit PCM writer, both at 48 kHz, a
 * reader that turns integer or float samples into floats, and a copy that replaces the INFO texts.
 * Both writers first put down a header with zero sizes, append samples, then seek back to fill the
 * sizes in; finishing does this, and so does destroying a writer that is still open. The reader
 * knows that state: it takes a RIFF size of 0 as an unfinished file and reads to the file's end.
 * Header fields go through the little-endian put and get helpers, so the host's byte order does
 * not matter. Failures come back as messages in Status or Result, except in read_frames, which
 * returns a count and keeps its message for read_status.
 */
#include "audiofile/wav.hpp"

#include "audiofile/finite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#if defined(__unix__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace bnk::audiofile {

namespace fs = std::filesystem;

namespace {

// Size of the stdio buffer that each writer or reader owns as a vector and hands to setvbuf. The
// stream keeps a raw pointer to it, so the stream must be closed before the vector is freed or
// replaced.
constexpr std::size_t kBuffer = 8192;
// RIFF header, a "JUNK" chunk holding the place of a "ds64" chunk (its id, size and 28
// bytes: RIFF size, data size, sample count, table length), the extensible fmt chunk and
// the data chunk's header. Passing the 4 GiB RIFF limit then rewrites only the header;
// the samples never move.
constexpr std::uint64_t kReserve = 36;
// 12 bytes of RIFF header plus 36 reserved put the fmt chunk at byte 48.
constexpr std::uint64_t kFmtAt = 12 + kReserve;
// The fmt chunk takes 8 + 40 bytes and the "data" id 4 more: 48 + 48 + 4 = 100.
constexpr std::uint64_t kDataSizeAt = kFmtAt + 48 + 4;
// The first sample sits at byte 104, so the RIFF size of a float file is its data bytes plus 96.
constexpr std::uint64_t kFloatHeader = kDataSizeAt + 4;

// Reads errno as it stands, so it has to be called before another library call can overwrite the
// value.
std::string sys_error() { return std::strerror(errno); }

// Low byte first on any host: 0x1234 is stored as 34 12.
void put16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}
void put32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift; a byte of 0x80 or more shifted by 24 as a
// plain int would run into the sign bit.
std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

constexpr unsigned char kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Mono is the front centre speaker: players take a mono file marked front-left as one
// channel of a stereo pair (encoders then refuse it or make it stereo). Wider files name
// the first speakers in the standard order.
std::uint32_t speaker_mask(std::uint16_t channels) {
    if (channels == 1) return 0x4;
    if (channels >= 32) return 0xFFFFFFFFu;
    // One bit per channel from the lowest up: 2 channels give 0x3, 6 give 0x3F. The count stops at
    // 18 bits, so 18 to 31 channels share the mask 0x3FFFF.
    return static_cast<std::uint32_t>((1ull << std::min<std::uint16_t>(channels, 18)) - 1);
}

// The 40-byte extensible fmt chunk of a float file (with its 8-byte chunk header).
void float_fmt_chunk(char* p, std::uint16_t channels) {
    std::memcpy(p, "fmt ", 4);
    put32(p + 4, 40);
    put16(p + 8, 0xFFFE);
    put16(p + 10, channels);
    put32(p + 12, 48000);
    // Bytes per second, then bytes per frame: stereo gives 384000 and 8. The reader checks the
    // second against channels and bits.
    put32(p + 16, 48000u * channels * 4);
    put16(p + 20, static_cast<std::uint16_t>(channels * 4));
    put16(p + 22, 32);
    // Length of the extension after the basic fields. wav_open_reader accepts the extensible form
    // only with this 22 and a chunk size of 40.
    put16(p + 24, 22);
    put16(p + 26, 32);
    put32(p + 28, speaker_mask(channels));
    std::memcpy(p + 32, kFloatGuid, 16);
}

bool make_parent(const fs::path& path, std::string& error) {
    const auto parent = path.parent_path();
    // A bare file name has no parent part, and there is nothing to create for it.
    if (parent.empty()) return true;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        error = fmt::format("Could not create {}: {}", parent.string(), ec.message());
        return false;
    }
    return true;
}

// Leaves the stream just behind the bytes it wrote, so a caller that goes on appending must seek
// back to the end of the data first.
bool write_at(std::FILE* f, std::uint64_t offset, const char* data, std::size_t n) {
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return false;
    return std::fwrite(data, 1, n, f) == n;
}

constexpr WavSampleFormat kFloat32{32, true};
constexpr WavSampleFormat kPcm16{16, false};

}  // namespace

// Stores the bit pattern of the float unchanged, without clamping or a check for NaN. An empty
// result means success; otherwise it is the reason and out is untouched. out needs room for 4
// bytes.
std::string_view wav_encode_sample(WavSampleFormat format, float sample, char* out) {
    if (!format.is_float) return kWavFormatDiffers;
    if (format.bits != 32) return kWavUnsupported;
    std::uint32_t bits;
    std::memcpy(&bits, &sample, 4);
    put32(out, bits);
    return {};
}

// The integer counterpart: writes bits / 8 bytes to out, low byte first. The format and range
// checks come before the first store, so a refused sample leaves out as it was.
std::string_view wav_encode_sample(WavSampleFormat format, std::int32_t sample, char* out) {
    if (format.is_float) return kWavFormatDiffers;
    if (format.bits != 8 && format.bits != 16 && format.bits != 24 && format.bits != 32) return kWavUnsupported;
    // An int32 always fits 32 bits, so just the narrower widths need a range check. For 16 bits
    // the limit is 32768, which admits -32768 to 32767.
    if (format.bits < 32) {
        const std::int64_t limit = std::int64_t{1} << (format.bits - 1);
        if (sample < -limit || sample >= limit) return kWavTooWide;
    }
    // The unsigned copy keeps the two's complement pattern and makes the shifts well defined: -2
    // in 24 bits becomes FE FF FF.
    const auto u = static_cast<std::uint32_t>(sample);
    switch (format.bits) {
        // 8-bit WAV samples are unsigned with silence at 128: -128 is stored as 0, 0 as 128 and
        // 127 as 255.
        case 8: out[0] = static_cast<char>(static_cast<std::uint8_t>(sample + 128)); break;
        case 16: put16(out, static_cast<std::uint16_t>(u & 0xFFFF)); break;
        case 24:
            for (int i = 0; i < 3; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
            break;
        default: put32(out, u); break;
    }
    return {};
}

// Copies chunk by chunk in one pass. INFO lists found before the data are dropped, one new list
// goes directly in front of the data, and the RIFF size is patched at the end. The two paths must
// name different files, because opening the target with "wb" empties it before the input is read.
Status wav_copy_with_info(const fs::path& from, const fs::path& to,
                          std::span<const std::pair<std::string_view, std::string_view>> info) {
    auto bad = [&](std::string_view why) { return fail(fmt::format("Could not copy {}: {}", from.string(), why)); };
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(from.c_str(), "rb"), std::fclose);
    if (!in) return bad(sys_error());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(to.c_str(), "wb"), std::fclose);
    if (!out) return fail(fmt::format("Could not write {}: {}", to.string(), sys_error()));
    auto write_failed = [&] { return fail(fmt::format("Could not write {}: {}", to.string(), sys_error())); };
    std::uint64_t written = 0;
    // Counts what went out, so that the place of ds64 and the final RIFF size are known without
    // asking the stream for its position.
    auto put = [&](const void* b, std::size_t n) {
        if (std::fwrite(b, 1, n, out.get()) != n) return false;
        written += n;
        return true;
    };
    // Copies n bytes of the input through.
    std::vector<char> buf(1 << 16);
    auto pass = [&](std::uint64_t n) {
        while (n > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
            if (std::fread(buf.data(), 1, want, in.get()) != want || !put(buf.data(), want)) return false;
            n -= want;
        }
        return true;
    };

    unsigned char h[12];
    if (std::fread(h, 1, 12, in.get()) != 12) return bad("Failed to read enough bytes.");
    const bool rf64 = std::memcmp(h, "RF64", 4) == 0;
    if ((!rf64 && std::memcmp(h, "RIFF", 4) != 0) || std::memcmp(h + 8, "WAVE", 4) != 0)
        return bad("Ill-formed WAVE file: no RIFF tag found");
    if (!put(h, 12)) return write_failed();
    std::optional<std::uint64_t> ds64_at;  // where the copy keeps its 64-bit RIFF size
    while (true) {
        unsigned char ch[8];
        if (std::fread(ch, 1, 8, in.get()) != 8) return bad("Ill-formed WAVE file: no data chunk");
        const std::uint32_t size = get32(ch + 4);
        // Chunks are padded to an even length and the size field leaves the pad byte out: a size
        // of 5 takes 6 bytes in the file.
        const std::uint64_t body = static_cast<std::uint64_t>(size) + (size & 1);
        if (std::memcmp(ch, "data", 4) == 0) {
            // The list in front of the data.
            std::string list = "INFO";
            for (const auto& [id, text] : info) {
                // An id must have exactly four characters to fit its field, and an empty text gets
                // no entry.
                if (id.size() != 4 || text.empty()) continue;
                char sub[8];
                std::memcpy(sub, id.data(), 4);
                // The size counts the closing zero but not the padding. A text of 4 characters has
                // size 5 and takes 8 + 5 bytes; added to the 4 bytes of "INFO" that makes 17, so
                // one more zero brings the list to 18.
                put32(sub + 4, static_cast<std::uint32_t>(text.size() + 1));
                list.append(sub, 8);
                list.append(text);
                list += '\0';
                if (list.size() % 2) list += '\0';
            }
            // Just the 4 bytes of "INFO" means that no entry was kept, and then no list is
            // written. The entries are padded, so the list's length is even and the chunk needs no
            // pad byte of its own.
            if (list.size() > 4) {
                char lh[8];
                std::memcpy(lh, "LIST", 4);
                put32(lh + 4, static_cast<std::uint32_t>(list.size()));
                if (!put(lh, 8) || !put(list.data(), list.size())) return write_failed();
            }
            if (!put(ch, 8)) return write_failed();
            break;
        }
        // The kind is read before anything is written, since an INFO list must leave no trace in
        // the copy while other lists pass through. The size test keeps body - 4 from wrapping
        // below zero.
        if (std::memcmp(ch, "LIST", 4) == 0 && size >= 4) {
            char kind[4];
            if (std::fread(kind, 1, 4, in.get()) != 4) return bad("Failed to read enough bytes.");
            if (std::memcmp(kind, "INFO", 4) == 0) {
                if (std::fseek(in.get(), static_cast<long>(body - 4), SEEK_CUR) != 0) return bad("Failed to read enough bytes.");
                continue;
            }
            if (!put(ch, 8) || !put(kind, 4) || !pass(body - 4)) return bad("Failed to read enough bytes.");
            continue;
        }
        // The 64-bit RIFF size is the first field of the ds64 body, 8 bytes past the chunk's
        // start. The offset is taken in the output, as dropped lists shift it from the input's.
        if (std::memcmp(ch, "ds64", 4) == 0) ds64_at = written + 8;
        if (!put(ch, 8) || !pass(body)) return bad("Failed to read enough bytes.");
    }
    // The data and whatever follows it, as they are.
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0;)
        if (!put(buf.data(), n)) return write_failed();
    if (std::ferror(in.get())) return bad(sys_error());

    // The RIFF size leaves out the 4-byte id and the size field itself: a copy of 1000 bytes
    // stores 992.
    const std::uint64_t riff = written - 8;
    char size_field[8];
    if (rf64) {
        if (!ds64_at) return bad("Ill-formed WAVE file: RF64 without ds64");
        // The data size in ds64 stays right without a change, because the samples are copied as
        // they are; the RIFF size alone moves with the lists.
        put64(size_field, riff);
        if (!write_at(out.get(), *ds64_at, size_field, 8)) return write_failed();
    } else {
        // A new list can push a plain file that was just inside the 32-bit limit over it, and this
        // copy does not convert RIFF to RF64.
        if (riff > 0xFFFFFFFFull) return fail(fmt::format("Could not write {}: too large for a WAV file", to.string()));
        put32(size_field, static_cast<std::uint32_t>(riff));
        if (!write_at(out.get(), 4, size_field, 4)) return write_failed();
    }
    // Closed by hand because buffered bytes may fail to reach the disk as late as fclose, and the
    // unique_ptr would drop that result. Releasing it first prevents a second close.
    std::FILE* f = out.release();
    if (std::fclose(f) != 0) return write_failed();
    return {};
}

// Header bookkeeping shared by finish, the periodic fix-up and the destructor.
struct WavAccess {
    // Writes the sizes into the header and returns to the end of the data. Within the
    // plain limit: "RIFF" with both 32-bit sizes and the reserved "JUNK" chunk; past it:
    // "RF64" with the 64-bit sizes in "ds64" and both 32-bit fields at 0xFFFFFFFF.
    static bool fix_sizes(FloatWavFile& w) {
        // Pushes the buffered samples out first, so the sizes written next do not promise data
        // that is still in memory.
        if (std::fflush(w.file_) != 0) return false;
        const std::uint64_t riff = w.data_bytes_ + kFloatHeader - 8;
        char h[12 + kReserve];
        // The whole 48-byte start is rebuilt on each call, so the same code serves the first
        // fix-up, later ones and the one that crosses the limit. ds64 fills exactly the room of
        // JUNK: 8 bytes of chunk header, three 64-bit sizes and a 32-bit table length.
        if (riff > w.riff_limit_) {
            std::memcpy(h, "RF64", 4);
            put32(h + 4, 0xFFFFFFFFu);
            std::memcpy(h + 8, "WAVE", 4);
            std::memcpy(h + 12, "ds64", 4);
            put32(h + 16, 28);
            put64(h + 20, riff);
            put64(h + 28, w.data_bytes_);
            put64(h + 36, w.frames);
            put32(h + 44, 0);
        } else {
            std::memcpy(h, "RIFF", 4);
            put32(h + 4, static_cast<std::uint32_t>(riff));
            std::memcpy(h + 8, "WAVE", 4);
            std::memcpy(h + 12, "JUNK", 4);
            put32(h + 16, 28);
            std::memset(h + 20, 0, 28);
        }
        if (!write_at(w.file_, 0, h, sizeof h)) return false;
        char b[4];
        // Must take the same side of the limit as the header above: a reader looks into ds64 for
        // the length when this field is all ones.
        put32(b, riff > w.riff_limit_ ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w.data_bytes_));
        if (!write_at(w.file_, kDataSizeAt, b, 4)) return false;
        if (std::fflush(w.file_) != 0) return false;
        // The data's end, not the file's: an overwritten file still runs on past it.
        return std::fseek(w.file_, static_cast<long>(kFloatHeader + w.data_bytes_), SEEK_SET) == 0;
    }

    // The stream is closed even when the sizes could not be written, and file_ becomes null so
    // that the destructor does not close it again. The cut to length comes after fix_sizes, which
    // has flushed the samples, and is skipped if that failed.
    static bool close_fixed(FloatWavFile& w) {
        bool ok = fix_sizes(w);
#if defined(__unix__)
        // Whatever lies past the data: reserved room, or an overwritten file's old bytes.
        if (ok && w.trim_ && ::ftruncate(::fileno(w.file_), static_cast<off_t>(kFloatHeader + w.data_bytes_)) != 0)
            ok = false;
#endif
        if (std::fclose(w.file_) != 0) ok = false;
        w.file_ = nullptr;
        return ok;
    }
};

FloatWavFile::FloatWavFile(FloatWavFile&& o) noexcept { *this = std::move(o); }

FloatWavFile& FloatWavFile::operator=(FloatWavFile&& o) noexcept {
    if (this != &o) {
        // The current file is finished while its own buffer_ is still alive; the assignment below
        // replaces that memory.
        if (file_) WavAccess::close_fixed(*this);
        path = std::move(o.path);
        frames = o.frames;
        channels = o.channels;
        file_ = o.file_;
        // Moving the vector hands over its allocation, so the pointer that the open stream got
        // from setvbuf stays valid.
        buffer_ = std::move(o.buffer_);
        data_bytes_ = o.data_bytes_;
        riff_limit_ = o.riff_limit_;
        finished_ = o.finished_;
        trim_ = o.trim_;
        // Ownership ends here for the source; with the pointer left in place both objects would
        // close the same stream.
        o.file_ = nullptr;
    }
    return *this;
}

FloatWavFile::~FloatWavFile() {
    // The body runs before the members are destroyed, so buffer_ still exists while the stream
    // flushes into the file. A failure cannot be reported from here; wav_finish is the way to
    // learn of one.
    if (file_) (void)WavAccess::close_fixed(*this);
}

// Opens the file and writes the complete 104-byte header at once, so samples can follow directly.
// Zero channels are refused before a folder or file is made, as later code divides by the channel
// count.
Result<FloatWavFile> wav_create(const fs::path& path, std::uint16_t channels, WavExisting existing) {
    if (channels == 0) return fail(fmt::format("Could not create {}: {}", path.string(), kWavUnsupported));
    std::string err;
    if (!make_parent(path, err)) return fail(err);
    FloatWavFile w;
    w.path = path.string();
    w.channels = channels;
#if defined(__unix__)
    if (existing == WavExisting::overwrite) {
        // "r+b" opens an existing file without emptying it, so its old bytes remain past the new
        // data until close_fixed cuts them off; trim_ asks for that. If the file does not exist,
        // the open fails and "w+b" below creates it.
        w.file_ = std::fopen(path.c_str(), "r+b");
        w.trim_ = w.file_ != nullptr;
    }
#else
    (void)existing;
#endif
    if (!w.file_) w.file_ = std::fopen(path.c_str(), "w+b");
    if (!w.file_) return fail(fmt::format("Could not create {}: {}", w.path, sys_error()));
    w.buffer_.resize(kBuffer);
    std::setvbuf(w.file_, w.buffer_.data(), _IOFBF, w.buffer_.size());
    // Both sizes stay 0 until the header is brought up to date: a reader takes the data
    // to the end of the file then.
    char h[kFloatHeader];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 0);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "JUNK", 4);
    put32(h + 16, 28);
    std::memset(h + 20, 0, 28);
    float_fmt_chunk(h + kFmtAt, channels);
    std::memcpy(h + kDataSizeAt - 4, "data", 4);
    put32(h + kDataSizeAt, 0);
    if (std::fwrite(h, 1, sizeof h, w.file_) != sizeof h)
        return fail(fmt::format("Could not create {}: {}", w.path, sys_error()));
    return w;
}

Status wav_write_samples(FloatWavFile& w, std::span<const float> samples) {
    if (!w.file_ || w.finished_) return fail(fmt::format("Could not write {}: {}", w.path, "The file is already finished."));
    if constexpr (std::endian::native == std::endian::little) {
        // The file's byte order already: one call for the whole block.
        const std::size_t put = std::fwrite(samples.data(), 4, samples.size(), w.file_);
        // fwrite returns the number of whole samples it took, so after a partial write the byte
        // count still matches them and frames is worked out again from it.
        w.data_bytes_ += 4ull * put;
        if (put != samples.size()) {
            w.frames = w.data_bytes_ / 4 / w.channels;
            return fail(fmt::format("Could not write {}: {}", w.path, sys_error()));
        }
    } else {
        for (float s : samples) {
            char b[4];
            std::uint32_t bits;
            std::memcpy(&bits, &s, 4);
            put32(b, bits);
            if (std::fwrite(b, 1, 4, w.file_) != 4) return fail(fmt::format("Could not write {}: {}", w.path, sys_error()));
            w.data_bytes_ += 4;
        }
    }
    // The division is made per call, so the count relies on blocks of whole frames: 960 samples of
    // stereo add 480.
    w.frames += samples.size() / w.channels;
    return {};
}

// Sets disk blocks aside for a recording of expected length. It is a best effort: on failure or on
// other systems nothing happens and writing goes on as usual.
void wav_reserve(FloatWavFile& w, std::uint64_t frames) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    // At most 2^40 samples over all channels, that is 2^42 bytes, so the product below cannot
    // overflow. Dividing the limit instead of multiplying frames keeps the test itself from
    // overflowing.
    if (!w.file_ || w.finished_ || frames == 0 || frames > (std::uint64_t{1} << 40) / w.channels) return;
    const std::uint64_t bytes = kFloatHeader + 4 * frames * w.channels;
    // The file's size stays as written; only its blocks are set aside.
    if (::fallocate(::fileno(w.file_), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) w.trim_ = true;
#else
    (void)w;
    (void)frames;
#endif
}

// Can be called between writes, because fix_sizes puts the stream back at the end of the data. If
// the program is killed later, a reader finds the samples up to the last call.
Status wav_update_header(FloatWavFile& w) {
    if (!w.file_) return fail(fmt::format("Could not write {}: {}", w.path, "The file is already finished."));
    if (!WavAccess::fix_sizes(w)) return fail(fmt::format("Could not write {}: {}", w.path, sys_error()));
    return {};
}

Result<std::uint64_t> wav_finish(FloatWavFile&& file) {
    // Takes the file over, so the caller's object no longer owns a stream and a second finish
    // reports that the file is already finished.
    FloatWavFile w = std::move(file);
    if (!w.file_) return fail(fmt::format("Could not finish {}: {}", w.path, "The file is already finished."));
    w.finished_ = true;
    // Judged from the bytes, not from frames: 5 stereo samples are 20 bytes, and 5 % 2 leaves 1.
    // The file is closed with its sizes in place before this is reported, so the samples are kept
    // either way.
    const bool whole = (w.data_bytes_ / 4) % w.channels == 0;
    const bool ok = WavAccess::close_fixed(w);
    if (!ok) return fail(fmt::format("Could not finish {}: {}", w.path, sys_error()));
    if (!whole)
        return fail(fmt::format("Could not finish {}: {}", w.path,
                                "The number of samples written is not a multiple of the number of channels."));
    return w.frames;
}

Result<Pcm16WavWriter> Pcm16WavWriter::create(const fs::path& path, std::uint16_t channels) {
    std::string err;
    if (!make_parent(path, err)) return fail(err);
    Pcm16WavWriter w;
    w.shown_ = path.string();
    w.channels_ = channels;
    // Refused before fopen, so no empty file is left behind; finish also divides by this number.
    if (channels == 0) return fail(fmt::format("Could not create {}: {}", w.shown_, kWavUnsupported));
    w.file_ = std::fopen(path.c_str(), "wb");
    if (!w.file_) return fail(fmt::format("Could not create {}: {}", w.shown_, sys_error()));
    w.buffer_.resize(kBuffer);
    std::setvbuf(w.file_, w.buffer_.data(), _IOFBF, w.buffer_.size());
    char h[44];
    std::memcpy(h, "RIFF", 4);
    // Placeholders here and at byte 40; fix_header fills both in.
    put32(h + 4, 0);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, channels);
    put32(h + 24, 48000);
    put32(h + 28, 48000u * channels * 2);
    put16(h + 32, static_cast<std::uint16_t>(channels * 2));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, 0);
    if (std::fwrite(h, 1, sizeof h, w.file_) != sizeof h) {
        // The message is saved before fclose, which may change errno. Closing here and clearing
        // file_ keeps the destructor from trying to update a header that was never written.
        const auto e = sys_error();
        std::fclose(w.file_);
        w.file_ = nullptr;
        return fail(fmt::format("Could not create {}: {}", w.shown_, e));
    }
    return w;
}

Pcm16WavWriter::Pcm16WavWriter(Pcm16WavWriter&& o) noexcept { *this = std::move(o); }

Pcm16WavWriter& Pcm16WavWriter::operator=(Pcm16WavWriter&& o) noexcept {
    if (this != &o) {
        // Finishes the file held so far while its buffer still exists.
        close_quietly();
        // The stream's buffer moves with the vector's allocation.
        file_ = std::exchange(o.file_, nullptr);
        buffer_ = std::move(o.buffer_);
        bytes_ = o.bytes_;
        channels_ = o.channels_;
        shown_ = std::move(o.shown_);
    }
    return *this;
}

Pcm16WavWriter::~Pcm16WavWriter() { close_quietly(); }

void Pcm16WavWriter::close_quietly() {
    if (!file_) return;
    (void)fix_header();
    std::fclose(file_);
    file_ = nullptr;
}

// Of the 44 header bytes the RIFF size leaves out 8, hence bytes_ + 36: 4 samples are 8 bytes and
// give 44 and 8. Sizes past 32 bits are held at the largest value instead of wrapping round. After
// a failed step the remaining seeks and header writes are skipped.
bool Pcm16WavWriter::fix_header() {
    char b[4];
    bool ok = std::fflush(file_) == 0;
    put32(b, static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes_ + 36, 0xFFFFFFFFull)));
    ok = ok && write_at(file_, 4, b, 4);
    put32(b, static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes_, 0xFFFFFFFFull)));
    ok = ok && write_at(file_, 40, b, 4);
    // Further samples go after the data written so far.
    ok = ok && std::fseek(file_, 0, SEEK_END) == 0;
    return ok && std::fflush(file_) == 0;
}

// Converts and stores one sample at a time. On an error the writer closes itself, so later calls
// answer that the file is closed; the samples before the failed one stay counted in bytes_.
Status Pcm16WavWriter::write(std::span<const float> samples) {
    if (!file_) return fail(fmt::format("Could not write {}: {}", shown_, "the file is closed"));
    for (float s : samples) {
        std::int16_t v = 0;
        // NaN becomes 0, as lround has no defined result for it. Infinities are handled by the
        // clamp below.
        if (!std::isnan(s)) {
            // Full scale is 32767 on both sides: 1.0 gives 32767, -1.0 gives -32767, and 0.5 gives
            // 16383.5, which lround takes away from zero to 16384.
            const long r = std::lround(static_cast<double>(std::clamp(s, -1.0f, 1.0f)) * 32767.0);
            v = static_cast<std::int16_t>(std::clamp<long>(r, -32768, 32767));
        }
        char b[2];
        std::string e(wav_encode_sample(kPcm16, std::int32_t{v}, b));
        if (e.empty() && std::fwrite(b, 1, 2, file_) != 2) e = sys_error();
        // The message is copied into e before close_quietly runs, whose own library calls may
        // change errno.
        if (!e.empty()) {
            close_quietly();
            return fail(fmt::format("Could not write {}: {}", shown_, e));
        }
        bytes_ += 2;
    }
    return {};
}

Status Pcm16WavWriter::finish() {
    if (!file_) return fail(fmt::format("Could not finish {}: {}", shown_, "the file is closed"));
    const bool ok = fix_header();
    const auto e = sys_error();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok || !closed) return fail(fmt::format("Could not finish {}: {}", shown_, e));
    // Checked after closing, so a file with a partial last frame still has its sizes written and
    // keeps its samples.
    if ((bytes_ / 2) % channels_ != 0)
        return fail(fmt::format("Could not finish {}: {}", shown_,
                                "The number of samples written is not a multiple of the number of channels."));
    return {};
}

// Goes through create, write and finish and returns the first failure. finish must be called here,
// because the destructor would close the file without reporting an error.
Status write_wav_file(const fs::path& path, std::uint16_t channels, std::span<const float> samples) {
    auto w = Pcm16WavWriter::create(path, channels);
    if (!w) return fail(w.error());
    if (auto s = w->write(samples); !s) return s;
    return w->finish();
}

// ---- reading ----

WavInput::WavInput(WavInput&& o) noexcept { *this = std::move(o); }

WavInput& WavInput::operator=(WavInput&& o) noexcept {
    if (this != &o) {
        // The old stream is closed before buffer_ is replaced, since it may still point into that
        // memory. The new stream brings its file position along, which keeps pos_bytes_ in step
        // with it.
        if (file_) std::fclose(file_);
        path = std::move(o.path);
        channels = o.channels;
        sample_rate = o.sample_rate;
        bits = o.bits;
        is_float = o.is_float;
        data_bytes = o.data_bytes;
        scale = o.scale;
        file_ = o.file_;
        data_offset_ = o.data_offset_;
        pos_bytes_ = o.pos_bytes_;
        promised_bytes_ = o.promised_bytes_;
        error_ = std::move(o.error_);
        buffer_ = std::move(o.buffer_);
        o.file_ = nullptr;
    }
    return *this;
}

WavInput::~WavInput() {
    if (file_) std::fclose(file_);
}

std::uint64_t WavInput::total_frames() const {
    const std::uint64_t block = static_cast<std::uint64_t>(channels) * (bits / 8);
    // A block is one frame over all channels: 24-bit stereo has 6 bytes, so 600 bytes are 100
    // frames. A reader with no format yet has a block of 0 and reports no frames.
    return block ? data_bytes / block : 0;
}

std::string WavInput::cut_short_text() const {
    return fmt::format("Could not read {}: the file ends after {} of the {} bytes of samples its header promises", path,
                       data_bytes, promised_bytes_);
}

// Tells a real end from a failure after read_frames returned fewer frames than asked. The first
// error is kept; seek does not clear it.
Status WavInput::read_status() const {
    if (error_.empty()) return {};
    return fail(error_);
}

// Works without reading a sample: promised_bytes_ is set on opening when the header names more
// data than the file holds.
Status WavInput::check_whole() const {
    if (promised_bytes_ > data_bytes) return fail(cut_short_text());
    return {};
}

// Fills out with interleaved frames from the current position and returns how many whole frames it
// got. Samples in out beyond a multiple of the channel count are left unused.
std::size_t WavInput::read_frames(std::span<float> out) {
    if (!file_ || channels == 0) return 0;
    const std::uint32_t bytes = bits / 8;
    const std::uint64_t block = static_cast<std::uint64_t>(channels) * bytes;
    // The inner min keeps the subtraction from going below zero.
    const std::uint64_t left = (data_bytes - std::min(pos_bytes_, data_bytes)) / block;
    const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size() / channels));
    // A short read: an input error, or a file that got shorter since it was opened.
    const auto stopped = [&](std::size_t whole) {
        if (error_.empty())
            error_ = fmt::format("Could not read {}: {}", path,
                                 std::ferror(file_) ? sys_error() : std::string("the file got shorter while it was read"));
        return whole;
    };
    // Reaching the end of what a cut file holds is no end of its data.
    const auto at_end = [&](std::size_t whole) {
        // Raised when the caller asks for more than is left, not when it takes exactly the rest.
        // With 100 frames left in a cut file, a request for 480 returns 100 and sets the error; a
        // request for 100 sets none until the next call returns 0.
        if (whole < out.size() / channels && pos_bytes_ >= data_bytes && promised_bytes_ > data_bytes && error_.empty())
            error_ = cut_short_text();
        return whole;
    };
    if constexpr (std::endian::native == std::endian::little) {
        if (is_float && bytes == 4) {
            // 32-bit float in the host's byte order: read straight into the output.
            const std::size_t want = frames * channels;
            const std::size_t got = std::fread(out.data(), 4, want, file_);
            silence_non_finite(out.first(got));
            // A read can stop inside a frame. In stereo 7 samples give 3 whole frames and a
            // position of 28 bytes; the seek goes to 28 / 8 = 3, byte 24, so the half frame is
            // neither returned nor skipped.
            const std::size_t whole = got / channels;
            pos_bytes_ += 4ull * got;
            if (got % channels != 0) (void)seek(pos_bytes_ / block);  // back to a frame boundary
            if (got != want) return stopped(whole);
            return at_end(whole);
        }
    }
    unsigned char b[4];
    std::size_t done = 0;
    for (; done < frames; ++done) {
        for (std::uint16_t c = 0; c < channels; ++c) {
            if (std::fread(b, 1, bytes, file_) != bytes) {
                (void)seek(pos_bytes_ / block);
                return stopped(done);
            }
            float v;
            // Reached by float files on a big-endian host; otherwise the block read above has
            // already returned.
            if (is_float) {
                const std::uint32_t u = get32(b);
                std::memcpy(&v, &u, 4);
                silence_non_finite(std::span<float>(&v, 1));
            } else if (bytes == 1) {
                v = static_cast<float>(static_cast<int>(b[0]) - 128) * scale;
            } else if (bytes == 2) {
                v = static_cast<float>(static_cast<std::int16_t>(get16(b))) * scale;
            } else if (bytes == 3) {
                std::int32_t s = static_cast<std::int32_t>(b[0] | (b[1] << 8) | (b[2] << 16));
                // Copies the sign bit of the 24-bit value upwards: 0xFFFFFF becomes -1, and
                // 0x800000 becomes -8388608, which scales to -1.0.
                if (s & 0x800000) s |= ~0xFFFFFF;
                v = static_cast<float>(s) * scale;
            } else {
                // A double holds any 32-bit integer exactly, so rounding happens once, in the
                // final conversion to float.
                v = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(get32(b))) * scale);
            }
            out[done * channels + c] = v;
        }
        // Advanced once per whole frame. If a later channel's read fails, pos_bytes_ therefore
        // still names the start of that frame, and the seek above returns there.
        pos_bytes_ += block;
    }
    return at_end(done);
}

// A frame past the end is taken as the end, where the next read returns 0. pos_bytes_ changes only
// after the stream has really moved.
Status WavInput::seek(std::uint64_t frame) {
    const std::uint64_t block = static_cast<std::uint64_t>(channels) * (bits / 8);
    const std::uint64_t to = std::min(frame, total_frames()) * block;
    if (!file_ || std::fseek(file_, static_cast<long>(data_offset_ + to), SEEK_SET) != 0)
        return fail(fmt::format("Could not read {}: {}", path, sys_error()));
    pos_bytes_ = to;
    return {};
}

// Walks the chunks up to "data" and leaves the stream at the first sample. fmt must come before
// the data; unknown chunks are skipped. An early return closes the file through the destructor of
// in. A cut file is opened too, with the promised length noted.
Result<WavInput> wav_open_reader(const fs::path& p) {
    WavInput in;
    in.path = p.string();
    auto bad = [&](std::string_view why) { return fail(fmt::format("Could not read {}: {}", in.path, why)); };
    auto ill = [&](std::string_view why) { return bad(fmt::format("Ill-formed WAVE file: {}", why)); };
    in.file_ = std::fopen(p.c_str(), "rb");
    if (!in.file_) return bad(sys_error());
    in.buffer_.resize(kBuffer);
    std::setvbuf(in.file_, in.buffer_.data(), _IOFBF, in.buffer_.size());
    auto read = [&](unsigned char* b, std::size_t n) { return std::fread(b, 1, n, in.file_) == n; };
    constexpr std::string_view kShort = "Failed to read enough bytes.";

    unsigned char h[12];
    // The id is read alone, so a file of a few bytes that is no WAV is reported as lacking the
    // RIFF tag and not as too short.
    if (!read(h, 4)) return bad(kShort);
    const bool rf64 = std::memcmp(h, "RF64", 4) == 0;
    if (!rf64 && std::memcmp(h, "RIFF", 4) != 0) return ill("no RIFF tag found");
    if (!read(h + 4, 8)) return bad(kShort);
    if (std::memcmp(h + 8, "WAVE", 4) != 0) return ill("no WAVE tag found");
    // A RIFF size of 0 marks a file whose writer never brought its header up to date
    // (it was killed, or is still writing): its data runs to the end of the file.
    const bool unfinished = !rf64 && get32(h + 4) == 0;

    std::error_code size_ec;
    const std::uint64_t file_size = std::filesystem::file_size(p, size_ec);
    if (size_ec) return bad(size_ec.message());
    // The fields a header chunk holds are at its start: at most that much is read (a
    // ds64 table or fmt extension is passed over), and never a chunk the file does not hold.
    unsigned char head[40];
    const auto read_head = [&](std::uint64_t offset, std::uint32_t size) {
        const std::size_t n = std::min<std::size_t>(size, sizeof head);
        // Compared with the file's size because fseek goes past the end without an error, so a
        // missing chunk body would not be noticed there.
        if (offset + size > file_size || !read(head, n)) return false;
        return size == n || std::fseek(in.file_, static_cast<long>(size - n), SEEK_CUR) == 0;
    };

    std::uint64_t offset = 12;
    std::optional<std::uint64_t> ds64_data;
    bool have_fmt = false;
    std::uint16_t valid_bits = 0;
    std::uint16_t block_align = 0;
    while (true) {
        unsigned char ch[8];
        if (!read(ch, 8)) return have_fmt ? bad(kShort) : ill("missing fmt chunk");
        const std::uint32_t size = get32(ch + 4);
        // From here offset is the position of the chunk's body, which the size checks and
        // data_offset_ rely on.
        offset += 8;
        if (std::memcmp(ch, "ds64", 4) == 0 && size >= 28) {
            if (!read_head(offset, size)) return bad(kShort);
            // The data size is the second 64-bit field of ds64, after the RIFF size. It is just
            // noted here, and used if the data chunk's own size is all ones.
            ds64_data = get64(head + 8);
        } else if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16) return ill("invalid fmt chunk size");
            if (!read_head(offset, size)) return bad(kShort);
            const unsigned char* f = head;
            const std::uint16_t tag = get16(f);
            in.channels = get16(f + 2);
            in.sample_rate = get32(f + 4);
            block_align = get16(f + 12);
            in.bits = get16(f + 14);
            if (tag == 1 || tag == 3) {
                if (size != 16 && size != 18) return ill("unexpected fmt chunk size");
                if (size == 18 && get16(f + 16) != 0) return ill("unexpected WAVEFORMATEX size");
                // Integer samples wider than 16 bits belong in the extensible form.
                if (size == 18 && tag == 1 && in.bits != 8 && in.bits != 16) return ill("bits per sample is not 8 or 16");
                in.is_float = tag == 3;
                valid_bits = in.bits;
            } else if (tag == 0xFFFE) {
                if (size != 40 || get16(f + 16) != 22) return ill("unexpected WAVEFORMATEXTENSIBLE size");
                // Checked against the container size further down but not used for scaling, which
                // goes by in.bits.
                valid_bits = get16(f + 18);
                // The first four bytes of the subformat carry the format number, 1 for integers
                // and 3 for float, like the tag of the plain form.
                const std::uint32_t sub = get32(f + 24);
                if (sub == 3) in.is_float = true;
                else if (sub != 1) return bad(kWavUnsupported);
            } else {
                return bad(kWavUnsupported);
            }
            if (in.channels == 0) return ill("file contains zero channels");
            if (in.bits == 0) return ill("bits per sample is 0");
            if (in.bits % 8 != 0) return ill("bits per sample is not a multiple of 8");
            if (tag == 3 && in.bits != 32) return ill("bits per sample is not 32");
            if (!in.is_float && in.bits > 32) return ill("bits per sample is more than 32");
            if (valid_bits > in.bits) return ill("sample bits exceeds size of sample");
            // With channels and bits already known to be above zero, this also proves block_align
            // is not 0, and the data branch divides by it. 24-bit stereo must say 2 * 3 = 6.
            if (block_align != in.channels * (in.bits / 8)) return ill("inconsistent fmt chunk");
            have_fmt = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!have_fmt) return ill("missing fmt chunk");
            std::uint64_t len = size;
            if (rf64 && size == 0xFFFFFFFFu && ds64_data) len = *ds64_data;
            // What the file really holds, in whole frames: an unfinished or cut file is
            // read up to its last whole frame.
            const std::uint64_t present = file_size > offset ? file_size - offset : 0;
            if (unfinished || len > present) {
                // A streaming writer that could not go back leaves the size unknown (all ones).
                if (!unfinished && !(!rf64 && size == 0xFFFFFFFFu)) in.promised_bytes_ = len;
                // If a 16-bit stereo header promises 1000 bytes and 403 are present, 400 are kept
                // and promised_bytes_ is 1000. Where the header gives no real length, no promise
                // is noted and check_whole passes.
                len = present - present % block_align;
            } else if (len % (in.bits / 8) != 0) {
                // All the bytes are there, but the length itself is wrong: 401 bytes of 16-bit
                // samples end here, while 402 bytes in stereo fail the frame test below.
                return ill("data chunk length is not a multiple of sample size");
            } else if (len % block_align != 0) {
                return ill("invalid data chunk length");  // whole samples, but not whole frames
            }
            in.data_bytes = len;
            in.data_offset_ = offset;
            break;
        } else {
            const std::uint64_t skip = static_cast<std::uint64_t>(size) + (size & 1);
            // Tested without the pad byte, so a last chunk whose padding is missing is not refused
            // at this point.
            if (offset + size > file_size) return bad(kShort);  // the header ends inside this chunk
            if (std::fseek(in.file_, static_cast<long>(skip), SEEK_CUR) != 0) return bad(kShort);
            offset += skip;
            continue;
        }
        offset += size;
    }
    // The extensible form can name float samples of another width, such as 64 bits, which pass the
    // checks in the loop and are turned down here.
    if (in.is_float && in.bits != 32) return fail(fmt::format("{} is not a 32-bit float WAV", in.path));
    // One over half the integer range, so the lowest value maps to -1.0: for 16 bits the scale is
    // 2^-15, and 32767 becomes about 0.99997.
    in.scale = in.is_float ? 1.0f : static_cast<float>(std::ldexp(1.0, -(in.bits - 1)));
    return in;
}

// For callers that cannot use part of a file: one with fewer samples than its header promises
// fails here and not in the middle of reading. An unfinished file has made no promise and is
// accepted.
Result<WavInput> wav_open_whole(const fs::path& path) {
    auto in = wav_open_reader(path);
    if (!in) return in;
    if (auto whole = in->check_whole(); !whole) return fail(whole.error());
    return in;
}

// The readers come back in the order of names, and one file that does not open fails the whole
// call.
Result<std::vector<WavInput>> wav_open_track_readers(const fs::path& folder, const std::vector<std::string>& names) {
    std::vector<WavInput> out;
    for (const auto& name : names) {
        auto r = wav_open_reader(folder / name);
        if (!r) return fail(r.error());  // the readers opened so far close here
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace bnk::audiofile
