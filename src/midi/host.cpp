/*
 * Turns raw MIDI messages into learned mappings, parameter writes, actions, commands, harmony
 * notes and clock ticks, and keeps the input ports open. midi_host_loop repeats midi_host_pass,
 * which rescans the ports when due, waits on the queue and sends messages through dispatch_raw. A
 * channel message is offered to a pending learn first, then to the mappings, then to the sounds if
 * it is a note-on, and last to the harmony notes. Parameter and vibrato changes are left pending
 * in HostState for flush_outputs. HostState is used under host.main and the connections under
 * host.ports_m; the two locks are not nested here.
 */
#include "midi/host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "automation/actions.hpp"
#include "log/log.hpp"
#include "midi/catalogue.hpp"
#include "midi/clock.hpp"
#include "platform/midi_in.hpp"

namespace bnk::midi {

using nlohmann::json;
using namespace std::chrono_literals;

// The names are in the order of EventKind, whose value is the index.
std::string_view event_kind_name(EventKind k) {
    static constexpr std::string_view kNames[] = {"noteOn", "noteOff", "cc", "program", "aftertouch", "polyAftertouch",
                                                  "pitchBend"};
    return kNames[static_cast<int>(k)];
}

// Returns nothing for a message that is too short, starts with a data byte (below 0x80) or is a
// system message (0xF0 and up). Data bytes are masked to 7 bits, so number stays in 0..127.
std::optional<MidiEvent> decode_channel_message(const platform::RawMidiMessage& raw) {
    if (raw.length == 0) return std::nullopt;
    const std::uint8_t status = raw.data[0];
    if (status < 0x80 || status >= 0xF0) return std::nullopt;
    MidiEvent e;
    e.device = raw.device ? *raw.device : std::string();
    e.channel = status & 0x0F;
    const std::uint8_t d1 = raw.data[1] & 0x7F, d2 = raw.data[2] & 0x7F;
    const auto len = raw.length;
    switch (status & 0xF0) {
        case 0x80:
            // Two bytes are enough for a note-off, because the release velocity is not used.
            if (len < 2) return std::nullopt;
            e.kind = EventKind::NoteOff, e.number = d1;
            break;
        case 0x90:
            if (len != 3) return std::nullopt;
            e.number = d1;
            // A note-on with velocity 0 is a note-off by the MIDI standard. Without this case,
            // keyboards that release keys that way would leave notes hanging.
            if (d2 > 0) e.kind = EventKind::NoteOn, e.value = d2;
            else e.kind = EventKind::NoteOff;
            break;
        case 0xA0:
            if (len != 3) return std::nullopt;
            e.kind = EventKind::PolyAftertouch, e.number = d1, e.value = d2;
            break;
        case 0xB0:
            if (len != 3) return std::nullopt;
            e.kind = EventKind::Cc, e.number = d1, e.value = d2;
            break;
        case 0xC0:
            if (len < 2) return std::nullopt;
            e.kind = EventKind::Program, e.number = d1;
            break;
        case 0xD0:
            if (len < 2) return std::nullopt;
            e.kind = EventKind::Aftertouch, e.value = d1;
            break;
        case 0xE0:
            if (len != 3) return std::nullopt;
            // The low 7 bits come first: d1 = 0 and d2 = 64 give 8192, the centre of 0..16383.
            e.kind = EventKind::PitchBend, e.value = static_cast<std::uint16_t>(d2 * 128 + d1);
            break;
    }
    return e;
}

namespace {

// Which source a message gives for learning, if any.
std::optional<Source> learnable(const MidiEvent& e, Target::Kind kind) {
    // A parameter learns from controls that move over a range, an action or a command from things
    // that are pressed. A message of the wrong sort gives nothing, and the learn stays armed for
    // the next one.
    const bool param = kind == Target::Kind::Param;
    switch (e.kind) {
        case EventKind::Cc:
            // For a button target only the pressed half counts, so letting go of a pad that sends
            // 0 is not learned.
            if (param || e.value >= 64) return Source{Source::Type::Cc, *e.number};
            return std::nullopt;
        case EventKind::Aftertouch: return param ? std::optional(Source{Source::Type::Aftertouch, 0}) : std::nullopt;
        case EventKind::PitchBend: return param ? std::optional(Source{Source::Type::PitchBend, 0}) : std::nullopt;
        case EventKind::NoteOn: return param ? std::nullopt : std::optional(Source{Source::Type::Note, *e.number});
        case EventKind::Program: return param ? std::nullopt : std::optional(Source{Source::Type::Program, *e.number});
        default: return std::nullopt;
    }
}

bool has_number(Source::Type t) { return t == Source::Type::Cc || t == Source::Type::Note || t == Source::Type::Program; }

// True when the learn used the message up.
bool try_learn(HostState& s, MidiHostBridge& bridge, const MidiEvent& e, Instant now) {
    if (!s.learn) return false;
    // The timeout is checked as a message arrives. The late message is not used up and goes on to
    // its normal handling.
    if (now - s.learn->second > 60s) {
        s.learn.reset();
        bridge.emit("midi:learn", json{{"armed", false}, {"timedOut", true}});
        return false;
    }
    // This refers into s.learn, so the learn may be reset only after the last use of req.
    const auto& req = s.learn->first;
    auto source = learnable(e, req.target.kind);
    if (!source) return false;
    auto& cfg = s.config;
    Mapping m;
    // An id of 0 is not given out, and at the top the counter stays put instead of wrapping to 0.
    m.id = cfg.nextId ? cfg.nextId : 1;
    cfg.nextId = m.id == 0xFFFFFFFFu ? m.id : m.id + 1;
    // The channel is pinned to the one heard, the device only on request; an unset device matches
    // any.
    if (req.thisDevice) m.device = e.device;
    m.channel = e.channel;
    m.source = *source;
    m.target = req.target;
    m.mode = req.mode;
    // The new mapping replaces those with the same source on the same channel and device setting.
    // A mapping for any channel has no channel set and stays. Pitch bend and aftertouch have no
    // number, so the type alone decides.
    std::erase_if(cfg.mappings, [&](const Mapping& x) {
        return x.source.type == m.source.type && (!has_number(m.source.type) || x.source.number == m.source.number) &&
               x.channel && *x.channel == *m.channel && x.device == m.device;
    });
    // A full list makes room by dropping its first entry.
    if (cfg.mappings.size() >= kMaxMappings) cfg.mappings.erase(cfg.mappings.begin());
    cfg.mappings.push_back(m);
    // midi_host_pass sees this flag and saves the file once the lock is released.
    s.configChanged = true;
    bridge.emit("midi:learn", json{{"armed", false}, {"mapping", m.to_value()}});
    s.learn.reset();
    return true;
}

// An unset device or channel matches any. Note-on and note-off both match a note source, so that
// an action gets its release as well as its press.
bool matches(const Mapping& m, const MidiEvent& e) {
    if (e.kind == EventKind::PolyAftertouch) return false;
    if (m.device && *m.device != e.device) return false;
    if (m.channel && *m.channel != e.channel) return false;
    switch (e.kind) {
        case EventKind::NoteOn:
        case EventKind::NoteOff: return m.source.type == Source::Type::Note && m.source.number == *e.number;
        case EventKind::Cc: return m.source.type == Source::Type::Cc && m.source.number == *e.number;
        case EventKind::Program: return m.source.type == Source::Type::Program && m.source.number == *e.number;
        case EventKind::Aftertouch: return m.source.type == Source::Type::Aftertouch;
        case EventKind::PitchBend: return m.source.type == Source::Type::PitchBend;
        default: return false;
    }
}

// A path that is not found is cached as null, so the catalogue is not searched again for each
// message. The pointer belongs to the cache.
const ParamSpec* cached_spec(HostState& s, const std::string& path) {
    auto it = s.catalogueCache.find(path);
    if (it == s.catalogueCache.end()) {
        auto found = lookup_param_spec(path);
        it = s.catalogueCache.emplace(path, found ? std::make_shared<const ParamSpec>(std::move(*found)) : nullptr).first;
    }
    return it->second.get();
}

// The logarithmic formulas divide by min and by the log of max / min, so they need a positive min
// and a real range; otherwise the linear form is used.
bool log_scale(const ParamSpec& sp) { return sp.log && sp.max > sp.min && sp.min > 0.0f; }

// Works in shares of the target's range, 0..1, and turns the share into the parameter's own units
// only at the end. The result is queued in pendingWrites, not sent.
void apply_param(HostState& s, MidiHostBridge& bridge, const Mapping& m, const MidiEvent& e, Instant now) {
    float v;
    switch (e.kind) {
        case EventKind::Cc:
        case EventKind::Aftertouch: v = static_cast<float>(e.value) / 127.0f; break;
        case EventKind::PitchBend: v = static_cast<float>(e.value) / 16383.0f; break;
        default: return;
    }
    const std::string& path = m.target.path;
    const ParamSpec* sp = cached_spec(s, path);
    if (!sp) {
        s.lastError = fmt::format("{} cannot be moved by MIDI", path);
        return;
    }
    // Inverting comes before the curve, so the curve acts on the flipped travel. With Exp, 0.25
    // becomes 0.75 and then about 0.51.
    if (m.invert) v = 1.0f - v;
    v = std::clamp(v, 0.0f, 1.0f);
    const float shaped = apply_curve(m.curve, v);
    // Fits the shaped value into the mapping's part of the range: min 0.2, max 0.6 and shaped 0.5
    // give 0.4.
    const float target = std::clamp(m.min + (m.max - m.min) * shaped, 0.0f, 1.0f);
    // Pickup keeps a knob from making the parameter jump: nothing is written until the knob
    // reaches or passes the parameter's present position p.
    if (m.pickup) {
        // If the current value cannot be read, p stays equal to the target and the knob takes hold
        // at once.
        float p = target;
        auto pos = s.positions.find(path);
        // A position noted in the last 300 ms is used instead of asking the bridge, since a recent
        // write may still be pending and a read could give the older value.
        if (pos != s.positions.end() && now - pos->second.second < 300ms) {
            p = pos->second.first;
        } else if (auto x = bridge.param_value(path)) {
            // The inverse of the formula at the end: on a log range of 20 to 20000 the value 200
            // is at log(10) / log(1000), or 0.33. An empty range gives 0 rather than a division by
            // zero.
            if (log_scale(*sp) && *x > 0.0f) p = std::log(*x / sp->min) / std::log(sp->max / sp->min);
            else if (sp->max > sp->min) p = (*x - sp->min) / (sp->max - sp->min);
            else p = 0.0f;
            p = std::clamp(p, 0.0f, 1.0f);
            s.positions[path] = {p, now};
        }
        auto& mem = s.pickup[m.id];
        // If the parameter has moved more than 0.02 from what this mapping last set, something
        // else moved it, and the knob has to catch it again.
        if (mem.lastSet && std::fabs(p - *mem.lastSet) > 0.02f) mem.engaged = false;
        if (!mem.engaged) {
            // The knob takes hold within 0.02 of p, or when it has crossed p since the last
            // message. With p = 0.5, going from 0.4 to 0.6 gives 0.1 * -0.1, which is negative, so
            // a fast turn that skips the window still counts.
            if (std::fabs(target - p) <= 0.02f) mem.engaged = true;
            else if (mem.lastInput && (target - p) * (*mem.lastInput - p) <= 0.0f) mem.engaged = true;
            // Stored before the return, since the crossing test of the next message needs it.
            mem.lastInput = target;
            if (!mem.engaged) return;
        }
        mem.lastInput = target;
        mem.lastSet = target;
    }
    // On a log range equal turns multiply the value: halfway between 20 and 20000 is about 632,
    // not 10010.
    const float value = log_scale(*sp) ? sp->min * std::pow(sp->max / sp->min, target)
                                       : sp->min + target * (sp->max - sp->min);
    // One pending value is kept per path; a newer one overwrites it, so a fast sweep does not pile
    // up writes.
    auto w = std::find_if(s.pendingWrites.begin(), s.pendingWrites.end(), [&](const auto& x) { return x.first == path; });
    if (w != s.pendingWrites.end()) w->second = value;
    else s.pendingWrites.emplace_back(path, value);
    s.positions[path] = {target, now};
}

void report(HostState& s, const Mapping& m, const std::string& error) {
    log::warn(kMidiLog, "midi: mapping {}: {}", m.id, error);
    s.lastError = error;
}

// Turns a message into press and release. Notes have both, a program change has neither and is
// treated as a short tap, and a CC counts as down from 64 up.
void apply_action(HostState& s, MidiHostBridge& bridge, const Mapping& m, const MidiEvent& e) {
    if (e.kind == EventKind::Aftertouch || e.kind == EventKind::PolyAftertouch || e.kind == EventKind::PitchBend) return;
    auto action = automation::read_action(m.target.action);
    if (!action) return report(s, m, action.error());
    const auto run = [&](bool pressed) {
        auto r = bridge.run_action(*action, pressed, m.mode);
        if (!r) report(s, m, r.error());
        return static_cast<bool>(r);
    };
    switch (e.kind) {
        case EventKind::NoteOn: run(true); break;
        case EventKind::NoteOff: run(false); break;
        case EventKind::Program:
            // The release follows only a press that succeeded.
            if (run(true)) run(false);
            break;
        case EventKind::Cc: {
            const bool down = e.value >= 64;
            auto it = s.buttons.find(m.id);
            // A CC acts only when it changes sides. The values 127, 127, 0 give a press, nothing,
            // then a release. With no earlier state a low value is just remembered, so there is no
            // release without a press.
            const std::optional<bool> before = it == s.buttons.end() ? std::nullopt : std::optional(it->second);
            s.buttons[m.id] = down;
            if (!before ? down : down != *before) run(down);
            break;
        }
        default: break;
    }
}

// Commands have no release: they run on a note-on, a program change or a CC going from up to down,
// and a note-off does nothing.
void apply_command(HostState& s, MidiHostBridge& bridge, const Mapping& m, const MidiEvent& e) {
    bool go = false;
    if (e.kind == EventKind::NoteOn || e.kind == EventKind::Program) {
        go = true;
    } else if (e.kind == EventKind::Cc) {
        const bool down = e.value >= 64;
        auto it = s.buttons.find(m.id);
        const bool was = it != s.buttons.end() && it->second;
        // Stored on the way up as well, or the next press would not look like a change.
        s.buttons[m.id] = down;
        go = down && !was;
    }
    if (!go) return;
    if (auto r = bridge.run_command(m.target.command, m.target.arg); !r) report(s, m, r.error());
}

void empty_slots_holding(HostState& s, std::uint8_t n) {
    for (auto& slot : s.slots)
        if (slot && slot->note == n) slot.reset();
}

// Sends the four slots as a chord and the most recently played note as the tune target, as far as
// the notes setting asks for them, and skips what has not changed.
void send_harmony(HostState& s, MidiHostBridge& bridge, Instant now) {
    const auto& ns = s.config.notes;
    HarmonyRecord rec;
    std::optional<std::uint64_t> newest;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& slot = s.slots[i];
        if (!slot) continue;
        rec.notes[i] = slot->note;
        if (ns.velocity) {
            // Loudness follows the square of the velocity: 64 gives about 0.25. The floor of 0.03
            // keeps very soft notes from vanishing.
            const float g = static_cast<float>(std::min<int>(slot->velocity, 127)) / 127.0f;
            rec.gains[i] = std::max(g * g, 0.03f);
        }
        if (!newest || slot->age > *newest) {
            newest = slot->age;
            rec.tune = slot->note;
        }
    }
    // route_note calls this after each note or pedal message, even one that changed nothing; the
    // comparison stops those here.
    if (s.lastHarmony && *s.lastHarmony == rec) return;
    std::optional<std::string> error;
    const bool first = !s.lastHarmony;
    // Each half goes out only if its own part differs, so a change in velocity alone sends the
    // harmony notes again but not the tune target.
    if (ns.to == "harmony" || ns.to == "both")
        if (first || s.lastHarmony->notes != rec.notes || s.lastHarmony->gains != rec.gains)
            if (auto r = bridge.set_harmony_notes(rec.notes, rec.gains); !r) error = r.error();
    if (ns.to == "tune" || ns.to == "both")
        if (first || s.lastHarmony->tune != rec.tune)
            if (auto r = bridge.set_tune_target(rec.tune); !r && !error) error = r.error();
    if (error) s.lastError = *error;
    s.lastHarmony = rec;
    s.lastParamWrite = now;
}

// Keeps three views of the notes: heldNotes are keys that are down, sustained are released keys
// held by the pedal, and slots are the up to four notes that sound.
void route_note(HostState& s, MidiHostBridge& bridge, const MidiEvent& e, Instant now) {
    const auto& ns = s.config.notes;
    if (!ns.enabled) return;
    if (ns.device && *ns.device != e.device) return;
    if (ns.channel && *ns.channel != e.channel) return;
    bool harmony = false;
    if (e.kind == EventKind::NoteOn) {
        const std::uint8_t n = *e.number;
        const auto v = static_cast<std::uint8_t>(e.value);
        // The counter serves as the age of a slot: the highest is the newest note, the lowest is
        // replaced first.
        ++s.noteCounter;
        if (std::find(s.heldNotes.begin(), s.heldNotes.end(), n) == s.heldNotes.end() && s.heldNotes.size() < 16)
            s.heldNotes.push_back(n);
        // A note struck again belongs to its key once more, not to the pedal.
        std::erase(s.sustained, n);
        // A repeated note refreshes its own slot instead of taking a second one.
        auto same = std::find_if(s.slots.begin(), s.slots.end(), [&](const auto& x) { return x && x->note == n; });
        if (same != s.slots.end()) {
            (*same)->velocity = v;
            (*same)->age = s.noteCounter;
        } else {
            // With no free slot the oldest note gives way: ages 5, 2, 9, 7 lose the second. Ages
            // are compared only when every slot is full, so each one can be read.
            auto slot = std::find_if(s.slots.begin(), s.slots.end(), [](const auto& x) { return !x; });
            if (slot == s.slots.end())
                slot = std::min_element(s.slots.begin(), s.slots.end(), [](const auto& a, const auto& b) { return a->age < b->age; });
            *slot = HarmonySlot{s.noteCounter, n, v};
        }
        harmony = true;
    } else if (e.kind == EventKind::NoteOff) {
        const std::uint8_t n = *e.number;
        std::erase(s.heldNotes, n);
        // With the pedal down a released note keeps its slot and is only listed for later.
        if (s.pedalDown) {
            if (std::find(s.sustained.begin(), s.sustained.end(), n) == s.sustained.end()) s.sustained.push_back(n);
        } else {
            empty_slots_holding(s, n);
        }
        harmony = true;
    } else if (e.kind == EventKind::Cc && *e.number == 64) {
        if (!ns.sustain) return;
        const bool down = e.value >= 64;
        // Only a change of the pedal acts, since a continuous pedal sends many values on one side
        // of 64.
        if (down != s.pedalDown) {
            s.pedalDown = down;
            if (!down) {
                auto released = std::move(s.sustained);
                s.sustained.clear();
                // Lifting the pedal ends the listed notes, except those whose key is down again.
                for (auto n : released)
                    if (std::find(s.heldNotes.begin(), s.heldNotes.end(), n) == s.heldNotes.end()) empty_slots_holding(s, n);
            }
        }
        harmony = true;
    } else if (e.kind == EventKind::Cc && *e.number == 123) {
        // CC 123 is "all notes off" in the MIDI standard; the pedal state is cleared with the
        // notes.
        s.slots = {};
        s.heldNotes.clear();
        s.sustained.clear();
        s.pedalDown = false;
        harmony = true;
    } else if (e.kind == EventKind::Cc && *e.number == 1) {
        if (!ns.modWheel) return;
        // The wheel sets a share of the configured depth: 64 of 127 with 40 cents gives about 20.
        // It is left pending and does not touch the chord.
        s.pendingVibratoSet = true;
        s.pendingVibrato = static_cast<float>(e.value) / 127.0f * ns.vibratoCents;
    }
    if (harmony) send_harmony(s, bridge, now);
}

}  // namespace

