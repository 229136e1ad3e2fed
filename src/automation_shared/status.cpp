/*
 * Condenses engine parameters, module states and loose JSON into the JSON values of a status.
 * Parameters or a full state are first copied into plain summary structs, which to_value then
 * writes out. MusicState and CompareState can also be read back from JSON through a strict reader
 * that keeps the first error, while the rack, meter, macro and MIDI helpers replace missing or
 * mistyped input with a null, a default or an empty list. The comparing and pacing tools keep
 * their memory in the caller's slot or timer, not here.
 */
#include "automation_shared/status.hpp"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <limits>

#include "engine/params/params.hpp"

namespace bnk::automation {

using nlohmann::json;


namespace {

json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Gives null for a missing key or a non-object, so the entries built from it keep the same members
// whatever the input held.
json copy_of(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? json(nullptr) : *it;
}

// Rounds halves away from zero.
double round_away(double x) { return std::round(x); }

// ---- strict member readers for the two records read back from payloads ----

struct Reader {
    // Held by reference, so the value read must outlive the reader.
    const json& obj;
    std::string error;

    const json* find(std::string_view key) const {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }
    // Keeps the first message only and returns false, so a failing check can report and stop in
    // one statement.
    bool bad(std::string_view key, std::string_view what) {
        if (error.empty()) error = std::string(key) + " " + std::string(what);
        return false;
    }
    // The fallback covers an absent member only; a null or a value of another type is still an
    // error.
    bool boolean(std::string_view key, bool& out, std::optional<bool> missing = std::nullopt) {
        const json* v = find(key);
        if (!v && missing) {
            out = *missing;
            return true;
        }
        if (!v) return bad(key, "is missing");
        if (!v->is_boolean()) return bad(key, "must be true or false");
        out = v->get<bool>();
        return true;
    }
    bool text(std::string_view key, std::string& out) {
        const json* v = find(key);
        if (!v) return bad(key, "is missing");
        if (!v->is_string()) return bad(key, "must be a text");
        out = v->get<std::string>();
        return true;
    }
    bool opt_text(std::string_view key, std::optional<std::string>& out) {
        const json* v = find(key);
        // Absent and null are treated alike and leave the output untouched, which in a freshly
        // made record means none.
        if (!v || v->is_null()) return true;
        if (!v->is_string()) return bad(key, "must be a text or null");
        out = v->get<std::string>();
        return true;
    }
    bool f32(std::string_view key, float& out) {
        const json* v = find(key);
        if (!v) return bad(key, "is missing");
        if (!v->is_number()) return bad(key, "must be a number");
        out = static_cast<float>(v->get<double>());
        return true;
    }
    bool u64(std::string_view key, std::uint64_t& out) {
        const json* v = find(key);
        if (!v) return bad(key, "is missing");
        // The library stores integers as signed or unsigned, and a positive one may arrive in
        // either form, so both are accepted. A negative number is refused, and so is 3.0, which is
        // stored as a float.
        if (v->is_number_unsigned()) out = v->get<std::uint64_t>();
        else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) out = static_cast<std::uint64_t>(v->get<std::int64_t>());
        else return bad(key, "must be a whole number");
        return true;
    }
    bool u8(std::string_view key, std::uint8_t& out) {
        std::uint64_t v = 0;
        if (!u64(key, v)) return false;
        // Checked on the wide value, because the cast alone would wrap 300 to 44.
        if (v > 255) return bad(key, "must be 0 to 255");
        out = static_cast<std::uint8_t>(v);
        return true;
    }
};

// The array form of a record: its values in the record's key order.
Result<json> record_object(const json& v, std::initializer_list<const char*> keys, std::string_view what) {
    // Anything that is not an array passes through unchanged, so callers still have to check that
    // they got an object.
    if (!v.is_array()) return v;
    // In the array form only the position says what a value is, so a list that is too short or too
    // long is refused rather than partly read.
    if (v.size() != keys.size())
        return fail(fmt::format("invalid length {}, expected {} with {} elements", v.size(), what, keys.size()));
    json o = json::object();
    std::size_t i = 0;
    // Pairs by position: for a tempo, [120, 0.9, 500, 0.25] becomes bpm 120, confidence 0.9,
    // periodMs 500 and phase 0.25. Reordering a caller's key list therefore changes which member
    // each value lands in.
    for (const char* k : keys) o[k] = v[i++];
    return o;
}

Result<KeyView> read_key_view(const json& in) {
    auto v = record_object(in, {"key", "keyName", "scale", "name", "confidence"}, "struct KeyView");
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail("a key reading must be an object");
    Reader r{*v};
    KeyView k;
    // The chain stops at the first member that fails, and the half-filled record is dropped with
    // it.
    if (r.u8("key", k.key) && r.text("keyName", k.keyName) && r.text("scale", k.scale) && r.text("name", k.name) &&
        r.f32("confidence", k.confidence))
        return k;
    return fail(r.error);
}

Result<TempoView> read_tempo_view(const json& in) {
    auto v = record_object(in, {"bpm", "confidence", "periodMs", "phase"}, "struct TempoView");
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail("a tempo reading must be an object");
    Reader r{*v};
    TempoView t;
    if (r.f32("bpm", t.bpm) && r.f32("confidence", t.confidence) && r.f32("periodMs", t.periodMs) &&
        r.f32("phase", t.phase))
        return t;
    return fail(r.error);
}

Result<SourceOption> read_source_option(const json& in) {
    auto v = record_object(in, {"listen", "label", "playing"}, "struct SourceOption");
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail("a listen choice must be an object");
    Reader r{*v};
    SourceOption s;
    if (r.text("listen", s.listen) && r.text("label", s.label) && r.boolean("playing", s.playing)) return s;
    return fail(r.error);
}

template <class T, class F>
bool opt_record(Reader& r, std::string_view key, std::optional<T>& out, F read) {
    const json* v = r.find(key);
    // An absent or null record is valid and leaves the output as it was.
    if (!v || v->is_null()) return true;
    auto rec = read(*v);
    // Puts the outer key before the inner message, as in "tempo bpm is missing".
    if (!rec) return r.bad(key, rec.error());
    out = std::move(*rec);
    return true;
}

json key_view_value(const std::optional<KeyView>& k) {
    if (!k) return nullptr;
    return {{"key", k->key}, {"keyName", k->keyName}, {"scale", k->scale}, {"name", k->name},
            {"confidence", f32_json(k->confidence)}};
}

}  // namespace

