/*
 * Writes the report's records as JSON, with the keys in the order of the calls, and converts
 * detections to the sound check's findings. serialize_stacked_report creates the writer and passes
 * it to write_stacked_report, which opens each array and lets a record writer add one object per
 * element. The writers keep no state of their own, so everything passes through the one
 * json::Writer.
 */
#include "stacked/report.hpp"

#include "json/writer.hpp"

namespace bnk::stacked {

namespace {

// Null keeps unknown apart from a known false.
void write_switch(json::Writer& w, const Switch& s) {
    if (s) w.boolean(*s);
    else w.null();
}

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& s : list) w.str(s);
    w.end_array();
}

}  // namespace

void write_detection(json::Writer& w, const Detection& d) {
    w.begin_object();
    w.key("id").str(d.id);
    w.key("app").str(d.app);
    w.key("kind").str(d.kind);
    w.key("severity").str(d.severity);
    w.key("certainty").str(d.certainty);
    w.key("title").str(d.title);
    w.key("detail").str(d.detail);
    w.key("fix").str(d.fix);
    w.key("suppressor").boolean(d.suppressor);
    w.key("action");
    // The key is already written, and the optional goes over whole, so write_fix_action also gets
    // the case without an action.
    headset::write_fix_action(w, d.action);
    w.end_object();
}

// Some keys differ from the fields: name goes out as "install", noiseCancellation as "krisp" and
// noiseSuppression as "standard". Renaming a field must not change its key.
void write_chat_app(json::Writer& w, const ChatAppVoiceSettings& c) {
    w.begin_object();
    w.key("install").str(c.name);
    w.key("krisp");
    write_switch(w, c.noiseCancellation);
    w.key("standard");
    write_switch(w, c.noiseSuppression);
    w.key("echoCancellation");
    write_switch(w, c.echoCancellation);
    w.key("automaticGainControl");
    write_switch(w, c.automaticGainControl);
    w.key("inputDeviceId").opt_str(c.inputDeviceId);
    w.end_object();
}

void write_endpoint_probe(json::Writer& w, const EndpointProbe& e) {
    w.begin_object();
    w.key("role").str(e.role);
    w.key("id").str(e.id);
    w.key("name").str(e.name);
    w.key("sysfxEnabled");
    write_switch(w, e.sysfxEnabled);
    w.key("sysfxWritable").boolean(e.sysfxWritable);
    w.key("apos");
    write_strings(w, e.apos);
    w.key("effects");
    // Null says the effects were not listed; an empty array says they were and none had a name.
    if (e.effects) write_strings(w, *e.effects);
    else w.null();
    w.end_object();
}

// No list is skipped when empty, so a reader finds each key and at least an empty array.
void write_stacked_report(json::Writer& w, const StackedReport& r) {
    w.begin_object();
    w.key("checkedAtMs").u64(r.checkedAtMs);
    w.key("detections").begin_array();
    for (const auto& d : r.detections) write_detection(w, d);
    w.end_array();
    w.key("suppressors");
    write_strings(w, r.suppressors);
    w.key("changes").begin_array();
    for (const auto& c : r.changes) write_change(w, c);
    w.end_array();
    w.key("discord").begin_array();
    for (const auto& c : r.discord) write_chat_app(w, c);
    w.end_array();
    w.key("endpoints").begin_array();
    for (const auto& e : r.endpoints) write_endpoint_probe(w, e);
    w.end_array();
    w.key("errors");
    write_strings(w, r.errors);
    w.end_object();
}

std::string serialize_stacked_report(const StackedReport& r) {
    json::Writer w(json::Layout::Compact, 1024);
    write_stacked_report(w, r);
    return w.take();
}

std::vector<headset::Finding> detections_as_findings(const std::vector<Detection>& detections) {
    std::vector<headset::Finding> out;
    out.reserve(detections.size());
    // The values are matched by position, so their order must follow headset::Finding. The app,
    // kind, certainty and suppressor flag are not carried over.
    for (const auto& d : detections) out.push_back({d.id, d.severity, d.title, d.detail, d.fix, d.action});
    return out;
}

}  // namespace bnk::stacked
