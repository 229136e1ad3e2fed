#pragma once
// The render's work folder: the six steps with their labels and progress shares, each
// step's narrowed progress context, and the mono step files (48 kHz, 32-bit float)
// read and written through the recordings' WAV reader and writer.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"
#include "takes/jobs.hpp"

namespace bnk::audiofile {
class WavInput;
}
namespace bnk::replay {
using audiofile::WavInput;
}

namespace bnk::sing::render {

inline constexpr std::uint32_t kRenderRate = 48'000;
inline constexpr std::string_view kWorkFolder = ".work";

struct RenderStep {
    std::string_view id;
    std::string_view label;
    float start;
    float end;
};

inline constexpr std::array<RenderStep, 6> RENDER_STEPS = {{
    {"clean", "Cleaning up your voice", 0.00f, 0.10f},
    {"tune", "Tuning your voice", 0.10f, 0.32f},
    {"vocal", "Shaping your voice", 0.32f, 0.48f},
    {"space", "Adding space", 0.48f, 0.56f},
    {"mix", "Mixing with the music", 0.56f, 0.74f},
    {"master", "Finishing", 0.74f, 1.00f},
}};

enum StepIndex : std::size_t { kClean = 0, kTune, kVocal, kSpace, kMix, kMaster };

// The label of a step id, or the id itself.
std::string_view step_label(std::string_view id);

// The step's share of the job's range, showing its label.
takes::JobContext step_context(const takes::JobContext& ctx, std::size_t step);

// Room for n samples in `samples`. A buffer as long as a take asks for huge pages, so its
// first touch costs a handful of page faults instead of one per 4 KiB.
void reserve_samples(std::vector<float>& samples, std::size_t n);

// Every sample of an opened reader, interleaved, with the channel count; a read that
// ends before the data does is the reader's error.
Result<std::pair<std::vector<float>, std::uint16_t>> read_wav_samples(replay::WavInput& reader);

// A step file as one channel (frames averaged; a trailing partial frame dropped). One
// that holds fewer samples than its header promises is refused.
Result<std::vector<float>> read_mono_wav(const std::filesystem::path& path);

// A take as one channel at 48 kHz, opened as the take tools open it (open_take_audio):
// a take they refuse, cut short or unreadable, is refused here with their reason.
Result<std::vector<float>> read_take_mono(const std::filesystem::path& path);

// The partial file for a step's output: the previous output moved aside when there is
// one (a plain file with a single link), for the writer to overwrite, so its disk blocks
// and cached pages serve again. Until the partial is finished the output is missing, and
// the cache runs its step again.
std::filesystem::path take_over_step_file(const std::filesystem::path& path);

// Writes "<path>.part" (over the previous file) and moves it into place.
Status write_mono_wav(const std::filesystem::path& path, std::span<const float> samples);

// A regular file itself: not a folder, not a symbolic link, readable metadata.
bool is_plain_file(const std::filesystem::path& path);

// Moves a finished partial file over its final name, replacing it.
Status finish_step_file(const std::filesystem::path& partial, const std::filesystem::path& path);

}  // namespace bnk::sing::render
