#include "sing/project.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "json/reader_record.hpp"
#include "json/tree.hpp"
#include "platform/clock.hpp"
#include "settings/lenient.hpp"
#include "sing/records_write.hpp"

namespace bnk::sing {

using nlohmann::json;

nlohmann::json SongSource::to_value() const { return detail::tree_of(*this); }
nlohmann::json AlignInfo::to_value() const { return detail::tree_of(*this); }
nlohmann::json Take::to_value() const { return detail::tree_of(*this); }
nlohmann::json ProSettings::to_value() const { return detail::tree_of(*this); }
nlohmann::json Project::to_value() const { return detail::tree_of(*this); }

namespace {

// One member of `obj` read into `out` when present; `required` makes absence a fault.
template <class T>
Status member(const json& obj, std::string_view key, T& out, bool required = false) {
    const auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) return fail(fmt::format("missing field `{}`", key));
        return {};
    }
    auto r = bnk::json::Codec<T>::value(*it);
    if (!r) return fail(r.error().message());
    out = std::move(*r);
    return {};
}

Status need_object(const json& v, std::string_view what) {
    if (!v.is_object()) return fail(fmt::format("invalid type: expected struct {}", what));
    return {};
}

#define BNK_TRY(expr)                      \
    do {                                   \
        if (auto s_ = (expr); !s_) return std::unexpected(std::move(s_.error())); \
    } while (0)

Result<SongSource> read_source(const json& v) {
    BNK_TRY(need_object(v, "SongSource"));
    SongSource s;
    BNK_TRY(member(v, "kind", s.kind));
    BNK_TRY(member(v, "app", s.app));
    BNK_TRY(member(v, "appName", s.appName));
    BNK_TRY(member(v, "file", s.file));
    BNK_TRY(member(v, "removeVocals", s.removeVocals));
    BNK_TRY(member(v, "clickBpm", s.clickBpm));
    return s;
}

Result<AlignInfo> read_align(const json& v) {
    BNK_TRY(need_object(v, "AlignInfo"));
    AlignInfo a;
    BNK_TRY(member(v, "offsetMs", a.offsetMs));
    BNK_TRY(member(v, "micDriftPpm", a.micDriftPpm));
    BNK_TRY(member(v, "backingDriftPpm", a.backingDriftPpm));
    BNK_TRY(member(v, "inLatencyMs", a.inLatencyMs));
    BNK_TRY(member(v, "outLatencyMs", a.outLatencyMs));
    BNK_TRY(member(v, "nudgeMs", a.nudgeMs));
    BNK_TRY(member(v, "resampled", a.resampled));
    BNK_TRY(member(v, "droppedBlocks", a.droppedBlocks));
    return a;
}

Result<Take> read_take(const json& v) {
    BNK_TRY(need_object(v, "Take"));
    Take t;
    BNK_TRY(member(v, "n", t.n, true));
    BNK_TRY(member(v, "vocal", t.vocal, true));
    BNK_TRY(member(v, "backing", t.backing));
    BNK_TRY(member(v, "seconds", t.seconds, true));
    BNK_TRY(member(v, "recordedMs", t.recordedMs, true));
    BNK_TRY(member(v, "peakDb", t.peakDb, true));
    BNK_TRY(member(v, "clipped", t.clipped, true));
    if (const auto it = v.find("align"); it != v.end()) {
        auto a = read_align(*it);
        if (!a) return std::unexpected(a.error());
        t.align = *a;
    }
    return t;
}

Result<ProSettings> read_pro(const json& v) {
    BNK_TRY(need_object(v, "ProSettings"));
    ProSettings p;
    BNK_TRY(member(v, "style", p.style));
    BNK_TRY(member(v, "notes", p.notes));
    BNK_TRY(member(v, "voice", p.voice));
    BNK_TRY(member(v, "echo", p.echo));
    BNK_TRY(member(v, "tuning", p.tuning));
    return p;
}

}  // namespace