std::string_view key_name(std::int64_t key) {
    static constexpr std::string_view kNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    // The remainder keeps the sign of a negative key, so 12 is added before the second one: -1
    // becomes 11 and gives "B", and 13 becomes 1 and gives "C#".
    return kNames[((key % 12) + 12) % 12];
}

// The summaries below are built member by member: the status object makes each on every
// call, and a braced list builds every member as a two-element list first.

json MonitorFxSummary::to_value() const {
    json out = json::object();
    out["enabled"] = enabled;
    out["wetTo"] = wetTo;
    out["reverb"] = reverb;
    out["delay"] = delay;
    return out;
}

TuneSummary TuneSummary::from_params(const engine::EngineParams& p) {
    return {p.tune.enabled, p.tune.hard, p.music.key, p.music.scale, p.music.tempo, p.music.source};
}

json TuneSummary::to_value() const {
    json out = json::object();
    out["enabled"] = enabled;
    out["key"] = key;
    out["keyName"] = key_name(key);
    out["scale"] = scale;
    out["tempo"] = f32_json(tempo);
    out["source"] = source;
    // Left out altogether when not set, unlike the optional members of other summaries, which are
    // written as null.
    if (hard) out["hard"] = *hard;
    return out;
}

HarmonySummary HarmonySummary::from_params(const engine::EngineParams& p) {
    HarmonySummary s;
    s.enabled = p.harmony.enabled;
    s.held = p.harmony.held;
    s.preset = p.harmony.preset;
    // Counts the voices switched on, whether or not harmony itself is enabled.
    for (const auto& v : p.harmony.voices)
        if (v.enabled) ++s.voices;
    s.doubler = p.doubler.enabled;
    // The kind is passed on only while the pattern runs, so a pattern that is off shows as null.
    if (p.tune.pattern.enabled) s.pattern = p.tune.pattern.kind;
    return s;
}

