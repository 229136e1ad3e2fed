/*
 * Turns a text reference to a take into a ResolvedTake: the audio file to read, the folder for
 * results and the kind of take. resolve_with picks the resolver by prefix, or tries them in turn
 * for a bare name. The base folder comes in as a function, so resolve_take and resolve_take_in
 * share the same path with the real folder or a given one. resolve_take_from_outside adds a limit
 * on plain files, which must lie under the Music folder. The busy checks are separate, and callers
 * run them on a take already resolved.
 */
#include "takes/resolve.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "json/excerpt.hpp"
#include "replay/mod.hpp"
#include "replay/recordings.hpp"
#include "replay/saved.hpp"
#include "settings_files/files.hpp"
#include "soundboard/library.hpp"
#include "takes/recordings.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecording = "recording:";
constexpr std::string_view kReplay = "replay:";
constexpr std::string_view kFile = "file:";

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}

bool is_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && !ec;
}

using BaseFn = std::function<Result<fs::path>()>;

Result<ResolvedTake> resolve_with(const BaseFn& base_folder, std::string_view reference, bool prefer_vod);

// The name is validated before it is joined to a path, and the base folder is asked for only after
// that.
Result<ResolvedTake> resolve_recording(const BaseFn& base_folder, std::string_view reference, bool prefer_vod) {
    auto name = validate_take_name(reference.substr(kRecording.size()));
    if (!name) return fail(name.error());
    auto base = base_folder();
    if (!base) return fail(base.error());
    const fs::path recordings = *base / "Recordings";
    const fs::path folder = recordings / *name;
    // A link that leads out of the Recordings folder is not one of its recordings.
    if (!is_folder(folder) || !replay::path_inside(recordings, folder))
        return fail(fmt::format("There is no recording called \"{}\"", bnk::json::excerpt(*name)));
    fs::path audio;
    // A wanted VOD mix has no fallback: without "vod-mix.wav" the call fails. Otherwise
    // "stream-mix.wav" is taken, then "mic.wav".
    if (prefer_vod) {
        if (!is_file_at(folder / "vod-mix.wav")) return fail("This recording has no VOD mix");
        audio = folder / "vod-mix.wav";
    } else if (is_file_at(folder / "stream-mix.wav")) {
        audio = folder / "stream-mix.wav";
    } else if (is_file_at(folder / "mic.wav")) {
        audio = folder / "mic.wav";
    } else {
        return fail("This recording has no stream mix yet (still being made?)");
    }
    return ResolvedTake{std::string(reference), *name, audio, folder, folder, "recording"};
}

Result<ResolvedTake> resolve_replay(const BaseFn& base_folder, std::string_view reference) {
    std::string_view rest = reference.substr(kReplay.size());
    // "replay:Jam" and "replay:Jam.wav" name the same replay. A bare ".wav" leaves an empty name,
    // which validate_take_name refuses.
    if (rest.size() >= 4 && rest.ends_with(".wav")) rest.remove_suffix(4);
    auto name = validate_take_name(rest);
    if (!name) return fail(name.error());
    auto base = base_folder();
    if (!base) return fail(base.error());
    const fs::path replays = *base / "Replays";
    const fs::path file = replays / (*name + ".wav");
    if (!is_file_at(file) || !replay::path_inside(replays, file))
        return fail(fmt::format("There is no replay called \"{}\"", bnk::json::excerpt(*name)));
    // The "<name> stems" folder is where results go; whether it exists is not checked here.
    return ResolvedTake{std::string(reference), *name, file, replays / (*name + " stems"), std::nullopt, "replay"};
}

// The base folder plays no part, so a file resolves even when that folder cannot be found.
// "/a/b/Song.flac" gives the name "Song" and the output folder "/a/b".
Result<ResolvedTake> resolve_file(std::string_view reference) {
    const std::string text = soundboard::trim_unicode(reference.substr(kFile.size()));
    const fs::path path(text);
    // Only a regular file (after links) is a take: not a folder, a device or a pipe.
    if (!is_file_at(path))
        return fail(fmt::format("{} is not a file",
                                bnk::json::excerpt(settings::path_text(path), bnk::json::kExcerptPathChars)));
    // A relative path of one part, such as "Song.wav", has an empty parent and is refused even if
    // the file exists.
    const fs::path parent = path.parent_path();
    if (parent.empty()) return fail("The file has no folder");
    return ResolvedTake{std::string(reference), path.stem().string(), path, parent, std::nullopt, "file"};
}

