#include "sing/project.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <system_error>

#include "json/excerpt.hpp"
#include "json/reader_record.hpp"
#include "log/log.hpp"
#include "json/tree.hpp"
#include "platform/clock.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"

namespace bnk::sing {

using nlohmann::json;

nlohmann::json SongSource::to_value() const { return bnk::json::record_tree(*this); }
nlohmann::json AlignInfo::to_value() const { return bnk::json::record_tree(*this); }
nlohmann::json Take::to_value() const { return bnk::json::record_tree(*this); }
nlohmann::json ProSettings::to_value() const { return bnk::json::record_tree(*this); }
nlohmann::json Project::to_value() const { return bnk::json::record_tree(*this); }

Result<Project> read_project_value(const json& v) {
    auto p = bnk::json::Codec<Project>::value(v);
    if (!p) return fail(p.error().message());
    return std::move(*p);
}

// ---- project.json straight from its text ----------------------------------------------
//
// The song list loads every project on every Sing state, so the common file (one this
// version wrote) is read without value trees. The reader takes a file only where the
// forgiving load would give the very same record with nothing dropped and nothing
// unknown; anything else is left to that load, with its warnings.

namespace {

namespace bj = bnk::json;
using bj::ReadResult;
using bj::ReadStatus;
using bj::TextReader;

// The reason is never shown: the forgiving load finds its own.
std::unexpected<bj::ReadError> declined() { return std::unexpected(bj::ReadError()); }

// A number as the file's value tree holds it: "-0" is the integer 0 there, and a number
// that a double cannot hold as written (an underflow too) is no tree at all.
ReadResult<bj::Number> tree_number(TextReader& r, std::string_view expected) {
    r.peek_ws();
    const std::size_t start = r.index();
    auto n = r.read_number(expected);
    if (!n || n->kind != bj::Number::Kind::F64 || n->f != 0.0) return n;
    // A zero: the text reader also reads an underflow so (and refuses an overflow).
    const std::string_view token = r.text().substr(start, r.index() - start);
    for (const char c : token) {
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') return declined();
    }
    if (token == "-0") return bj::Number{};
    return n;
}

// The strict reader's types, with the tree's numbers.
template <class T>
struct TreeText : bj::Codec<T> {};

template <>
struct TreeText<float> {
    static ReadResult<float> text(TextReader& r) {
        auto n = tree_number(r, "f32");
        if (!n) return std::unexpected(std::move(n.error()));
        return n->as_f32();
    }
};

template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>)
struct TreeText<I> {
    static ReadResult<I> text(TextReader& r) {
        auto n = tree_number(r, bj::int_width_name<I>());
        if (!n) return std::unexpected(std::move(n.error()));
        auto v = bj::integer_from<I>(*n);
        if (!v) return declined();
        return *v;
    }
};

template <class T>
struct TreeText<std::optional<T>> {
    static ReadResult<std::optional<T>> text(TextReader& r) { return bj::optional_text<TreeText, T>(r); }
};

// The value at the cursor as a tree of its own, parsed with the nesting left here, so it
// is exactly that part of the file's tree (and fails where the file's tree would).
ReadResult<nlohmann::json> value_tree(TextReader& r) {
    r.peek_ws();
    const std::size_t start = r.index();
    const int depth = r.allowance() - 1;
    if (auto s = r.ignore_value(); !s) return std::unexpected(std::move(s.error()));
    auto tree = bj::parse_tree(r.text().substr(start, r.index() - start), depth);
    if (!tree) return declined();
    return std::move(*tree);
}

enum class Others : bool {
    Decline,  // the forgiving load would keep them as unknown entries
    Keep,     // inside lists: the record keeps them itself (or the strict read skips them)
};

constexpr std::size_t kObjectEnd = SIZE_MAX;

// Steps to the next member of an object whose '{' is eaten: the index of its field (N for
// a member the record does not know) with the cursor before the ':', or kObjectEnd at
// the closing '}' (left for end_map). The field `expected` is tried first, straight
// against the text: files list the fields in their declared order, and a field's name
// never needs an escape.
template <class R>
ReadResult<std::size_t> next_field(TextReader& r, std::span<const bj::FieldDesc<R>> fields, std::size_t expected,
                                   bool& first, std::string& key) {
    const std::size_t N = fields.size();
    int c = r.peek_ws();
    if (c == '}') return kObjectEnd;
    if (!first) {
        if (c != ',') return declined();
        r.eat();
        c = r.peek_ws();
    }
    first = false;
    if (c != '"') return declined();
    r.eat();
    if (expected < N) {
        const std::string_view name = fields[expected].key;
        const char* at = r.text().data() + r.index();
        const std::size_t left = r.text().size() - r.index();
        if (left > name.size() && std::memcmp(at, name.data(), name.size()) == 0 && at[name.size()] == '"') {
            for (std::size_t k = 0; k <= name.size(); ++k) r.eat();
            return expected;
        }
    }
    if (auto s = r.parse_string(key); !s) return std::unexpected(std::move(s.error()));
    std::size_t i = 0;
    while (i < N && fields[i].key != key) ++i;
    return i;
}

// One record object (an array form is the strict reader's fault); a repeated field, a
// missing required one or any misfit declines.
template <class R>
ReadStatus read_object(TextReader& r, Others others, R& rec) {
    const std::span<const bj::FieldDesc<R>> fields = bj::descriptor_of<R>().fields;
    const std::size_t N = fields.size();
    if (r.peek_ws() != '{') return declined();
    if (auto s = r.enter(); !s) return s;
    r.eat();
    auto body = [&]() -> ReadStatus {
        std::bitset<64> seen;
        std::string key;
        bool first = true;
        std::size_t expected = 0;
        for (;;) {
            auto field = next_field<R>(r, fields, expected, first, key);
            if (!field) return std::unexpected(std::move(field.error()));
            const std::size_t i = *field;
            if (i == kObjectEnd) break;
            if (i < N && seen[i]) return declined();
            if (auto s = r.expect_colon(); !s) return s;
            if (i == N) {
                if (others == Others::Decline) return declined();
                auto other = value_tree(r);
                if (!other) return std::unexpected(std::move(other.error()));
                if (bj::descriptor_of<R>().others) bj::keep_other(bj::descriptor_of<R>(), rec, key, std::move(*other));
                continue;
            }
            if (auto s = fields[i].text(r, rec); !s) return s;
            seen[i] = true;
            expected = i + 1;
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i] && fields[i].presence == bj::Presence::Required) return declined();
        return {};
    };
    return bj::finish(r, body(), &bj::end_map);
}