json HarmonySummary::to_value(bool with_held) const {
    json out = json::object();
    out["enabled"] = enabled;
    out["preset"] = opt_text(preset);
    out["voices"] = voices;
    out["doubler"] = doubler;
    out["pattern"] = opt_text(pattern);
    // The held state appears only on request; without it the object has no such member, not a
    // false one.
    if (with_held) out["held"] = held;
    return out;
}

// ---- MusicState ----

Result<MusicState> MusicState::from_value(const json& in) {
    // This order defines the array form, so a new member needs its place here as well as in the
    // reads below and in to_value.
    auto v = record_object(in,
                           {"ts", "enabled", "listen", "lockKey", "follow", "status", "note", "capturing", "captureMode",
                            "key", "hearing", "tempo", "heardS", "needsS", "levelDb", "cpuPercent", "carrier", "echo",
                            "sources"},
                           "struct MusicState");
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail("the music state must be an object");
    Reader r{*v};
    MusicState s;
    // Members are checked in this order, which decides the error reported when several are wrong.
    // Only echo has a fallback: an object without it reads as false. The array form must still
    // carry it, because its length is checked.
    bool ok = r.u64("ts", s.ts) && r.boolean("enabled", s.enabled) && r.text("listen", s.listen) &&
              r.boolean("lockKey", s.lockKey) && r.boolean("follow", s.follow) && r.text("status", s.status) &&
              r.opt_text("note", s.note) && r.opt_text("capturing", s.capturing) &&
              r.opt_text("captureMode", s.captureMode) && opt_record(r, "key", s.key, read_key_view) &&
              opt_record(r, "hearing", s.hearing, read_key_view) && opt_record(r, "tempo", s.tempo, read_tempo_view) &&
              r.f32("heardS", s.heardS) && r.f32("needsS", s.needsS) && r.f32("levelDb", s.levelDb) &&
              r.f32("cpuPercent", s.cpuPercent) && r.boolean("carrier", s.carrier) && r.boolean("echo", s.echo, false);
    if (!ok) return fail(r.error);
    const json* sources = r.find("sources");
    if (!sources) return fail("sources is missing");
    if (!sources->is_array()) return fail("sources must be a list");
    // One bad source fails the whole state; no partial list is returned.
    for (const auto& e : *sources) {
        auto o = read_source_option(e);
        if (!o) return fail("sources: " + o.error());
        s.sources.push_back(std::move(*o));
    }
    return s;
}

json MusicState::to_value() const {
    json src = json::array();
    for (const auto& o : sources) src.push_back({{"listen", o.listen}, {"label", o.label}, {"playing", o.playing}});
    // Stays null without a tempo, which from_value reads back as none.
    json t = nullptr;
    if (tempo)
        t = {{"bpm", f32_json(tempo->bpm)}, {"confidence", f32_json(tempo->confidence)},
             {"periodMs", f32_json(tempo->periodMs)}, {"phase", f32_json(tempo->phase)}};
    // Uses the same names from_value reads, so a state written here can be read back. Renaming a
    // member on one side only breaks that.
    return {{"ts", ts},
            {"enabled", enabled},
            {"listen", listen},
            {"lockKey", lockKey},
            {"follow", follow},
            {"status", status},
            {"note", opt_text(note)},
            {"capturing", opt_text(capturing)},
            {"captureMode", opt_text(captureMode)},
            {"key", key_view_value(key)},
            {"hearing", key_view_value(hearing)},
            {"tempo", std::move(t)},
            {"heardS", f32_json(heardS)},
            {"needsS", f32_json(needsS)},
            {"levelDb", f32_json(levelDb)},
            {"cpuPercent", f32_json(cpuPercent)},
            {"carrier", carrier},
            {"echo", echo},
            {"sources", std::move(src)}};
}