Result<Project> read_project_value(const json& v) {
    BNK_TRY(need_object(v, "Project"));
    Project p;
    BNK_TRY(member(v, "version", p.version));
    BNK_TRY(member(v, "name", p.name));
    BNK_TRY(member(v, "createdMs", p.createdMs));
    BNK_TRY(member(v, "updatedMs", p.updatedMs));
    if (const auto it = v.find("source"); it != v.end()) {
        auto s = read_source(*it);
        if (!s) return std::unexpected(s.error());
        p.source = std::move(*s);
    }
    if (const auto it = v.find("key"); it != v.end() && !it->is_null()) {
        auto k = SongKey::read(*it);
        if (!k) return fail("invalid value for `key`: expected struct SongKey");
        p.key = std::move(*k);
    }
    BNK_TRY(member(v, "tempo", p.tempo));
    if (const auto it = v.find("takes"); it != v.end()) {
        if (!it->is_array()) return fail("invalid type: expected a sequence");
        for (const json& e : *it) {
            auto t = read_take(e);
            if (!t) return std::unexpected(t.error());
            p.takes.push_back(std::move(*t));
        }
    }
    BNK_TRY(member(v, "chosen", p.chosen));
    if (const auto it = v.find("pro"); it != v.end()) {
        auto pro = read_pro(*it);
        if (!pro) return std::unexpected(pro.error());
        p.pro = std::move(*pro);
    }
    if (const auto it = v.find("lastRender"); it != v.end()) p.lastRender = *it;
    BNK_TRY(member(v, "alignNudgeMs", p.alignNudgeMs));
    BNK_TRY(member(v, "saved", p.saved));
    return p;
}

#undef BNK_TRY

std::string project_file_text(const Project& p) {
    bnk::json::Writer w(bnk::json::Layout::Pretty, 1024);
    detail::write_record(w, p);
    return w.take();
}

std::uint64_t wall_clock_ms(const platform::Clock& clock) {
    const auto ns = clock.system_now().time_since_epoch().count();
    return ns > 0 ? static_cast<std::uint64_t>(ns / 1'000'000) : 0;
}

Status save_project(const std::filesystem::path& folder, Project& project) {
    project.updatedMs = wall_clock_ms(platform::clock());
    const std::string text = project_file_text(project);
    const std::filesystem::path tmp = folder / "project.json.tmp";
    {
        std::FILE* f = std::fopen(tmp.c_str(), "wb");
        if (!f) return fail(fmt::format("Could not write {}: {}", tmp.string(), std::generic_category().message(errno)));
        const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        const int write_err = errno;
        const bool closed = std::fclose(f) == 0;
        if (!ok || !closed)
            return fail(fmt::format("Could not write {}: {}", tmp.string(),
                                    std::generic_category().message(ok ? errno : write_err)));
    }
    std::error_code ec;
    std::filesystem::rename(tmp, folder / kProjectFile, ec);
    if (ec) return fail(fmt::format("Could not save the song: {}", ec.message()));
    return {};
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
};
}  // namespace bnk::settings

namespace bnk::sing {

Result<Project> sing_load_project(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / kProjectFile;
    std::optional<std::string> text = settings::detail::read_module_file(path);
    if (!text) return fail(fmt::format("{} is not a Brannock song (no {})", folder.string(), kProjectFile));
    auto read = settings::read_lenient<Project>(*text);
    if (!read) {
        settings::detail::report_reason(path, read.error());
        return Project{};
    }
    if (!read->dropped.empty()) settings::detail::report_dropped(path, read->dropped);
    settings::keep_unknown_entries(path, read->unknown);
    return std::move(read->record);
}

SongScan::SongScan(const std::filesystem::path& folder) {
    std::error_code ec;
    it_ = std::filesystem::directory_iterator(folder, ec);
    if (ec) it_ = end_;
}

std::optional<SongSummary> SongScan::scan_song_projects() {
    while (it_ != end_) {
        const std::filesystem::directory_entry entry = *it_;
        std::error_code ec;
        it_.increment(ec);
        if (ec) it_ = end_;
        // The load opens project.json following links and reads it only when it is a
        // regular file, so a missing one, a folder or a FIFO in its place is skipped here
        // without a lookup of its own.
        auto project = sing_load_project(entry.path());
        if (!project) continue;
        SongSummary s;
        s.name = bnk::json::to_valid_utf8(entry.path().filename().string());
        s.folder = bnk::json::to_valid_utf8(entry.path().string());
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
