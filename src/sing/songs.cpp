// The bodies of the Sing commands that start, open and close songs, change the live
// settings, start the level check, and arm, keep, discard and render takes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/metering/analysis.hpp"
#include "json/excerpt.hpp"
#include "json/reader_record.hpp"
#include "karaoke/mod.hpp"
#include "settings_files/text.hpp"
#include "sing/commands.hpp"
#include "sing/mode.hpp"
#include "sing/recorder.hpp"
#include "sing/render/advice.hpp"
#include "sing/render/mod.hpp"
#include "sing/render/presets.hpp"
#include "takes/output_files.hpp"

namespace bnk::sing {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- the start request ----

const bnk::json::RecordDesc<StartRequest>& record_descriptor(std::type_identity<StartRequest>) {
    using bnk::json::field;
    using bnk::json::Presence;
    // Presence::Defaulted on each field lets a request leave it out; the value from StartRequest{}
    // then stands, and sing_start_song does the checks that depend on the source.
    static const bnk::json::FieldDesc<StartRequest> fields[] = {
        field<&StartRequest::source>("source", Presence::Defaulted),
        field<&StartRequest::app>("app", Presence::Defaulted),
        field<&StartRequest::file>("file", Presence::Defaulted),
        field<&StartRequest::name>("name", Presence::Defaulted),
        field<&StartRequest::removeVocals>("removeVocals", Presence::Defaulted),
        field<&StartRequest::clickBpm>("clickBpm", Presence::Defaulted),
    };
    // Both tables are static because the descriptor is handed out by reference and is built over
    // `fields`, so they have to outlive the call.
    static const bnk::json::RecordDesc<StartRequest> d{"struct StartRequest", "", [] { return StartRequest{}; },
                                                       fields};
    return d;
}

Result<StartRequest> read_start_request(const json& v) {
    auto r = bnk::json::read_record_value(v, record_descriptor(std::type_identity<StartRequest>{}));
    if (!r) return fail(r.error().message());
    return *r;
}

// ---- names ----

namespace {

// The code point at `i` of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    // The lead byte gives the length and the loop adds six bits per following byte. For E2 80 94:
    // n is 3, E2 & 0x0F is 2, then (2 << 6) | 0 is 0x80, and (0x80 << 6) | 0x14 is U+2014.
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text counts as one byte, so the loop below does not
    // read past the end and a caller still moves forward.
    if (i + n > s.size()) return {b, 1};
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, n};
}

// Covers 0..31, delete (127) and the range 128..159, which in UTF-8 takes two bytes; that is why
// callers test code points and not bytes.
bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

// At most `limit` characters of `s`, control characters dropped when `drop_controls`.
std::string first_chars(std::string_view s, std::size_t limit, bool drop_controls) {
    std::string out;
    std::size_t count = 0;
    // The limit counts characters kept, not bytes, so a multi-byte character is never split. A
    // dropped control character does not use up the limit, but `i` still moves past it.
    for (std::size_t i = 0; i < s.size() && count < limit;) {
        const auto [cp, n] = code_point_at(s, i);
        if (!(drop_controls && is_control(cp))) {
            out.append(s.substr(i, n));
            ++count;
        }
        i += n;
    }
    return out;
}

std::string trimmed(std::string_view s) { return std::string(settings::trim_unicode(s)); }

}  // namespace

// Turns typed text into a folder name in a fixed order: unsafe characters, control characters,
// length, trailing dots and spaces, then the fallback and the reserved names. The result is not
// empty.
std::string song_folder_name(std::string_view typed) {
    std::string name = takes::safe_file_name(typed);
    name = first_chars(name, ~std::size_t{0}, true);
    // The cut comes before the trimming loop because cutting at 80 characters can itself leave a
    // space or a dot at the end.
    name = first_chars(name, 80, false);
    // Trailing dots and white space go until neither is left ("a . ." is "a").
    for (std::string before; before != name;) {
        before = name;
        name = trimmed(name);
        while (!name.empty() && name.back() == '.') name.pop_back();
    }
    if (name.empty()) name = "My song";
    // The comparison ignores ASCII case while the name keeps its own, so "Replays" becomes
    // "Replays (song)".
    const std::string lower = takes::ascii_lower(name);
    if (lower == "replays" || lower == "recordings") name += " (song)";
    return name;
}