// Builds a state from the settings alone, with status "off". The key, hearing, tempo and sources
// are not filled, since nothing here has listened to any music.
MusicState idle_music_state(const engine::EngineParams& p, std::uint64_t now_ms) {
    MusicState s;
    s.ts = now_ms;
    s.enabled = p.music.analyser.enabled;
    s.listen = p.music.analyser.listen;
    s.lockKey = p.music.analyser.lockKey;
    // Following is not a setting of the analyser; it is derived from the tune's music source.
    s.follow = p.music.source == "followMusic";
    s.status = "off";
    s.heardS = 0.0f;
    s.needsS = 6.0f;
    s.levelDb = -100.0f;
    s.cpuPercent = 0.0f;
    s.carrier = false;
    s.echo = p.voice.echo.enabled;
    return s;
}

MusicSummary MusicSummary::from_state(const MusicState& s) {
    MusicSummary m;
    m.enabled = s.enabled;
    m.status = s.status;
    m.follow = s.follow;
    m.lockKey = s.lockKey;
    m.echo = s.echo;
    // Key, name and scale come from one reading and are set together, so a summary has all three
    // or none.
    if (s.key) {
        m.key = s.key->key;
        m.keyName = s.key->keyName;
        m.scale = s.key->scale;
    }
    // A tempo that is not finite counts as none. Others become whole beats: 119.6 is shown as 120.
    if (s.tempo && std::isfinite(s.tempo->bpm)) m.tempo = round_away(s.tempo->bpm);
    return m;
}

json MusicSummary::to_value() const {
    json out = json::object();
    out["enabled"] = enabled;
    out["status"] = status;
    out["follow"] = follow;
    out["lockKey"] = lockKey;
    out["key"] = key ? json(*key) : json(nullptr);
    out["keyName"] = opt_text(keyName);
    out["scale"] = opt_text(scale);
    out["tempo"] = tempo ? json(*tempo) : json(nullptr);
    out["echo"] = echo;
    return out;
}

// ---- A/B ----

Result<CompareState> CompareState::from_value(const json& v) {
    if (!v.is_object()) return fail("the A/B state must be an object");
    Reader r{v};
    CompareState s;
    if (!r.opt_text("focus", s.focus)) return fail(r.error);
    const json* blocks = r.find("blocks");
    // A missing list and one of the wrong type give the same error; an empty list is valid and
    // means no open blocks.
    if (!blocks || !blocks->is_array()) return fail("blocks must be a list");
    for (const auto& b : *blocks) {
        if (!b.is_object()) return fail("a block must be an object");
        Reader br{b};
        BlockView view;
        if (!br.text("id", view.id) || !br.opt_text("active", view.active) || !br.f32("trimDb", view.trimDb))
            return fail("blocks: " + br.error);
        // A block may have no active slot, but a slot that is named must be exactly "a" or "b", in
        // lower case.
        if (view.active && *view.active != "a" && *view.active != "b") return fail("blocks: active must be a or b");
        s.blocks.push_back(std::move(view));
    }
    const json* available = r.find("available");
    const json* snapshots = r.find("snapshots");
    if (!available || !available->is_array()) return fail("available must be a list");
    if (!snapshots || !snapshots->is_array()) return fail("snapshots must be a list");
    // These two lists are kept as raw JSON; only their being lists is checked, not what they
    // contain.
    s.available = *available;
    s.snapshots = *snapshots;
    return s;
}

CompareSummary CompareSummary::from_state(const CompareState& s) {
    CompareSummary c;
    for (const auto& b : s.blocks) c.open.push_back(b.id);
    c.focus = s.focus;
    // Active slot and trim come from the focused block. If the focus names no block in the list,
    // it is still reported, but the other two keep their defaults.
    if (s.focus)
        for (const auto& b : s.blocks)
            if (b.id == *s.focus) {
                c.active = b.active;
                c.trimDb = b.trimDb;
                break;
            }
    return c;
}

