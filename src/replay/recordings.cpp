// The recordings on disk: their list (read from each folder's manifest, or from what
// the folder holds when there is none) and their removal, refused while the recording
// runs or its mixes are being made.
#include "replay/recordings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "json/writer.hpp"
#include "replay/mod.hpp"
#include "replay/saved.hpp"
#include "settings_files/files.hpp"
#include "soundboard/library.hpp"

namespace bnk::replay {

namespace fs = std::filesystem;

namespace {

// A manifest larger than this is not a manifest this program wrote.
constexpr std::uintmax_t kManifestLimit = 16u << 20;

// Gives the whole file or nothing. The type is read without following links, so a link named like
// the manifest is refused, as is a folder. An empty regular file passes and gives an empty text,
// which is left to the parser to judge.
std::optional<std::string> read_small_file(const fs::path& p) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::regular || ec) return std::nullopt;
    const auto size = fs::file_size(p, ec);
    if (ec || size > kManifestLimit) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(size), '\0');
    // Asks for exactly the size seen above. If the file shrank in between, the read comes up
    // short, the stream fails and the half text is dropped by the next test.
    in.read(text.data(), static_cast<std::streamsize>(size));
    if (!in) return std::nullopt;
    return text;
}

// Whether two paths name the same folder, as written or once links are resolved.
bool same_folder(const fs::path& a, const fs::path& b) {
    // Equal spelling answers without touching the disk.
    if (a == b) return true;
    std::error_code ea, eb;
    // The weak form resolves as much of the path as exists, so a folder that is already gone can
    // still be compared.
    const auto ca = fs::weakly_canonical(a, ea);
    const auto cb = fs::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

}  // namespace

// Works in two passes: a scan of the folder gives the byte total and a track count guessed from
// file names, then a readable manifest replaces the guess. The total covers regular files directly
// in the folder; subfolders are not entered.
RecordingSummary summarize_recording_folder(const fs::path& folder) {
    RecordingSummary s;
    s.name = folder.filename().string();
    s.folder = settings::path_text(folder);
    std::uint64_t wavs = 0;
    std::error_code ec;
    // An error, at the start or between entries, ends the loop, and what was counted so far
    // stands.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        const std::string ext = it->path().extension().string();
        // The length test spares most names the lowering: ".WAV" has four bytes and matches once
        // lowered, ".wave" has five and does not.
        if (ext.size() == 4 && soundboard::lower_unicode(ext) == ".wav") ++wavs;
        if (sec || st.type() != fs::file_type::regular) continue;
        const auto size = it->file_size(sec);
        if (!sec) s.bytes += size;
    }
    // The answer for a folder without a usable manifest, set first so that each way of failing
    // below leaves it in place.
    s.incomplete = true;
    s.tracks = wavs;
    if (auto text = read_small_file(folder / "session.json")) {
        if (auto f = SessionFile::read(*text)) {
            s.durationS = f->durationS;
            s.tracks = f->tracks.size();
            s.hasVod = f->mixes.vod.has_value();
            s.stoppedBecause = f->stoppedBecause;
            // Cleared last, after the text was both read and parsed.
            s.incomplete = false;
        }
    }
    return s;
}

std::vector<RecordingSummary> scan_recording_folders(const fs::path& recordings) {
    std::vector<RecordingSummary> out;
    std::error_code ec;
    for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code for the entry, so one unreadable entry is skipped without ending
        // the loop, which watches `ec`.
        std::error_code sec;
        // Links are not followed: what they point to is not a recording of this folder.
        if (it->symlink_status(sec).type() != fs::file_type::directory || sec) continue;
        out.push_back(summarize_recording_folder(it->path()));
    }
    // Names are compared as plain text, descending. A name that extends another sorts above it, so
    // "A (2)" comes before "A".
    std::stable_sort(out.begin(), out.end(),
                     [](const RecordingSummary& a, const RecordingSummary& b) { return a.name > b.name; });
    return out;
}

// Fails when no base folder can be found. A Recordings folder that does not exist yet is no
// failure and gives an empty list.
Result<std::vector<RecordingSummary>> list_recordings() {
    auto base = replay_base_folder();
    if (!base) return fail(base.error());
    return scan_recording_folders(*base / "Recordings");
}

std::string recording_list_json(const std::vector<RecordingSummary>& list) {
    json::Writer w;
    w.begin_array();
    for (const auto& r : list) {
        w.begin_object();
        w.key("name").str(r.name);
        w.key("folder").str(r.folder);
        w.key("durationS").f64(r.durationS);
        w.key("tracks").u64(r.tracks);
        w.key("bytes").u64(r.bytes);
        w.key("hasVod").boolean(r.hasVod);
        w.key("stoppedBecause").opt_str(r.stoppedBecause);
        w.key("incomplete").boolean(r.incomplete);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

Result<std::vector<RecordingSummary>> delete_recording(ReplayShared& shared, std::string_view name) {
    auto folder = resolve_recording_folder(name);
    if (!folder) return fail(folder.error());
    {
        std::lock_guard g(shared.buffers_m);
        // Compared with links resolved too, so another path to the running recording's folder is
        // refused as well. The session is looked at under the lock.
        if (shared.buffers.session && same_folder(shared.buffers.session->folder, *folder))
            return fail("Stop the recording before deleting it");
    }
    if (shared.mixing.load()) {
        std::lock_guard g(shared.last_session_m);
        if (!shared.last_session || shared.last_session->folder != settings::path_text(*folder))
            return fail("Wait until the last recording's mixes are made");
    }
    std::error_code ec;
    // A link is removed itself, never what it points to.
    if (fs::symlink_status(*folder, ec).type() == fs::file_type::symlink) fs::remove(*folder, ec);
    else fs::remove_all(*folder, ec);
    // The removal has overwritten the code left by the type query, so this judges the removal
    // alone.
    if (ec) return fail(fmt::format("Could not delete {}: {}", settings::path_text(*folder), ec.message()));
    return list_recordings();
}

}  // namespace bnk::replay
