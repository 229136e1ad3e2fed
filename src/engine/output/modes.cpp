/*
 * Manages named settings for the speakers chain: a fixed set of built-in modes computed in code,
 * and JSON files in one folder, which is filled with the built-ins when it does not exist yet. A
 * requested name is validated, then looked up among the files, and the built-in table answers only
 * when no file carries it. Files are matched by the name stored inside them, not by their file
 * name. Applying a mode copies its chain into the engine's record and publishes it under the
 * engine lock; the disk write and the events follow after the lock is released.
 */
#include "engine/output/modes.hpp"
#include "json/excerpt.hpp"
#include "json/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cwctype>
#include <locale>
#include <mutex>
#include <system_error>

#include "log/log.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "engine/params/params_detail.hpp"
#include "json/reader.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "settings_files/bad_entries.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"

namespace bnk::engine::output {

using bnk::json::append_utf8;

namespace fs = std::filesystem;
using bnk::json::field;
using bnk::json::Presence;

Result<std::string> validate_mode_name(std::string_view name) {
    const std::string_view trimmed = detail::trim_unicode(name);
    // Tested after the trim, so a name of nothing but blanks is refused as empty.
    if (trimmed.empty()) return fail("Mode name is empty");
    // Counted in UTF-8 bytes after the trim: blanks around the name are free, while a letter
    // outside ASCII takes two or more.
    if (trimmed.size() > kMaxModeNameBytes) return fail("Mode name is too long (80 characters max)");
    const auto cps = detail::decode_utf8(trimmed);
    // Text that is not UTF-8 cannot be shown; it is refused like a control character.
    if (!cps) return fail("Mode name contains control characters");
    for (char32_t c : *cps)
        if (detail::is_control(c)) return fail("Mode name contains control characters");
    // The trimmed form is what gets stored and compared, so "Meeting" with blanks around it is the
    // same mode as without.
    return std::string(trimmed);
}

// The order matters: a name's index here is its rank in the sorted list. Every name but "Flat"
// also has a branch in builtin_mode_chain, matched by exact text; renaming an entry here alone
// would silently give that mode the default chain.
const std::array<std::string_view, 8> BUILTIN_OUTPUT_MODES{"Flat",  "Game: Footsteps", "Game: Immersive", "Meeting",
                                                           "Music", "Movie / Night",   "Bass boost",      "Headphone safe"};

bool is_builtin_mode_name(std::string_view name) {
    return std::find(BUILTIN_OUTPUT_MODES.begin(), BUILTIN_OUTPUT_MODES.end(), name) != BUILTIN_OUTPUT_MODES.end();
}

std::optional<OutputChainSettings> builtin_mode_chain(std::string_view name) {
    if (!is_builtin_mode_name(name)) return std::nullopt;
    // Branches set only what differs from the defaults. "Flat" has no branch and is the default
    // chain unchanged.
    OutputChainSettings c = default_output_chain_settings();
    auto shelf = [](bool on, std::string kind, float f, float g) { return OutputEqBand{on, std::move(kind), f, g, 0.7f}; };
    if (name == "Game: Footsteps") {
        c.footsteps.enabled = true;
        c.limiter.enabled = true;
    } else if (name == "Game: Immersive") {
        c.eq.enabled = true;
        c.eq.bands[0] = shelf(true, "lowShelf", 100.0f, 3.0f);
        c.stereo.enabled = true;
        c.stereo.width = 140.0f;
        c.limiter.enabled = true;
    } else if (name == "Meeting") {
        c.leveler.enabled = true;
        c.leveler.speedDbPerS = 3.0f;
        c.clarity.enabled = true;
        c.limiter.enabled = true;
    } else if (name == "Music") {
        c.eq.enabled = true;
        // Both shelves are prepared but switched off: the EQ stage is on, and the 2.5 gains wait
        // until the band itself is enabled. Index 9 needs the default chain to have at least ten
        // bands.
        c.eq.bands[0] = shelf(false, "lowShelf", 100.0f, 2.5f);
        c.eq.bands[9] = shelf(false, "highShelf", 8000.0f, 2.5f);
        c.limiter.enabled = true;
        c.limiter.ceiling = -0.3f;
    } else if (name == "Movie / Night") {
        // The values are positional, in the leveler's field order. maxGainDb is read from the
        // default before the assignment replaces the leveler, so it keeps its default.
        c.leveler = {true, -24.0f, c.leveler.maxGainDb, 18.0f, 6.0f, -55.0f};
        c.clarity.enabled = true;
        c.clarity.presenceHz = 2500.0f;
        c.clarity.mudDb = -2.0f;
        c.limiter.enabled = true;
        c.limiter.ceiling = -3.0f;
    } else if (name == "Bass boost") {
        c.eq.enabled = true;
        c.eq.bands[0] = shelf(true, "lowShelf", 80.0f, 6.0f);
        c.limiter.enabled = true;
    } else if (name == "Headphone safe") {
        // The third value is maxGainDb, which the "Movie / Night" branch takes from the defaults;
        // here it is set to 0.
        c.leveler = {true, -23.0f, 0.0f, 24.0f, 6.0f, -55.0f};
        c.limiter.enabled = true;
        c.limiter.ceiling = -12.0f;
    }
    return c;
}

// ---- names and files ---------------------------------------------------------------------

namespace {


// Lower case by the Unicode tables of the C.UTF-8 locale (ASCII alone where it is missing).
std::string unicode_lower(std::string_view s) {
    // Built once on first use and kept for the life of the process. Constructing a named locale
    // throws when the system lacks it; the null then remembered spares later calls another
    // attempt.
    static const std::locale* loc = [] () -> const std::locale* {
        try {
            return new std::locale("C.UTF-8");
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    const auto cps = detail::decode_utf8(s);
    // Text that does not decode is lowered byte by byte in the ASCII range; its other bytes pass
    // through unchanged.
    if (!cps) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    out.reserve(s.size());
    for (char32_t c : *cps) {
        char32_t l = c;
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') l = c - 'A' + 'a';
        } else if (loc) {
            // The facet maps one character to one character, so a lower-case form that needs
            // several characters is not produced.
            l = static_cast<char32_t>(std::use_facet<std::ctype<wchar_t>>(*loc).tolower(static_cast<wchar_t>(c)));
        }
        append_utf8(out, l);
    }
    return out;
}

// A name outside the table gets the end index, 8, and so ranks behind every built-in mode.
std::size_t builtin_rank(std::string_view name) {
    auto it = std::find(BUILTIN_OUTPUT_MODES.begin(), BUILTIN_OUTPUT_MODES.end(), name);
    return static_cast<std::size_t>(it - BUILTIN_OUTPUT_MODES.begin());
}

// Built-ins keep their table order, so "Music" (4) stands before "Bass boost" (6); the others
// follow by lower-cased name. Names that differ only in case compare equal, and the caller's
// stable sort leaves those in the order they were read.
bool compare_output_modes(const OutputMode& a, const OutputMode& b) {
    const std::size_t ra = builtin_rank(a.name), rb = builtin_rank(b.name);
    if (ra != rb) return ra < rb;
    return unicode_lower(a.name) < unicode_lower(b.name);
}

// The extension is the text after the last "."; a name whose only "." leads has none.
bool is_mode_file(const fs::path& p) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    // The comparison is case-sensitive: "a.b.json" is taken, "a.JSON" is not.
    return name.substr(dot + 1) == "json";
}

// Errors are not reported: a folder that cannot be opened gives an empty list, and a failure on
// the way gives what was found so far. The order is the directory's own, which is unspecified.
std::vector<fs::path> folder_entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_mode_file(it->path())) out.push_back(it->path());
    }
    return out;
}

