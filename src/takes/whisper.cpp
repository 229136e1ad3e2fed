#include "takes/whisper.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "engine/dsp/voice/neural/mod.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;

namespace {

bool regular_not_link(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular && !ec;
}

// The library may be a link to its versioned file, as installed libraries are.
bool library_beside(const fs::path& bin) {
    std::error_code ec;
    for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != "libwhisper.so" && !name.starts_with("libwhisper.so.")) continue;
        std::error_code sec;
        if (fs::is_regular_file(it->path(), sec)) return true;
    }
    return false;
}

}  // namespace

const WhisperModel* find_whisper_model(std::string_view id) {
    for (const auto& m : WHISPER_MODELS)
        if (m.id == id) return &m;
    return nullptr;
}

std::optional<fs::path> whisper_models_dir() {
    auto dir = engine::voice::neural::models_dir();
    if (!dir) return std::nullopt;
    return *dir / "whisper";
}

std::optional<fs::path> whisper_cli_path() {
    auto dir = whisper_models_dir();
    if (!dir) return std::nullopt;
    return *dir / "bin" / kWhisperProgram;
}

bool whisper_runtime_installed() {
    const auto cli = whisper_cli_path();
    if (!cli || !regular_not_link(*cli)) return false;
    return library_beside(cli->parent_path());
}

std::optional<fs::path> find_whisper_runtime() {
    if (whisper_runtime_installed()) return whisper_cli_path();
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // Only absolute folders: a relative PATH entry would run whatever the current folder holds.
        if (dir.empty() || dir.front() != '/') continue;
        const fs::path candidate = fs::path(dir) / kWhisperProgram;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

bool whisper_model_installed(const WhisperModel& model) {
    const auto dir = whisper_models_dir();
    if (!dir) return false;
    std::error_code ec;
    const auto size = fs::file_size(*dir / model.file, ec);
    return !ec && size == model.bytes;
}

WhisperStatus whisper_status() {
    WhisperStatus s;
    const auto runtime = find_whisper_runtime();
    s.runtimeInstalled = runtime.has_value();
    if (runtime) s.runtimePath = runtime->string();
    s.runtimeVersion = std::string(kWhisperRuntimeVersion);
    s.runtimeBytes = kWhisperRuntimeBytes;
    s.licence = std::string(kWhisperLicence);
    for (const auto& m : WHISPER_MODELS)
        s.models.push_back({std::string(m.id), m.bytes, m.multilingual, whisper_model_installed(m), std::string(m.note)});
    return s;
}

}  // namespace bnk::takes
