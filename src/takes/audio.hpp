#pragma once
// A take opened for reading: a plain 48 kHz WAV (one or two channels) is streamed,
// anything else is decoded whole to 48 kHz in its own channels (one, or the first two).
// Jobs read it block by block.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "replay/wav.hpp"
#include "result.hpp"

namespace bnk::takes {

inline constexpr std::size_t kWavBlockFrames = 4096;

class TakeAudio {
public:
    std::string path;            // as displayed
    std::uint16_t channels = 2;  // 1 or 2
    std::uint64_t total_frames = 0;

    bool streamed() const { return wav_.has_value(); }
    // Back to the first frame (the WAV is opened again).
    Status rewind();

private:
    friend Result<TakeAudio> open_take_audio(const std::filesystem::path&);
    friend Status read_take_frames(TakeAudio&, std::size_t, std::vector<float>&);
    friend Status seek_take_audio(TakeAudio&, std::uint64_t);
    std::filesystem::path file_;
    std::optional<replay::WavInput> wav_;
    std::vector<float> decoded_;  // interleaved, `channels` per frame
    std::size_t pos_ = 0;         // in values
};

Result<TakeAudio> open_take_audio(const std::filesystem::path& path);

// Any audio file the decoder reads, as (left, right) at 48 kHz: a mono source on both,
// channels past the second dropped; one that holds nothing to hear is refused.
Result<std::pair<std::vector<float>, std::vector<float>>> load_song_audio(const std::filesystem::path& path);

// Up to `frames` interleaved frames from the current position into `buffer` (emptied
// first); an empty buffer is the end.
Status read_take_frames(TakeAudio& audio, std::size_t frames, std::vector<float>& buffer);

// Each whole frame of `interleaved` appended to `mono` as the average of its channels.
void append_mono(std::span<const float> interleaved, std::size_t channels, std::vector<float>& mono);
// Moves to a frame from the start (held to the end).
Status seek_take_audio(TakeAudio& audio, std::uint64_t frame);

// The next block of at most 4096 frames as interleaved stereo (mono doubled); an empty
// output is the end. `scratch` is reused between calls.
Status read_wav_block(TakeAudio& audio, std::vector<float>& scratch, std::vector<float>& output);

}  // namespace bnk::takes
