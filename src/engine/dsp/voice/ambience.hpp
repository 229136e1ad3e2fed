#pragma once
// Ambience files: the "ambience" folder of the application-data folder, importing and
// listing its sounds, and the engine's loader that decodes the chosen one off the audio
// thread and hands it to the voice block.
#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::engine {
struct EngineCore;
struct EngineParams;
class EngineShared;
namespace dsp {
struct AmbienceClip;
}
}  // namespace bnk::engine

namespace bnk::engine::voice {

inline constexpr std::array<std::string_view, 6> AMBIENCE_EXTENSIONS{"wav", "mp3", "flac", "ogg", "m4a", "aiff"};

// The text after the last dot of a file name; none without a dot, when the only dot
// leads, or for "..".
std::string_view file_extension(std::string_view file_name);

// Copies a file the user picked into a folder under its own name (over a file of that
// name; nothing when it already is that file). Errors: "<source> is not a file",
// "Only <a / b> files can be imported here", "Could not create <folder>: <error>",
// "Bad file name", "Could not copy <source>: <error>". A failed copy leaves nothing.
Result<std::string> import_into_folder(const std::filesystem::path& folder, const std::filesystem::path& source,
                                       std::span<const std::string_view> allowed);

Result<std::filesystem::path> ambience_dir();
// Decodes the file to prove it is audio, then imports it; answers the stored name.
Result<std::string> import_ambience(const std::filesystem::path& source);
// The sound files of the folder, sorted; a missing or unreadable folder gives none.
std::vector<std::string> list_ambience_files(const std::filesystem::path& dir);

// Decodes a sound file to 48 kHz mono (the decoder's text on failure).
Result<std::shared_ptr<const dsp::AmbienceClip>> decode_ambience(const std::filesystem::path& path);
// Looks a chosen name up in the folder and decodes it. A name that is not a file there
// (or is not a plain file name) answers "Ambience file "<name>" is not in the ambience folder".
Result<std::shared_ptr<const dsp::AmbienceClip>> load_ambience_file(const std::filesystem::path& dir,
                                                                   std::string_view name);

// Installs the decoder as the engine's ambience loader, which loads the configured clip
// once (the engine's load_ambience_clip and engine_apply_params do the rest).
void install_voice_resources(EngineShared& engine);

}  // namespace bnk::engine::voice
