// Sing mode's settings for the open song: starting it (mic, speakers, karaoke, a click),
// what it borrows from the engine and karaoke, and putting all of it back, also after a
// crash through a small file written before the first change.
#include "sing/mode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <numbers>

#include "json/excerpt.hpp"
#include "json/reader_kept.hpp"
#include "json/record_forms.hpp"
#include "json/tree.hpp"
#include "log/log.hpp"
#include "engine/metering/analysis.hpp"
#include "replay/wav.hpp"
#include "settings_files/bad_entries.hpp"
#include "settings_files/files.hpp"
#include "sing/recorder.hpp"

namespace bnk::sing {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- small operations ----

Result<OpenSong> SingSession::current_song() const {
    std::lock_guard g(m);
    if (!song || !song_folder) return fail("Pick your song first");
    return OpenSong{*song_folder, *song};
}

bool SingSession::busy_locked() const { return phase != kPhaseIdle || level_slot.has_value() || render_job.has_value(); }

void SingSession::stop_player() {
    std::optional<PlayerSlot> old;
    {
        std::lock_guard g(player_m);
        old = std::move(player);
        player.reset();
    }
    if (old && old->handle) old->handle->stop.store(true);
}

std::string song_date_text(const platform::Clock& clock) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(clock.system_now());
    std::tm tm{};
    if (!::localtime_r(&tt, &tm)) return "";
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M", &tm);
    return std::string(buf, n);
}

// ---- the put-back file ----

// The karaoke settings Sing mode borrowed, in key order (the file's and the value
// tree's); a loop point that is not finite is written as null.
const bnk::json::RecordDesc<KaraokeSnapshot>& record_descriptor(std::type_identity<KaraokeSnapshot>) {
    using bnk::json::field;
    using bnk::json::Presence;
    using bnk::json::WideF32;
    static const bnk::json::FieldDesc<KaraokeSnapshot> fields[] = {
        field<&KaraokeSnapshot::app>("app", Presence::Required),
        field<&KaraokeSnapshot::file>("file", Presence::Required),
        field<&KaraokeSnapshot::loopEndS, WideF32>("loopEndS", Presence::Required),
        field<&KaraokeSnapshot::loopOn>("loopOn", Presence::Required),
        field<&KaraokeSnapshot::loopStartS, WideF32>("loopStartS", Presence::Required),
        field<&KaraokeSnapshot::model>("model", Presence::Required),
        field<&KaraokeSnapshot::removeVocals>("removeVocals", Presence::Required),
        field<&KaraokeSnapshot::source>("source", Presence::Required),
    };
    static const bnk::json::RecordDesc<KaraokeSnapshot> desc{"struct KaraokeSnapshot", "",
                                                             [] { return KaraokeSnapshot{}; }, fields,
                                                             bnk::json::Forms::ObjectOnly};
    return desc;
}

