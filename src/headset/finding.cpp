/*
 * Writes findings as JSON and ranks severity words. Data goes from serialize_findings through
 * write_finding to write_fix_action, all on the caller's Writer, so the caller needs an object
 * open before the first call.
 */
#include "headset/finding.hpp"

#include "json/writer.hpp"

namespace bnk::headset {

int severity_rank(std::string_view severity) {
    if (severity == "high") return 0;
    if (severity == "medium") return 1;
    if (severity == "low") return 2;
    return 3;
}

void write_fix_action(json::Writer& w, const std::optional<FixAction>& a) {
    if (!a) {
        // write_finding has already written the key "action", so an absent action still needs a
        // value.
        w.null();
        return;
    }
    w.begin_object();
    w.key("kind").str(a->kind);
    w.key("label").str(a->label);
    w.key("flow").opt_str(a->flow);
    w.key("endpointId").opt_str(a->endpointId);
    w.key("value");
    // Tests presence, so a stored 0 is written as 0, not as null.
    if (a->value) w.u64(*a->value);
    else w.null();
    w.key("target").opt_str(a->target);
    w.end_object();
}

void write_finding(json::Writer& w, const Finding& f) {
    w.begin_object();
    w.key("id").str(f.id);
    w.key("severity").str(f.severity);
    w.key("title").str(f.title);
    w.key("detail").str(f.detail);
    w.key("fix").str(f.fix);
    w.key("action");
    write_fix_action(w, f.action);
    w.end_object();
}

void serialize_findings(json::Writer& w, const std::vector<Finding>& findings) {
    w.key("findings").begin_array();
    for (auto& f : findings) write_finding(w, f);
    w.end_array();
}

}  // namespace bnk::headset
