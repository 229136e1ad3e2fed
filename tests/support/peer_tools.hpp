#pragma once
// Other people's programs as the judges of the files we write: ffprobe reads what a file
// claims, ffmpeg decodes it in full and measures its loudness, xmllint checks XML against
// a published schema. A tool that is missing fails the test (scripts/setup installs
// them); nothing here skips.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bnk::test_support {

struct ToolRun {
    int status = -1;  // exit status; 127 when the program could not be started
    std::string out;
    std::string err;
};

// Runs a program found on PATH with these arguments (no shell), its output captured.
ToolRun run_tool(const std::vector<std::string>& argv);

// What ffprobe says about a file's first audio stream and its container.
struct ProbedAudio {
    std::string format;  // the container, as ffprobe names it ("wav", "mp3", "mov,mp4,...")
    std::string codec;   // "pcm_f32le", "mp3", "aac", ...
    int rate = 0;
    int channels = 0;
    std::string layout;  // "mono", "stereo", ... ("" when the file names none)
    double duration = 0.0;  // seconds, from the container or stream
    std::map<std::string, std::string> tags;  // container and stream tags, keys lower-cased
};

// The probe, or the tool's complaint in `error`.
std::optional<ProbedAudio> probe_audio(const std::filesystem::path& file, std::string* error = nullptr);

// The whole file decoded by ffmpeg to interleaved 32-bit float at the file's own rate,
// or nothing with ffmpeg's complaint in `error` (any decode error counts, not only a
// failure to start).
std::optional<std::vector<float>> decode_with_ffmpeg(const std::filesystem::path& file, int channels,
                                                     std::string* error = nullptr);

// Integrated loudness (LUFS), loudness range (LU) and true peak (dBTP) as ffmpeg's ebur128
// filter measures them.
struct MeasuredLoudness {
    double integrated = 0.0;
    double true_peak_db = 0.0;
    double range = 0.0;
};
std::optional<MeasuredLoudness> measure_with_ebur128(const std::filesystem::path& file, std::string* error = nullptr);

// xmllint --noout --schema: empty when the file validates, else xmllint's complaint.
std::string schema_errors(const std::filesystem::path& xml, const std::filesystem::path& xsd);

// The third-party peers shared with the checkout (../shared/peers from its root).
std::filesystem::path peers_dir();

}  // namespace bnk::test_support