ReadStatus read_align_text(TextReader& r, Take& t) { return read_object(r, Others::Keep, t.align); }
ReadStatus read_source_text(TextReader& r, Project& p) { return read_object(r, Others::Decline, p.source); }
ReadStatus read_pro_text(TextReader& r, Project& p) { return read_object(r, Others::Decline, p.pro); }

// The key goes through the strict key reader on its own tree (it is small). Its members
// are checked against the key's object form, as the member check does.
ReadStatus read_key_text(TextReader& r, Project& p) {
    auto null = r.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return {};
    auto tree = value_tree(r);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto key = SongKey::read(*tree);
    if (!key) return declined();
    const nlohmann::json form = bj::record_tree(*key);
    for (auto it = tree->begin(); it != tree->end(); ++it)
        if (!form.contains(it.key())) return declined();
    p.key = std::move(*key);
    return {};
}

ReadStatus read_takes_text(TextReader& r, Project& p) {
    if (r.peek_ws() != '[') return declined();
    if (auto s = r.enter(); !s) return s;
    r.eat();
    auto body = [&]() -> ReadStatus {
        bool first = true;
        for (;;) {
            auto more = bj::next_element(r, first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            if (auto s = read_object(r, Others::Keep, p.takes.emplace_back()); !s) return s;
        }
    };
    return bj::finish(r, body(), &bj::end_seq);
}

// Kept as the file has it; the member check never looks inside.
ReadStatus read_last_render_text(TextReader& r, Project& p) {
    auto tree = value_tree(r);
    if (!tree) return std::unexpected(std::move(tree.error()));
    p.lastRender = std::move(*tree);
    return {};
}

// A field of the song records: the straight reader reads its text with the tree's
// numbers, the strict reader its value, and the writers write it, each by its codec.
template <auto M>
constexpr bj::FieldDesc<typename bj::member_traits<decltype(M)>::record> song_field(
    std::string_view key, bj::Presence presence = bj::Presence::Defaulted) {
    auto f = bj::field<M>(key, presence);
    f.text = &bj::read_member_text<M, TreeText>;
    return f;
}

// A field whose text, or also its value, has a reader of its own.
template <auto M>
constexpr bj::FieldDesc<typename bj::member_traits<decltype(M)>::record> special_field(
    std::string_view key, ReadStatus (*text)(TextReader&, typename bj::member_traits<decltype(M)>::record&),
    ReadStatus (*value)(const json&, typename bj::member_traits<decltype(M)>::record&) = nullptr) {
    auto f = bj::field<M>(key, bj::Presence::Defaulted);
    f.text = text;
    if (value) f.value = value;
    return f;
}

// A key is null or what the render's key reader takes (a tonic written as an unsigned
// integer, so "-0" is no key).
ReadStatus read_key_value(const json& v, Project& p) {
    if (v.is_null()) return {};
    auto k = SongKey::read(v);
    if (!k) return std::unexpected(bj::ReadError("invalid value for `key`: expected struct SongKey"));
    p.key = std::move(*k);
    return {};
}

constexpr auto kRequired = bj::Presence::Required;

}  // namespace