// prefer_vod matters only to recordings; replays and files ignore it.
Result<ResolvedTake> resolve_with(const BaseFn& base_folder, std::string_view reference, bool prefer_vod) {
    if (reference.starts_with(kRecording)) return resolve_recording(base_folder, reference, prefer_vod);
    if (reference.starts_with(kReplay)) return resolve_replay(base_folder, reference);
    if (reference.starts_with(kFile)) return resolve_file(reference);
    const std::string trimmed = soundboard::trim_unicode(reference);
    if (!trimmed.empty() && reference.find("..") == std::string_view::npos) {
        // A recording wins over a replay of the same name. Errors from these attempts are dropped,
        // so with prefer_vod a recording lacking a VOD mix falls through to the replay. The result
        // carries the full prefixed reference, "recording:Jam" for "Jam".
        if (auto r = resolve_recording(base_folder, fmt::format("{}{}", kRecording, reference), prefer_vod)) return r;
        if (auto r = resolve_replay(base_folder, fmt::format("{}{}", kReplay, reference))) return r;
        const fs::path p(trimmed);
        // Only an absolute path may go without the "file:" prefix.
        if (p.is_absolute() && is_file_at(p)) return resolve_file(fmt::format("{}{}", kFile, reference));
    }
    return fail(fmt::format("\"{}\" is not a take (recording:<name>, replay:<name> or file:<path>)",
                            bnk::json::excerpt(reference)));
}

}  // namespace

Result<std::string> validate_take_name(std::string_view name) {
    // Callers must use the returned name, which is trimmed: " Jam " becomes "Jam". The explicit
    // length 4 keeps the NUL in the set of refused characters. Two dots in a row are refused
    // anywhere, so "a..b" fails too.
    const std::string trimmed = soundboard::trim_unicode(name);
    // "." would name the Recordings folder itself; a NUL would cut the path short.
    if (trimmed.empty() || trimmed == "." || trimmed.find_first_of(std::string_view("/:\\\0", 4)) != std::string::npos ||
        trimmed.find("..") != std::string::npos)
        return fail(fmt::format("\"{}\" is not a take name", bnk::json::excerpt(name)));
    return trimmed;
}

Result<ResolvedTake> resolve_take(std::string_view reference, bool prefer_vod) {
    return resolve_with([] { return replay::replay_base_folder(); }, reference, prefer_vod);
}

Result<ResolvedTake> resolve_take_from_outside(std::string_view reference, bool prefer_vod) {
    auto take = resolve_take(reference, prefer_vod);
    // Recordings and replays pass unchanged, since their resolvers have already checked that they
    // lie inside their own folders.
    if (!take || take->kind != "file") return take;
    auto base = replay::replay_base_folder();
    if (!base) return fail(base.error());
    // The Music folder itself (the base folder is its "Brannock"): results go beside the file.
    std::error_code ec;
    // Links in the Music path are resolved too, because the opened file's path read below has
    // none, and the two are compared part by part.
    const fs::path music = fs::canonical(base->parent_path(), ec);
    constexpr std::string_view kRefused = "That file is not in a folder this action may read.";
    if (ec) return fail(std::string(kRefused));
    // The file is opened once and the check made on what was opened: a link swapped in
    // after a check of the text would lead elsewhere.
    const int fd = ::open(take->audio_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail("That file does not exist.");
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The kernel's link for the descriptor gives the path of what was really opened. A failure is
    // left in ec and tested after the descriptor is closed.
    const fs::path opened = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
    ::close(fd);
    if (!regular) return fail("That is not a file.");
    // With music "/m/Music", "/m/Music/Band/a.wav" gives "Band/a.wav" and is accepted, while
    // "/m/Other/a.wav" gives "../Other/a.wav", whose first part ".." refuses it.
    const fs::path rel = opened.lexically_relative(music);
    if (ec || !opened.is_absolute() || rel.empty() || rel.is_absolute() || *rel.begin() == "..")
        return fail(std::string(kRefused));
    // From here on the take is the opened file's own path, never the text again.
    take->reference = fmt::format("{}{}", kFile, opened.string());
    take->audio_file = opened;
    take->output_folder = opened.parent_path();
    return take;
}

Result<ResolvedTake> resolve_take_in(const fs::path& base, std::string_view reference, bool prefer_vod) {
    return resolve_with([base]() -> Result<fs::path> { return base; }, reference, prefer_vod);
}

Status check_take_not_busy_with(const ResolvedTake& take, const std::optional<std::string>& running_session) {
    // Replays and plain files are never busy.
    if (take.kind != "recording" || !take.recording_folder) return {};
    // The recording's own entry: busy without a readable manifest or while it runs.
    const auto folder = replay::summarize_recording_folder(*take.recording_folder);
    if (folder.incomplete || (running_session && *running_session == take.name)) return fail(std::string(kTakeBusy));
    return {};
}

Status check_take_not_busy(const ResolvedTake& take) {
    // Returns early so that the replay module's lock is not taken for takes that cannot be busy.
    if (take.kind != "recording") return {};
    return check_take_not_busy_with(take, running_session_name());
}

}  // namespace bnk::takes
