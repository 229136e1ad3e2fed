/*
 * Builds the JSON text of a headset report. write_headset_report opens the top object and hands
 * each headset to write_entry, the other microphone to the routing module and the findings to
 * serialize_findings, all on one Writer, so members come out in the order of these calls.
 */
#include "headset/records.hpp"

#include "json/writer.hpp"

namespace bnk::headset {

namespace {

// Writes a value only, so the key must come first; an empty list gives [].
void write_texts(json::Writer& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (auto& s : list) w.str(s);
    w.end_array();
}

void write_entry(json::Writer& w, const HeadsetEntry& e) {
    w.begin_object();
    w.key("key").str(e.key);
    w.key("name").str(e.name);
    w.key("stereo").opt_str(e.stereo);
    w.key("handsFree").opt_str(e.handsFree);
    w.key("mic");
    routing::serialize_endpoint_ref(w, e.mic);
    w.key("leAudio").boolean(e.leAudio);
    w.key("callMode").boolean(e.callMode);
    w.key("callApps");
    write_texts(w, e.callApps);
    w.key("idleApps");
    write_texts(w, e.idleApps);
    w.key("appExes");
    write_texts(w, e.appExes);
    w.key("engineUsesMic").boolean(e.engineUsesMic);
    w.key("defaultMic").boolean(e.defaultMic);
    w.key("rate");
    // Presence decides, so a rate of 0 would be written as 0.
    if (e.rate) w.u64(*e.rate);
    else w.null();
    w.key("channels");
    if (e.channels) w.u64(*e.channels);
    else w.null();
    w.end_object();
}

}  // namespace

std::string write_headset_report(const HeadsetReport& report) {
    json::Writer w(json::Layout::Compact, 512);
    w.begin_object();
    w.key("headsets").begin_array();
    for (auto& e : report.headsets) write_entry(w, e);
    w.end_array();
    w.key("otherMic");
    routing::serialize_endpoint_ref(w, report.otherMic);
    w.key("leAudioOs").boolean(report.leAudioOs);
    serialize_findings(w, report.findings);
    w.end_object();
    return w.take();
}

}  // namespace bnk::headset
