/*
 * Keeps the ambience folder and turns its sound files into mono clips for the voice block. An
 * import first decodes the source in full as a test, then copies it in under its own name; loading
 * goes the other way, from a bare name to a path in the folder to a decoded clip. Both directions
 * share decode_clip and differ in how they treat damaged audio. Importing and listing share one
 * extension test, so a file that was imported is also listed. install_voice_resources gives the
 * engine its decoding callbacks, which must be set before it can load a clip or a neural model
 * through them.
 */
#include "engine/dsp/voice/ambience.hpp"
#include "engine/dsp/voice/neural/mod.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>

#include "audiofile/decode.hpp"
#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "engine/dsp/voice/mod.hpp"
#include "engine/dsp/voice/resource.hpp"
#include "engine/engine.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"

namespace bnk::engine::voice {

namespace fs = std::filesystem;

namespace {

// Changes only A to Z, whatever the locale; bytes of UTF-8 letters pass through untouched.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Only the file's side is lowered, so entries of allowed must be lower case without a dot:
// "Rain.WAV" matches "wav", but an entry "WAV" would match nothing.
bool allowed_extension(std::string_view file, std::span<const std::string_view> allowed) {
    const std::string ext = lower_ascii(file_extension(file));
    if (ext.empty()) return false;
    return std::find(allowed.begin(), allowed.end(), ext) != allowed.end();
}

std::string not_in_folder(std::string_view name) {
    return fmt::format("Ambience file \"{}\" is not in the ambience folder", name);
}

// whole: an import, whose file must decode to its end (a copy of it is kept) and be heard.
Result<std::shared_ptr<const dsp::AmbienceClip>> decode_clip(const fs::path& path, bool whole) {
    // A stored file is decoded with damaged parts skipped, so it still plays; an import with the
    // same damage is refused.
    auto decoded = whole ? audiofile::decode_audible_file(path, 1, audiofile::DecodeDamage::refuse)
                         : audiofile::decode_audio_file_channels(path, 1, audiofile::DecodeDamage::skip);
    if (!decoded) return fail(decoded.error());
    auto clip = std::make_shared<dsp::AmbienceClip>();
    clip->name = audiofile::clip_name_of(path);
    // One channel was asked for above, so the mono samples are at index 0; they are moved, not
    // copied.
    clip->samples = std::move((*decoded)[0]);
    // A float file may hold samples that are not numbers; one would stay in the voice
    // effects' state for good, so it plays as silence.
    for (float& v : clip->samples)
        if (!std::isfinite(v)) v = 0.0f;
    return std::shared_ptr<const dsp::AmbienceClip>(std::move(clip));
}

}  // namespace

// The result is a view into name and lives no longer than it. Case is kept: "a.b.WAV" gives "WAV",
// while "rain." and ".wav" both give an empty view.
std::string_view file_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    return name.substr(dot + 1);
}

// Checks the source and its extension before creating the folder, so a refused file leaves the
// disk unchanged.
Result<std::string> import_into_folder(const fs::path& folder, const fs::path& source,
                                       std::span<const std::string_view> allowed) {
    const std::string shown = bnk::json::excerpt(settings::path_text(source), bnk::json::kExcerptPathChars);
    std::error_code ec;
    const auto st = fs::status(source, ec);
    if (ec || !fs::is_regular_file(st)) return fail(fmt::format("{} is not a file", shown));
    const std::string file = source.filename().string();
    if (!allowed_extension(file, allowed)) {
        std::string list;
        for (std::size_t i = 0; i < allowed.size(); ++i) list += (i ? " / " : "") + std::string(allowed[i]);
        return fail(fmt::format("Only {} files can be imported here", list));
    }
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", settings::path_text(folder), ec.message()));
    if (file.empty()) return fail("Bad file name");
    const fs::path dest = folder / file;
    // The same file under another spelling (a link, "..", another mount) is not copied
    // onto itself.
    if (fs::equivalent(source, dest, ec) && !ec) return file;
    // The process id keeps two processes apart and the counter two threads, so parallel imports of
    // one name never write to the same part file, as in ".rain.wav.4711-0.part". Its extension is
    // "part", so list_ambience_files passes over it.
    static std::atomic<std::uint64_t> counter{0};
    const fs::path part =
        folder / ("." + file + "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".part");
    // The comparison above may set ec when dest does not exist yet; that is not a copy error.
    ec.clear();
    fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec);
    // The rename stays within one folder, so dest holds either its old content or the complete new
    // one.
    if (!ec) fs::rename(part, dest, ec);
    if (ec) {
        // A separate code, so that the clean-up does not overwrite the cause reported below.
        std::error_code ignored;
        fs::remove(part, ignored);
        return fail(fmt::format("Could not copy {}: {}", shown, ec.message()));
    }
    return file;
}

Result<fs::path> ambience_dir() {
    auto d = settings::app_data_dir();
    if (!d) return fail(d.error());
    return *d / "ambience";
}

Result<std::shared_ptr<const dsp::AmbienceClip>> decode_ambience(const fs::path& path) {
    return decode_clip(path, false);
}

Result<std::string> import_ambience(const fs::path& source) {
    // The clip is dropped at once; decoding only proves that the file can be heard. It runs before
    // the extension check, so a file failing both gets the decoder's message.
    if (auto clip = decode_clip(source, true); !clip) return fail(clip.error());
    auto dir = ambience_dir();
    if (!dir) return fail(dir.error());
    return import_into_folder(*dir, source, AMBIENCE_EXTENSIONS);
}

std::vector<std::string> list_ambience_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    // An error while stepping ends the loop and keeps the names found so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        if (it->is_directory(dec)) continue;
        const std::string name = it->path().filename().string();
        if (allowed_extension(name, AMBIENCE_EXTENSIONS)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

Result<std::shared_ptr<const dsp::AmbienceClip>> load_ambience_file(const fs::path& dir, std::string_view name) {
    // Only a plain file name of the folder: nothing from outside may point elsewhere.
    const fs::path rel(name);
    // Checked before the name is joined to dir, because "../x" would leave the folder and an
    // absolute path would replace dir altogether.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || rel.filename() != rel)
        return fail(not_in_folder(name));
    const fs::path path = dir / rel;
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return fail(not_in_folder(name));
    return decode_ambience(path);
}

void install_voice_resources(EngineShared& engine) {
    // The engine checks that a chosen name lies in the ambience folder; this decodes it.
    VoiceLoaders loaders;
    // The callback's second argument is not needed here; the clip takes its name from the path.
    loaders.decode_ambience = [](const fs::path& path, const std::string&) { return decode_ambience(path); };
    loaders.load_neural = [](const NeuralVoiceConfig& config) { return neural::load_voice_model(config); };
    set_voice_loaders(engine, std::move(loaders));
}

}  // namespace bnk::engine::voice