json CompareSummary::to_value() const {
    json out = json::object();
    out["focus"] = opt_text(focus);
    out["active"] = opt_text(active);
    out["open"] = open;
    out["trimDb"] = f32_json(trimDb);
    return out;
}

CohostSummary CohostSummary::from_settings(const engine::CohostSettings& c) {
    CohostSummary s;
    s.enabled = c.enabled;
    s.automix = c.automix.enabled;
    for (std::size_t i = 0; i < c.mics.size(); ++i) {
        const auto& m = c.mics[i];
        // Numbers start at 1, so the first mic is index 1. A mic counts as enabled only with a
        // device chosen: one that is switched on without a device is reported as off.
        s.mics.push_back({i + 1, m.name, m.enabled && m.device.has_value(), m.muted});
    }
    return s;
}

json CohostSummary::to_value() const {
    json mics_value = json::array();
    for (const auto& m : mics) {
        // The reference is valid only until the list grows again, so it is used within this pass
        // alone.
        json& mic = mics_value.emplace_back(json::object());
        mic["index"] = m.index;
        mic["name"] = m.name;
        mic["enabled"] = m.enabled;
        mic["muted"] = m.muted;
    }
    json out = json::object();
    out["enabled"] = enabled;
    out["automix"] = automix;
    // from_settings does not fill this one, as the settings don't tell it; whoever knows the
    // active mic sets it, and it is null otherwise.
    out["active"] = active ? json(*active) : json(nullptr);
    out["mics"] = std::move(mics_value);
    return out;
}

// Has no error path: a state without a proper list of racks gives an empty list.
json summarise_racks(const json& state) {
    json out = json::array();
    if (!state.is_object()) return out;
    auto racks = state.find("racks");
    if (racks == state.end() || !racks->is_array()) return out;
    // A rack that is not an object still gets an entry, with nulls and no plug-ins, so the output
    // keeps the input's count and order.
    for (const auto& rack : *racks) {
        json plugins = json::array();
        // Stays 0 when the rack gives no number; otherwise it is rounded to a tenth, so 12.34 ms
        // becomes 12.3.
        double latency = 0.0;
        if (rack.is_object()) {
            if (auto l = rack.find("latencyMs"); l != rack.end() && l->is_number())
                latency = round_away(l->get<double>() * 10.0) / 10.0;
            if (auto slots = rack.find("slots"); slots != rack.end() && slots->is_array())
                for (const auto& slot : *slots) {
                    // Presence decides: whatever non-null value the slot's member holds counts as
                    // disabled, and the value itself is not passed on.
                    bool disabled = false;
                    if (slot.is_object())
                        if (auto d = slot.find("disabled"); d != slot.end() && !d->is_null()) disabled = true;
                    json& p = plugins.emplace_back(json::object());
                    p["key"] = copy_of(slot, "key");
                    p["name"] = copy_of(slot, "name");
                    p["bypass"] = copy_of(slot, "bypass");
                    p["loaded"] = copy_of(slot, "loaded");
                    p["disabled"] = disabled;
                }
        }
        json& r = out.emplace_back(json::object());
        r["rack"] = copy_of(rack, "id");
        r["bypass"] = copy_of(rack, "bypass");
        r["status"] = copy_of(rack, "status");
        r["latencyMs"] = latency;
        r["plugins"] = std::move(plugins);
    }
    return out;
}

json serialize_modulator_status(const engine::Modulators& m) {
    json slots = json::array();
    std::size_t active = 0;
    for (std::size_t i = 0; i < m.slots.size(); ++i) {
        const auto& s = m.slots[i];
        // A slot counts as active only when it is on, has a target and has a depth other than
        // zero. The modulators' overall switch is not considered and is reported beside the count.
        if (s.enabled && s.target && s.depth != 0.0f) ++active;
        json& slot = slots.emplace_back(json::object());
        slot["slot"] = i + 1;
        slot["enabled"] = s.enabled;
        slot["kind"] = s.kind;
        slot["target"] = opt_text(s.target);
        slot["depth"] = f32_json(s.depth);
    }
    json out = json::object();
    out["enabled"] = m.enabled;
    out["active"] = active;
    out["slots"] = std::move(slots);
    return out;
}

