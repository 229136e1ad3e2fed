/*
 * Turns the events of the program's modules into the smaller status events that API clients
 * receive, mostly only when their content differs from what was sent last. The tap listens to each
 * mirrored event, reads the payload text as sparingly as it can, and passes it to the handler for
 * that name. Handlers compare with the slots, last-seen flags and timers of one shared
 * StatusMirror, collect what is new in an Out, and the tap broadcasts it in that order. The
 * mirror's lock is held from the comparison to the broadcast, so clients see changes in the order
 * they were recorded.
 */
#include "automation/events.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <map>

#include "dmca/guard.hpp"
#include "engine/output/params.hpp"
#include "engine/readers.hpp"
#include "remote/hub.hpp"
#include "shell/app.hpp"

namespace bnk::automation {

using nlohmann::json;

// Hands out the slot itself, so callers can compare with it and overwrite it. An event sent
// through on_change needs its name in MIRROR_SLOTS, or the process ends here.
std::optional<json>& StatusMirror::slot(std::string_view name) {
    for (std::size_t i = 0; i < MIRROR_SLOTS.size(); ++i)
        if (MIRROR_SLOTS[i] == name) return slots[i];
    // Every caller names a slot of the table.
    std::abort();
}

namespace {

// ---- payload reading ----

const json* at(const json& v, std::string_view key) {
    // A null pointer means the member is absent or the value is no object. A member that holds
    // JSON null still gives a pointer, and some callers treat the two differently.
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Follows the keys inwards and gives up at the first one missing, so a caller can ask for match,
// then enabled, without checking each level.
const json* path(const json& v, std::initializer_list<std::string_view> keys) {
    const json* cur = &v;
    for (auto k : keys) {
        cur = at(*cur, k);
        if (!cur) return nullptr;
    }
    return cur;
}

// The fallback stands in for an absent member only: with fallback false, a member holding null is
// still copied as null.
json copy_or(const json* v, json fallback = nullptr) { return v ? *v : fallback; }

bool bool_or_false(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

// JSON has no notation for infinity or NaN, so such a reading is sent as null.
json num_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

std::size_t array_size(const json* v) { return v && v->is_array() ? v->size() : 0; }

// Counts only entries whose "enabled" is really true: a list with true, the number 1 and no such
// member gives 1.
std::size_t count_enabled(const json* v) {
    std::size_t n = 0;
    if (v && v->is_array())
        for (const auto& e : *v)
            if (bool_or_false(at(e, "enabled"))) ++n;
    return n;
}

struct Out {
    std::vector<StatusEvent> events;
    void push(std::string_view name, json payload) { events.push_back({name, std::move(payload)}); }
};

// The slot and the event share one name here. The slot is the memory of the event, so a payload
// equal to it adds nothing to the output.
void on_change(StatusMirror& m, Out& out, std::string_view name, const json& payload) {
    if (auto v = take_if_changed(m.slot(name), payload)) out.push(name, std::move(*v));
}

// Only the flag decides whether to send; the rest of the payload is not compared. The first
// boolean seen counts as a change because the memory starts empty, and a missing flag or one of
// another type leaves the memory as it was.
void last_seen(std::optional<bool>& seen, Out& out, std::string_view name, const json* flag, json payload) {
    if (!flag || !flag->is_boolean()) return;
    const bool b = flag->get<bool>();
    if (seen == b) return;
    seen = b;
    out.push(name, std::move(payload));
}

// ---- summaries owned by other modules ----

std::mutex& summaries_lock() {
    // Created at first use, so a module may register its summary during start-up, whatever the
    // order in which globals are set up. The map below relies on the same rule.
    static std::mutex m;
    return m;
}
// The transparent comparison lets find take a string_view without building a string.
std::map<std::string, PayloadSummary, std::less<>>& summaries() {
    static std::map<std::string, PayloadSummary, std::less<>> s;
    return s;
}
// Returns a copy, so the function runs after this lock is released and cannot block other
// registrations.
PayloadSummary summary_for(std::string_view event) {
    std::lock_guard g(summaries_lock());
    auto it = summaries().find(event);
    return it == summaries().end() ? PayloadSummary{} : it->second;
}

// ---- the handlers ----

// ---- the mic chain's parameters ----

void mute_seen(StatusMirror& m, Out& out, bool muted) {
    const json flag(muted);
    last_seen(m.muted, out, "mute", &flag, {{"muted", muted}});
}

void voice_seen(StatusMirror& m, Out& out, bool enabled, json preset) {
    on_change(m, out, "voice", {{"enabled", enabled}, {"preset", std::move(preset)}});
}

void cohost_seen(StatusMirror& m, Out& out, const engine::CohostSettings& c) {
    on_change(m, out, "cohost", CohostSummary::from_settings(c).to_value());
}

void tune_seen(StatusMirror& m, Out& out, const engine::Tune& t, const engine::MusicContext& mc) {
    on_change(m, out, "tune", TuneSummary{t.enabled, std::nullopt, mc.key, mc.scale, mc.tempo, mc.source}.to_value());
}

// The summary reads the harmony, doubler and tune sections of `p`.
void harmony_seen(StatusMirror& m, Out& out, const engine::EngineParams& p) {
    on_change(m, out, "harmony", HarmonySummary::from_params(p).to_value(false));
}

void modulators_seen(StatusMirror& m, Out& out, const engine::Modulators& md) {
    on_change(m, out, "modulators", serialize_modulator_status(md));
}

void monitor_fx_seen(StatusMirror& m, Out& out, const engine::MonitorFx& f) {
    on_change(m, out, "monitorFx", MonitorFxSummary{f.enabled, f.wetTo, f.reverb.enabled, f.delay.enabled}.to_value());
}

// A payload of parameters, whole or in part: each section present is read and summarised.
void engine_params(StatusMirror& m, Out& out, const json& p) {
    // A payload may hold just some sections. Each block stands alone: a section that is missing or
    // cannot be read sends nothing and does not hold up the others.
    if (const json* muted = at(p, "muted"); muted && muted->is_boolean()) mute_seen(m, out, muted->get<bool>());
    if (const json* voice = at(p, "voice"))
        voice_seen(m, out, bool_or_false(at(*voice, "enabled")), copy_or(at(*voice, "preset")));
    if (const json* cohost = at(p, "cohost"))
        if (auto c = engine::deserialize_cohost_settings(*cohost)) cohost_seen(m, out, *c);
    // The tune summary mixes fields of both sections, so a payload with just one of them sends no
    // tune event.
    const json* tune = at(p, "tune");
    const json* music = at(p, "music");
    if (tune && music) {
        auto t = engine::read_json_value<engine::Tune>(*tune);
        auto mc = engine::read_json_value<engine::MusicContext>(*music);
        if (t && mc) tune_seen(m, out, *t, *mc);
    }
    // The summary needs the harmony, doubler and tune sections; reading just those keeps
    // the tap cheap on the emitting thread.
    if (const json* harmony = at(p, "harmony")) {
        auto h = engine::read_json_value<engine::Harmony>(*harmony);
        // An absent doubler or tune section is replaced by its defaults, but one that is present
        // and unreadable suppresses the harmony event.
        const json* doubler = at(p, "doubler");
        auto d = doubler ? engine::read_json_value<engine::Doubler>(*doubler)
                         : bnk::json::ReadResult<engine::Doubler>(engine::Doubler{});
        auto t = tune ? engine::read_json_value<engine::Tune>(*tune) : bnk::json::ReadResult<engine::Tune>(engine::Tune{});
        if (h && d && t) {
            engine::EngineParams params;
            params.harmony = std::move(*h);
            params.doubler = *d;
            params.tune = std::move(*t);
            harmony_seen(m, out, params);
        }
    }
    if (const json* mods = at(p, "modulators"))
        if (auto md = engine::read_json_value<engine::Modulators>(*mods)) modulators_seen(m, out, *md);
    if (const json* fx = at(p, "monitorFx"))
        if (auto f = engine::read_json_value<engine::MonitorFx>(*fx)) monitor_fx_seen(m, out, *f);
}

// The whole record as the engine announces it, read straight from its text.
// Each change sends the whole record, mostly with one section changed: the sections
// equal to the last record's are skipped, which keeps the changing thread's cost low.
void engine_params_record(StatusMirror& m, Out& out, const engine::EngineParams& p) {
    // Points into the record that the last line of this function replaces, so that assignment has
    // to stay last. It is null after a tree payload and at the start, and then every section is
    // looked at.
    const engine::EngineParams* last = m.last_params.get();
    // Not compared with the last record, since the last-seen flag already does that.
    mute_seen(m, out, p.muted);
    // Only the two voice fields that the summary shows are compared, so other voice settings can
    // change without any work here.
    if (!last || last->voice.enabled != p.voice.enabled || last->voice.preset != p.voice.preset)
        voice_seen(m, out, p.voice.enabled, p.voice.preset ? json(*p.voice.preset) : json(nullptr));
    if (!last || last->cohost != p.cohost) cohost_seen(m, out, p.cohost);
    if (!last || last->tune != p.tune || last->music != p.music) tune_seen(m, out, p.tune, p.music);
    // The harmony summary draws on three sections, so a change of tune alone can lead to both a
    // tune and a harmony event.
    if (!last || last->harmony != p.harmony || last->doubler != p.doubler || last->tune != p.tune)
        harmony_seen(m, out, p);
    if (!last || last->modulators != p.modulators) modulators_seen(m, out, p.modulators);
    if (!last || last->monitorFx != p.monitorFx) monitor_fx_seen(m, out, p.monitorFx);
    m.last_params = std::make_shared<const engine::EngineParams>(p);
}

void engine_meters(StatusMirror& m, Out& out, const json& p, platform::SteadyTime now) {
    // Meters are limited by time, not by change: a reading that comes too early is dropped and not
    // kept for later.
    if (!m.meters_timer.ready(now)) return;
    // A missing reduction counts as 0 dB, while one that is not finite becomes null.
    const json* gr = at(p, "gainReductionDb");
    out.push("meters", {{"inputDb", num_or_null(meter_value(p, "rmsIn"))},
                        {"inputPeakDb", num_or_null(meter_value(p, "peakIn"))},
                        {"outputDb", num_or_null(meter_value(p, "rmsOut"))},
                        {"outputPeakDb", num_or_null(meter_value(p, "peakOut"))},
                        {"lufsShort", num_or_null(meter_value(p, "lufsShort"))},
                        {"gainReductionDb", num_or_null(gr && gr->is_number() ? gr->get<double>() : 0.0)},
                        {"gateOpen", bool_or_false(at(p, "gateOpen"))}});
}

void automation_current(StatusMirror& m, Out& out, const json& p) {
    for (std::string_view key : {"profile", "scene"}) {
        // A null or missing name is skipped and its slot keeps the old name, so a payload with
        // only a scene leaves the profile alone.
        const json v = copy_or(at(p, key));
        if (v.is_null()) continue;
        on_change(m, out, key, {{"name", v}});
    }
}

void replay_state(StatusMirror& m, Out& out, const json& p) {
    // Both forms carry the same four members, with nulls when idle, so clients need not test for
    // their presence.
    const json* r = at(p, "recording");
    if (r && r->is_object())
        on_change(m, out, "recording",
                  {{"recording", true},
                   {"name", copy_or(at(*r, "name"))},
                   {"folder", copy_or(at(*r, "folder"))},
                   {"startedAtMs", copy_or(at(*r, "startedAtMs"))}});
    else
        on_change(m, out, "recording", {{"recording", false}, {"name", nullptr}, {"folder", nullptr}, {"startedAtMs", nullptr}});

    const json* s = at(p, "lastSaved");
    const json* at_ms = s ? at(*s, "atMs") : nullptr;
    // Parsed JSON stores a non-negative integer as unsigned, but a value built in code may be
    // signed, so both are accepted. A negative or fractional time counts as no save.
    std::optional<std::uint64_t> v;
    if (at_ms && at_ms->is_number_unsigned()) v = at_ms->get<std::uint64_t>();
    else if (at_ms && at_ms->is_number_integer() && at_ms->get<std::int64_t>() >= 0) v = at_ms->get<std::int64_t>();
    auto& marker = m.last_replay_save;
    using MK = ReplaySaveMarker::Kind;
    if (!v) {
        marker = {MK::None, 0};
        return;
    }
    // The first payload may name a save made before the tap existed, so it is remembered without
    // being announced. Starting unseen, time 5 is silent, 5 again is the same save, and 9 is sent.
    // If the first payload had no save, the marker is None and a following 5 is sent.
    const bool first = marker.kind == MK::Unseen;
    const bool same = marker.kind == MK::At && marker.atMs == *v;
    marker = {MK::At, *v};
    if (first || same) return;
    // The save record cannot be null here, because the time was read from it.
    out.push("replaySaved", {{"kind", copy_or(at(*s, "kind"))},
                             {"message", copy_or(at(*s, "message"))},
                             {"path", copy_or(at(*s, "path"))},
                             {"atMs", *v}});
}

void obs_state(StatusMirror& m, Out& out, const json& p) {
    // Changes are judged on these five members, yet the whole payload is sent. Other members
    // therefore never cause an event, but travel along when one of the five changes.
    json digest = json::object();
    for (std::string_view k : {"connected", "scene", "recording", "streaming", "enabled"}) digest[k] = copy_or(at(p, k));
    if (take_if_changed(m.slot("obs"), digest)) out.push("obs", p);
}

void speak_state(StatusMirror& m, Out& out, const json& p) {
    const json* ph = at(p, "phase");
    // A missing phase, or one that is not text, counts as idle, and so as not speaking.
    const std::string phase = ph && ph->is_string() ? ph->get<std::string>() : "idle";
    on_change(m, out, "speaking", {{"speaking", phase != "idle"}, {"phase", phase}, {"text", copy_or(at(p, "text"))}});
}

void assistant_state(StatusMirror& m, Out& out, const json& p) {
    json payload = json::object();
    for (std::string_view id : {"shape", "intensity", "presence", "warmth"})
        payload[id] = num_or_null(assistant_macro_value(p, id));
    payload["reference"] = copy_or(at(p, "selected"));
    payload["match"] = bool_or_false(path(p, {"match", "enabled"}));
    payload["matchAmount"] = copy_or(path(p, {"match", "amount"}));
    json gain_cal = nullptr;
    if (const json* step = path(p, {"gainCal", "step"}); step && step->is_string()) {
        const auto& s = step->get_ref<const std::string&>();
        // Only these three steps are passed on; any other one appears to clients as null.
        if (s == "analysing" || s == "read" || s == "loud") gain_cal = s;
    }
    payload["gainCal"] = std::move(gain_cal);
    on_change(m, out, "assistant", payload);
}

void midi_state(StatusMirror& m, Out& out, const json& p) {
    const json* devices = at(p, "devices");
    const json* learn = at(p, "learn");
    // Devices are reduced to names and mappings to their number, so edits inside a mapping send
    // nothing. Learning is on whenever the learn member holds something other than null.
    on_change(m, out, "midi",
              {{"enabled", copy_or(at(p, "enabled"), false)},
               {"devices", devices && devices->is_array() ? connected_midi_device_names(*devices) : json::array()},
               {"mappings", array_size(at(p, "mappings"))},
               {"learning", learn && !learn->is_null()},
               {"notes", copy_or(path(p, {"notes", "enabled"}), false)},
               {"clockBpm", copy_or(at(p, "clockBpm"))}});
}

void midi_learn(Out& out, const json& p) {
    json payload = {{"armed", copy_or(at(p, "armed"), false)}};
    // Unlike in most payloads here, empty members are left out instead of being sent as null.
    // Nothing is compared either: each learn step is an event of its own.
    for (std::string_view k : {"target", "mapping", "timedOut"})
        if (const json* v = at(p, k); v && !v->is_null()) payload[k] = *v;
    out.push("midiLearn", std::move(payload));
}

// The event and its slot are named separately because they can differ: sing:state fills the slot
// song. Until a module has registered a summary for the event, nothing is sent.
void by_summary(StatusMirror& m, Out& out, std::string_view event, std::string_view slot, const json& p) {
    auto fn = summary_for(event);
    if (!fn) return;
    json v;
    try {
        v = fn(p);
    } catch (const std::exception&) {
        // A summary that throws must not disturb the thread that raised the event, so its result
        // becomes null and is compared like any other.
        v = nullptr;
    }
    on_change(m, out, slot, v);
}

}  // namespace

json lights_status(const json& p) {
    const json* s = at(p, "settings");
    // Needs a name of its own, because the reference below may be bound to it until the return.
    // With no settings at all, the copied members are null and the counts are 0.
    const json empty = json::object();
    const json& st = s ? *s : empty;
    const bool paired = bool_or_false(path(p, {"hue", "paired"}));
    const json* listening = path(p, {"oscIn", "listening"});
    // Some counts depend on a switch: two enabled OSC targets count as 2 while OSC is on and as 0
    // while it is off, and the hue count needs a paired bridge. The govee count has no such
    // condition.
    return {{"enabled", copy_or(path(st, {"lights", "enabled"}))},
            {"preset", copy_or(path(st, {"lights", "preset"}))},
            {"safe", copy_or(path(st, {"lights", "safe"}))},
            {"hue", paired ? array_size(path(st, {"lights", "hue", "lights"})) : 0},
            {"govee", count_enabled(path(st, {"lights", "govee", "devices"}))},
            {"osc", bool_or_false(path(st, {"osc", "enabled"})) ? count_enabled(path(st, {"osc", "targets"})) : 0},
            {"oscIn", listening && listening->is_string()},
            {"reactive", copy_or(path(st, {"reactive", "enabled"}))}};
}

// Registering again for the same event replaces the earlier function. The name is copied into the
// map, so the caller's text need not stay alive.
void set_payload_summary(std::string_view event, PayloadSummary fn) {
    std::lock_guard g(summaries_lock());
    summaries()[std::string(event)] = std::move(fn);
}

std::vector<StatusEvent> params_status_events(StatusMirror& m, const engine::EngineParams& params) {
    Out out;
    engine_params_record(m, out, params);
    // The saved text and spans described the previous record. Left in place they would be taken
    // for the text of the new one, so they are cleared here, and the text reader below stores
    // fresh ones afterwards.
    m.params_text.clear();
    m.params_spans.clear();
    return std::move(out.events);
}

namespace {

// The members of the record the summaries read, in the record's own names.
template <class T, T engine::EngineParams::*M>
bool read_section(bnk::json::TextReader& r, engine::EngineParams& p) {
    // Reads one section and stores it in the member chosen by the template argument. The record is
    // changed only after a successful read.
    auto v = engine::read_json_text<T>(r);
    if (!v) return false;
    p.*M = std::move(*v);
    return true;
}
bool read_muted(bnk::json::TextReader& r, engine::EngineParams& p) {
    auto v = r.read_bool();
    if (!v) return false;
    p.muted = *v;
    return true;
}
// Pairs a member's key with the function that reads it, so the loops below can treat every section
// alike.
struct Summarised {
    std::string_view key;
    bool (*read)(bnk::json::TextReader&, engine::EngineParams&);
};
using P = engine::EngineParams;
// The position in this table is also the index of the member texts and of the saved spans. A
// summary that starts to read another section needs a row for it here, or changes to that section
// go unnoticed on the text path.
constexpr Summarised kSummarised[] = {
    {"muted", read_muted},
    {"voice", read_section<engine::Voice, &P::voice>},
    {"cohost", read_section<engine::CohostSettings, &P::cohost>},
    {"tune", read_section<engine::Tune, &P::tune>},
    {"music", read_section<engine::MusicContext, &P::music>},
    {"harmony", read_section<engine::Harmony, &P::harmony>},
    {"doubler", read_section<engine::Doubler, &P::doubler>},
    {"modulators", read_section<engine::Modulators, &P::modulators>},
    {"monitorFx", read_section<engine::MonitorFx, &P::monitorFx>},
};

}  // namespace

// An empty list means that nothing of interest changed; nullopt means this quick way does not suit
// the text and the caller should read the whole record. Until every changed member has been read,
// the mirror is left untouched, so falling back starts from the same state.
std::optional<std::vector<StatusEvent>> params_status_events_text(StatusMirror& m, std::string_view text) {
    constexpr std::size_t n = std::size(kSummarised);
    static constexpr auto kKeys = [] {
        std::array<std::string_view, n> keys{};
        for (std::size_t i = 0; i < n; ++i) keys[i] = kSummarised[i].key;
        return keys;
    }();
    const auto members = bnk::json::member_texts(text, kKeys);
    if (!members) return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> spans(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view member = (*members)[i];
        if (member.empty()) return std::nullopt;
        // Stored as offset and length, not as a view, because the text is copied into the mirror
        // later and the caller's buffer does not stay. A member at offset 40 with 12 characters is
        // found at the same place in the copy.
        spans[i] = {static_cast<std::size_t>(member.data() - text.data()), member.size()};
    }
    // The record and the spans are needed together. After a tree payload or a whole-record read
    // the spans are empty, so every section is read anew.
    const bool known = m.last_params && m.params_spans.size() == n;
    // Starting from the last record keeps the sections whose text is unchanged. Only the sections
    // of the table are kept current in it, so the saved record serves for these comparisons and
    // not as the engine's full parameters.
    engine::EngineParams next = known ? *m.last_params : engine::EngineParams{};
    bool changed = !known;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view now = text.substr(spans[i].first, spans[i].second);
        // Compares characters, not values: a section written differently but equal in value is
        // read again, and the comparison of records then finds nothing new.
        if (known && now == std::string_view(m.params_text).substr(m.params_spans[i].first, m.params_spans[i].second))
            continue;
        bnk::json::TextReader member(now);
        if (!kSummarised[i].read(member, next)) return std::nullopt;
        changed = true;
    }
    // The old text and spans stay as they are. They still belong together, and their members equal
    // the new ones even if other parts of the record have moved.
    if (!changed) return std::vector<StatusEvent>{};
    auto events = params_status_events(m, next);
    // Has to follow the call above, which clears both fields.
    m.params_text.assign(text);
    m.params_spans = std::move(spans);
    return events;
}

// Runs the handler for one event name and returns what clients should be told; a name without a
// branch gives an empty list. It does no locking itself, so the caller must hold the mirror's
// lock.
std::vector<StatusEvent> update_status_mirror(StatusMirror& m, std::string_view name, const json& p,
                                              platform::SteadyTime now) {
    Out out;
    if (name == "engine:params") {
        // A tree payload may be partial, so the saved record no longer tells what was last seen.
        // Dropping it makes the next record compare all its sections, while the slots still hold
        // back repeats.
        m.last_params.reset();
        m.params_text.clear();
        m.params_spans.clear();
        engine_params(m, out, p);
    } else if (name == "engine:status") {
        const json* r = at(p, "running");
        // The payload is built before last_seen can check the flag, hence the test here: without
        // it a missing flag would be dereferenced.
        last_seen(m.engine_running, out, "engine", r, r && r->is_boolean() ? json{{"running", *r}} : json());
    } else if (name == "engine:meters") {
        engine_meters(m, out, p, now);
    } else if (name == "automation:current") {
        automation_current(m, out, p);
    } else if (name == "perf:state") {
        const json* gm = at(p, "gameMode");
        // Only the active flag is compared, so a new reason during the same game mode is not sent
        // by itself.
        const json* active = gm && gm->is_object() ? at(*gm, "active") : nullptr;
        if (active && active->is_boolean())
            last_seen(m.game_mode_active, out, "gameMode", active,
                      {{"active", *active}, {"reason", copy_or(at(*gm, "reason"))}});
    } else if (name == "replay:state") {
        replay_state(m, out, p);
    } else if (name == "soundboard:playing") {
        on_change(m, out, "sounds", {{"playing", copy_or(at(p, "ids"), json::array())}});
    } else if (name == "mixer:state") {
        const json* d = at(p, "duckingEnabled");
        last_seen(m.ducking_enabled, out, "ducking", d, d && d->is_boolean() ? json{{"enabled", *d}} : json());
    } else if (name == "obs:state") {
        obs_state(m, out, p);
    } else if (name == "speak:state") {
        speak_state(m, out, p);
    } else if (name == "anticheat:state") {
        on_change(m, out, "antiCheat",
                  {{"active", copy_or(at(p, "active"), false)},
                   {"mode", copy_or(at(p, "mode"))},
                   {"reason", copy_or(at(p, "reason"))}});
    } else if (name == "music:state") {
        if (auto s = MusicState::from_value(p)) on_change(m, out, "music", MusicSummary::from_state(*s).to_value());
    } else if (name == "plugins:state") {
        on_change(m, out, "plugins", summarise_racks(p));
    } else if (name == "plugins:crash") {
        json payload = json::object();
        for (std::string_view k : {"rack", "key", "name", "reason", "quarantined", "retryInMs"})
            payload[k] = copy_or(at(p, k));
        out.push("pluginCrash", std::move(payload));
    } else if (name == "meters:loudness") {
        auto& slot = m.slot("loudness");
        // The comparison comes before the timer, so an unchanged reading does not use up a turn.
        // The slot is written only when the reading is sent: if -14 went out and -13 came too
        // soon, the next -13 still counts as new.
        if (slot && same_json(*slot, p)) return {};
        if (!m.loudness_timer.ready(now)) return {};
        slot = p;
        out.push("loudness", p);
    } else if (name == "compare:state") {
        if (auto s = CompareState::from_value(p)) on_change(m, out, "compare", CompareSummary::from_state(*s).to_value());
    } else if (name == "assistant:state") {
        assistant_state(m, out, p);
    } else if (name == "output:params") {
        if (const json* u = at(p, "unmask"); u && !u->is_null())
            if (auto s = engine::output::read_unmask_settings(*u))
                on_change(m, out, "unmask", UnmaskSummary{s->enabled, s->depthDb, s->lowHz, s->highHz}.to_value());
    } else if (name == "midi:state") {
        midi_state(m, out, p);
    } else if (name == "midi:activity") {
        // Activity is limited by time, so some of a quick run of messages is dropped.
        if (!m.midi_activity_timer.ready(now)) return {};
        json payload = json::object();
        for (std::string_view k : {"device", "kind", "channel", "number", "value"}) payload[k] = copy_or(at(p, k));
        payload["mapped"] = copy_or(at(p, "mapped"), json::array());
        out.push("midiActivity", std::move(payload));
    } else if (name == "midi:learn") {
        midi_learn(out, p);
    } else if (name == "looper:state") {
        by_summary(m, out, name, "looper", p);
    } else if (name == "karaoke:state") {
        by_summary(m, out, name, "karaoke", p);
    } else if (name == "dmca:state") {
        on_change(m, out, "dmca", dmca::dmca_status_summary(p));
    } else if (name == "takes:state") {
        by_summary(m, out, name, "takes", p);
    } else if (name == "lights:state") {
        on_change(m, out, "lights", lights_status(p));
    } else if (name == "sing:state") {
        by_summary(m, out, name, "song", p);
    }
    return std::move(out.events);
}

// Runs on the thread that raised the event, so each path tries to leave before the costly parsing.
void on_app_event(remote::ApiHub& hub, StatusMirror& mirror, std::string_view name, const std::string& payload) {
    auto& channels = *hub.channels;
    // Meter readings are worth nothing later, so without receivers they are not even parsed. Other
    // events go on, which keeps the mirror current for whoever connects next.
    if (channels.events.receiver_count() == 0 && (name == "engine:meters" || name == "meters:loudness")) return;
    // Every change of the chain sends its whole record: read it straight into the record,
    // not through a value tree, as this runs on the thread that made the change, and only
    // the summarised members that changed.
    if (name == "engine:params") {
        // The lock lasts only to the end of this block, so the tree path further down can take it
        // again.
        std::lock_guard g(mirror.lock);
        // An empty list also counts as handled. Only when a summarised member is missing or
        // unreadable is the whole record tried, and after that the value tree.
        if (auto events = params_status_events_text(mirror, payload)) {
            for (auto& e : *events) remote::broadcast_api_event(channels, e.name, e.payload);
            return;
        }
        if (auto params = engine::read_engine_params_text(payload)) {
            for (auto& e : params_status_events(mirror, *params)) remote::broadcast_api_event(channels, e.name, e.payload);
            return;
        }
    }
    // The replay state comes every second, mostly with none of what its summaries read
    // changed: only those members are looked at, and read when they changed.
    if (name == "replay:state") {
        static constexpr std::string_view kFollowed[] = {"recording", "lastSaved"};
        const auto members = bnk::json::member_texts(payload, kFollowed);
        if (!members) return;
        std::string followed;
        // The separator keeps the parts apart: without it, 1 and 23 would look the same as 12 and
        // 3.
        for (const auto& t : *members) followed.append(t).push_back('\0');
        json value = json::object();
        std::lock_guard g(mirror.lock);
        if (followed == mirror.replay_followed) return;
        for (std::size_t i = 0; i < members->size(); ++i) {
            // A missing member is left out of the value, and the replay handler then treats it as
            // no recording or no save.
            if ((*members)[i].empty()) continue;
            value[kFollowed[i]] = json::parse((*members)[i], nullptr, false);
            if (value[kFollowed[i]].is_discarded()) return;
        }
        // Remembered only once both members have parsed, so a broken payload is not mistaken for
        // one already handled.
        mirror.replay_followed = std::move(followed);
        const auto now = hub.clock_ref().steady_now();
        for (auto& e : update_status_mirror(mirror, name, value, now)) remote::broadcast_api_event(channels, e.name, e.payload);
        return;
    }
    // The engine's status is announced on each change it shows, the mixer's state several
    // times a second with its whole app list: of each only one flag is read.
    json value;
    if (name == "engine:status" || name == "mixer:state") {
        const std::string_view key = name == "engine:status" ? "running" : "duckingEnabled";
        // Looks up the one member in the text and wraps it in a small object, so the usual branch
        // of the mirror can handle it. Without a boolean there the event is ignored.
        bnk::json::TextReader r(payload);
        if (!engine::seek_member(r, key)) return;
        auto flag = r.read_bool();
        if (!flag) return;
        value = json{{key, *flag}};
    } else {
        value = json::parse(payload, nullptr, false);
        if (value.is_discarded()) return;
    }
    std::lock_guard g(mirror.lock);
    const auto now = hub.clock_ref().steady_now();
    for (auto& e : update_status_mirror(mirror, name, value, now)) remote::broadcast_api_event(channels, e.name, e.payload);
}

// Each listener shares ownership of the hub and the mirror, so both live as long as the listeners
// do. The mirror is also returned, giving the caller access to the same state the listeners
// update.
std::shared_ptr<StatusMirror> install_event_tap(shell::App& app, const std::shared_ptr<remote::ApiHub>& hub) {
    auto mirror = std::make_shared<StatusMirror>();
    for (std::string_view name : MIRRORED_EVENTS)
        app.listen(std::string(name), [hub, mirror, name](std::string_view, const std::string& payload) {
            on_app_event(*hub, *mirror, name, payload);
        });
    // Set after the loop, so whoever reads true finds every listener registered.
    hub->channels->tapInstalled.store(true);
    return mirror;
}

}  // namespace bnk::automation