// Runs with host.main held, because it changes HostState throughout.
void handle_channel_message(HostState& s, MidiHostBridge& bridge, const MidiEvent& e, Instant now) {
    MidiActivity a;
    a.device = e.device;
    a.kind = std::string(event_kind_name(e.kind));
    // Channels are 0..15 inside and shown as 1..16.
    a.channel = static_cast<std::uint8_t>(e.channel + 1);
    if (e.kind != EventKind::Aftertouch && e.kind != EventKind::PitchBend) a.number = e.number;
    a.value = e.value;
    // Recorded before the learn gets the message, so a learned message shows as activity too; the
    // mapped ids are added after the loop.
    s.activity = std::move(a);
    s.activityWaiting = true;

    if (try_learn(s, bridge, e, now)) return;

    std::vector<std::uint32_t> mapped;
    // Actions may not change the list, but copy the few fields a step needs by index.
    for (std::size_t i = 0; i < s.config.mappings.size(); ++i) {
        const Mapping m = s.config.mappings[i];
        if (!matches(m, e)) continue;
        // Matching is enough to count as mapped, even when the step then does nothing, as for the
        // note-off of a command. This keeps mapped keys out of the sounds and the harmony.
        mapped.push_back(m.id);
        switch (m.target.kind) {
            case Target::Kind::Param: apply_param(s, bridge, m, e, now); break;
            case Target::Kind::Action: apply_action(s, bridge, m, e); break;
            case Target::Kind::Command: apply_command(s, bridge, m, e); break;
        }
    }
    s.activity->mapped = mapped;
    if (!mapped.empty()) return;
    // A note that starts a sound is not also sent to the harmony.
    if (e.kind == EventKind::NoteOn && bridge.play_sound_for_note(*e.number, static_cast<std::uint8_t>(e.value))) return;
    route_note(s, bridge, e, now);
}

