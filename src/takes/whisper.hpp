#pragma once
// Where the speech recogniser (whisper.cpp's command-line program and its shared
// libraries) and its ggml models live, and whether they are installed. Nothing here
// downloads or runs anything.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/install_layout.hpp"

namespace bnk::takes {

struct WhisperModel {
    std::string_view id;
    std::string_view file;
    std::string_view note;
    std::uint64_t bytes;
    bool multilingual;
};

inline constexpr std::array<WhisperModel, 6> WHISPER_MODELS{{
    {"tiny.en", "ggml-tiny.en.bin", "Fastest, English only; rough on names and mumbling", 77'704'715, false},
    {"tiny", "ggml-tiny.bin", "Fastest, any language", 77'691'713, true},
    {"base.en", "ggml-base.en.bin", "The usual choice for English: about twice tiny's time, clearly better", 147'964'211, false},
    {"base", "ggml-base.bin", "Any language, a good balance", 147'951'465, true},
    {"small.en", "ggml-small.en.bin", "Best here for English; slow on a CPU (a long show takes a while)", 487'614'201, false},
    {"small", "ggml-small.bin", "Best here for other languages; slow on a CPU", 487'601'967, true},
}};

// The release the runtime download installs (where one is published).
inline constexpr std::string_view kWhisperRuntimeVersion = "v1.9.2";
inline constexpr std::uint64_t kWhisperRuntimeBytes = 8'194'445;
inline constexpr std::string_view kWhisperProgram = "whisper-cli";
inline constexpr std::string_view kWhisperLicence =
    "whisper.cpp and the ggml models are MIT licensed (github.com/ggerganov/whisper.cpp, models from "
    "huggingface.co/ggerganov/whisper.cpp); the recogniser is built with Brannock from whisper.cpp's pinned source, "
    "the models are downloaded on request and checked against pinned SHA-256 digests.";

// The model whose id equals `id` exactly (case-sensitive), or nothing.
const WhisperModel* find_whisper_model(std::string_view id);

// models_dir()/"whisper", or nothing without an application-data folder.
std::optional<std::filesystem::path> whisper_models_dir();
// The program in "bin" of the models folder.
std::optional<std::filesystem::path> whisper_cli_path();
// The program is a regular file (not a link) and its library "libwhisper.so" (or a
// versioned "libwhisper.so.N") lies beside it.
bool whisper_runtime_installed();
// Where the recogniser that runs came from: the download into the models folder, the
// program's own build (installed beside it as a helper), or the user's PATH.
enum class WhisperOrigin { download, program, path };
// "download", "program", "path".
std::string_view whisper_origin_name(WhisperOrigin origin);

struct WhisperRuntime {
    std::filesystem::path cli;
    WhisperOrigin origin = WhisperOrigin::path;
};

// The recogniser a transcription runs: the downloaded one in the models folder, else the
// one built with the program (a helper of `layout`), else a "whisper-cli" the user
// installed on PATH.
std::optional<WhisperRuntime> find_whisper_runtime(const platform::InstallLayout& layout = platform::install_layout());
// The version a recogniser reports for itself ("whisper-cli --version"), or "unknown" when
// it names none (builds before the flag existed); asked once per program file.
std::string whisper_program_version(const std::filesystem::path& cli);
// The downloaded release's version, else what the program says of itself.
std::string whisper_runtime_version(const WhisperRuntime& runtime);

// The model file is there with exactly the listed size.
bool whisper_model_installed(const WhisperModel& model);

struct WhisperModelStatus {
    std::string id;
    std::uint64_t bytes = 0;
    bool multilingual = false;
    bool installed = false;
    std::string note;
};

struct WhisperStatus {
    bool runtimeInstalled = false;
    // The program that will run and where it came from (whisper_origin_name), or empty
    // when there is none.
    std::string runtimePath;
    std::string runtimeOrigin;
    // The downloaded release, or what the recogniser that runs says of itself.
    std::string runtimeVersion;
    std::uint64_t runtimeBytes = 0;
    std::vector<WhisperModelStatus> models;
    std::string licence;
};

WhisperStatus whisper_status(const platform::InstallLayout& layout = platform::install_layout());

}  // namespace bnk::takes
