#include "engine/dsp/voice/presets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "log/log.hpp"
#include "engine/engine.hpp"
#include "engine/params/params_detail.hpp"
#include "engine/readers.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "settings_files/bad_entries.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/text.hpp"

namespace bnk::engine::voice {

namespace fs = std::filesystem;

namespace {

std::string quoted_path(const fs::path& p) { return settings::path_text(p); }

// The text after the last dot; none for a name without a dot or whose only dot leads.
std::string_view extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

bool exists_query(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// ---- presets read before ----

// What tells one version of a file from another: its inode (a save replaces the file),
// size and modification time.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> file_stamp(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The file system's own clock, which stamps the files (not the program's clock).
std::int64_t file_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A preset file as last read (nothing when it did not read, which was said then). The
// list is asked for with every state snapshot, and reading and checking each file again
// cost far more than the snapshot's other parts together.
struct ReadPreset {
    std::optional<FileStamp> stamp;
    std::int64_t read_at_ns = 0;
    std::shared_ptr<const VoicePreset> preset;
};

using PresetList = std::vector<std::shared_ptr<const VoicePreset>>;

// A folder's files as last read, and its last listing. The listing serves again for a
// second, unless this program wrote a preset since: looking at every file on each
// snapshot was most of what a snapshot cost.
struct ReadFolder {
    std::map<std::string, ReadPreset> files;
    std::optional<PresetList> listed;
    platform::SteadyTime listed_at{};
    std::uint64_t writes_seen = 0;
};
constexpr platform::Nanos kRelistAfter = std::chrono::seconds(1);

// By folder as the caller names it.
std::mutex g_read_m;
std::map<fs::path, ReadFolder> g_read;
// Moves with every preset file or marker this program writes.
std::atomic<std::uint64_t> g_writes{0};

// Unchanged, and changed long enough before it was read that a change since would show:
// file times are coarse (a tick of the kernel's clock, two seconds on some file
// systems), so a file written again within the same tick keeps its time.
bool same_file(const ReadPreset& read, const fs::path& p) {
    constexpr std::int64_t kFileTimeGrain = 2'000'000'000;
    const auto now = file_stamp(p);
    return now && read.stamp == now && now->mtime_ns + kFileTimeGrain < read.read_at_ns;
}

// ---- reading ----

// Missing members of the voice object take their defaults; present ones must have
// the right type.
void merge_into(nlohmann::json& base, const nlohmann::json& given) {
    for (auto it = given.begin(); it != given.end(); ++it) {
        auto at = base.find(it.key());
        if (at != base.end() && at->is_object() && it->is_object()) merge_into(*at, *it);
        else base[it.key()] = *it;
    }
}

json::ReadStatus voice_value(const nlohmann::json& j, VoicePreset& p) {
    nlohmann::json tree = j;
    if (j.is_object()) {
        tree = params_voice_to_value(Voice{});
        merge_into(tree, j);
    }
    auto v = read_json_value<Voice>(tree);
    if (!v) return std::unexpected(std::move(v.error()));
    p.voice = std::move(*v);
    return {};
}

json::ReadStatus voice_text(json::TextReader& r, VoicePreset& p) {
    (void)r.peek_ws();
    const std::size_t from = r.index();
    if (auto s = r.ignore_value(); !s) return s;
    const nlohmann::json tree = nlohmann::json::parse(r.text().substr(from, r.index() - from), nullptr, false);
    if (tree.is_discarded()) return std::unexpected(r.error("invalid voice value"));
    return voice_value(tree, p);
}

template <class W>
void write_preset_voice(W& w, const VoicePreset& p) {
    write_section(w, p.voice);
}

// The listing's file name is not part of the file.
const json::RecordDesc<VoicePreset>& preset_descriptor() {
    using json::Presence;
    static const json::FieldDesc<VoicePreset> fields[] = {
        json::field<&VoicePreset::name>("name", Presence::Required),
        json::field<&VoicePreset::savedAt>("savedAt", Presence::Required),
        json::field<&VoicePreset::builtIn>("builtIn", Presence::Defaulted),
        json::FieldDesc<VoicePreset>{"voice", Presence::Required, &voice_text, &voice_value,
                                     &write_preset_voice<json::Writer>, &write_preset_voice<json::TreeWriter>},
    };
    static const json::RecordDesc<VoicePreset> desc{"struct VoicePreset", "struct VoicePreset with 4 elements",
                                                    [] { return VoicePreset{}; }, fields};
    return desc;
}

template <class W>
void write_preset(W& w, const VoicePreset& p) {
    json::write_record(w, preset_descriptor(), p);
}

// Stable order: the built-ins' rank, then the lower-cased names byte by byte (a name
// that begins with another whole name comes after it).
std::size_t rank_of(std::string_view name) {
    for (std::size_t i = 0; i < BUILTIN_PRESETS.size(); ++i)
        if (BUILTIN_PRESETS[i] == name) return i;
    return BUILTIN_PRESETS.size();
}

void sort_presets(PresetList& list) {
    struct Key {
        std::size_t rank;
        std::string lower;
    };
    std::vector<std::pair<Key, std::shared_ptr<const VoicePreset>>> keyed;
    keyed.reserve(list.size());
    for (auto& p : list) keyed.push_back({Key{rank_of(p->name), detail::to_lower_utf8(p->name)}, std::move(p)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first.rank != b.first.rank) return a.first.rank < b.first.rank;
        return a.first.lower < b.first.lower;
    });
    list.clear();
    for (auto& k : keyed) list.push_back(std::move(k.second));
}

// Two saves at once never share a temporary file.
fs::path temp_for(const fs::path& dir, const std::string& stem) {
    static std::atomic<std::uint64_t> counter{0};
    return dir / (stem + "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".json.tmp");
}

// Writes and flushes the bytes; the system's text on failure.
Status write_file_synced(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(settings::errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return fail(settings::errno_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(settings::errno_text(e));
    }
    if (::close(fd) != 0) return fail(settings::errno_text(errno));
    return {};
}

Status write_marker(const fs::path& dir) {
    const fs::path marker = dir / kBuiltinsMarker;
    g_writes.fetch_add(1);
    if (auto r = write_file_synced(marker, {}); !r)
        return fail(fmt::format("Could not write {}: {}", quoted_path(marker), r.error()));
    return {};
}

Result<VoicePreset> load_preset_file(const fs::path& path) {
    auto text = settings::read_utf8_file(path);
    if (!text) return fail(fmt::format("Could not read {}: {}", quoted_path(path), text.error()));
    auto preset = read_voice_preset_text(*text);
    if (!preset) return fail(fmt::format("{} is not a valid voice preset: {}", quoted_path(path), preset.error()));
    sanitize_voice(preset->voice);
    preset->voice.preset = preset->name;
    preset->voice.held = false;
    return preset;
}

}  // namespace

Result<fs::path> voices_dir() {
    auto d = settings::app_data_dir();
    if (!d) return fail(d.error());
    return *d / "voices";
}

std::string now_utc_parts() {
    platform::SystemTime t = platform::clock().system_now();
    if (t.time_since_epoch().count() < 0) t = platform::SystemTime{};
    return settings::utc_rfc3339(t);
}

bool is_builtin_name(std::string_view name) { return rank_of(name) < BUILTIN_PRESETS.size(); }

std::optional<Voice> builtin_voice(std::string_view name) {
    if (!is_builtin_name(name)) return std::nullopt;
    Voice v;  // every field at its default
    v.enabled = true;
    v.pushToVoice = false;
    v.preset = std::string(name);
    if (name == "Deep") {
        v.pitch = {true, -5.0f, -3.0f};
    } else if (name == "Chipmunk") {
        v.pitch = {true, 7.0f, 7.0f};
    } else if (name == "Robot") {
        v.robot = {true, 80.0f, 0.85f};
        v.pitch = {true, -2.0f, 0.0f};
    } else if (name == "Radio") {
        v.radio = {true, 400.0f, 3000.0f, 18.0f, 1.0f};
    } else if (name == "Cave") {
        v.reverb = {true, 1.0f, 4.0f, 0.3f, 0.6f};
        v.pitch = {true, -3.0f, -2.0f};
    } else if (name == "Megaphone") {
        v.megaphone = {true, 16.0f, 0.4f, 1.0f};
    } else if (name == "Vocoder") {
        v.vocoder.enabled = true;
        v.reverb = {true, 0.4f, 1.2f, 0.5f, 0.2f};
    }
    return v;
}

std::string voice_preset_to_json_pretty(const VoicePreset& preset) {
    json::Writer w(json::Layout::Pretty, 2048);
    write_preset(w, preset);
    return w.take();
}

std::string voice_preset_to_json_compact(const VoicePreset& preset) {
    json::Writer w(json::Layout::Compact, 1024);
    write_preset(w, preset);
    return w.take();
}

std::string voice_presets_to_json_compact(const std::vector<VoicePreset>& presets) {
    json::Writer w(json::Layout::Compact, 1024 * (presets.size() + 1));
    w.begin_array();
    for (const auto& p : presets) write_preset(w, p);
    w.end_array();
    return w.take();
}

nlohmann::json voice_presets_to_value(const std::vector<VoicePreset>& presets) {
    json::TreeWriter w;
    w.begin_array();
    for (const auto& p : presets) write_preset(w, p);
    w.end_array();
    return w.take();
}

namespace {

// The summary of each preset that `preset` gives for an element of `list`.
template <class List, class Get>
nlohmann::json summaries_of(const List& list, Get preset) {
    // The file's members before the voice, which comes last.
    static const json::RecordDesc<VoicePreset> summary{"struct VoicePreset", "", [] { return VoicePreset{}; },
                                                       preset_descriptor().fields.first(3)};
    json::TreeWriter w;
    w.begin_array();
    for (const auto& p : list) json::write_record(w, summary, preset(p));
    w.end_array();
    return w.take();
}

}  // namespace

nlohmann::json voice_preset_summaries(const std::vector<VoicePreset>& presets) {
    return summaries_of(presets, [](const VoicePreset& p) -> const VoicePreset& { return p; });
}

Result<VoicePreset> read_voice_preset_text(std::string_view text) {
    auto r = json::read_text_document<VoicePreset>(
        text, [](json::TextReader& t) { return json::read_record_text(t, preset_descriptor()); });
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

Status save_voice_preset(const fs::path& dir, const VoicePreset& preset) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", quoted_path(dir), ec.message()));
    auto name = settings::validate_profile_name(preset.name);
    if (!name) return fail(name.error());
    const fs::path final_path = dir / (*name + ".json");
    const fs::path tmp = temp_for(dir, *name);
    if (auto r = write_file_synced(tmp, voice_preset_to_json_pretty(preset)); !r)
        return fail(fmt::format("Could not write {}: {}", quoted_path(tmp), r.error()));
    fs::rename(tmp, final_path, ec);
    g_writes.fetch_add(1);
    if (ec) return fail(fmt::format("Could not replace {}: {}", quoted_path(final_path), ec.message()));
    return {};
}

Status write_builtin_preset(const fs::path& dir, std::string_view name) {
    auto voice = builtin_voice(name);
    if (!voice) return fail(fmt::format("No voice preset named \"{}\"", name));
    return save_voice_preset(dir, VoicePreset{std::string(name), now_utc_parts(), true, std::move(*voice)});
}

namespace {

// The folder's presets in listing order (the built-ins first, in their order, then the
// rest by name), each file read only when it changed since it was last read; with
// `recent_ok`, a listing of the last second serves unless this program wrote since.
Result<PresetList> listed_presets(const fs::path& dir, bool recent_ok) {
    const auto now = platform::clock().steady_now();
    if (recent_ok) {
        std::lock_guard g(g_read_m);
        if (const auto known = g_read.find(dir); known != g_read.end()) {
            const ReadFolder& f = known->second;
            if (f.listed && f.writes_seen == g_writes.load() && now - f.listed_at < kRelistAfter) return *f.listed;
        }
    }
    const std::uint64_t writes = g_writes.load();
    if (!exists_query(dir)) {
        for (std::string_view b : BUILTIN_PRESETS)
            if (auto r = write_builtin_preset(dir, b); !r) return fail(r.error());
        if (auto r = write_marker(dir); !r) return fail(r.error());
    } else if (!exists_query(dir / kBuiltinsMarker)) {
        // A folder of an earlier version: it lacks the two newest built-ins.
        for (std::string_view b : {std::string_view("Megaphone"), std::string_view("Vocoder")}) {
            if (exists_query(dir / (std::string(b) + ".json"))) continue;
            if (auto r = write_builtin_preset(dir, b); !r) return fail(r.error());
        }
        if (auto r = write_marker(dir); !r) return fail(r.error());
    }

    PresetList out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    std::lock_guard g(g_read_m);
    ReadFolder& folder = g_read[dir];
    std::map<std::string, ReadPreset>& read_before = folder.files;
    std::map<std::string, ReadPreset> seen;
    // One line for all the files that do not read: a few named, the rest counted.
    settings::BadEntries unreadable;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        const std::string file = path.filename().string();
        if (extension_of(file) != "json") continue;
        ReadPreset& entry = seen[file];
        if (const auto known = read_before.find(file); known != read_before.end() && same_file(known->second, path)) {
            entry = std::move(known->second);
        } else {
            entry.read_at_ns = file_clock_ns();
            entry.stamp = file_stamp(path);
            auto text = settings::read_utf8_file(path);
            Result<VoicePreset> preset = text ? read_voice_preset_text(*text) : Result<VoicePreset>(fail(text.error()));
            if (preset) {
                sanitize_voice(preset->voice);
                preset->file = file;
                entry.preset = std::make_shared<const VoicePreset>(std::move(*preset));
            } else {
                unreadable.add(quoted_path(path));
            }
        }
        if (entry.preset) out.push_back(entry.preset);
    }
    if (!unreadable.empty()) log::warn(kPresetsLog, "voice presets: ignoring unreadable {}", unreadable.text(", "));
    // What the folder holds now: files gone are forgotten.
    read_before = std::move(seen);
    sort_presets(out);
    folder.listed = out;
    folder.listed_at = now;
    folder.writes_seen = writes;
    return out;
}

}  // namespace

Result<std::vector<VoicePreset>> list_voice_presets(const fs::path& dir) {
    auto listed = listed_presets(dir, false);
    if (!listed) return fail(listed.error());
    std::vector<VoicePreset> out;
    out.reserve(listed->size());
    for (const auto& p : *listed) out.push_back(*p);
    return out;
}

namespace {

Result<nlohmann::json> summaries_listed(const fs::path& dir, bool recent_ok) {
    auto listed = listed_presets(dir, recent_ok);
    if (!listed) return fail(listed.error());
    return summaries_of(*listed, [](const auto& p) -> const VoicePreset& { return *p; });
}

}  // namespace

Result<nlohmann::json> list_voice_preset_summaries(const fs::path& dir) { return summaries_listed(dir, false); }

Result<nlohmann::json> recent_voice_preset_summaries(const fs::path& dir) { return summaries_listed(dir, true); }

Result<VoicePreset> load_voice_preset(const fs::path& dir, std::string_view name) {
    auto trimmed = settings::validate_profile_name(name);
    if (!trimmed) return fail(trimmed.error());
    const fs::path path = dir / (*trimmed + ".json");
    if (!exists_query(path)) {
        if (auto v = builtin_voice(name)) return VoicePreset{std::string(name), "", true, std::move(*v)};
        return fail(fmt::format("No voice preset named \"{}\"", name));
    }
    return load_preset_file(path);
}

Result<EngineParams> step_voice_preset(EngineShared& engine, std::int32_t delta) {
    auto dir = voices_dir();
    if (!dir) return fail(dir.error());
    auto list = list_voice_presets(*dir);
    if (!list) return fail(list.error());
    const std::optional<std::string> current = engine_params_snapshot(engine).voice.preset;
    const auto n = static_cast<std::int64_t>(list->size());
    if (n == 0) return fail("No voice presets");
    std::int64_t at = delta < 0 ? n - 1 : 0;
    if (current) {
        for (std::int64_t i = 0; i < n; ++i) {
            if ((*list)[static_cast<std::size_t>(i)].name == *current) {
                at = ((i + delta) % n + n) % n;
                break;
            }
        }
    }
    const VoicePreset& chosen = (*list)[static_cast<std::size_t>(at)];
    auto preset = chosen.file.empty() ? load_voice_preset(*dir, chosen.name) : load_preset_file(*dir / chosen.file);
    if (!preset) return fail(preset.error());
    return replace_voice_params(engine, std::move(preset->voice));
}

}  // namespace bnk::engine::voice
