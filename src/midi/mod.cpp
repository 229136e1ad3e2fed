/*
 * Holds the state that input callbacks, the host thread and the commands share, and turns changes
 * to it into saved settings, events and bridge calls. Raw messages pass through a bounded queue to
 * the host thread. An operation checks its input, changes the state under the main lock, lets go
 * of it, then saves or emits as needed and answers with a snapshot. `flush_outputs` sends waiting
 * outputs at limited rates, and `next_flush_due` tells when it is next needed. The mutexes are not
 * recursive: code holding `main` must not call the methods that save, snapshot or emit, and `main`
 * comes before `ports_m`.
 */
#include "midi/mod.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "automation/actions.hpp"
#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "engine/engine.hpp"
#include "midi/catalogue.hpp"
#include "settings_files/text.hpp"

namespace bnk::midi {

using nlohmann::json;
using namespace std::chrono_literals;

// ---- raw queue ----

bool RawQueue::offer(platform::RawMidiMessage m) {
    {
        std::lock_guard g(m_);
        // A full queue loses the newest message and keeps the older ones in order; `dropped_`
        // counts the losses.
        if (q_.size() >= kCapacity) {
            dropped_.fetch_add(1);
            return false;
        }
        q_.push_back(std::move(m));
    }
    // Notified after the lock is gone, so the woken reader does not at once block on the mutex.
    cv_.notify_one();
    return true;
}

// Returns none on the deadline, on a wake-up or once closed and empty. A waiting message wins over
// all three, so messages queued before `close` still come out.
std::optional<platform::RawMidiMessage> RawQueue::wait_pop(platform::Clock& clock, Instant deadline) {
    std::unique_lock lk(m_);
    (void)clock.wait_until(lk, cv_, deadline, [&] { return !q_.empty() || closed_ || woken_; });
    // One wake-up ends one wait. It is used up even when a message is returned, so the caller must
    // look at the shared state after either result.
    woken_ = false;
    if (q_.empty()) return std::nullopt;
    auto m = std::move(q_.front());
    q_.pop_front();
    return m;
}

std::optional<platform::RawMidiMessage> RawQueue::try_pop() {
    std::lock_guard g(m_);
    if (q_.empty()) return std::nullopt;
    auto m = std::move(q_.front());
    q_.pop_front();
    return m;
}

void RawQueue::wake() {
    {
        std::lock_guard g(m_);
        // The flag outlasts the notification, so a wake-up sent while the reader is busy still
        // ends its next wait.
        woken_ = true;
    }
    cv_.notify_all();
}

void RawQueue::close() {
    {
        std::lock_guard g(m_);
        // Nothing resets this flag, so unlike `woken_` it ends every later wait too.
        closed_ = true;
    }
    cv_.notify_all();
}

bool RawQueue::closed() const {
    std::lock_guard g(m_);
    return closed_;
}

std::size_t RawQueue::size() const {
    std::lock_guard g(m_);
    return q_.size();
}

// ---- the shared object ----

MidiHost::MidiHost(std::optional<std::filesystem::path> p, MidiConfig config) : path(std::move(p)) {
    host.config = std::move(config);
}

MidiHost::~MidiHost() = default;

void MidiHost::request_refresh() {
    // Raised before the wake-up, so the thread finds the request when it comes out of its wait.
    refresh.store(true);
    queue.wake();
}

void MidiHost::attach_bridge(std::shared_ptr<MidiHostBridge> bridge) {
    // A null or second bridge is ignored. As the bridge is never replaced, the raw pointer from
    // `bridge()` stays good for as long as the host lives.
    if (bridge_ready_.load() || !bridge) return;
    bridge_ = std::move(bridge);
    // Set last: `bridge()` reads `bridge_` only after seeing this flag, so it cannot see a
    // half-written pointer.
    bridge_ready_.store(true);
}

platform::Clock& MidiHost::clock() const { return clock_ ? *clock_ : platform::clock(); }

// Copies the record under the main lock and writes the file without it, so slow disk work does not
// hold up message handling. A failure is kept for the state's error field, not returned, so the
// operations still succeed with their change in memory.
void MidiHost::save_config() {
    MidiConfig copy;
    {
        std::lock_guard g(main);
        copy = host.config;
    }
    // Two saves never write the temporary file at once; the main lock stays free.
    std::lock_guard g(save_m_);
    auto r = save_midi_config(path, copy);
    std::lock_guard e(save_error_m_);
    if (r) save_error_.reset();
    else save_error_ = "Could not save midi.json: " + r.error();
}

std::optional<std::string> MidiHost::save_error() const {
    std::lock_guard g(save_error_m_);
    return save_error_;
}

// Lists the present ports first, in scan order, each with its own error if it has one.
std::vector<MidiDevice> list_midi_devices(const PortState& ports, const std::vector<std::string>& disabled) {
    std::vector<MidiDevice> out;
    for (const auto& name : ports.names) {
        MidiDevice d;
        d.name = name;
        d.connected = ports.connections.contains(name);
        d.enabled = std::find(disabled.begin(), disabled.end(), name) == disabled.end();
        if (auto e = ports.errors.find(name); e != ports.errors.end()) d.error = e->second;
        out.push_back(std::move(d));
    }
    // Disabled ports that are not plugged in are listed too, so that they can still be seen and
    // enabled again.
    for (const auto& name : disabled)
        if (std::find(ports.names.begin(), ports.names.end(), name) == ports.names.end())
            out.push_back({name, false, false, std::nullopt});
    return out;
}

MidiState MidiHost::snapshot_state() {
    MidiState st;
    // Read before the other locks are taken, so `save_error_m_` is never nested inside them here.
    auto save_error = this->save_error();
    std::lock_guard g(main);
    std::lock_guard p(ports_m);
    const auto now = clock().steady_now();
    st.available = available.load();
    st.enabled = host.config.enabled;
    st.devices = list_midi_devices(ports, host.config.disabledDevices);
    st.mappings = host.config.mappings;
    if (host.learn) st.learn = host.learn->first;
    st.notes = host.config.notes;
    // Held notes come from the four harmony slots, not from `heldNotes`, and are sorted because
    // slot order says nothing about pitch.
    for (const auto& s : host.slots)
        if (s) st.held.push_back(s->note);
    std::sort(st.held.begin(), st.held.end());
    st.clockBpm = host.clockBpm;
    // The clock counts as running up to and including one second after its last tick: a tick at
    // 10.0 s still counts at 11.0 s. `clockBpm` is reported either way.
    st.clockRunning = host.lastTick && now - *host.lastTick <= 1s;
    auto* b = bridge();
    // The bridge is asked with both locks held, so its answer must not need either of them.
    st.clockFollow = b ? b->tempo_follows_midi_clock() : false;
    st.activity = host.activity;
    // One error is shown, in this order: the input layer as a whole, the last output failure, the
    // last failed save. Errors of single ports go with their device instead.
    if (auto e = ports.errors.find(""); e != ports.errors.end()) st.error = e->second;
    else if (host.lastError) st.error = host.lastError;
    else st.error = std::move(save_error);
    return st;
}

// A missing channel or number is written as null, so the reader finds the same keys each time.
json write_midi_activity(const MidiActivity& a) {
    return {{"device", a.device},
            {"kind", a.kind},
            {"channel", a.channel ? json(*a.channel) : json(nullptr)},
            {"number", a.number ? json(*a.number) : json(nullptr)},
            {"value", a.value},
            {"mapped", a.mapped}};
}

namespace {
json learn_value(const LearnRequest& r) {
    return {{"target", r.target.to_value()}, {"mode", std::string(hotkeys::mode_name(r.mode))}, {"thisDevice", r.thisDevice}};
}
}  // namespace

json MidiState::serialize() const {
    json devs = json::array();
    for (const auto& d : devices)
        devs.push_back({{"name", d.name},
                        {"connected", d.connected},
                        {"enabled", d.enabled},
                        {"error", d.error ? json(*d.error) : json(nullptr)}});
    json maps = json::array();
    for (const auto& m : mappings) maps.push_back(m.to_value());
    return {{"available", available},
            {"enabled", enabled},
            {"devices", std::move(devs)},
            {"mappings", std::move(maps)},
            {"learn", learn ? learn_value(*learn) : json(nullptr)},
            {"notes", notes.serialize()},
            {"held", held},
            {"clockBpm", clockBpm ? f32_value(*clockBpm) : json(nullptr)},
            {"clockRunning", clockRunning},
            {"clockFollow", clockFollow},
            {"activity", activity ? write_midi_activity(*activity) : json(nullptr)},
            {"error", error ? json(*error) : json(nullptr)}};
}

void MidiHost::emit_state() {
    auto* b = bridge();
    if (!b) return;
    json payload;
    try {
        payload = snapshot_state().serialize();
    } catch (const std::exception&) {
        // A snapshot that throws still gives an event, with a null payload, and the exception does
        // not reach the caller.
        payload = nullptr;
    }
    b->emit("midi:state", std::move(payload));
}

// ---- the pacing step ----

void flush_outputs(HostState& s, MidiHostBridge& bridge, Instant now) {
    if (!s.pendingWrites.empty()) {
        // Taken out of the state before sending. A refused write is logged and kept as
        // `lastError`, but not tried again.
        auto writes = std::move(s.pendingWrites);
        s.pendingWrites.clear();
        for (const auto& [path, value] : writes)
            if (auto r = bridge.set_param(path, value); !r) {
                log::warn(kMidiLog, "midi: {}: {}", path, r.error());
                s.lastError = r.error();
            }
        // Restarts the quiet period that the saving step below measures, even if a write was
        // refused.
        s.lastParamWrite = now;
    }
    if (s.pendingVibratoSet) {
        s.pendingVibratoSet = false;
        if (auto r = bridge.set_vibrato_cents(s.pendingVibrato); !r) s.lastError = r.error();
        s.lastParamWrite = now;
    }
    if (s.pendingTempoSet) {
        const float t = s.pendingTempo;
        // The first tempo goes out at once; later ones need a change of 0.1 and 500 ms since the
        // last. After 120.0, a pending 120.05 stays pending, while 120.5 arriving 300 ms later
        // goes out after another 200 ms. `lastTempoSentAt` is set along with `lastTempoSent`, so
        // it can be read here.
        const bool send = !s.lastTempoSent ||
                          (std::fabs(t - *s.lastTempoSent) >= 0.1f && now - *s.lastTempoSentAt >= 500ms);
        if (send) {
            bridge.follow_clock_tempo(t);
            s.lastTempoSent = t;
            s.lastTempoSentAt = now;
            s.pendingTempoSet = false;
        }
    }
    // Saves with false at most every 150 ms while values move, and once with true after 600 ms
    // without a write. A single write at 0 ms gives false at about 0, 150, 300 and 450 ms, then
    // true at 600 ms. Each new write pushes that last save back.
    if (s.lastParamWrite) {
        if (now - *s.lastParamWrite >= 600ms) {
            bridge.save_params(true);
            s.lastParamWrite.reset();
            s.lastSave = now;
        } else if (!s.lastSave || now - *s.lastSave >= 150ms) {
            bridge.save_params(false);
            s.lastSave = now;
        }
    }
    // At most one activity event per 66 ms, about 15 a second. It carries whatever `activity`
    // holds when sent, so messages in between are not reported one by one.
    if (s.activityWaiting && (!s.lastActivityEmit || now - *s.lastActivityEmit >= 66ms)) {
        bridge.emit("midi:activity", s.activity ? write_midi_activity(*s.activity) : json(nullptr));
        s.activityWaiting = false;
        s.lastActivityEmit = now;
    }
}

// Mirrors the conditions and intervals of `flush_outputs`; change both together. A time given too
// early makes the thread wake with nothing to send, over and over, and one too late delays an
// output. The result may lie before `now`, which means due at once.
std::optional<Instant> next_flush_due(const HostState& s, Instant now) {
    std::optional<Instant> due;
    const auto at = [&](Instant t) {
        if (!due || t < *due) due = t;
    };
    if (!s.pendingWrites.empty() || s.pendingVibratoSet) at(now);
    // A tempo within 0.1 of the one sent waits for a newer one, not for time.
    if (s.pendingTempoSet && (!s.lastTempoSent || std::fabs(s.pendingTempo - *s.lastTempoSent) >= 0.1f))
        at(s.lastTempoSentAt ? *s.lastTempoSentAt + 500ms : now);
    if (s.lastParamWrite) {
        // Both times are offered and the earlier wins: with a write at 0 ms and a save at 450 ms,
        // both come to 600 ms.
        at(*s.lastParamWrite + 600ms);
        at(s.lastSave ? *s.lastSave + 150ms : now);
    }
    if (s.activityWaiting) at(s.lastActivityEmit ? *s.lastActivityEmit + 66ms : now);
    return due;
}

// ---- operations ----

Result<LearnRequest> parse_learn_request(const json& v) {
    if (!v.is_object() || !v.contains("target")) return fail("missing \"target\"");
    auto target = Target::read_json_value(v["target"]);
    if (!target) return fail("target: " + target.error());
    LearnRequest r;
    r.target = std::move(*target);
    // A mode that is not a string is ignored and leaves the default, press; an unknown string is
    // an error.
    if (auto m = v.find("mode"); m != v.end() && m->is_string()) {
        auto mode = hotkeys::read_trigger_mode(*m);
        if (!mode) return fail("mode is press, hold or toggle");
        r.mode = *mode;
    }
    // The request says `anyDevice` but the record keeps the opposite, so true here gives
    // `thisDevice` false. Without the key, learning stays with one device.
    if (auto a = v.find("anyDevice"); a != v.end() && a->is_boolean()) r.thisDevice = !a->get<bool>();
    return r;
}

namespace {

// The catalogue gate for parameter targets.
Status movable(const Target& t) {
    // Only parameter targets are looked up; actions and commands pass this gate.
    if (t.kind == Target::Kind::Param && !lookup_param_spec(t.path))
        return fail(fmt::format("\"{}\" cannot be moved by MIDI (see midi.targets)", bnk::json::excerpt(t.path)));
    return {};
}

}  // namespace

Result<MidiState> MidiHost::set_learn(std::optional<LearnRequest> request) {
    if (request) {
        Mapping probe;
        probe.target = request->target;
        probe.mode = request->mode;
        probe.source.type = Source::Type::Cc;
        if (auto r = probe.validate(); !r) return fail(r.error());
        if (auto r = movable(request->target); !r) return fail(r.error());
    }
    {
        std::lock_guard g(main);
        if (request) host.learn.emplace(*request, clock().steady_now());
        else host.learn.reset();
    }
    if (auto* b = bridge())
        b->emit("midi:learn", request ? json{{"armed", true}, {"target", request->target.to_value()}}
                                      : json{{"armed", false}, {"target", nullptr}});
    emit_state();
    return snapshot_state();
}

Result<MidiState> MidiHost::put_mapping(Mapping m) {
    if (auto r = m.validate(); !r) return fail(r.error());
    if (auto r = movable(m.target); !r) return fail(r.error());
    {
        std::lock_guard g(main);
        auto& list = host.config.mappings;
        // Id 0 means a new mapping. An id that is not in the list is also treated as new and gets
        // a fresh number below.
        auto it = m.id ? std::find_if(list.begin(), list.end(), [&](const Mapping& x) { return x.id == m.id; })
                       : list.end();
        if (it != list.end()) {
            *it = std::move(m);
        } else {
            // The limit is for additions only; with 256 mappings an existing one can still be
            // replaced. Failing here leaves the record unchanged and unsaved.
            if (list.size() >= kMaxMappings) return fail("256 mappings at most: delete one first");
            auto& next = host.config.nextId;
            // With `nextId` 7 the mapping gets 7 and the counter moves to 8. A stored 0 counts as
            // 1, and the counter stops at the top value because wrapping would give 0, the mark of
            // a new mapping.
            m.id = next ? next : 1;
            next = m.id == 0xFFFFFFFFu ? m.id : m.id + 1;
            list.push_back(std::move(m));
        }
    }
    // Must follow the block above, since saving takes the main lock again. Saving before emitting
    // lets the event carry a save failure.
    save_config();
    request_refresh();
    emit_state();
    return snapshot_state();
}

Result<MidiState> MidiHost::unmap(std::uint32_t id) {
    {
        std::lock_guard g(main);
        auto n = std::erase_if(host.config.mappings, [&](const Mapping& m) { return m.id == id; });
        // An unknown id returns before anything is saved or emitted.
        if (n == 0) return fail(fmt::format("There is no mapping {}", id));
    }
    save_config();
    request_refresh();
    emit_state();
    return snapshot_state();
}

Result<MidiState> MidiHost::update_switches(std::optional<bool> enabled,
                                            std::optional<std::pair<std::string, bool>> port) {
    std::string name;
    if (port) {
        // Checked before any change, so a blank name also leaves the `enabled` switch as it was.
        name = std::string(settings::trim_unicode(port->first));
        if (name.empty()) return fail("give the device's name");
    }
    {
        std::lock_guard g(main);
        if (enabled) host.config.enabled = *enabled;
        if (port) {
            auto& d = host.config.disabledDevices;
            // Erasing first keeps the name in the list at most once, however often the port is
            // disabled; enabling needs only the erase.
            std::erase(d, name);
            if (!port->second) d.push_back(name);
        }
    }
    save_config();
    request_refresh();
    emit_state();
    // Channel messages are handled only while MIDI is on, so the note-offs of held notes would go
    // unheard; they are released here instead.
    if (enabled && !*enabled)
        if (auto* b = bridge()) {
            {
                std::lock_guard g(main);
                release_routed_notes(host, *b, clock().steady_now());
            }
            b->save_params(false);
            // The release restarted the save timing, and the thread may be asleep until a later
            // time, so it is woken to work out its deadline again.
            wake_thread();
        }
    return snapshot_state();
}

// Releases the notes whether or not MIDI is on and leaves the configuration alone. Without a
// bridge it only answers with the snapshot.
MidiState MidiHost::panic() {
    if (auto* b = bridge()) {
        {
            std::lock_guard g(main);
            release_routed_notes(host, *b, clock().steady_now());
        }
        b->save_params(false);
        wake_thread();
    }
    return snapshot_state();
}

// Forgets the held and sustained notes and the pedal, then sends silence: no harmony notes, no
// tune target, no vibrato. `noteCounter` keeps counting.
void release_routed_notes(HostState& s, MidiHostBridge& bridge, Instant now) {
    s.slots = {};
    s.heldNotes.clear();
    s.sustained.clear();
    s.pedalDown = false;
    HarmonyRecord none;
    (void)bridge.set_harmony_notes(none.notes, none.gains);
    (void)bridge.set_tune_target(std::nullopt);
    (void)bridge.set_vibrato_cents(0.0f);
    // Recorded as the last harmony sent, so the memory agrees with what the bridge was just given.
    s.lastHarmony = none;
    // Starts the quiet period in `flush_outputs`, which ends with the save that passes true.
    s.lastParamWrite = now;
}

Result<MidiState> set_note_settings(MidiHost& host, NoteSettings notes) {
    // An unknown destination is refused before `normalize` runs, so the caller gets an error and
    // nothing changes.
    if (notes.to != "harmony" && notes.to != "tune" && notes.to != "both") return fail("notes go to harmony, tune, both");
    NoteSettings before;
    {
        std::lock_guard g(host.main);
        before = host.host.config.notes;
    }
    notes.normalize();
    {
        std::lock_guard g(host.main);
        host.host.config.notes = notes;
    }
    host.save_config();
    host.request_refresh();
    host.emit_state();
    // Notes are let go when routing is off or a destination changes: from "both" to "harmony" the
    // tune route ends, so they are released. A change of velocity alone leaves them sounding.
    const bool release = !notes.enabled || before.routes_to_harmony() != notes.routes_to_harmony() ||
                         before.routes_to_tune() != notes.routes_to_tune();
    if (release)
        if (auto* b = host.bridge()) {
            {
                std::lock_guard g(host.main);
                release_routed_notes(host.host, *b, host.clock().steady_now());
            }
            b->save_params(false);
            host.wake_thread();
        }
    return host.snapshot_state();
}

// Compares with one snapshot of the engine and sets only what differs. The first failure ends it,
// and settings already made stay.
Status apply_note_routing(engine::EngineShared& engine, const NoteSettings& notes) {
    const auto p = engine::engine_params_snapshot(engine);
    if (notes.routes_to_harmony()) {
        if (p.harmony.notes != "midi")
            if (auto r = engine::set_engine_param(engine, "harmony.notes", json("midi"), false); !r) return r;
        if (!p.harmony.enabled)
            if (auto r = engine::set_engine_param(engine, "harmony.enabled", json(true), false); !r) return r;
    } else if (p.harmony.notes == "midi") {
        // Only "midi" is turned back to "scale"; another choice of harmony notes is left alone,
        // and so is `harmony.enabled`.
        if (auto r = engine::set_engine_param(engine, "harmony.notes", json("scale"), false); !r) return r;
    }
    // Zero or more is a note target left from routing, and -1 clears it. While notes do go to the
    // tune, the target is not touched.
    if (!notes.routes_to_tune() && p.tune.midiTarget >= 0)
        if (auto r = engine::set_engine_param(engine, "tune.midiTarget", json(-1), false); !r) return r;
    return {};
}

// ---- start-up and the process-wide slot ----

std::shared_ptr<MidiHost> midi_load_state(std::optional<std::filesystem::path> path) {
    // Loaded before the next line moves `path` away.
    auto config = load_midi_config(path);
    return std::make_shared<MidiHost>(std::move(path), std::move(config));
}

namespace {
std::mutex g_slot_m;
// Weak: the module's state owns the host, and the host's bridge holds the engine and the
// soundboard; the process-wide slot must not keep them alive past the application.
std::weak_ptr<MidiHost> g_slot;
}  // namespace

// The slot does not keep the host alive, so the caller must hold on to its own pointer.
void publish_midi_host(std::shared_ptr<MidiHost> host) {
    std::lock_guard g(g_slot_m);
    // One start-up per process; a test harness that starts again replaces it.
    g_slot = host;
}

std::shared_ptr<MidiHost> published_midi_host() {
    std::lock_guard g(g_slot_m);
    // Null when nothing was published or the host is already gone; otherwise the result keeps the
    // host alive while the caller holds it.
    return g_slot.lock();
}

void clear_midi_host_for_tests() {
    std::lock_guard g(g_slot_m);
    g_slot.reset();
}

}  // namespace bnk::midi
