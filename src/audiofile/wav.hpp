#pragma once
// WAV files: the streaming 32-bit float writer of recordings (header sizes fixed when
// finished; room for RF64's "ds64" chunk is kept from the start, so a file whose data
// passes the 4 GiB RIFF limit becomes RF64 by rewriting its header alone), the one-call
// 16-bit writer, and the reader of the track files. A writer killed before it finished
// leaves sizes of 0, which the reader takes as "to the end of the file".
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace bnk::audiofile {

// The encoder's own texts.
inline constexpr std::string_view kWavUnsupported = "The wave format of the file is not supported.";
inline constexpr std::string_view kWavTooWide = "The sample has more bits than the destination type.";
inline constexpr std::string_view kWavFormatDiffers = "The sample format differs from the destination format.";

// How a file stores its samples.
struct WavSampleFormat {
    std::uint16_t bits = 32;
    bool is_float = true;
};

// Encodes one sample into out (bits / 8 little-endian bytes) and answers an empty text,
// or the encoder's text saying why the file cannot store it: a float into an integer
// file or an integer into a float file (kWavFormatDiffers), an integer whose value needs
// more bits than the file has (kWavTooWide), a width the encoder does not write
// (kWavUnsupported). Integers are full-scale for the file's width; 8-bit files store
// them offset by 128.
std::string_view wav_encode_sample(WavSampleFormat format, float sample, char* out);
std::string_view wav_encode_sample(WavSampleFormat format, std::int32_t sample, char* out);

// What wav_create does with a file already at the path: replace starts an empty file;
// overwrite writes over the old file from its start and cuts it to the new data when it
// closes, so its disk blocks and cached pages serve again (until then, bytes past the
// new data are the old file's).
enum class WavExisting { replace, overwrite };

// One open 32-bit float 48 kHz WAV being written. Owned by one thread; dropping it
// without wav_finish still fixes up the header and writes out the buffer.
class FloatWavFile {
public:
    FloatWavFile() = default;
    FloatWavFile(FloatWavFile&& o) noexcept;
    FloatWavFile& operator=(FloatWavFile&& o) noexcept;
    FloatWavFile(const FloatWavFile&) = delete;
    FloatWavFile& operator=(const FloatWavFile&) = delete;
    ~FloatWavFile();

    std::string path;           // as displayed in messages
    std::uint64_t frames = 0;
    std::uint64_t channels = 1;

    std::uint64_t data_bytes() const { return data_bytes_; }
    // The largest RIFF size a plain WAV header can describe; past it the header turns
    // into RF64. Lowered only by tests.
    void set_riff_limit_for_tests(std::uint64_t limit) { riff_limit_ = limit; }

private:
    friend Result<FloatWavFile> wav_create(const std::filesystem::path&, std::uint16_t, WavExisting);
    friend Status wav_write_samples(FloatWavFile&, std::span<const float>);
    friend Result<std::uint64_t> wav_finish(FloatWavFile&&);
    friend Status wav_update_header(FloatWavFile&);
    friend void wav_reserve(FloatWavFile&, std::uint64_t);
    friend struct WavAccess;

    std::FILE* file_ = nullptr;
    std::vector<char> buffer_;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t riff_limit_ = 0xFFFFFFFFull;
    bool finished_ = false;
    bool trim_ = false;  // cut the file to the data on close
};

Result<FloatWavFile> wav_create(const std::filesystem::path& path, std::uint16_t channels,
                                WavExisting existing = WavExisting::replace);
Status wav_write_samples(FloatWavFile& file, std::span<const float> samples);
// Finishes and closes the file; the number of frames written.
Result<std::uint64_t> wav_finish(FloatWavFile&& file);
// Brings the header sizes up to date and goes on writing at the end of the data.
Status wav_update_header(FloatWavFile& file);
// Sets aside room on the disk for the frames the file is going to hold, so a long file
// is not allocated block by block as it grows. A hint: where the file system cannot,
// nothing happens; what is left over past the data is given back when the file closes.
void wav_reserve(FloatWavFile& file, std::uint64_t frames);

// A 16-bit PCM 48 kHz WAV written a piece at a time: samples are clamped to -1..1 and
// rounded, NaN written as 0. A write that fails closes the file (its header fixed up).
class Pcm16WavWriter {
public:
    static Result<Pcm16WavWriter> create(const std::filesystem::path& path, std::uint16_t channels);
    Pcm16WavWriter(Pcm16WavWriter&& o) noexcept;
    Pcm16WavWriter& operator=(Pcm16WavWriter&& o) noexcept;
    Pcm16WavWriter(const Pcm16WavWriter&) = delete;
    Pcm16WavWriter& operator=(const Pcm16WavWriter&) = delete;
    ~Pcm16WavWriter();

    Status write(std::span<const float> samples);
    // The header's sizes, then the file closed; refused when the samples were no whole
    // number of frames.
    Status finish();

private:
    Pcm16WavWriter() = default;
    bool fix_header();
    // The header fixed up as far as it goes and the file closed, where nothing is reported.
    void close_quietly();
    std::FILE* file_ = nullptr;
    std::vector<char> buffer_;
    std::uint64_t bytes_ = 0;
    std::uint16_t channels_ = 0;
    std::string shown_;
};

// The whole buffer as 16-bit PCM at 48 kHz.
Status write_wav_file(const std::filesystem::path& path, std::uint16_t channels, std::span<const float> samples);

// A copy of a WAV file with a "LIST" "INFO" chunk of the given fields (four-character
// ids such as "INAM" title and "IART" artist, UTF-8 text; empty texts are left out) in
// front of its data, where WAV readers look for it; an INFO list the file had is
// replaced. The samples and every other chunk are copied as they are.
Status wav_copy_with_info(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::span<const std::pair<std::string_view, std::string_view>> info);

// One WAV file open for reading.
class WavInput {
public:
    WavInput() = default;
    WavInput(WavInput&& o) noexcept;
    WavInput& operator=(WavInput&& o) noexcept;
    WavInput(const WavInput&) = delete;
    WavInput& operator=(const WavInput&) = delete;
    ~WavInput();

    std::string path;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;
    bool is_float = false;
    std::uint64_t data_bytes = 0;
    float scale = 1.0f;  // stored sample × scale = float sample

    std::uint64_t total_frames() const;
    // Reads up to out.size() / channels whole frames as floats (a sample that is not a
    // number reads as 0, as in every reader); returns frames read. A
    // read that stops before the data's end (an input error, a file cut short) returns
    // what it got and leaves the reason in read_status().
    std::size_t read_frames(std::span<float> out);
    // Nothing, or "Could not read {}: {}" with why a read ended before the data's end.
    // A file whose header promises more samples than it holds reads what it holds and
    // then fails here.
    Status read_status() const;
    // Nothing when the file holds all the samples its header promises (an unfinished
    // file, sizes 0, and a streamed one, data size all ones, promise none), else the same
    // text read_status() ends with.
    Status check_whole() const;
    // Positions the reader at a frame (clamped to the end).
    Status seek(std::uint64_t frame);

private:
    friend Result<WavInput> wav_open_reader(const std::filesystem::path&);
    std::string cut_short_text() const;
    std::FILE* file_ = nullptr;
    std::uint64_t data_offset_ = 0;
    std::uint64_t pos_bytes_ = 0;
    std::uint64_t promised_bytes_ = 0;  // the header's data size, when more than the file holds
    std::string error_;
    std::vector<char> buffer_;
};

Result<WavInput> wav_open_reader(const std::filesystem::path& path);
// The same for a file that must hold every sample its header promises (one handed on
// whole, or whose length is taken as final): one cut short is refused with
// check_whole()'s text.
Result<WavInput> wav_open_whole(const std::filesystem::path& path);
Result<std::vector<WavInput>> wav_open_track_readers(const std::filesystem::path& folder,
                                                     const std::vector<std::string>& names);

}  // namespace bnk::audiofile
