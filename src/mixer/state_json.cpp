/*
 * Turns the mixer's snapshot and the ducking rules into JSON. Each record has one template that
 * emits its members through a writer parameter, and the four functions at the end run those
 * templates with either the text writer or the tree writer. The two forms therefore carry the same
 * keys and values, and a member added to a template appears in both. The templates only read the
 * records passed in and keep no state between calls.
 */
#include "mixer/state_json.hpp"

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace bnk::mixer {

namespace {

namespace bj = bnk::json;

// W needs the calls used here: key, begin and end, and the value calls, with key returning
// something a value call can follow. Both writers are driven through these same names.
template <class W>
void write_endpoint(W& w, const SnapshotEndpoint& e) {
    w.begin_object();
    w.key("id").str(e.id);
    w.key("name").str(e.name);
    w.key("isDefault").boolean(e.isDefault);
    w.key("isDefaultCommunications").boolean(e.isDefaultCommunications);
    w.key("volume").f32(e.volume);
    w.key("mute").boolean(e.mute);
    w.key("peakDb").f32(e.peakDb);
    w.end_object();
}

// The nested sessions and output objects are closed before the application's next key is written,
// so the begin and end calls must stay paired in this order.
template <class W>
void write_app(W& w, const MixerApp& a) {
    w.begin_object();
    w.key("exe").str(a.exe);
    w.key("name").str(a.name);
    w.key("iconPath").opt_str(a.iconPath);
    w.key("systemSounds").boolean(a.systemSounds);
    w.key("pids").begin_array();
    for (auto pid : a.pids) w.u64(pid);
    w.end_array();
    w.key("sessions").begin_array();
    for (const auto& s : a.sessions) {
        w.begin_object();
        w.key("pid").u64(s.pid);
        w.key("instanceId").str(s.instanceId);
        w.key("endpointId").str(s.endpointId);
        w.key("endpointName").str(s.endpointName);
        w.key("state").str(s.state);
        w.end_object();
    }
    w.end_array();
    w.key("state").str(a.state);
    // The key is written whether or not a value exists, so a reader finds null instead of a
    // missing member. opt_str serves only strings, hence the branch by hand.
    w.key("goneForMs");
    if (a.goneForMs) w.u64(*a.goneForMs);
    else w.null();
    w.key("volume").f32(a.volume);
    w.key("mute").boolean(a.mute);
    w.key("peakDb").f32(a.peakDb);
    w.key("output").begin_object();
    w.key("target").str(a.output.target);
    w.key("endpointId").opt_str(a.output.endpointId);
    w.key("endpointName").opt_str(a.output.endpointName);
    w.end_object();
    w.key("restartNeeded").boolean(a.restartNeeded);
    w.key("pinned").boolean(a.pinned);
    w.key("touched").boolean(a.touched);
    w.key("duckedDb").f32(a.duckedDb);
    w.end_object();
}

// Writes a bare array, so the caller must have written the key just before. The state and the
// ducking answers share it, which keeps a rule's form the same in both.
template <class W>
void write_rules(W& w, const std::vector<DuckRule>& rules) {
    w.begin_array();
    for (const auto& r : rules) write_duck_rule(w, r);
    w.end_array();
}

// The order of calls is the member order of the text form; reordering them changes that text but
// not the tree, whose members are sorted.
template <class W>
void write_state(W& w, const MixerSnapshot& s) {
    w.begin_object();
    w.key("ts").u64(s.ts);
    w.key("policyAvailable").boolean(s.policyAvailable);
    w.key("policyError").opt_str(s.policyError);
    w.key("output").opt_str(s.output);
    w.key("defaultRender").opt_str(s.defaultRender);
    w.key("defaultCommunications").opt_str(s.defaultCommunications);
    w.key("endpoints").begin_array();
    for (const auto& e : s.endpoints) write_endpoint(w, e);
    w.end_array();
    w.key("apps").begin_array();
    for (const auto& a : s.apps) write_app(w, a);
    w.end_array();
    w.key("ducks").begin_array();
    for (const auto& d : s.ducks) {
        w.begin_object();
        w.key("ruleId").str(d.ruleId);
        w.key("priorityExe").str(d.priorityExe);
        w.key("trigger").str(d.trigger);
        w.key("targetExe").str(d.targetExe);
        w.key("attenuationDb").f32(d.attenuationDb);
        w.key("via").str(d.via);
        w.end_object();
    }
    w.end_array();
    w.key("duckingEnabled").boolean(s.duckingEnabled);
    // The key stands alone because write_rules supplies its value; anything written between the
    // two would take the value's place.
    w.key("rules");
    write_rules(w, s.rules);
    w.key("signals").begin_object();
    w.key("voiceLive").boolean(s.signals.voiceLive);
    w.key("voiceSpeaking").boolean(s.signals.voiceSpeaking);
    w.key("voiceDb").f32(s.signals.voiceDb);
    w.key("incomingExe").opt_str(s.signals.incomingExe);
    w.key("incomingDb").f32(s.signals.incomingDb);
    w.key("soundboard").boolean(s.signals.soundboard);
    w.end_object();
    w.key("speakersDuckDb").f32(s.speakersDuckDb);
    w.key("speakersSource").opt_str(s.speakersSource);
    w.key("restored").begin_array();
    for (const auto& r : s.restored) w.str(r);
    w.end_array();
    // As with the rules, the channels' writer supplies the value for this key.
    w.key("channels");
    write_channels_config(w, s.channels);
    w.end_object();
}

// A small object of its own, so a ducking command can be answered without building a snapshot.
template <class W>
void write_ducking(W& w, bool enabled, const std::vector<DuckRule>& rules) {
    w.begin_object();
    w.key("enabled").boolean(enabled);
    w.key("rules");
    write_rules(w, rules);
    w.end_object();
}

}  // namespace

std::string write_mixer_state(const MixerSnapshot& s) {
    bj::Writer w(bj::Layout::Compact, 4096);
    write_state(w, s);
    return w.take();
}

nlohmann::json serialize_mixer_status(const MixerSnapshot& s) {
    bj::TreeWriter w;
    write_state(w, s);
    return w.take();
}

std::string ducking_answer_text(bool enabled, const std::vector<DuckRule>& rules) {
    bj::Writer w(bj::Layout::Compact, 512);
    write_ducking(w, enabled, rules);
    return w.take();
}

nlohmann::json ducking_answer_value(bool enabled, const std::vector<DuckRule>& rules) {
    bj::TreeWriter w;
    write_ducking(w, enabled, rules);
    return w.take();
}

}  // namespace bnk::mixer
