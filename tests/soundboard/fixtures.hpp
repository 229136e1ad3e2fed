#pragma once
// Audio files made by the tests themselves: plain WAV written by hand, everything else
// encoded with FFmpeg's encoders and muxers.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace bnk::test {

// Interleaved 16-bit PCM WAV.
void write_wav_s16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                   std::span<const std::int16_t> interleaved);
// Interleaved 8-bit unsigned WAV of `frames` frames of silence (128), written in chunks.
void write_wav_u8_silence(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t frames);

// Encodes interleaved float samples with an FFmpeg encoder into a container.
// muxer: "mp3", "adts", "ipod", "flac", "ogg", "wav", "aiff"; codec: "libmp3lame", "aac",
// "flac", "libvorbis", "adpcm_ima_wav", "adpcm_ms", "pcm_s16be", ...
Status encode_audio(const std::filesystem::path& path, const std::string& muxer, const std::string& codec,
                    int rate, int channels, std::span<const float> interleaved);

// A mono FLAC whose frames run at `rate` while its header (STREAMINFO) states
// `header_rate`: one second of a 440 Hz sine.
Status write_flac_stating_rate(const std::filesystem::path& path, int rate, std::uint32_t header_rate);

// `frames` frames of a sine of `freq` Hz and peak `amp` on every channel.
std::vector<float> sine(int rate, int channels, std::size_t frames, double freq, float amp);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace bnk::test