// Two saves never share a temporary file.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// Different names can end in the same file name: "A/B" and "A:B" both give "A_B.json". Lookups
// therefore check the name inside the file, and saving looks for a free file name.
std::string mode_file_name(std::string_view name) {
    const std::string_view trimmed = detail::trim_unicode(name);
    std::string out;
    if (auto cps = detail::decode_utf8(trimmed)) {
        for (char32_t c : *cps) {
            switch (c) {
                case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|': case U'"':
                    out += '_';
                    // Continues the loop over the characters, so the replaced one is not appended
                    // a second time below the switch.
                    continue;
                default: break;
            }
            if (detail::is_control(c)) out += '_';
            else append_utf8(out, c);
        }
    } else {
        // Bytes that are not UTF-8 are kept out of file names.
        for (unsigned char c : trimmed) out += c < 0x80 && !std::string_view("*/:<>?\\|\"").contains(static_cast<char>(c)) &&
                                                       c >= 0x20 && c != 0x7F
                                                   ? static_cast<char>(c)
                                                   : '_';
    }
    // An empty stem would give ".json", which is_mode_file does not accept, so the mode would be
    // missing from the list.
    if (out.empty() || out == "." || out == "..") out = "mode";
    return out + ".json";
}

std::string now_utc_parts() {
    const auto t = platform::clock().system_now();
    std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // A clock set before 1970 is shown as the epoch; the divisions below then work on values that
    // are not negative.
    if (secs < 0) secs = 0;
    const std::int64_t days = secs / 86400, rem = secs % 86400;
    // Civil date from days since 1970-01-01.
    const std::int64_t z = days + 719468;
    // Days are counted from 1 March of year 0, which puts the leap day at the end of a year; an
    // era is 400 years of 146097 days. Day 19783 gives z 739251, era 5, doe 8766, yoe 24 and doy
    // 0, which is 2024-03-01.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March: 0 is March, 9 is December, 10 is January. January and February
    // belong to the next civil year, hence the 1 added below.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

// A file without name, savedAt or chain does not parse and is treated as unreadable; builtIn may
// be missing.
const bnk::json::RecordDesc<OutputMode>& record_descriptor(std::type_identity<OutputMode>) {
    static const bnk::json::FieldDesc<OutputMode> fields[] = {
        field<&OutputMode::name>("name", Presence::Required),
        field<&OutputMode::savedAt>("savedAt", Presence::Required),
        field<&OutputMode::builtIn>("builtIn", Presence::ObjectOptional),
        field<&OutputMode::chain>("chain", Presence::Required),
    };
    static const bnk::json::RecordDesc<OutputMode> d{"struct OutputMode", "struct OutputMode with 4 elements",
                                                     [] { return OutputMode{}; }, fields};
    return d;
}

std::string mode_file_text(const OutputMode& mode) { return bnk::json::record_text(mode, bnk::json::Layout::Pretty, 2048); }

std::string mode_json(const OutputMode& mode) { return bnk::json::record_text(mode, bnk::json::Layout::Compact, 1024); }

std::string modes_json(const std::vector<OutputMode>& modes) {
    bnk::json::Writer w(bnk::json::Layout::Compact, 1024 * (modes.size() + 1));
    bnk::json::Codec<std::vector<OutputMode>>::write(w, modes);
    return w.take();
}

nlohmann::json serialize_output_selection(const OutputParams& p) {
    // An unset choice is written as null, so the key is present either way.
    auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return {{"sourceDevice", text(p.sourceDevice)},
            {"outputDevice", text(p.outputDevice)},
            {"mode", text(p.mode)},
            {"autoSwitchEnabled", p.autoSwitchEnabled}};
}

Result<nlohmann::json> modes_to_value(const std::vector<OutputMode>& modes) {
    try {
        nlohmann::json out = nlohmann::json::array();
        for (const OutputMode& m : modes) {
            // These keys repeat the record descriptor's by hand and have to be changed together
            // with it, or the two JSON forms of a mode drift apart.
            nlohmann::json o = nlohmann::json::object();
            o["name"] = m.name;
            o["savedAt"] = m.savedAt;
            o["builtIn"] = m.builtIn;
            o["chain"] = m.chain.to_value();
            out.push_back(std::move(o));
        }
        return out;
    } catch (const std::exception& e) {
        return fail(std::string("could not serialise the result: ") + e.what());
    }
}

Result<OutputMode> parse_mode_text(std::string_view text) {
    bnk::json::TextReader r(text);
    auto m = bnk::json::Codec<OutputMode>::text(r);
    if (!m) return fail(m.error().text());
    // Anything but the end of the document after the record fails the parse, so a file with
    // trailing content is refused as a whole.
    if (auto end = r.end_document(); !end) return fail(end.error().text());
    return std::move(*m);
}

// A missing file, broken JSON and an unacceptable name all come back as nullopt; the caller cannot
// tell them apart.
std::optional<OutputMode> read_mode_file(const fs::path& path) {
    auto text = settings::read_file_bytes(path);
    if (!text) return std::nullopt;
    auto m = parse_mode_text(*text);
    if (!m) return std::nullopt;
    sanitize_output_chain(m->chain);
    // The file may have been edited by hand, so its name goes through the same check as a typed
    // one. The trimmed result can then be compared with a validated name by plain equality.
    auto name = validate_mode_name(m->name);
    if (!name) return std::nullopt;
    m->name = std::move(*name);
    return std::move(*m);
}

std::optional<fs::path> find_mode_file(const fs::path& folder, std::string_view name) {
    // Without a folder there are no saved modes (the built-ins need none).
    if (folder.empty()) return std::nullopt;
    // The file this name maps to is tried first, which usually costs a single read. The scan after
    // it finds modes whose file was renamed or got a number.
    const fs::path candidate = folder / mode_file_name(name);
    if (auto m = read_mode_file(candidate); m && m->name == name) return candidate;
    for (const fs::path& p : folder_entries(folder)) {
        if (auto m = read_mode_file(p); m && m->name == name) return p;
    }
    return std::nullopt;
}

Status save_mode_file(const fs::path& folder, const OutputMode& mode) {
    // Held across the search, the choice of a free file name and the write, so two new modes saved
    // at once cannot settle on the same file.
    std::lock_guard serial(save_mutex());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", settings::path_text(folder), ec.message()));
    fs::path target;
    if (auto found = find_mode_file(folder, mode.name)) {
        // A mode that already has a file is written back to that file, even when its file name
        // does not follow from the mode's name.
        target = *found;
    } else {
        // Another mode's file (or any other file) under this name is never replaced: the
        // new mode gets a numbered file of its own.
        const std::string file = mode_file_name(mode.name);
        // Cuts the five characters of ".json", which mode_file_name appends to every result.
        const std::string stem = file.substr(0, file.size() - 5);
        target = folder / file;
        // symlink_status does not follow links, so a link whose target is gone still counts as
        // taken. With "A_B.json" held by "A/B", a new mode "A:B" goes to "A_B (2).json".
        for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) target = folder / fmt::format("{} ({}).json", stem, n);
    }
    std::string text;
    // The text is complete before the target is written, so a failure to build it leaves an
    // existing file as it was.
    try {
        text = mode_file_text(mode);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return settings::write_json_text_atomically(target, text);
}

Result<fs::path> modes_folder() {
    auto dir = settings::app_data_dir();
    if (!dir) return fail(std::move(dir.error()));
    return *dir / "modes";
}

Result<std::vector<OutputMode>> list_output_modes(const fs::path& folder) {
    std::error_code ec;
    (void)fs::status(folder, ec);
    // The built-ins are written only while the folder does not exist or its status cannot be read.
    // One that is deleted later stays off the list, though resolve_output_mode can still load it
    // by name.
    if (ec || !fs::exists(folder, ec)) {
        const std::string stamp = now_utc_parts();
        for (std::string_view name : BUILTIN_OUTPUT_MODES) {
            // The dereference needs no test: builtin_mode_chain has a result for every name in the
            // table being walked.
            OutputMode m{std::string(name), stamp, true, *builtin_mode_chain(name)};
            if (auto r = save_mode_file(folder, m); !r) return fail(std::move(r.error()));
        }
    }
    std::vector<OutputMode> out;
    // One line for all the files that do not read: a few named, the rest counted.
    settings::BadEntries unreadable;
    for (const fs::path& p : folder_entries(folder)) {
        auto m = read_mode_file(p);
        if (!m) {
            unreadable.add(settings::path_text(p));
            continue;
        }
        // Two files can carry the same name inside; the first one read is listed and later ones
        // are passed over.
        if (std::any_of(out.begin(), out.end(), [&](const OutputMode& o) { return o.name == m->name; })) continue;
        out.push_back(std::move(*m));
    }
    if (!unreadable.empty()) log::warn(kModesLog, "output modes: ignoring unreadable {}", unreadable.text(", "));
    std::stable_sort(out.begin(), out.end(), compare_output_modes);
    return out;
}

Result<OutputMode> resolve_output_mode(const fs::path& folder, std::string_view name_arg) {
    auto name = validate_mode_name(name_arg);
    if (!name) return fail(std::move(name.error()));
    // A file wins over the table, so a changed and saved "Music" is what loads. An empty folder
    // path finds no file and still reaches the built-ins.
    if (auto path = find_mode_file(folder, *name)) {
        if (auto m = read_mode_file(*path)) return std::move(*m);
    }
    if (auto chain = builtin_mode_chain(*name)) return OutputMode{*name, "", true, std::move(*chain)};
    return fail(fmt::format("No output mode named \"{}\"", bnk::json::excerpt(*name)));
}

// ---- applying ----------------------------------------------------------------------------

void apply_mode_chain(OutputEngine& e, std::string_view name, const OutputChainSettings& chain, bool manual) {
    StagedSave save;
    {
        std::lock_guard g(e.lock);
        e.params.chain = chain;
        e.params.mode = std::string(name);
        if (manual) {
            // A manual choice keeps the follower off for manual_pause, 60 s unless changed, and
            // drops a switch that was still waiting, so the user's choice is not replaced moments
            // later.
            e.autoswitch.paused_until = e.clock().steady_now() + e.autoswitch.manual_pause;
            e.autoswitch.pending.reset();
        }
        // Staged under the same lock as the change, so save versions follow the order of the
        // changes; the commit below runs without the lock and does not hold up other users of the
        // record.
        save = stage_save_locked(e);
        (void)publish_locked(e);
    }
    commit_save(e, save);
    emit_output_params(e);
    emit_output_status(e);
}

Result<OutputParams> load_output_mode(OutputEngine& e, std::string_view name) {
    auto folder = modes_folder();
    if (!folder) return fail(std::move(folder.error()));
    auto mode = resolve_output_mode(*folder, name);
    if (!mode) return fail(std::move(mode.error()));
    // Reached only after the mode was read successfully, so a failed load leaves the engine's
    // chain and mode untouched. It counts as manual and pauses the follower.
    apply_mode_chain(e, mode->name, mode->chain, true);
    return output_params_snapshot(e);
}

Result<OutputParams> step_output_mode(OutputEngine& e, std::int32_t delta) {
    auto folder = modes_folder();
    if (!folder) return fail(std::move(folder.error()));
    auto list = list_output_modes(*folder);
    if (!list) return fail(std::move(list.error()));
    std::optional<std::string> current;
    {
        std::lock_guard g(e.lock);
        current = e.params.mode;
    }
    // An existing folder without a readable mode gives an empty list; leaving here keeps n from
    // being 0 in the remainder below.
    if (list->empty()) return fail("No output modes");
    const auto n = static_cast<std::int64_t>(list->size());
    // The start when no mode is loaded or the loaded one is no longer listed: the first mode going
    // forward, the last going back. The size of delta plays no part then.
    std::int64_t pos = delta >= 0 ? 0 : n - 1;
    if (current) {
        auto it = std::find_if(list->begin(), list->end(), [&](const OutputMode& m) { return m.name == *current; });
        // The remainder keeps the sign of its left side, so n is added and the remainder taken
        // again. With 8 modes, index 0 and delta -1: -1, then 7, the last mode. The 64-bit sum
        // cannot overflow for any 32-bit delta.
        if (it != list->end()) pos = (((it - list->begin()) + static_cast<std::int64_t>(delta)) % n + n) % n;
    }
    return load_output_mode(e, (*list)[static_cast<std::size_t>(pos)].name);
}

}  // namespace bnk::engine::output
