#pragma once
// The audio file decoder: any audio file the user hands us (MP3, AAC/M4A, FLAC, Ogg
// Vorbis/Opus, WAV with PCM or ADPCM, AIFF, CAF) as 32-bit float samples at 48 kHz; a
// sample that is not a number (NaN, an infinity) decodes as silence.
// Blocking and allocating: run it on a worker thread, never on an audio thread.
//
// Every failure is one sentence for the user, returned, never thrown. Hostile input is
// bounded: at most 10 minutes are decoded, counted in the 48 kHz frames the decode makes
// (never more than kMaxDecodeFrames per channel, whatever rate the file declares); rates
// outside kMinSourceRate..kMaxSourceRate are refused before any decoding; and only local
// regular files are opened (no URLs, no protocols, no files a container points at).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::audiofile {

inline constexpr std::uint32_t kDecodeRate = 48000;
inline constexpr std::uint32_t kMaxDecodeMinutes = 10;
inline constexpr std::uint64_t kMaxDecodeFrames = std::uint64_t{kDecodeRate} * 60 * kMaxDecodeMinutes;
// The rates a file may declare or decode at. Below the floor each source sample would
// become more than 48 output samples (a 96-byte header promising hours of output);
// above the ceiling no audio format writes.
inline constexpr std::uint32_t kMinSourceRate = 1000;
inline constexpr std::uint32_t kMaxSourceRate = 768000;
inline constexpr std::string_view kDecodeLog = "brannock_lib::soundboard::decode";

// What a decode does with damage. skip: a bad packet is left out and a container cut
// short ends where its data ends, so a partly corrupt file plays what survives. refuse:
// the whole file must decode (an import keeps the file for good): a bad packet, an
// incomplete one or a file that ends before its header says fails with the decoder's
// reason.
enum class DecodeDamage { skip, refuse };

// One decoded file, mono.
struct DecodedClip {
    std::string name;            // the file name with its extension, or "clip"
    std::vector<float> samples;  // mono, 48 kHz, not clipped or normalised
};

// A readable, seekable byte stream. Read errors are the system's text.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to out.size() bytes; 0 at the end.
    virtual Result<std::size_t> read(std::span<std::byte> out) = 0;
    // whence: SEEK_SET, SEEK_CUR or SEEK_END; the new position.
    virtual Result<std::uint64_t> seek(std::int64_t offset, int whence) = 0;
    virtual std::optional<std::uint64_t> size() = 0;
};

// Bytes held in memory (type-to-speak's synthesised WAV, tests).
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
    Result<std::size_t> read(std::span<std::byte> out) override;
    Result<std::uint64_t> seek(std::int64_t offset, int whence) override;
    std::optional<std::uint64_t> size() override { return bytes_.size(); }

private:
    std::span<const std::byte> bytes_;
    std::uint64_t pos_ = 0;
};

// The clip name of a path: its final component, or "clip" without one.
std::string clip_name_of(const std::filesystem::path& path);
// The extension hint of a path: the text after the last "." of the final component
// when that "." is not its first character; case kept.
std::optional<std::string> extension_hint_of(const std::filesystem::path& path);

// Opens a local regular file for reading (a descriptor the caller closes); a folder,
// device or pipe is refused without blocking on it. The error is the system's text.
Result<int> open_regular_file(const std::filesystem::path& path);

// Decodes a local regular file to mono 48 kHz.
Result<DecodedClip> decode_audio_file(const std::filesystem::path& path, DecodeDamage damage = DecodeDamage::skip);
// The channel count that asks for the source's own: one for a mono source, else two.
inline constexpr unsigned kSourceChannels = 0;

// Decodes a local regular file into `channels` (1, 2 or kSourceChannels) channels at
// 48 kHz; "Could not open <path>: <reason>" when it cannot be opened.
Result<std::vector<std::vector<float>>> decode_audio_file_channels(const std::filesystem::path& path, unsigned channels,
                                                                   DecodeDamage damage = DecodeDamage::skip);

// Decodes a file imported to be heard (a sound, an ambience, a reference clip, a backing
// track) as decode_audio_file_channels does; one that holds nothing to hear (silence.hpp)
// is refused: "<path> is silent: nothing to play".
Result<std::vector<std::vector<float>>> decode_audible_file(const std::filesystem::path& path, unsigned channels,
                                                            DecodeDamage damage);

// Whether a local regular file is audio this decoder would start on: its container,
// track, codec, rate and stated length pass, without decoding it (milliseconds). The
// error is the one decode_audio_file would give.
Status probe_audio_file(const std::filesystem::path& path);

// Decodes a byte source into `channels` (1, 2 or kSourceChannels) channels at 48 kHz,
// all of one length. `hint` is a file extension that helps the format probe; `display` names the
// source in error texts.
Result<std::vector<std::vector<float>>> decode_with_probe(ByteSource& source, std::optional<std::string> hint,
                                                          std::string_view display, unsigned channels,
                                                          DecodeDamage damage = DecodeDamage::skip);

// The whole-signal resampler to 48 kHz (windowed sinc, 64 taps, weights normalised
// by their sum). Weights are computed once per distinct phase when the rate gives at
// most a few thousand phases; results match the per-sample formula to within 1e-6 of
// full scale.
std::vector<float> resample_to_48k(std::span<const float> input, std::uint32_t source_rate);

}  // namespace bnk::audiofile