namespace render {
const bj::RecordDesc<SongKey>& record_descriptor(std::type_identity<SongKey>) {
    static const bj::FieldDesc<SongKey> fields[] = {
        bj::field<&SongKey::tonic>("tonic", kRequired),
        bj::field<&SongKey::scale>("scale", kRequired),
        bj::field<&SongKey::name>("name", kRequired),
        bj::field<&SongKey::from>("from", kRequired),
    };
    static const bj::RecordDesc<SongKey> desc{"struct SongKey", "", [] { return SongKey{}; }, fields,
                                              bj::Forms::ObjectOnly};
    return desc;
}
}  // namespace render

const bj::RecordDesc<SongSource>& record_descriptor(std::type_identity<SongSource>) {
    static const bj::FieldDesc<SongSource> fields[] = {
        song_field<&SongSource::kind>("kind"),
        song_field<&SongSource::app>("app"),
        song_field<&SongSource::appName>("appName"),
        song_field<&SongSource::file>("file"),
        song_field<&SongSource::removeVocals>("removeVocals"),
        song_field<&SongSource::clickBpm>("clickBpm"),
    };
    static const bj::RecordDesc<SongSource> desc{"struct SongSource", "", [] { return SongSource{}; }, fields,
                                                 bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<AlignInfo>& record_descriptor(std::type_identity<AlignInfo>) {
    static const bj::FieldDesc<AlignInfo> fields[] = {
        song_field<&AlignInfo::offsetMs>("offsetMs"),
        song_field<&AlignInfo::micDriftPpm>("micDriftPpm"),
        song_field<&AlignInfo::backingDriftPpm>("backingDriftPpm"),
        song_field<&AlignInfo::inLatencyMs>("inLatencyMs"),
        song_field<&AlignInfo::outLatencyMs>("outLatencyMs"),
        song_field<&AlignInfo::nudgeMs>("nudgeMs"),
        song_field<&AlignInfo::resampled>("resampled"),
        song_field<&AlignInfo::droppedBlocks>("droppedBlocks"),
    };
    static const bj::RecordDesc<AlignInfo> desc{"struct AlignInfo", "", [] { return AlignInfo{}; }, fields,
                                                bj::Forms::ObjectOnly, {}, &AlignInfo::others};
    return desc;
}

const bj::RecordDesc<Take>& record_descriptor(std::type_identity<Take>) {
    static const bj::FieldDesc<Take> fields[] = {
        song_field<&Take::n>("n", kRequired),
        song_field<&Take::vocal>("vocal", kRequired),
        song_field<&Take::backing>("backing"),
        song_field<&Take::seconds>("seconds", kRequired),
        song_field<&Take::recordedMs>("recordedMs", kRequired),
        song_field<&Take::peakDb>("peakDb", kRequired),
        song_field<&Take::clipped>("clipped", kRequired),
        special_field<&Take::align>("align", &read_align_text),
    };
    static const bj::RecordDesc<Take> desc{"struct Take", "", [] { return Take{}; }, fields, bj::Forms::ObjectOnly,
                                           {}, &Take::others};
    return desc;
}

const bj::RecordDesc<ProSettings>& record_descriptor(std::type_identity<ProSettings>) {
    static const bj::FieldDesc<ProSettings> fields[] = {
        song_field<&ProSettings::style>("style"),
        song_field<&ProSettings::notes>("notes"),
        song_field<&ProSettings::voice>("voice"),
        song_field<&ProSettings::echo>("echo"),
        song_field<&ProSettings::tuning>("tuning"),
    };
    static const bj::RecordDesc<ProSettings> desc{"struct ProSettings", "", [] { return ProSettings{}; }, fields,
                                                  bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<Project>& record_descriptor(std::type_identity<Project>) {
    static const bj::FieldDesc<Project> fields[] = {
        song_field<&Project::version>("version"),
        song_field<&Project::name>("name"),
        song_field<&Project::createdMs>("createdMs"),
        song_field<&Project::updatedMs>("updatedMs"),
        special_field<&Project::source>("source", &read_source_text),
        special_field<&Project::key>("key", &read_key_text, &read_key_value),
        song_field<&Project::tempo>("tempo"),
        special_field<&Project::takes>("takes", &read_takes_text),
        song_field<&Project::chosen>("chosen"),
        special_field<&Project::pro>("pro", &read_pro_text),
        special_field<&Project::lastRender>("lastRender", &read_last_render_text),
        song_field<&Project::alignNudgeMs>("alignNudgeMs"),
        song_field<&Project::saved>("saved"),
    };
    static const bj::RecordDesc<Project> desc{"struct Project", "", [] { return Project{}; }, fields,
                                              bj::Forms::ObjectOnly};
    return desc;
}

// Written only (the state and the song list).
const bj::RecordDesc<SongSummary>& record_descriptor(std::type_identity<SongSummary>) {
    static const bj::FieldDesc<SongSummary> fields[] = {
        bj::field<&SongSummary::name>("name", bj::Presence::Defaulted),
        bj::field<&SongSummary::folder>("folder", bj::Presence::Defaulted),
        bj::field<&SongSummary::takes>("takes", bj::Presence::Defaulted),
        bj::field<&SongSummary::key>("key", bj::Presence::Defaulted),
        bj::field<&SongSummary::source>("source", bj::Presence::Defaulted),
        bj::field<&SongSummary::updatedMs>("updatedMs", bj::Presence::Defaulted),
        bj::field<&SongSummary::finished>("finished", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<SongSummary> desc{"struct SongSummary", "", [] { return SongSummary{}; }, fields};
    return desc;
}

std::optional<Project> read_project_text(std::string_view text) {
    // Byte-order marks are skipped as the forgiving load skips them.
    text = settings::skip_byte_order_marks(text);
    try {
        TextReader r(text);
        Project p;
        if (!read_object(r, Others::Decline, p) || !r.end_document()) return std::nullopt;
        return p;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string project_file_text(const Project& p) { return bnk::json::record_text(p, bnk::json::Layout::Pretty, 1024); }

std::uint64_t wall_clock_ms(const platform::Clock& clock) {
    const auto ns = clock.system_now().time_since_epoch().count();
    return ns > 0 ? static_cast<std::uint64_t>(ns / 1'000'000) : 0;
}

Status save_project(const std::filesystem::path& folder, Project& project) {
    project.updatedMs = wall_clock_ms(platform::clock());
    const std::filesystem::path path = folder / kProjectFile;
    // A song folder that went away is not made again by a save.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return fail(fmt::format("Could not write {}: {}", settings::path_text(settings::temp_sibling(path)),
                                std::generic_category().message(ENOENT)));
    // Through the module files' writer, which puts back the members of the file that this
    // version does not know.
    auto st = settings::write_json_text_atomically(path, project_file_text(project));
    if (st) return st;
    const std::string replace = "Could not replace " + settings::path_text(path) + ": ";
    if (st.error().starts_with(replace)) return fail("Could not save the song: " + st.error().substr(replace.size()));
    return st;
}

}  // namespace bnk::sing

namespace bnk::settings {
template <>
struct JsonRecord<sing::Project> {
    static sing::Project defaults() { return {}; }
    // The lenient loader reads this form for its member names alone and never looks
    // inside lists, nor into lastRender, which is kept as the file has it: leaving the
    // takes and the render report out spares every load (the song list loads them all)
    // writing them out again.
    static nlohmann::json to_value(const sing::Project& p) {
        sing::Project form;
        form.version = p.version;
        form.name = p.name;
        form.createdMs = p.createdMs;
        form.updatedMs = p.updatedMs;
        form.source = p.source;
        form.key = p.key;
        form.tempo = p.tempo;
        form.chosen = p.chosen;
        form.pro = p.pro;
        form.alignNudgeMs = p.alignNudgeMs;
        return form.to_value();
    }
    static Result<sing::Project> read_value(const nlohmann::json& v) { return sing::read_project_value(v); }
    // The whole song, takes and render report included, as save_project writes it.
    static std::string file_text(const sing::Project& p) { return sing::project_file_text(p); }
};
}  // namespace bnk::settings

namespace bnk::sing {

Result<settings::Lenient<Project>> read_project_lenient(std::string_view text) {
    return settings::read_lenient<Project>(text);
}

namespace {

// The members the takes keep that this version does not know: "takes[0].mood",
// "takes[0].align.later".
std::vector<std::string> take_others(const Project& p) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < p.takes.size(); ++i) {
        const auto add = [&](const json& others, std::string_view where) {
            if (!others.is_object()) return;
            for (auto it = others.begin(); it != others.end(); ++it)
                names.push_back(fmt::format("takes[{}]{}.{}", i, where, it.key()));
        };
        add(p.takes[i].others, "");
        add(p.takes[i].align.others, ".align");
    }
    return names;
}

// Names the unknown members of the file, the takes' own among them, once in the log, and
// keeps the file's for the saves that follow.
void keep_unknown(const std::filesystem::path& path, settings::UnknownEntries unknown, const Project& p) {
    std::vector<std::string> takes = take_others(p);
    if (!takes.empty()) {
        unknown.names.insert(unknown.names.end(), takes.begin(), takes.end());
        // The takes write theirs themselves: nothing to add for them.
        if (!unknown.tree) unknown.tree = std::make_shared<const json>(json::object());
    }
    settings::keep_unknown_entries(path, unknown);
}

// Whether the file's object holds none of a song's members (another file's content, or
// an object that says no more than its format's version).
bool holds_no_song_member(std::string_view text) {
    const auto v = bnk::json::parse_tree(settings::skip_byte_order_marks(text), bnk::json::kMaxNesting);
    if (!v || !v->is_object()) return false;
    for (auto it = v->begin(); it != v->end(); ++it)
        if (it.key() != "version" && bj::match_field(bj::descriptor_of<Project>(), it.key())) return false;
    return true;
}

// A song this version saved has a name and a time it was made: only a record without
// them may come from a file that holds no song at all.
bool may_hold_no_song(const Project& p) { return p.name.empty() && p.createdMs == 0 && p.takes.empty(); }

// A song's folder as an answer names it: the name may be the caller's.
std::string shown_folder(const std::filesystem::path& folder) {
    return bnk::json::excerpt(settings::path_text(folder), bnk::json::kExcerptPathChars);
}

// A file that holds no song is set aside, never opened as an empty song whose first save
// would write over it.
Result<Project> not_a_song(const std::filesystem::path& folder, const std::filesystem::path& path,
                           std::string_view why) {
    const auto kept = settings::move_damaged_file(path, platform::clock().system_now());
    const std::string note = kept ? " (the file was kept as " + *kept + ")" : std::string();
    log::warn(settings::kLenientTarget, "{}: {}; it holds no song, so it is not opened{}", settings::path_text(path),
              why, note);
    return fail(fmt::format("{} is not a Brannock song ({} holds none{})", shown_folder(folder), kProjectFile, note));
}

Result<Project> load_project_at(int dir, const char* rel, const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / kProjectFile;
    std::optional<std::string> text;
    if (auto bytes = settings::read_file_bytes_at(dir, rel)) text = std::move(*bytes);
    // Text that reads straight is UTF-8 throughout; other text is checked before the
    // forgiving load.
    if (!text) return fail(fmt::format("{} is not a Brannock song (no {})", shown_folder(folder), kProjectFile));
    if (auto project = read_project_text(*text)) {
        // The one rule for every file that reads: a file that holds no song is no song.
        if (may_hold_no_song(*project) && holds_no_song_member(*text))
            return not_a_song(folder, path, "the file holds none of a song's members");
        keep_unknown(path, {}, *project);
        return std::move(*project);
    }
    // The file is there: it is not said to be missing.
    if (!settings::is_valid_utf8(*text))
        return fail(fmt::format("{} does not parse (not UTF-8 text)", shown_folder(path)));
    auto read = read_project_lenient(*text);
    if (!read) return not_a_song(folder, path, read.error());
    if (may_hold_no_song(read->record) && holds_no_song_member(*text))
        return not_a_song(folder, path, "the file holds none of a song's members");
    keep_unknown(path, std::move(read->unknown), read->record);
    if (!read->dropped.empty())
        settings::detail::report_dropped(path, read->dropped, project_file_text(read->record));
    return std::move(read->record);
}

}  // namespace

Result<Project> sing_load_project(const std::filesystem::path& folder) {
    return load_project_at(AT_FDCWD, (folder / kProjectFile).c_str(), folder);
}

struct SongScan::Dir {
    DIR* handle;
    explicit Dir(DIR* d) : handle(d) {}
    ~Dir() { ::closedir(handle); }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
};

SongScan::SongScan(const std::filesystem::path& folder) : folder_(folder) {
    if (DIR* d = ::opendir(folder.c_str())) dir_ = std::make_unique<Dir>(d);
}

SongScan::~SongScan() = default;
SongScan::SongScan(SongScan&&) noexcept = default;
SongScan& SongScan::operator=(SongScan&&) noexcept = default;

std::optional<SongSummary> SongScan::scan_song_projects() {
    std::string rel;
    while (dir_) {
        const dirent* entry = ::readdir(dir_->handle);
        if (!entry) {
            // The end, or a folder that cannot be read further.
            dir_.reset();
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // project.json is opened relative to the songs folder, following links, and read
        // only when it is a regular file: a missing one, a folder or a FIFO in its place
        // is skipped here without a lookup of its own.
        rel.assign(name).append("/").append(kProjectFile);
        const std::filesystem::path folder = folder_ / name;
        auto project = load_project_at(::dirfd(dir_->handle), rel.c_str(), folder);
        if (!project) continue;
        SongSummary s;
        s.name = bnk::json::to_valid_utf8(name);
        s.folder = bnk::json::to_valid_utf8(folder.native());
        s.takes = project->takes.size();
        if (project->key) s.key = project->key->name;
        s.source = project->source.kind;
        s.updatedMs = project->updatedMs;
        s.finished = !project->lastRender.is_null();
        return s;
    }
    return std::nullopt;
}

std::vector<SongSummary> sing_list_projects(const std::filesystem::path& folder) {
    std::vector<SongSummary> out;
    SongScan scan(folder);
    while (auto s = scan.scan_song_projects()) out.push_back(std::move(*s));
    std::stable_sort(out.begin(), out.end(),
                     [](const SongSummary& a, const SongSummary& b) { return a.updatedMs > b.updatedMs; });
    return out;
}

}  // namespace bnk::sing