// The span's fixed size makes the compiler refuse a list known to have another length.
json write_name_list(std::span<const std::string_view, 5> names) {
    json out = json::array();
    for (auto n : names) out.push_back(std::string(n));
    return out;
}

json write_optional_names(std::span<const std::optional<std::string>> names) {
    json out = json::array();
    // A missing name becomes null instead of being skipped, so positions hold: "x", none, "y"
    // gives a list of three.
    for (const auto& n : names) out.push_back(opt_text(n));
    return out;
}

// ---- the mirror's tools ----

bool same_json(const json& a, const json& b) {
    // Integers are equal by value whether stored signed or unsigned; never equal to a float.
    if (a.is_number_integer() && b.is_number_integer()) {
        if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
        const json& s = a.is_number_unsigned() ? b : a;
        const json& u = a.is_number_unsigned() ? a : b;
        // The sign test has to come first: cast to unsigned, -1 would turn into
        // 18446744073709551615 and equal that number.
        return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    // The library's own comparison calls 1 and 1.0 equal; comparing types first makes them count
    // as different here.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::object: {
            // With equal sizes, finding each key of one object in the other proves the key sets
            // are the same, so no second pass is needed. Member order plays no part.
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !same_json(it.value(), *other)) return false;
            }
            return true;
        }
        case json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same_json(a[i], b[i])) return false;
            return true;
        }
        default: return a == b;
    }
}

// Returns the value only when it differs from the last one stored, and an empty slot always counts
// as a change. The slot is updated before the caller has used the value, so one that then gets
// lost is not offered again until the value changes.
std::optional<json> take_if_changed(std::optional<json>& slot, const json& value) {
    if (slot && same_json(*slot, value)) return std::nullopt;
    slot = value;
    return value;
}

bool RateTimer::ready(platform::SteadyTime now) {
    // The first call is ready at once, without waiting out an interval.
    if (!last) {
        last = now;
        return true;
    }
    // A time before the last one counts as no time passed, so the difference never goes negative.
    const auto elapsed = now < *last ? platform::Nanos::zero() : now - *last;
    if (elapsed < interval) return false;
    // Counts from this call, not from when it was due: with an interval of 100 ms and a last time
    // of 0, a call at 250 is ready once and the next is due at 350. Refused calls leave the time
    // alone, so asking often does not delay the next turn.
    last = now;
    return true;
}

// A missing or non-numeric reading gives -120.0, so callers get a number without checking the
// payload first.
double meter_value(const json& v, std::string_view key) {
    if (!v.is_object()) return -120.0;
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return -120.0;
    return it->get<double>();
}

double assistant_macro_value(const json& state, std::string_view id) {
    if (!state.is_object()) return 0.0;
    auto macros = state.find("macros");
    if (macros == state.end() || !macros->is_array()) return 0.0;
    for (const auto& m : *macros) {
        if (!m.is_object()) continue;
        auto mid = m.find("id");
        if (mid == m.end() || !mid->is_string() || mid->get_ref<const std::string&>() != id) continue;
        auto value = m.find("value");
        // The first macro with this id decides. If its value is missing or not a number the answer
        // is 0.0, and later entries with the same id are not tried.
        return value != m.end() && value->is_number() ? value->get<double>() : 0.0;
    }
    return 0.0;
}

json connected_midi_device_names(const json& devices) {
    json out = json::array();
    if (!devices.is_array()) return out;
    for (const auto& d : devices) {
        if (!d.is_object()) continue;
        auto c = d.find("connected");
        // Only a real true counts as connected; a 1 or the text "true" does not.
        if (c == d.end() || !c->is_boolean() || !c->get<bool>()) continue;
        // A connected device without a name is still listed, as null.
        out.push_back(copy_of(d, "name"));
    }
    return out;
}

}  // namespace bnk::automation
