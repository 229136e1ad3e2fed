#pragma once
// The "transcribe" job: the take resampled to 16 kHz mono 16-bit for the recogniser
// (whisper.cpp's command-line program, run as a child with its progress read from its
// standard error), its result turned into a transcript and written beside the take.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "takes/jobs.hpp"
#include "takes/transcript.hpp"
#include "takes/whisper.hpp"

namespace bnk::takes {

class TakeAudio;

// Past 4 hours at 48 kHz a take is transcribed only that far.
inline constexpr std::uint64_t kMaxTranscribeFrames = 691'200'000;
inline constexpr std::size_t kWhisperTaps = 63;
inline constexpr std::size_t kKeptStderrLines = 12;

struct TranscribeJob {
    std::string take_name;
    std::filesystem::path audio_file;
    std::filesystem::path folder;
    std::filesystem::path whisper_cli;
    // What the transcript names as its engine's version (whisper_runtime_version).
    std::string whisper_version{kWhisperRuntimeVersion};
    std::filesystem::path model_file;
    const WhisperModel* model = nullptr;
    unsigned threads = 3;
    std::string language = "auto";
    // How much of the take is transcribed at most (4 hours).
    std::uint64_t max_frames = kMaxTranscribeFrames;
};

struct WhisperStderr {
    std::atomic<std::uint32_t> percent{0};
    std::mutex m;
    std::vector<std::string> last_lines;
};

// The low-pass filter before the decimation by 3 (cut-off 0.15 of the input rate).
std::vector<float> whisper_filter_taps();
// Writes the take as 16 kHz mono 16-bit PCM, stopping after the block that reaches
// `max_frames`; the frames read from the take.
Result<std::uint64_t> write_whisper_input(TakeAudio& audio, const std::filesystem::path& wav, const JobContext& ctx,
                                          std::uint64_t max_frames = kMaxTranscribeFrames);
// Drains the recogniser's standard error: progress lines set the percent, the last 12
// other lines are kept. Closes `fd` at the end.
void read_whisper_stderr(int fd, WhisperStderr& out);

struct TranscribeOutcome {
    Transcript transcript;
    std::vector<std::string> files;
    bool cut = false;  // the take is longer than what was transcribed
};
Result<TranscribeOutcome> transcribe_take(const TranscribeJob& job, TakeAudio& audio, const JobContext& ctx);
// The job's result; its "note" says when only the first 4 hours were transcribed.
Result<nlohmann::json> run_transcribe_job(const TranscribeJob& job, const JobContext& ctx);

inline constexpr std::string_view kTranscribeCutNote =
    "The take is longer than 4 hours: only its first 4 hours were transcribed";

}  // namespace bnk::takes