// One-byte real-time messages are handled before decoding. Clock ticks and start work even when
// MIDI is switched off in the settings; that switch applies to channel messages only.
void dispatch_raw(HostState& s, MidiHostBridge& bridge, const platform::RawMidiMessage& raw, Instant now) {
    if (raw.length == 0) return;
    switch (raw.data[0]) {
        case 0xFB:
        case 0xFC: return;
        case 0xF8: return clock_tick(s, raw.device ? *raw.device : std::string(), raw.stamp, now);
        case 0xFA: return bridge.restart_beat_phase();
        default: break;
    }
    auto e = decode_channel_message(raw);
    if (!e || !s.config.enabled) return;
    handle_channel_message(s, bridge, *e, now);
}

namespace {

// Ports are listed this often (and at once on a refresh request).
constexpr auto kScanPeriod = 2s;

}  // namespace

// Brings the open connections in line with the ports present and the settings. The settings are
// copied first, so that host.main is not held while ports are listed and opened.
void scan_ports(MidiHost& host, platform::MidiInput& layer) {
    bool enabled;
    std::vector<std::string> disabled;
    {
        std::lock_guard g(host.main);
        enabled = host.host.config.enabled;
        disabled = host.host.config.disabledDevices;
    }
    const auto off = [&](const std::string& n) { return std::find(disabled.begin(), disabled.end(), n) != disabled.end(); };
    bool changed = false;
    bool listed;
    {
        std::lock_guard g(host.ports_m);
        auto& ps = host.ports;
        auto names = layer.list_input_ports();
        if (names) {
            // The empty key holds the error of the listing itself; the other keys are port names.
            ps.errors.erase("");
            if (*names != ps.names) changed = true;
            ps.names = *names;
            for (auto it = ps.connections.begin(); it != ps.connections.end();) {
                const bool gone = std::find(names->begin(), names->end(), it->first) == names->end();
                if (gone || !enabled || off(it->first)) {
                    it = ps.connections.erase(it);
                    changed = true;
                } else {
                    ++it;
                }
            }
            if (enabled)
                for (const auto& name : *names) {
                    if (off(name) || ps.connections.contains(name)) continue;
                    // A port that failed to open is tried again only when this scan has found some
                    // other change, so a busy port is not opened and logged anew every two
                    // seconds.
                    if (ps.errors.contains(name) && !changed) continue;
                    // The callback only queues the message; the work is done in midi_host_pass. It
                    // holds a plain pointer into the host, so a connection must not outlive the
                    // host.
                    auto* queue = &host.queue;
                    auto conn = layer.open_input_port(name, [queue](platform::RawMidiMessage m) { queue->offer(std::move(m)); });
                    if (conn) {
                        ps.connections[name] = std::move(*conn);
                        ps.errors.erase(name);
                        changed = true;
                    } else {
                        log::warn(kMidiLog, "midi: could not open {}: {}", name, conn.error());
                        ps.errors[name] = conn.error();
                    }
                }
        } else {
            if (!ps.connections.empty()) changed = true;
            ps.connections.clear();
            ps.errors[""] = names.error();
        }
        listed = !ps.errors.contains("");
    }
    // exchange returns the earlier value, so a listing that starts or stops working is announced
    // once. By now the port lock is released.
    const bool was = host.available.exchange(listed);
    if (changed || was != listed) host.emit_state();
}

