/*
 * Writes the audio set-up record as JSON, either as compact text or as an nlohmann value. The
 * helpers are templates over the writer, so json::Writer and json::TreeWriter run the same code
 * and the two outputs cannot drift apart in their keys. put_state walks the whole record and
 * passes rows, device lists, references and levels to the smaller helpers. A helper writes exactly
 * one value, so the caller has to write the key just before it, and each begin needs its matching
 * end.
 */
#include "audiosetup/state.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "json/writer.hpp"

namespace bnk::audiosetup {

namespace {

template <class W>
void opt_level(W& w, const std::optional<float>& v) {
    if (v && std::isfinite(*v)) w.f32(*v);
    else w.null();
}

// Writes one check row. An empty list of checks comes out as an empty array, not as a missing key.
template <class W>
void put_row(W& w, const SetupRow& r) {
    w.begin_object();
    w.key("status").str(r.status);
    w.key("title").str(r.title);
    w.key("what").str(r.what);
    w.key("detail").str(r.detail);
    w.key("checks").begin_array();
    for (const auto& c : r.checks) {
        w.begin_object();
        w.key("label").str(c.label);
        w.key("ok").boolean(c.ok);
        w.end_object();
    }
    w.end_array();
    // The key is written in both cases, with an object or null, so a reader can tell "no fix"
    // without testing for the key.
    w.key("fix");
    if (r.fix) {
        w.begin_object();
        w.key("action").str(r.fix->action);
        w.key("label").str(r.fix->label);
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
}

// Serves both the microphones and the outputs, which keeps the two lists in one shape; an empty
// list gives [].
template <class W>
void put_devices(W& w, const std::vector<platform::SetupDevice>& list) {
    w.begin_array();
    for (const auto& d : list) {
        w.begin_object();
        w.key("id").str(d.id);
        w.key("name").str(d.name);
        w.key("label").str(d.label);
        w.key("isDefault").boolean(d.is_default);
        w.key("kind").str(d.kind);
        w.end_object();
    }
    w.end_array();
}

template <class W>
void put_ref(W& w, const std::optional<DeviceRef>& d) {
    // The caller has already written the key, so a missing device still needs a value; leaving
    // without one would break the document.
    if (!d) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("id").str(d->id);
    w.key("name").str(d->name);
    w.key("label").str(d->label);
    w.end_object();
}

// Shared with setup_levels_json, so the level payload has the same shape as "levels" in the full
// state.
template <class W>
void put_levels(W& w, const SetupLevels& l) {
    w.begin_object();
    w.key("mic");
    opt_level(w, l.mic);
    w.key("bnkMic");
    opt_level(w, l.bnkMic);
    w.end_object();
}

template <class W>
void put_state(W& w, const AudioSetupState& s) {
    w.begin_object();
    w.key("rows").begin_object();
    // These four keys sit inside "rows". Here "bnkMic" is the check row; the same key appears
    // again at the top level with a different meaning.
    w.key("mic");
    put_row(w, s.mic);
    w.key("headphones");
    put_row(w, s.headphones);
    w.key("bnkMic");
    put_row(w, s.bnkMic);
    w.key("bnkSpeakers");
    put_row(w, s.bnkSpeakers);
    w.end_object();
    w.key("mics");
    put_devices(w, s.mics);
    w.key("outputs");
    put_devices(w, s.outputs);
    w.key("micDevice").opt_str(s.micDevice);
    w.key("micChainRunning").boolean(s.micChainRunning);
    w.key("listen");
    // Written out here because it carries `present`, which put_ref does not write. Without a
    // listen device the value is null.
    if (s.listen) {
        w.begin_object();
        w.key("id").str(s.listen->id);
        w.key("name").str(s.listen->name);
        w.key("label").str(s.listen->label);
        w.key("present").boolean(s.listen->present);
        w.end_object();
    } else {
        w.null();
    }
    w.key("alsoDefault").boolean(s.alsoDefault);
    w.key("windowsDefaultOutput");
    put_ref(w, s.windowsDefaultOutput);
    // The top-level "bnkMic" comes from bnkMicStatus, not from the row member called bnkMic, so
    // the key and the member name differ.
    w.key("bnkMic").begin_object();
    w.key("exists").boolean(s.bnkMicStatus.exists);
    w.key("via").opt_str(s.bnkMicStatus.via);
    w.key("named").boolean(s.bnkMicStatus.named);
    w.key("isDefault").boolean(s.bnkMicStatus.isDefault);
    w.key("device");
    put_ref(w, s.bnkMicStatus.device);
    w.end_object();
    // Flags again named mic and bnkMic; the numeric values under those names are in "levels".
    w.key("heard").begin_object();
    w.key("mic").boolean(s.heard.mic);
    w.key("bnkMic").boolean(s.heard.bnkMic);
    w.key("micClipping").boolean(s.heard.micClipping);
    w.end_object();
    w.key("speakers").begin_object();
    w.key("installed").boolean(s.speakers.installed);
    w.key("via").opt_str(s.speakers.via);
    w.key("named").boolean(s.speakers.named);
    w.key("on").boolean(s.speakers.on);
    w.key("running").boolean(s.speakers.running);
    w.key("isDefault").boolean(s.speakers.isDefault);
    w.key("makeDefault").boolean(s.speakers.makeDefault);
    w.key("device");
    put_ref(w, s.speakers.device);
    w.end_object();
    w.key("names").begin_object();
    // Pending renames carry from and to, while the finished ones below carry original and ours, so
    // the two arrays need separate loops.
    w.key("pending").begin_array();
    for (const auto& r : s.names.pending) {
        w.begin_object();
        w.key("id").str(r.id);
        w.key("flow").str(r.flow);
        w.key("from").str(r.from);
        w.key("to").str(r.to);
        w.end_object();
    }
    w.end_array();
    w.key("named").begin_array();
    for (const auto& n : s.names.named) {
        w.begin_object();
        w.key("id").str(n.id);
        w.key("original").str(n.original);
        w.key("ours").str(n.ours);
        w.end_object();
    }
    w.end_array();
    w.key("canRestore").boolean(s.names.canRestore);
    w.key("resetByUpdate").boolean(s.names.resetByUpdate);
    w.key("driver").boolean(s.names.driver);
    w.end_object();
    w.key("follow").begin_array();
    for (const auto& f : s.follow) {
        w.begin_object();
        w.key("feature").str(f.feature);
        w.key("label").str(f.label);
        w.key("what").str(f.what);
        w.key("follows").boolean(f.follows);
        w.key("device").opt_str(f.device);
        w.key("deviceLabel").opt_str(f.deviceLabel);
        w.end_object();
    }
    w.end_array();
    w.key("levels");
    put_levels(w, s.levels);
    w.key("summary").begin_array();
    // Summary lines are bare strings in the array, as are the notes below.
    for (const auto& line : s.summary) w.str(line);
    w.end_array();
    w.key("vbCableUrl").str(s.vbCableUrl);
    w.key("notes").begin_array();
    for (const auto& n : s.notes) w.str(n);
    w.end_array();
    w.key("error").opt_str(s.error);
    w.end_object();
}

}  // namespace

std::string AudioSetupState::to_json_compact() const {
    json::Writer w(json::Layout::Compact, 4096);
    put_state(w, *this);
    return w.take();
}

// Runs the same put_state as the text form, so a field added there reaches both outputs.
nlohmann::json AudioSetupState::serialize() const {
    json::TreeWriter w;
    put_state(w, *this);
    return w.take();
}

std::string setup_levels_json(const SetupLevels& levels) {
    json::Writer w(json::Layout::Compact, 64);
    put_levels(w, levels);
    return w.take();
}

}  // namespace bnk::audiosetup