namespace {

// An existing folder is not a failure: create_directories then returns false without setting `ec`,
// so the error code is what decides here.
Status create_folder(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", p.string(), ec.message()));
    return {};
}

// Looks at the entry itself without following links, so a link whose target is gone still counts
// as taken. The name searches in sing_start_song and sing_record_take rely on this to skip such
// names.
bool exists_any(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

Result<fs::path> base_folder(const SingSession& s) {
    // An empty link is an absent neighbour, and calling an empty std::function throws, so it is
    // tested first.
    if (!s.links().songs_folder) return fail("Could not find your Music folder");
    auto r = s.links().songs_folder();
    if (!r) return fail(r.error());
    return *r;
}

// The event goes out first and the answer is built after it, so the answer carries the later `seq`
// and a page that receives both keeps it. The callers here release `m` before they call this.
SingState emitted(const SessionPtr& s) {
    s->emit_state(true);
    return s->build_state();
}

// The pointer leads into `p.takes`, so it holds only while that vector is unchanged; null means no
// take has this number.
const Take* find_take(const Project& p, std::uint32_t n) {
    for (const auto& t : p.takes)
        if (t.n == n) return &t;
    return nullptr;
}

}  // namespace

// ---- files of a song ----

bool plain_file_name(std::string_view name) {
    // A path equal to its own filename has no folder part: "a/b.wav" has the filename "b.wav" and
    // is refused. "." and ".." pass that comparison, so they are excluded by name.
    const fs::path p{std::string(name)};
    return !name.empty() && name.find('\0') == std::string_view::npos && !p.is_absolute() && p.filename() == p &&
           name != "." && name != "..";
}

std::optional<fs::path> song_file_at(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    // Both paths are made canonical, so links are resolved on each side before they are compared.
    // canonical also fails on a path that does not exist, which ends in nullopt.
    const fs::path base = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    const fs::path real = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    // With the base /m/Song and a link that leads to /m/Other/x.wav, the relative path is
    // ../Other/x.wav; its first part is "..", so the file is refused. An empty result means no
    // relative path could be formed.
    const fs::path rel = real.lexically_relative(base);
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
    return real;
}

Result<fs::path> song_file_named(const fs::path& folder, std::string_view name) {
    const auto refused = [&] {
        return fail(fmt::format("\"{}\" is not a file in the song's folder", bnk::json::excerpt(name)));
    };
    if (!plain_file_name(name)) return refused();
    const fs::path path = folder / std::string(name);
    // A missing file cannot lead anywhere: whoever opens it says it is missing.
    if (!exists_any(path)) return path;
    // A link with a missing target gets this far, because exists_any sees the link itself;
    // canonical then fails and the name is refused rather than reported as missing.
    auto inside = song_file_at(folder, path);
    if (!inside) return refused();
    return *inside;
}

// ---- songs ----

Result<SingState> sing_start_song(const SessionPtr& s, const StartRequest& req) {
    // Held for the whole body, while `m` is taken only for short steps. Other bodies that take
    // this lock before going busy cannot start between the test and the change. It must come
    // before `m`.
    std::lock_guard busy(s->busy_change_m);
    {
        std::lock_guard g(s->m);
        if (s->busy_locked()) return fail(std::string(kBusyText));
    }
    // The request is checked completely before a folder is made or the session is touched, so a
    // refused request leaves the open song as it was.
    if (req.source != "app" && req.source != "file" && req.source != "voice")
        return fail("Pick where the music comes from: an app, a music file or just your voice");
    SongSource src;
    src.kind = req.source;
    std::string default_name;
    const std::string stamp = song_date_text(s->clock());
    if (req.source == "file") {
        std::error_code ec;
        // The overload with `ec` does not throw; a path that cannot be examined is treated like
        // one that is not a regular file.
        if (!req.file || !fs::is_regular_file(*req.file, ec)) return fail("Pick a music file (WAV, MP3, FLAC, OGG or M4A)");
        src.file = *req.file;
        const std::string stem = fs::path(*req.file).stem().string();
        default_name = stem.empty() ? "My song" : stem;
        src.removeVocals = req.removeVocals;
    } else if (req.source == "app") {
        if (!req.app || settings::trim_unicode(*req.app).empty()) return fail("Pick the app that plays your song");
        src.app = takes::ascii_lower(*req.app);
        src.appName = karaoke::app_label_from_exe(*src.app);
        default_name = fmt::format("{} song {}", *src.appName, stamp);
        // For an app the request's removeVocals is not consulted: it is on here, off for "voice",
        // and taken from the request for "file".
        src.removeVocals = true;
    } else {
        // Written as "not inside the range" so that NaN, which fails both comparisons, is refused
        // as well. 40 and 240 themselves are allowed.
        if (req.clickBpm && !(*req.clickBpm >= 40.0f && *req.clickBpm <= 240.0f))
            return fail("The click's tempo is 40..240 beats a minute");
        src.clickBpm = req.clickBpm;
        default_name = "My song " + stamp;
        src.removeVocals = false;
    }
    // A name of nothing but white space counts as not typed. The default goes through
    // song_folder_name too, since it can come from a file's name.
    const bool typed = req.name && !settings::trim_unicode(*req.name).empty();
    const std::string name = song_folder_name(typed ? *req.name : default_name);

    auto base = base_folder(*s);
    if (!base) return fail(base.error());
    if (auto st = create_folder(*base); !st) return fail(st.error());
    fs::path folder = *base / name;
    // Looks for a free name: if "My song" is taken it tries "My song 2", then "My song 3", up to
    // 999. Any entry with that name counts as taken, not just a folder.
    for (unsigned k = 2; exists_any(folder); ++k) {
        if (k > 999) return fail(fmt::format("Too many songs called \"{}\"", bnk::json::excerpt(name)));
        folder = *base / fmt::format("{} {}", name, k);
    }
    if (auto st = create_folder(folder); !st) return fail(st.error());

    Project p;
    p.version = 1;
    // Taken from the folder that was really made, number included, because a song's name is its
    // folder's name.
    p.name = folder.filename().string();
    p.createdMs = wall_clock_ms(s->clock());
    p.source = src;
    p.tempo = req.clickBpm;
    // Saved before the session changes, so a failure here leaves the earlier song open. The folder
    // was newly made by this call, which is why removing all of it loses nothing older.
    if (auto st = save_project(folder, p); !st) {
        // Nothing of the song stays: the folder made for it goes again.
        std::error_code ec;
        fs::remove_all(folder, ec);
        return fail(st.error());
    }
    // The earlier song's waveform reading is ended and its borrowed settings are put back before
    // the new song takes its place; start_sing_mode below then begins from the restored settings.
    s->stop_waveforms();
    s->put_back_changes();
    {
        std::lock_guard g(s->m);
        s->open_song_locked(folder, std::move(p));
        s->lastTake.reset();
        s->message.reset();
        s->notes.clear();
    }
    // On failure the new song stays open and saved. The error goes out twice: as `message` in the
    // state event and as this command's answer. sing_record_take tries again as long as `applied`
    // is false.
    if (auto st = start_sing_mode(*s); !st) {
        {
            std::lock_guard g(s->m);
            s->message = st.error();
        }
        s->emit_state(true);
        return fail(st.error());
    }
    return emitted(s);
}

Result<SingState> sing_open_song(const SessionPtr& s, std::string_view name) {
    std::lock_guard busy(s->busy_change_m);
    {
        std::lock_guard g(s->m);
        if (s->busy_locked()) return fail(std::string(kBusyText));
    }
    const std::string t = trimmed(name);
    // Dropping the control characters changes the text exactly when it holds some. Together with
    // the tests for "..", separators and colons this keeps `*base / t` one level below the songs
    // folder.
    const bool controls = first_chars(t, ~std::size_t{0}, true) != t;
    if (t.empty() || t == "." || t.find("..") != std::string::npos || t.find_first_of("/:\\") != std::string::npos ||
        controls)
        return fail(fmt::format("\"{}\" is not a song", bnk::json::excerpt(name)));
    auto base = base_folder(*s);
    if (!base) return fail(base.error());
    const fs::path folder = *base / t;
    // Loaded before anything is put back, so a project that cannot be read leaves the current song
    // open.
    auto project = sing_load_project(folder);
    if (!project) return fail(project.error());
    // The takes' waveforms follow once read: a song of many takes opens at once.
    std::vector<std::pair<std::uint32_t, std::string>> takes;
    takes.reserve(project->takes.size());
    // The numbers and file names are copied now because the project is moved into the session
    // below.
    for (const Take& t : project->takes) takes.emplace_back(t.n, t.vocal);
    s->put_back_changes();
    {
        std::lock_guard g(s->m);
        s->open_song_locked(folder, std::move(*project));
        s->lastTake.reset();
        s->message.reset();
        s->notes.clear();
    }
    // Called after the song is open, since a waveform goes in only while its song is open and
    // still has the take. It also ends an earlier reading, so no stop_waveforms is needed here.
    s->read_waveforms_later(folder, std::move(takes));
    return emitted(s);
}

SingState sing_close_song(const SessionPtr& s) {
    std::lock_guard busy(s->busy_change_m);
    // Closing does not refuse when busy; it cancels the take, level check and render. This comes
    // before the song is cleared, so nothing is left running for a song that is gone.
    s->cancel_running();
    s->stop_waveforms();
    s->put_back_changes();
    {
        std::lock_guard g(s->m);
        s->song.reset();
        s->song_folder.reset();
        s->lastTake.reset();
        s->level.reset();
        s->notes.clear();
    }
    return emitted(s);
}

SingState sing_cancel_all(const SessionPtr& s) {
    s->cancel_running();
    return emitted(s);
}

SingState sing_dismiss_message(const SessionPtr& s) {
    {
        std::lock_guard g(s->m);
        s->message.reset();
    }
    return emitted(s);
}

Result<SingState> sing_set_value(const SessionPtr& s, std::string_view path, const json& value) {
    if (path == "name") return fail("A song's name is its folder's name; rename the folder in your file manager");
    if (path == "nudgeMs") {
        if (!value.is_number()) return fail("nudgeMs must be a number");
        const double v = value.get<double>();
        // The value arrives as a double and is kept as a float, so the bound sits a hair above
        // 200: 200.000005 passes and the cast makes it exactly 200.0f.
        if (!(std::fabs(v) <= 200.0000076)) return fail("The alignment nudge is \xE2\x88\x92" "200..200 ms");
        std::lock_guard g(s->m);
        if (!s->song || !s->song_folder) return fail("Pick your song first");
        s->song->alignNudgeMs = static_cast<float>(v);
        if (auto st = save_project(*s->song_folder, *s->song); !st) return fail(st.error());
    } else if (path == "pitchHelp") {
        if (!value.is_boolean()) return fail("pitchHelp must be true or false");
        const bool on = value.get<bool>();
        {
            std::lock_guard g(s->m);
            s->pitchHelp = on;
        }
        // Switching off puts the engine values back at once; switching on only sets the flag, and
        // sing_record_take changes the engine when the next take is armed. `m` is released first
        // because the record of replaced values is guarded by it.
        if (!on) s->put_back_engine_params(kLiveTunePaths);
    } else if (path == "reverbMonitor") {
        if (!value.is_boolean()) return fail("reverbMonitor must be true or false");
        const bool on = value.get<bool>();
        bool active = false;
        {
            std::lock_guard g(s->m);
            s->reverbMonitor = on;
            // Copied under the lock so that set_reverb_monitor can run without it. While Sing mode
            // is not applied, the choice is stored and the engine left alone.
            active = s->applied;
        }
        if (active) s->set_reverb_monitor(on);
    } else {
        return fail(
            fmt::format("Unknown Sing setting \"{}\" (reverbMonitor, pitchHelp, nudgeMs)", bnk::json::excerpt(path)));
    }
    return emitted(s);
}

Result<SingState> sing_level_check_start(const SessionPtr& s) {
    std::lock_guard busy(s->busy_change_m);
    {
        std::lock_guard g(s->m);
        if (s->busy_locked()) return fail(std::string(kBusyText));
    }
    const SingLinks& l = s->links();
    // A missing engine link gives nullopt, which is handled like an engine that is not running.
    const auto engine = l.engine ? l.engine() : std::nullopt;
    if (!engine || !engine->running) {
        Status st = l.start_engine ? l.start_engine() : fail("The mic engine is not running");
        if (!st) return fail("Your mic could not start: " + st.error());
        s->add_note("Started your mic for you.");
    }
    // The tap is registered without `m`, so from here its id must either go into `level_slot` or
    // be cancelled. Its 5.0 matches the secondsLeft first shown.
    const std::uint64_t id = engine::register_capture_tap(0, 5.0f);
    {
        std::lock_guard g(s->m);
        // A render queued meanwhile keeps the check from starting.
        if (s->busy_locked()) {
            engine::cancel_capture_tap(id);
            return fail(std::string(kBusyText));
        }
        s->level_slot = SingSession::LevelSlot{id, s->clock().steady_now()};
        LevelView v;
        v.state = "listening";
        v.message = "Sing the loudest line of your song now";
        v.progress = 0.0f;
        v.secondsLeft = 5.0f;
        s->level = v;
    }
    return emitted(s);
}

Status sing_open_song_folder(const SessionPtr& s) {
    std::optional<fs::path> folder;
    {
        std::lock_guard g(s->m);
        if (s->song && s->song_folder) folder = s->song_folder;
    }
    if (!folder) {
        auto base = base_folder(*s);
        if (!base) return fail(base.error());
        folder = *base;
    }
    std::error_code ec;
    // Made again if it has gone, or if no song was ever saved, so the file manager has a folder to
    // show.
    fs::create_directories(*folder, ec);
    if (ec) return fail(ec.message());
    if (!s->links().show_folder)
        return fail(fmt::format("Could not open {}: {}",
                                bnk::json::excerpt(settings::path_text(*folder), bnk::json::kExcerptPathChars),
                                "no file manager"));
    if (auto st = s->links().show_folder(*folder); !st)
        return fail(fmt::format("Could not open {}: {}",
                                bnk::json::excerpt(settings::path_text(*folder), bnk::json::kExcerptPathChars),
                                st.error()));
    return {};
}

// ---- takes ----

Result<SingState> sing_record_take(const SessionPtr& s) {
    std::lock_guard busy(s->busy_change_m);
    bool applied = false;
    {
        std::lock_guard g(s->m);
        if (s->busy_locked()) return fail(std::string(kTakeBusyText));
        applied = s->applied;
    }
    auto open = s->current_song();
    if (!open) return fail(open.error());
    if (!applied) {
        if (auto st = start_sing_mode(*s); !st) {
            {
                std::lock_guard g(s->m);
                s->message = st.error();
            }
            s->emit_state(true);
            return fail(st.error());
        }
        // `open` was copied before start_sing_mode ran, so it is taken again to pick up what
        // changed in the project meanwhile, such as the key used below. If that fails the older
        // copy serves, and the last check under `m` decides.
        if (auto again = s->current_song()) open = std::move(again);
    }
    s->stop_player();
    std::uint32_t n = 1;
    // One above the highest number, then past any file already on disk: takes 1 and 3 give 4, and
    // a leftover "Take 4.wav" makes it 5. A gap is not filled, and no existing recording's name is
    // reused.
    for (const auto& t : open->project.takes) n = std::max(n, t.n + 1);
    while (exists_any(open->folder / fmt::format("Take {}.wav", n)) ||
           exists_any(open->folder / fmt::format("Take {} backing.wav", n)))
        ++n;
    bool pitch_help = false;
    {
        std::lock_guard g(s->m);
        pitch_help = s->pitchHelp;
    }
    // The key and scale are set before tuning is enabled, so it starts with them in place; without
    // a known key the chromatic scale is used. Values are put back last recorded first, so if none
    // was recorded earlier, tune.enabled returns first and music.source last. A parameter that
    // cannot be set does not stop the take.
    if (pitch_help) {
        (void)s->change_engine_param("music.source", "manual");
        if (open->project.key) {
            (void)s->change_engine_param("music.key", open->project.key->tonic);
            (void)s->change_engine_param("music.scale", open->project.key->scale);
        } else {
            (void)s->change_engine_param("music.scale", "chromatic");
        }
        (void)s->change_engine_param("tune.speedMs", 40);
        (void)s->change_engine_param("tune.enabled", true);
    }
    {
        std::lock_guard g(s->m);
        // The test and the arming are one step: nothing else armed meanwhile.
        if (s->busy_locked()) return fail(std::string(kTakeBusyText));
        if (!s->song || !s->song_folder) return fail("Pick your song first");
        s->arm_take_locked(n);
    }
    return emitted(s);
}

Result<SingState> sing_keep_take(const SessionPtr& s, std::optional<std::uint32_t> take) {
    std::uint32_t n = 0;
    {
        std::lock_guard g(s->m);
        if (!take && !s->lastTake) return fail("Which take?");
        n = take.value_or(s->lastTake.value_or(0));
        if (!s->song || !s->song_folder) return fail("Pick your song first");
        // An unknown number leaves `chosen` alone, and the comparison after the save turns that
        // into the error: with take 2 chosen and 5 asked for, the project is saved with 2 and the
        // answer is "There is no take 5".
        if (find_take(*s->song, n)) s->song->chosen = n;
        if (auto st = save_project(*s->song_folder, *s->song); !st) return fail(st.error());
        if (s->song->chosen != n) return fail(fmt::format("There is no take {}", n));
        s->lastTake.reset();
    }
    return emitted(s);
}

Result<SingState> sing_discard_take(const SessionPtr& s, std::optional<std::uint32_t> take) {
    std::uint32_t n = 0;
    {
        std::lock_guard g(s->m);
        if (!take && !s->lastTake) return fail("Which take?");
        n = take.value_or(s->lastTake.value_or(0));
    }
    auto open = s->current_song();
    if (!open) return fail(open.error());
    // `t` points into the copy in `open`, not into the session's song, so it stays valid while the
    // files are removed without `m`.
    const Take* t = find_take(open->project, n);
    if (!t) return fail(fmt::format("There is no take {}", n));
    s->stop_player();
    std::error_code ec;
    // The names come from project.json, so one with a folder part is not deleted. Errors in `ec`
    // are ignored: a file already gone does not keep the take in the project.
    if (plain_file_name(t->vocal)) fs::remove(open->folder / t->vocal, ec);
    if (t->backing && plain_file_name(*t->backing)) fs::remove(open->folder / *t->backing, ec);
    {
        std::lock_guard g(s->m);
        if (!s->song || !s->song_folder) return fail("Pick your song first");
        auto& takes = s->song->takes;
        takes.erase(std::remove_if(takes.begin(), takes.end(), [n](const Take& x) { return x.n == n; }), takes.end());
        s->take_waveforms.erase(n);
        // With no choice left, queue_song_render falls back to the last take in the list.
        if (s->song->chosen == n) s->song->chosen.reset();
        if (auto st = save_project(*s->song_folder, *s->song); !st) return fail(st.error());
        s->lastTake.reset();
    }
    return emitted(s);
}

Result<SingState> sing_make_pro_song(const SessionPtr& s, std::optional<std::uint32_t> take,
                                     std::optional<std::string> style, std::optional<std::string> notes) {
    if (style) {
        bool known = false;
        std::string names;
        // The loop runs to the end even after a match, because it also gathers the ids listed in
        // the error.
        for (const auto& p : render::STYLE_PRESETS) {
            known = known || p.id == *style;
            names += (names.empty() ? "" : ", ") + std::string(p.id);
        }
        if (!known) return fail(fmt::format("Unknown style \"{}\" ({})", bnk::json::excerpt(*style), names));
    }
    {
        std::lock_guard g(s->m);
        if (!s->song || !s->song_folder) return fail("Pick your song first");
        if (style) s->song->pro.style = *style;
        // Cut at 400 characters, not bytes. A take number that does not exist is passed over on
        // the next line, leaving the earlier choice.
        if (notes) s->song->pro.notes = first_chars(*notes, 400, false);
        if (take && find_take(*s->song, *take)) s->song->chosen = *take;
        if (auto st = save_project(*s->song_folder, *s->song); !st) return fail(st.error());
    }
    return queue_song_render(s);
}

Result<SingState> sing_adjust_song(const SessionPtr& s, std::optional<float> voice, std::optional<float> echo,
                                   std::optional<float> tuning, std::optional<float> nudge) {
    // All ranges are checked before the first value is stored, so a bad one changes nothing. An
    // absent value means "leave as it is", and the negated test refuses NaN too.
    for (auto [name, v] : {std::pair{"voice", voice}, {"echo", echo}, {"tuning", tuning}})
        if (v && !(std::fabs(*v) <= 1.0f)) return fail(fmt::format("{} is \xE2\x88\x92" "1..1", name));
    if (nudge && !(std::fabs(*nudge) <= 200.0f)) return fail("nudge is \xE2\x88\x92" "200..200 ms");
    {
        std::lock_guard g(s->m);
        if (!s->song || !s->song_folder) return fail("Pick your song first");
        if (voice) s->song->pro.voice = *voice;
        if (echo) s->song->pro.echo = *echo;
        if (tuning) s->song->pro.tuning = *tuning;
        if (nudge) s->song->alignNudgeMs = *nudge;
        if (auto st = save_project(*s->song_folder, *s->song); !st) return fail(st.error());
    }
    return queue_song_render(s);
}

Result<SingState> queue_song_render(const SessionPtr& s) {
    std::optional<std::uint64_t> earlier;
    {
        std::lock_guard g(s->m);
        // Only recording stands in the way here, not a render: an earlier job is remembered and
        // replaced, so a new adjustment can be made while the last one is still rendering.
        if (s->phase != kPhaseIdle) return fail("Stop recording first");
        earlier = s->render_job;
    }
    // Every check comes before the running render is touched.
    auto open = s->current_song();
    if (!open) return fail(open.error());
    // `p` and `take` refer into `open`, which therefore must not be changed or moved before the
    // job is submitted.
    const Project& p = open->project;
    // A chosen number that matches no take is treated like no choice, and the last take is used.
    const Take* take = p.chosen ? find_take(p, *p.chosen) : nullptr;
    if (!take && !p.takes.empty()) take = &p.takes.back();
    if (!take) return fail("Record a take first");
    // project.json is only text: its take names must not lead the render out of the song.
    if (auto v = song_file_named(open->folder, take->vocal); !v) return fail(v.error());
    if (take->backing)
        if (auto b = song_file_named(open->folder, *take->backing); !b) return fail(b.error());
    std::shared_ptr<takes::JobQueue> queue = s->links().job_queue ? s->links().job_queue() : nullptr;
    if (!queue) return fail("The job queue is not running");
    if (earlier) (void)queue->cancel(*earlier);
    s->put_back_changes();

    // The request holds its own copies because the job may run later, when the song has been
    // changed or closed.
    render::RenderRequest req;
    req.folder = open->folder;
    req.vocal = take->vocal;
    req.backing = take->backing;
    req.take = take->n;
    req.style = p.pro.style;
    req.note = p.pro.notes;
    req.voice = p.pro.voice;
    req.echo = p.pro.echo;
    req.tuning = p.pro.tuning;
    req.key = p.key;
    req.tempo = p.tempo;
    req.nudge = p.alignNudgeMs;
    // Without a key the advisor stays unset and the job is submitted all the same.
    if (s->links().ai_key)
        if (auto key = s->links().ai_key()) req.advisor = std::make_shared<const render::RenderAdvisor>(*key);
    const std::uint64_t id =
        queue->submit("song", "song:" + p.name, fmt::format("Make it pro: {} (take {})", p.name, take->n),
                      [req = std::move(req)](takes::JobContext ctx) { return render::run_render_job(req, ctx); });
    {
        std::lock_guard g(s->m);
        // Once the id is stored, busy_locked counts the render job as present, and a later call
        // finds it here as the one to cancel.
        s->render_job = id;
        s->job_view = JobView{id, "queued", 0.0f, "Waiting\xE2\x80\xA6", std::nullopt};
        s->message.reset();
    }
    return emitted(s);
}

}  // namespace bnk::sing