// One round: scan if due, wait for a message, handle what is queued, flush. last_scan is empty on
// the first call, which makes that one scan at once.
void midi_host_pass(MidiHost& host, platform::MidiInput& layer, std::optional<Instant>& last_scan) {
    host.passes.fetch_add(1, std::memory_order_relaxed);
    auto& clock = host.clock();
    const Instant now = clock.steady_now();
    // Reading also clears the request, so one request gives one scan.
    const bool asked = host.refresh.exchange(false);
    if (asked || !last_scan || now - *last_scan >= kScanPeriod) {
        scan_ports(host, layer);
        last_scan = now;
    }
    // Sleep until a message arrives, the next scan, or the moment the pacing step has
    // something to send; a refresh request or an operation that left output wakes it too.
    Instant deadline = *last_scan + kScanPeriod;
    auto* bridge = host.bridge();
    if (bridge) {
        // This lock covers only the question and is released before the wait, or other users of
        // the host would be blocked while no message comes.
        std::lock_guard g(host.main);
        if (auto due = next_flush_due(host.host, clock.steady_now())) deadline = std::min(deadline, *due);
    }
    auto first = host.queue.wait_pop(clock, deadline);
    if (!first) {
        // No message came by the deadline or the wait was woken early, so pending output may be
        // due.
        if (bridge) {
            std::lock_guard g(host.main);
            flush_outputs(host.host, *bridge, clock.steady_now());
        }
        return;
    }
    // Until a bridge is attached a message is taken off the queue and dropped.
    if (!bridge) return;
    bool changed;
    {
        std::lock_guard g(host.main);
        // The whole batch shares one time, so the pickup and learn limits are judged alike for all
        // of it.
        const Instant at = clock.steady_now();
        dispatch_raw(host.host, *bridge, *first, at);
        // The limit makes room for a flush and frees the lock under a steady stream: at most 513
        // messages are handled in one pass.
        for (int i = 0; i < 512; ++i) {
            auto m = host.queue.try_pop();
            if (!m) break;
            dispatch_raw(host.host, *bridge, *m, at);
        }
        flush_outputs(host.host, *bridge, at);
        // Read and cleared under the lock, so a change made later is left for the next pass.
        // Saving and announcing follow without the lock.
        changed = std::exchange(host.host.configChanged, false);
    }
    if (changed) {
        host.save_config();
        host.emit_state();
    }
}

// The shared pointers keep the host, the input layer and the stop flag alive as long as the loop
// runs. Stop is looked at between passes, so a pass that is waiting has to end first.
void midi_host_loop(std::shared_ptr<MidiHost> host, std::shared_ptr<platform::MidiInput> layer,
                    std::shared_ptr<std::atomic<bool>> stop) {
    std::optional<Instant> last_scan;
    while (!stop->load() && !host->queue.closed()) midi_host_pass(*host, *layer, last_scan);
    // Ports close on the way out.
    std::lock_guard g(host->ports_m);
    host->ports.connections.clear();
}

}  // namespace bnk::midi
