/*
 * Turns names, paths and time ranges given as text or numbers into checked files, folders and
 * sample indices, and describes the replays on disk as JSON. A name is first screened as text,
 * then looked up under the base folder, and last compared with its parent after links are
 * resolved. Audio takes a second path: a WAV file is averaged to one mono buffer, from which the
 * peaks and the duration are computed. Nothing is cached between calls, so each call looks at the
 * disk as it is then. Expected failures come back as a result with a message to show.
 */
#include "replay/saved.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "replay/mod.hpp"
#include "replay/wav.hpp"
#include "settings_files/files.hpp"
#include "soundboard/library.hpp"

namespace bnk::replay {

namespace fs = std::filesystem;

namespace {

// The explicit length 4 is needed to make the NUL byte part of the set; built from the bare
// literal, the view would end before it. Refusing separators and ".." keeps a name to a single
// path component, before the disk is touched.
bool unsafe_name(std::string_view n) {
    return n.empty() || n.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos ||
           n.find("..") != std::string_view::npos;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// For "Replays/take.wav" this gives "Replays/take stems". list_replays builds the same folder name
// by hand, so a change here has to be made there too.
fs::path stems_of(const fs::path& mix) { return mix.parent_path() / fmt::format("{} stems", mix.stem().string()); }

}  // namespace

// Compares whole path components, so "/a/Replays2/x" does not count as inside "/a/Replays", as a
// plain text prefix would. Both paths must exist: canonical fails otherwise, and the answer is
// then false.
bool path_inside(const fs::path& dir, const fs::path& p) {
    std::error_code ec;
    const auto d = fs::canonical(dir, ec);
    if (ec) return false;
    const auto c = fs::canonical(p, ec);
    if (ec) return false;
    auto di = d.begin();
    auto ci = c.begin();
    for (; di != d.end(); ++di, ++ci)
        if (ci == c.end() || *di != *ci) return false;
    // Something must be left of `p` once `dir` is used up, so a folder is not inside itself.
    return ci != c.end();
}

std::uint64_t modified_ms(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return 0;
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before milliseconds are taken.
    const auto sys = std::chrono::file_clock::to_sys(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<fs::path> resolve_replay_name(std::string_view raw) {
    std::string name = soundboard::trim_unicode(raw);
    // "take" and "take.wav" name the same replay. A bare ".wav" becomes empty here and is refused
    // by the next check, which is why the ending is cut first.
    if (name.size() >= 4 && name.ends_with(".wav")) name.resize(name.size() - 4);
    if (unsafe_name(name)) return fail("Not a replay name");
    auto base = replay_base_folder();
    if (!base) return fail(base.error());
    const auto replays = *base / "Replays";
    const auto path = replays / (name + ".wav");
    std::error_code ec;
    // Links that lead out of the Replays folder are not followed.
    if (!fs::is_regular_file(path, ec) || !path_inside(replays, path))
        return fail(fmt::format("There is no replay called \"{}\"", bnk::json::excerpt(name)));
    return path;
}

Result<fs::path> resolve_recording_folder(std::string_view raw) {
    const std::string name = soundboard::trim_unicode(raw);
    // A single "." passes unsafe_name but would mean the Recordings folder itself, so it is
    // refused by name.
    if (unsafe_name(name) || name == ".") return fail("Not a recording name");
    auto base = replay_base_folder();
    if (!base) return fail(base.error());
    const auto recordings = *base / "Recordings";
    const auto path = recordings / name;
    if (!is_dir(path) || !path_inside(recordings, path))
        return fail(fmt::format("There is no recording called \"{}\"", bnk::json::excerpt(name)));
    return path;
}

Result<std::vector<float>> read_replay_mono(const fs::path& path) {
    auto in = wav_open_reader(path);
    if (!in) return fail(in.error());
    const std::size_t ch = std::max<std::size_t>(in->channels, 1);
    const std::uint64_t total = in->total_frames();
    std::vector<float> mono;
    // The frame count only sizes the buffer up front; the loop below decides the real length by
    // reading until nothing comes.
    mono.reserve(static_cast<std::size_t>(total));
    // Holds 8192 frames whatever the channel count, since the samples are interleaved.
    std::vector<float> chunk(ch * 8192);
    for (;;) {
        const std::size_t got = in->read_frames(chunk);
        if (got == 0) break;
        for (std::size_t f = 0; f < got; ++f) {
            if (ch == 1) {
                mono.push_back(chunk[f]);
                continue;
            }
            // Dividing by the channel count keeps the result in the range of the inputs: a stereo
            // frame of 0.5 and 0.25 becomes 0.375.
            float sum = 0.0f;
            for (std::size_t c = 0; c < ch; ++c) sum += chunk[f * ch + c];
            mono.push_back(sum / static_cast<float>(ch));
        }
    }
    return mono;
}

Result<std::vector<ReplayEntry>> list_replays() {
    auto base = replay_base_folder();
    if (!base) return fail(base.error());
    const auto replays = *base / "Replays";
    std::vector<ReplayEntry> out;
    std::error_code ec;
    fs::directory_iterator it(replays, ec);
    // A folder that can't be opened gives an empty list, not an error; only a missing base folder
    // is reported as a failure.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& p = it->path();
        // Kept apart from `ec`, so a file that can't be examined is skipped or shown with 0 bytes
        // without ending the walk.
        std::error_code sec;
        const auto st = fs::status(p, sec);
        if (sec || st.type() != fs::file_type::regular) continue;
        const std::string ext = p.extension().string();
        if (ext.size() != 4 || soundboard::lower_unicode(ext) != ".wav") continue;
        if (!path_inside(replays, p)) continue;
        ReplayEntry e;
        e.name = p.stem().string();
        e.path = settings::path_text(p);
        e.bytes = fs::file_size(p, sec);
        if (sec) e.bytes = 0;
        e.modifiedMs = modified_ms(p);
        // A file that won't open as WAV stays in the list with a duration of 0. The divisor is at
        // least 1, so a header with sample rate 0 can't cause a division by zero.
        if (auto in = wav_open_reader(p))
            e.durationS = static_cast<float>(in->total_frames()) / static_cast<float>(std::max<std::uint32_t>(in->sample_rate, 1));
        e.stems = is_dir(replays / fmt::format("{} stems", e.name));
        out.push_back(std::move(e));
    }
    // Equal times are ordered by name, descending, so the order doesn't depend on how the
    // directory was walked.
    std::stable_sort(out.begin(), out.end(), [](const ReplayEntry& a, const ReplayEntry& b) {
        if (a.modifiedMs != b.modifiedMs) return a.modifiedMs > b.modifiedMs;
        return a.name > b.name;
    });
    return out;
}

std::string replay_list_json(const std::vector<ReplayEntry>& list) {
    json::Writer w;
    w.begin_array();
    for (const auto& e : list) {
        w.begin_object();
        w.key("name").str(e.name);
        w.key("path").str(e.path);
        w.key("durationS").f32(e.durationS);
        w.key("bytes").u64(e.bytes);
        w.key("modifiedMs").u64(e.modifiedMs);
        w.key("stems").boolean(e.stems);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::vector<float> replay_peaks_of(const std::vector<float>& mono) {
    constexpr std::size_t kPeaks = 240;
    std::vector<float> peaks(kPeaks, 0.0f);
    const std::size_t n = mono.size();
    // Rounded up so that 240 windows always cover the whole buffer. 500 samples give a width of 3:
    // 167 windows are filled, the last with 2 samples, and the other 73 peaks stay 0. An empty
    // buffer gives 240 zeros.
    const std::size_t w = std::max<std::size_t>(1, (n + kPeaks - 1) / kPeaks);
    for (std::size_t i = 0; i < kPeaks; ++i) {
        const std::size_t from = i * w;
        if (from >= n) break;
        const std::size_t to = std::min(n, from + w);
        float p = 0.0f;
        for (std::size_t k = from; k < to; ++k) {
            const float a = std::fabs(mono[k]);
            if (a > p) p = a;  // a NaN never wins
        }
        peaks[i] = std::min(p, 1.0f);
    }
    return peaks;
}

std::string replay_peaks_json(const std::vector<float>& mono) {
    json::Writer w;
    w.begin_object();
    // Uses the same 48000 as trim_range, so a position on this time scale leads back to the
    // matching sample of the buffer.
    w.key("durationS").f32(static_cast<float>(mono.size()) / 48000.0f);
    w.key("peaks").f32_list(replay_peaks_of(mono));
    w.end_object();
    return w.take();
}

Result<std::pair<std::size_t, std::size_t>> trim_range(std::size_t samples, float start_s, float end_s) {
    const float total = static_cast<float>(samples) / 48000.0f;
    // The finite check is needed because comparisons with NaN are false and would let it through.
    // The end may lie up to 0.01 s past the total, which leaves room for rounding in the caller's
    // number.
    if (!std::isfinite(end_s) || !std::isfinite(start_s) || start_s < 0.0f || end_s - start_s < 0.05f ||
        end_s > total + 0.01f)
        return fail(fmt::format("Pick a part of the replay between 0 and {:.1f} s, at least 0.05 s long", total));
    auto index = [](float s) {
        const float v = s * 48000.0f;
        return v <= 0.0f ? std::size_t{0} : static_cast<std::size_t>(v);
    };
    // The end is limited first, then the start against it, so start <= end <= samples holds. With
    // 480000 samples, 2 s to 10.005 s passes the check and gives 96000 and 480000.
    const std::size_t end = std::min(index(end_s), samples);
    const std::size_t start = std::min(index(start_s), end);
    return std::make_pair(start, end);
}

Result<fs::path> open_target(std::string_view which) {
    auto folder_of = [](std::string_view sub) -> Result<fs::path> {
        auto base = replay_base_folder();
        if (!base) return fail(base.error());
        return *base / std::string(sub);
    };
    if (which == "replays") return folder_of("Replays");
    if (which == "recordings") return folder_of("Recordings");
    // The prefixes with a colon carry a name after them: 7 and 10 are the lengths of "replay:" and
    // "recording:". A replay without a stems folder opens the folder that holds its mix.
    if (which.starts_with("replay:")) {
        auto mix = resolve_replay_name(which.substr(7));
        if (!mix) return fail(mix.error());
        const auto stems = stems_of(*mix);
        if (is_dir(stems) && path_inside(mix->parent_path(), stems)) return stems;
        return mix->parent_path();
    }
    if (which.starts_with("recording:")) return resolve_recording_folder(which.substr(10));
    return fail(fmt::format("Unknown folder \"{}\"", bnk::json::excerpt(which)));
}

Status copy_music_file(const fs::path& base, std::string_view from, std::string_view to) {
    const fs::path source{std::string(from)};
    const fs::path target{std::string(to)};
    std::error_code ec;
    if (from.empty() || !path_inside(base, source) || !fs::is_regular_file(source, ec))
        return fail("Only files Brannock made in its Music folder can be saved from here");
    if (to.empty() || !target.is_absolute()) return fail("Pick where to save the file");
    // Catches the source under another spelling or through a link. The exists test comes first
    // because equivalent reports an error when the target isn't there, which is the usual case.
    if (fs::exists(target, ec) && fs::equivalent(source, target, ec)) return fail("The file is already there");
    if (!fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec) || ec)
        return fail(fmt::format("Could not save {}: {}", settings::path_text(target), ec ? ec.message() : "not copied"));
    return {};
}

}  // namespace bnk::replay