namespace {

// Where each snapshot member goes back in karaoke, in put-back order: the source first,
// the player's file last.
constexpr std::pair<std::string_view, std::string_view> kKaraokePaths[] = {
    {"source", "source"},
    {"app", "app"},
    {"model", "model"},
    {"removeVocals", "player.removeVocals"},
    {"loopOn", "player.loopOn"},
    {"loopStartS", "player.loopStartS"},
    {"loopEndS", "player.loopEndS"},
    {"file", "player.file"},
};

// One engine value to put back.
struct PutBackValue {
    std::string path;
    json value;
};

// sing-putback.json. A start after a crash reads it leniently: an engine entry that does
// not read (no text "path") is skipped, "karaoke" goes back only when it is an object
// (each member by karaoke's own rules), and "karaokeWasOn" is not read: karaoke starts off.
struct PutBackFile {
    std::vector<PutBackValue> engine;
    json karaoke;
    bool karaokeWasOn = false;
    // Read only: the engine entries left out ("engine" itself when it was no list).
    settings::BadEntries skipped;
};

void skip_unread_value(PutBackFile& f, std::size_t index) {
    f.skipped.add(
        [&] { return index == bnk::json::kNotAList ? std::string("engine") : fmt::format("engine[{}]", index); });
}

// The members a whole put-back file holds: what its writer writes, once each.
constexpr std::array<std::string_view, 3> kPutBackMembers = {"engine", "karaoke", "karaokeWasOn"};

const bnk::json::RecordDesc<PutBackValue>& record_descriptor(std::type_identity<PutBackValue>) {
    using bnk::json::field;
    using bnk::json::Presence;
    static const bnk::json::FieldDesc<PutBackValue> fields[] = {
        field<&PutBackValue::path>("path", Presence::Required),
        field<&PutBackValue::value>("value", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<PutBackValue> desc{"struct PutBackValue", "", [] { return PutBackValue{}; },
                                                          fields, bnk::json::Forms::ObjectOnly};
    return desc;
}

const bnk::json::RecordDesc<PutBackFile>& record_descriptor(std::type_identity<PutBackFile>) {
    using bnk::json::Presence;
    static const bnk::json::FieldDesc<PutBackFile> fields[] = {
        bnk::json::kept_field<&PutBackFile::engine, &skip_unread_value>("engine", Presence::Defaulted),
        bnk::json::field<&PutBackFile::karaoke>("karaoke", Presence::Defaulted),
        bnk::json::write_only_field<&PutBackFile::karaokeWasOn>("karaokeWasOn"),
    };
    static const bnk::json::RecordDesc<PutBackFile> desc{"struct PutBackFile", "", [] { return PutBackFile{}; },
                                                         fields, bnk::json::Forms::ObjectOnly};
    return desc;
}

// The complete values of a JSON text that breaks off or goes wrong part way: the
// parser's events build the tree, and where they stop, every record still open (an
// object below the top) is dropped, while the lists and the top object that hold it
// keep what was complete. Null when not even the top was begun.
class CompleteValues {
public:
    json take(std::string_view text) {
        (void)json::sax_parse(text.begin(), text.end(), this, json::input_format_t::json, false);
        if (!stack_.empty()) {
            std::size_t keep = 1;
            while (keep < stack_.size() && !stack_[keep].value.is_object()) ++keep;
            stack_.resize(keep);
            while (stack_.size() > 1) {
                json v = std::move(stack_.back().value);
                stack_.pop_back();
                add(std::move(v));
            }
            root_ = std::move(stack_.back().value);
            stack_.clear();
        }
        return std::move(root_);
    }

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(json::number_integer_t v) { return add(v); }
    bool number_unsigned(json::number_unsigned_t v) { return add(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return add(v); }
    bool string(json::string_t& v) { return add(std::move(v)); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool key(json::string_t& k) {
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Open {
        json value;
        std::string key;  // an object's member whose value comes next
    };
    bool add(json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Open& top = stack_.back();
        if (top.value.is_array()) top.value.push_back(std::move(v));
        else top.value[top.key] = std::move(v);
        return true;
    }
    bool open(json v) {
        if (stack_.size() >= static_cast<std::size_t>(bnk::json::kMaxNesting)) return false;
        stack_.push_back({std::move(v), {}});
        return true;
    }
    bool close() {
        json v = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(v));
    }

    std::vector<Open> stack_;
    json root_;
};

void log_put_back_failure(std::string_view path, std::string_view why) {
    log::info(kSingLog, "sing: could not put {} back: {}", bnk::json::excerpt(path), why);
}

// Karaoke's settings back, one path at a time in put-back order (a missing member goes
// back as null); a refused one is logged and skipped.
void apply_karaoke_put_back(const SingLinks& l, const json& snapshot) {
    if (!l.karaoke_apply) return;
    for (const auto& [key, path] : kKaraokePaths) {
        const auto it = snapshot.find(key);
        if (auto st = l.karaoke_apply(path, it == snapshot.end() ? json(nullptr) : *it); !st)
            log_put_back_failure(path, st.error());
    }
}

}  // namespace

void SingSession::set_putback_file(std::optional<fs::path> file) {
    std::lock_guard g(m);
    putback_file_ = std::move(file);
}

void SingSession::write_putback_locked(const std::pair<std::string, json>* pending) {
    if (!putback_file_) return;
    std::error_code ec;
    if (engine_record.empty() && !pending && !karaoke_snapshot) {
        fs::remove(*putback_file_, ec);
        return;
    }
    PutBackFile file;
    for (const auto& [path, value] : engine_record) file.engine.push_back({path, value});
    if (pending) file.engine.push_back({pending->first, pending->second});
    if (karaoke_snapshot) file.karaoke = bnk::json::record_tree(*karaoke_snapshot);
    file.karaokeWasOn = karaoke_was_on;
    fs::create_directories(putback_file_->parent_path(), ec);
    // A song file's name that is not UTF-8 is written with U+FFFD, so the rest still reads.
    const std::string text = bnk::json::replace_bad_utf8(bnk::json::record_text(file, bnk::json::Layout::Pretty, 512));
    if (auto st = settings::write_json_text_atomically(*putback_file_, text); !st)
        log::warn(kSingLog, "sing: could not write {}: {}", putback_file_->string(), st.error());
}

// What a crash left, read as far as it reads. A file that is not a whole put-back (not
// UTF-8, broken off, entries that do not read, members its writer never writes, a member
// written twice, no object at all) is kept beside itself as
// "sing-putback.json.corrupt-<time>" with a warning once what it held is put back, so
// nothing it says is lost; a whole one goes. Sing mode alone reads this file: it records
// a moment, not a setting, so no backup ever brings an old one back.
void SingSession::put_back_after_crash() {
    std::optional<fs::path> file;
    {
        std::lock_guard g(m);
        file = putback_file_;
    }
    if (!file) return;
    std::error_code ec;
    if (!fs::exists(*file, ec)) return;
    auto bytes = settings::read_file_bytes(*file);
    if (!bytes && !settings::is_too_large(bytes.error())) {
        // Not readable now: it stays for the next start.
        log::warn(kSingLog, "sing: could not read {}: {}", settings::path_text(*file), bytes.error());
        return;
    }
    // A few named, the rest counted: a file of millions of bad entries gives one short line.
    settings::BadEntries damage;
    json v;
    const bool empty = bytes && bytes->empty();
    if (!bytes) {
        damage.add(bytes.error());
    } else if (empty) {
        damage.add("it is empty");
    } else {
        std::string text = std::move(*bytes);
        if (!settings::is_valid_utf8(text)) {
            damage.add("text that is not UTF-8");
            text = bnk::json::replace_bad_utf8(std::move(text));
        }
        if (auto tree = bnk::json::parse_tree(text, bnk::json::kMaxNesting)) {
            v = std::move(*tree);
            // The tree keeps the last of a member written twice; the strict reader says so.
            if (v.is_object()) {
                auto strict = bnk::json::read_text_document<PutBackFile>(
                    text, [](bnk::json::TextReader& r) { return bnk::json::Codec<PutBackFile>::text(r); });
                if (!strict && strict.error().text().starts_with("duplicate field")) damage.add(strict.error().text());
            }
        } else {
            damage.add("it is not whole JSON");
            v = CompleteValues().take(text);
        }
    }
    auto back = bnk::json::Codec<PutBackFile>::value(v);
    if (!back && (!v.is_null() || damage.empty())) damage.add("it holds no JSON object");
    if (back) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (std::find(kPutBackMembers.begin(), kPutBackMembers.end(), it.key()) == kPutBackMembers.end())
                damage.add(it.key());
        for (const std::string& n : back->skipped.named()) damage.add(n);
        damage.add_unnamed(back->skipped.count() - back->skipped.named().size());
        if (!back->karaoke.is_null() && !bnk::json::Codec<KaraokeSnapshot>::value(back->karaoke))
            damage.add("karaoke");
        log::info(kSingLog, "sing: putting back what Sing mode changed before the program ended");
        // Karaoke is off at start-up: only its settings go back.
        if (back->karaoke.is_object()) apply_karaoke_put_back(links_, back->karaoke);
        if (links_.set_param) {
            for (auto it = back->engine.rbegin(); it != back->engine.rend(); ++it)
                if (auto st = links_.set_param(it->path, it->value); !st) log_put_back_failure(it->path, st.error());
        }
    }
    bnk::json::free_tree(v);
    if (damage.empty()) {
        fs::remove(*file, ec);
        return;
    }
    // An empty file holds nothing to keep; a file that cannot be moved aside is copied.
    std::optional<std::string> kept;
    if (!empty) {
        kept = settings::move_damaged_file(*file, clock_->system_now());
        if (!kept) kept = settings::keep_damaged_file(*file, clock_->system_now());
    }
    if (fs::exists(*file, ec)) fs::remove(*file, ec);
    log::warn(kSingLog, "sing: {} was damaged ({}); {}{}", settings::path_text(*file), damage.text(", "),
              back ? "what could be read of it was put back" : "nothing in it could be put back",
              kept ? "; the file was kept as " + *kept : std::string());
}

// ---- engine values ----

Status SingSession::change_engine_param(std::string_view path, const json& value) {
    if (!links_.set_param) return fail("The mic engine is not running");
    const std::optional<json> old = links_.read_param ? links_.read_param(path) : std::nullopt;
    if (old && *old == value) return {};
    bool record = false;
    {
        std::lock_guard g(m);
        if (old) {
            record = true;
            for (const auto& [p, v] : engine_record)
                if (p == path) record = false;
        }
        // The value it replaces is on disk before the change is made.
        if (record) {
            const std::pair<std::string, json> pending{std::string(path), *old};
            write_putback_locked(&pending);
        }
    }
    const Status st = links_.set_param(path, value);
    std::lock_guard g(m);
    if (st && record) {
        bool present = false;
        for (const auto& [p, v] : engine_record)
            if (p == path) present = true;
        if (!present) engine_record.emplace_back(std::string(path), *old);
    }
    if (record) write_putback_locked(nullptr);
    return st;
}

void SingSession::set_reverb_monitor(bool on) {
    if (on) {
        (void)change_engine_param("monitorFx.wetTo", "monitor");
        (void)change_engine_param("monitorFx.reverb.enabled", true);
        (void)change_engine_param("monitorFx.enabled", true);
        return;
    }
    put_back_engine_params(kReverbMonitorPaths);
    (void)change_engine_param("monitorFx.enabled", false);
}

void SingSession::put_back_engine_params(std::span<const std::string_view> paths) {
    std::vector<std::pair<std::string, json>> back;
    {
        std::lock_guard g(m);
        if (engine_record.empty()) return;
        std::vector<std::pair<std::string, json>> kept;
        for (auto& entry : engine_record) {
            bool match = paths.empty();
            for (auto p : paths)
                if (entry.first == p) match = true;
            (match ? back : kept).push_back(std::move(entry));
        }
        engine_record = std::move(kept);
    }
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
        Status st = links_.set_param ? links_.set_param(it->first, it->second) : fail("The mic engine is not running");
        if (!st) log_put_back_failure(it->first, st.error());
    }
    std::lock_guard g(m);
    write_putback_locked(nullptr);
}

void SingSession::keep_karaoke_locked(KaraokeSnapshot snapshot, bool was_on) {
    if (karaoke_snapshot) return;
    karaoke_snapshot = std::move(snapshot);
    karaoke_was_on = was_on;
    write_putback_locked(nullptr);
}

void SingSession::put_back_changes() {
    stop_player();
    std::optional<KaraokeSnapshot> snapshot;
    bool was_on = false;
    {
        std::lock_guard g(m);
        applied = false;
        snapshot = std::move(karaoke_snapshot);
        karaoke_snapshot.reset();
        was_on = karaoke_was_on;
    }
    const bool karaoke_here = links_.karaoke_settings && links_.karaoke_settings().has_value();
    if (snapshot && karaoke_here) {
        if (links_.karaoke_on && links_.karaoke_on() && links_.karaoke_set_on) (void)links_.karaoke_set_on(false);
        apply_karaoke_put_back(links_, bnk::json::record_tree(*snapshot));
        if (was_on && links_.karaoke_set_on) (void)links_.karaoke_set_on(true);
    }
    if (snapshot) {
        // Karaoke is back (or gone): the file keeps only what still waits.
        std::lock_guard g(m);
        write_putback_locked(nullptr);
    }
    put_back_engine_params({});
}

void SingSession::reset_after_take() {
    if (links_.karaoke_settings && links_.karaoke_settings()) {
        bool from_app = false;
        {
            std::lock_guard g(m);
            from_app = song && song->source.kind == "app";
        }
        if (!from_app && links_.karaoke_on && links_.player_control && links_.karaoke_on()) {
            (void)links_.player_control("pause", std::nullopt);
            (void)links_.player_control("seek", 0.0);
        }
    }
    put_back_engine_params(kLiveTunePaths);
}

void SingSession::cancel_running() {
    std::unique_ptr<TakeRecording> dropped;
    bool had_take = false;
    std::optional<LevelSlot> level_check;
    std::optional<std::uint64_t> job;
    {
        std::lock_guard g(m);
        if (phase == kPhaseCountIn || phase == kPhaseRecording) {
            dropped = std::move(take);
            phase = kPhaseIdle;
            had_take = true;
        }
        level_check = level_slot;
        level_slot.reset();
        if (level_check) level.reset();
        job = render_job;
    }
    if (dropped) dropped->cancel();
    if (had_take) reset_after_take();
    if (level_check) engine::cancel_capture_tap(level_check->capture);
    if (job && links_.job_queue)
        if (auto q = links_.job_queue()) (void)q->cancel(*job);
    stop_player();
}

// ---- the click ----

fs::path click_track_path(const fs::path& song_folder, float tempo) {
    return song_folder / ".work" / fmt::format("click {:.0f}.wav", tempo);
}

Result<float> write_click_track(const fs::path& song_folder, float tempo) {
    const fs::path work = song_folder / ".work";
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return fail(ec.message());
    const float t = std::clamp(tempo, 40.0f, 240.0f);
    const auto beat = static_cast<std::size_t>(60.0f / t * 48000.0f);
    const std::size_t frames = 16 * beat;
    std::vector<float> buf(frames * 2, 0.0f);
    for (std::size_t b = 0; b < 16; ++b) {
        const bool bar = b % 4 == 0;
        const double w = 2.0 * std::numbers::pi * (bar ? 1760.0 : 1320.0);
        const float amp = bar ? 0.5f : 0.35f;
        for (std::size_t n = 0; n < 1440 && n < beat; ++n) {
            const auto v = static_cast<float>(amp * std::exp(-static_cast<double>(n) / 288.0) *
                                              std::sin(static_cast<double>(n) * w / 48000.0));
            buf[2 * (b * beat + n)] = v;
            buf[2 * (b * beat + n) + 1] = v;
        }
    }
    if (auto st = replay::write_wav_file(click_track_path(song_folder, tempo), 2, buf); !st) return fail(st.error());
    return static_cast<float>(static_cast<double>(frames) / 48000.0);
}

// ---- the start ----

Status start_sing_mode(SingSession& s) {
    const SingLinks& l = s.links();
    auto open = s.current_song();
    if (!open) return fail(open.error());
    const SongSource& src = open->project.source;

    // 2. The mic chain.
    const auto engine = l.engine ? l.engine() : std::nullopt;
    if (!engine || !engine->running) {
        Status st = l.start_engine ? l.start_engine() : fail("The mic engine is not running");
        if (!st) return fail("Your mic could not start: " + st.error());
        s.add_note("Started your mic for you.");
    }
    // 3. A voice without a click needs nothing more.
    if (src.kind != "voice" || src.clickBpm) {
        // 4. The speakers output the music plays through.
        if (!(l.speakers_running && l.speakers_running())) {
            Status st = l.start_speakers ? l.start_speakers() : fail("the speakers chain is not running");
            if (!st)
                return fail("Brannock's speakers output could not start, so the music cannot play through it (" +
                            st.error() + "). Check the Speakers page.");
            s.add_note("Started Brannock's speakers output so the music can play through it.");
        }
        // 5. Karaoke, its settings kept before the first change.
        if (!l.karaoke_settings || !l.karaoke_set_on || !l.karaoke_apply) return fail("Karaoke is not running");
        {
            std::lock_guard g(s.m);
            if (!s.karaoke_snapshot) {
                auto now = l.karaoke_settings();
                if (!now) return fail("Karaoke is not running");
                s.keep_karaoke_locked(*now, l.karaoke_on && l.karaoke_on());
            }
        }
        if (l.karaoke_on && l.karaoke_on())
            if (auto st = l.karaoke_set_on(false); !st) return st;
        // 6. The separation model.
        const std::string model = l.spleeter_ready && l.spleeter_ready() ? "spleeter" : "center";
        const auto apply = [&](std::string_view path, const json& v) { return l.karaoke_apply(path, v); };
        const auto backing_at_start = [&]() -> Status {
            if (auto st = l.karaoke_set_on(true); !st) return st;
            if (!l.player_control) return fail("Karaoke is not running");
            if (auto st = l.player_control("pause", std::nullopt); !st) return st;
            return l.player_control("seek", 0.0);
        };
        // 7. By source.
        if (src.kind == "file") {
            if (!src.file) return fail("The song has no music file");
            for (auto [path, v] : std::initializer_list<std::pair<std::string_view, json>>{
                     {"source", "file"}, {"player.loopOn", false}, {"player.file", *src.file},
                     {"player.removeVocals", src.removeVocals}})
                if (auto st = apply(path, v); !st) return st;
            if (src.removeVocals)
                if (auto st = apply("model", model); !st) return st;
            if (auto st = backing_at_start(); !st) return st;
        } else if (src.kind == "app") {
            if (!src.app) return fail("The song has no app");
            for (auto [path, v] : std::initializer_list<std::pair<std::string_view, json>>{
                     {"source", "app"}, {"app", *src.app}, {"model", model}})
                if (auto st = apply(path, v); !st) return st;
            if (auto st = l.karaoke_set_on(true); !st) return st;
            (void)s.change_engine_param("music.analyser.listen", "app:" + *src.app);
            (void)s.change_engine_param("music.analyser.enabled", true);
            s.add_note(fmt::format("Taking the singer out of {} with {}.", src.appName.value_or(""),
                                   model == "spleeter"
                                       ? "the Spleeter model"
                                       : "the centre model (download Spleeter on the Karaoke page for a cleaner result)"));
        } else {
            const float tempo = src.clickBpm.value_or(100.0f);
            auto loop = write_click_track(open->folder, tempo);
            if (!loop) return fail(loop.error());
            for (auto [path, v] : std::initializer_list<std::pair<std::string_view, json>>{
                     {"source", "file"},
                     {"player.file", click_track_path(open->folder, tempo).string()},
                     {"player.removeVocals", false},
                     {"player.loopStartS", 0},
                     {"player.loopEndS", std::isfinite(*loop) ? json(*loop) : json(nullptr)},
                     {"player.loopOn", true}})
                if (auto st = apply(path, v); !st) return st;
            if (auto st = backing_at_start(); !st) return st;
        }
        // Karaoke set up for a song with music: a missing key and tempo come from it.
        if (src.kind != "voice") s.fill_key_and_tempo();
    }
    // 8, 9.
    bool reverb = true;
    {
        std::lock_guard g(s.m);
        reverb = s.reverbMonitor;
    }
    s.set_reverb_monitor(reverb);
    std::lock_guard g(s.m);
    s.applied = true;
    return {};
}

}  // namespace bnk::sing
