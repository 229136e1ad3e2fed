#pragma once
// What containers' headers say about a file, read straight from its bytes where the
// decoding library keeps it from us or takes a file that breaks off for a shorter whole
// one. Each reads headers only, never the samples, and allocates nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "audiofile/decode.hpp"

namespace bnk::audiofile {

// What a RIFF/RF64 WAVE file's headers declare: its rate as written (the library keeps
// rates in a signed int, so 4 GHz would read as negative) and the bytes of samples it
// promises against those it holds. Nothing for a file that is no WAVE.
struct WavDeclared {
    std::optional<std::uint32_t> rate;
    std::uint64_t promised = 0;  // bytes of samples; 0 when the writer never knew
    std::uint64_t held = 0;      // of them in the file
};
std::optional<WavDeclared> scan_wav(ByteSource& source);
// The text saying how much of its samples a WAV misses, or nothing when it holds them all.
std::optional<std::string> wav_cut_short(const WavDeclared& wav);

// A part of a container that the file ends inside: the bytes it holds of those it declares.
struct CutPart {
    std::string part;  // "last page", "moov box", ...
    std::uint64_t held = 0;
    std::uint64_t declared = 0;
};
// An Ogg file's pages walked from the one at `at` (a page the reader delivered) to the
// file's end. The reader takes a page the file ends inside for the end of the stream.
// Nothing when the pages end with the file, or something other than a page follows.
std::optional<CutPart> ogg_cut(ByteSource& source, std::uint64_t at);
// An MP4's top-level boxes walked from its start: the reader plays what its index and
// data hold and passes over a box the file ends inside. The movie or media box that
// breaks off, or nothing.
std::optional<CutPart> mp4_cut(ByteSource& source);

// The bytes an MPEG layer III frame's header says the frame holds; 0 for anything else
// (free format, another layer, no header). The raw MP3 reader hands on a frame cut off
// by the file's end as it is, shorter than its header says.
std::size_t mp3_frame_bytes(std::span<const std::uint8_t> frame);

// The rate a FLAC STREAMINFO block states (as a track's extra data holds it, with or
// without the "fLaC" marker and block header); 0 when there is none.
std::uint32_t flac_streaminfo_rate(std::span<const std::uint8_t> info);

}  // namespace bnk::audiofile
