#pragma once
// One writer per song record for all three forms: project.json (pretty text), the Sing
// state's compact text (declared order) and value trees (keys in byte order, floats
// widened). W is bnk::json::Writer or bnk::json::TreeWriter.
#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "sing/project.hpp"

namespace bnk::sing::detail {

template <class W>
void write_opt_f32(W& w, const std::optional<float>& v) {
    if (v) w.f32(*v);
    else w.null();
}

template <class W>
void write_record(W& w, const SongSource& s) {
    w.begin_object();
    w.key("kind").str(s.kind);
    w.key("app").opt_str(s.app);
    w.key("appName").opt_str(s.appName);
    w.key("file").opt_str(s.file);
    w.key("removeVocals").boolean(s.removeVocals);
    w.key("clickBpm");
    write_opt_f32(w, s.clickBpm);
    w.end_object();
}

template <class W>
void write_record(W& w, const SongKey& k) {
    w.begin_object();
    w.key("tonic").u64(k.tonic);
    w.key("scale").str(k.scale);
    w.key("name").str(k.name);
    w.key("from").str(k.from);
    w.end_object();
}

template <class W>
void write_record(W& w, const AlignInfo& a) {
    w.begin_object();
    w.key("offsetMs").f32(a.offsetMs);
    w.key("micDriftPpm").f32(a.micDriftPpm);
    w.key("backingDriftPpm").f32(a.backingDriftPpm);
    w.key("inLatencyMs").f32(a.inLatencyMs);
    w.key("outLatencyMs").f32(a.outLatencyMs);
    w.key("nudgeMs").f32(a.nudgeMs);
    w.key("resampled").boolean(a.resampled);
    w.key("droppedBlocks").u64(a.droppedBlocks);
    w.end_object();
}

template <class W>
void write_record(W& w, const Take& t) {
    w.begin_object();
    w.key("n").u64(t.n);
    w.key("vocal").str(t.vocal);
    w.key("backing").opt_str(t.backing);
    w.key("seconds").f32(t.seconds);
    w.key("recordedMs").u64(t.recordedMs);
    w.key("peakDb").f32(t.peakDb);
    w.key("clipped").boolean(t.clipped);
    w.key("align");
    write_record(w, t.align);
    w.end_object();
}

template <class W>
void write_record(W& w, const ProSettings& p) {
    w.begin_object();
    w.key("style").str(p.style);
    w.key("notes").str(p.notes);
    w.key("voice").f32(p.voice);
    w.key("echo").f32(p.echo);
    w.key("tuning").f32(p.tuning);
    w.end_object();
}

template <class W>
void write_key(W& w, const std::optional<SongKey>& k) {
    if (k) write_record(w, *k);
    else w.null();
}

template <class W>
void write_takes(W& w, const std::vector<Take>& takes) {
    w.begin_array();
    for (const Take& t : takes) write_record(w, t);
    w.end_array();
}

template <class W>
void write_strings(W& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& s : list) w.str(s);
    w.end_array();
}

template <class W>
void write_record(W& w, const Project& p) {
    w.begin_object();
    w.key("version").u64(p.version);
    w.key("name").str(p.name);
    w.key("createdMs").u64(p.createdMs);
    w.key("updatedMs").u64(p.updatedMs);
    w.key("source");
    write_record(w, p.source);
    w.key("key");
    write_key(w, p.key);
    w.key("tempo");
    write_opt_f32(w, p.tempo);
    w.key("takes");
    write_takes(w, p.takes);
    w.key("chosen");
    if (p.chosen) w.u64(*p.chosen);
    else w.null();
    w.key("pro");
    write_record(w, p.pro);
    w.key("lastRender").value(p.lastRender);
    w.key("alignNudgeMs").f32(p.alignNudgeMs);
    w.key("saved");
    write_strings(w, p.saved);
    w.end_object();
}

template <class W>
void write_record(W& w, const SongSummary& s) {
    w.begin_object();
    w.key("name").str(s.name);
    w.key("folder").str(s.folder);
    w.key("takes").u64(s.takes);
    w.key("key").opt_str(s.key);
    w.key("source").str(s.source);
    w.key("updatedMs").u64(s.updatedMs);
    w.key("finished").boolean(s.finished);
    w.end_object();
}

template <class T>
nlohmann::json tree_of(const T& record) {
    bnk::json::TreeWriter w;
    write_record(w, record);
    return w.take();
}

}  // namespace bnk::sing::detail
