/*
 * Turns the assistant's state into JSON by walking it once with a templated writer, so the text
 * reply and the value tree share the same keys and nesting. The walk for the whole state hands its
 * nested records to the smaller writers, most of them in the header. The control API's sub-record
 * values are made with the tree writer as well, either from one record or by picking keys out of a
 * fully serialised state.
 */
#include "assistant/state.hpp"

#include "assistant/analysis.hpp"
#include "assistant/tone_match.hpp"

namespace bnk::assistant {

std::string_view gaincal_step_name(GainCalStep s) {
    switch (s) {
        case GainCalStep::read: return "read";
        case GainCalStep::loud: return "loud";
        case GainCalStep::analysing: return "analysing";
        case GainCalStep::done: return "done";
        case GainCalStep::cancelled: return "cancelled";
        case GainCalStep::failed: return "failed";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
    // that check for it warn when a new step has no name.
    return "failed";
}

// The two frequency lists come from the analysis constants, not from the view, so a reader can
// label the gains and bands without knowing the tables. `targetDb` is null when there is no
// target, which differs from an empty list.
template <class W>
void write_json(W& w, const ToneMatchView& m) {
    w.begin_object();
    w.key("enabled").boolean(m.enabled);
    w.key("amount").f32(m.amount);
    w.key("reference").opt_str(m.reference);
    w.key("gains").f32_list(m.gains);
    w.key("centresHz").f32_list(std::vector<float>(MATCH_CENTRES_HZ.begin(), MATCH_CENTRES_HZ.end()));
    w.key("targetDb");
    if (m.targetDb) w.f32_list(*m.targetDb);
    else w.null();
    w.key("bandsHz").f32_list(std::vector<float>(ANALYSIS_BANDS_HZ.begin(), ANALYSIS_BANDS_HZ.end()));
    w.key("skippedHz").f32_list(m.skippedHz);
    w.end_object();
}

// The order of the calls is the key order of the text reply, whatever the order of the struct's
// fields. `readThis` and `vocalSeparation` are constants, sent with every state.
template <class W>
void write_json(W& w, const AssistantState& s) {
    w.begin_object();
    w.key("macros").begin_array();
    for (const auto& m : s.macros) {
        w.begin_object();
        w.key("id").str(m.id);
        w.key("label").str(m.label);
        w.key("low").str(m.low);
        w.key("high").str(m.high);
        w.key("value").f32(m.value);
        w.key("moves").begin_array();
        for (const auto& mv : m.moves) {
            w.begin_object();
            w.key("path").str(mv.path);
            w.key("base").value(mv.base);
            w.key("now").value(mv.now);
            w.key("offset").f32(mv.offset);
            w.key("atPlus").f32(mv.atPlus);
            w.key("atMinus").f32(mv.atMinus);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("centred").boolean(s.centred);
    w.key("baseAt").opt_str(s.baseAt);
    w.key("references");
    write_references(w, s.references);
    w.key("selected").opt_str(s.selected);
    w.key("voice");
    if (s.voice) write_json(w, *s.voice);
    else w.null();
    w.key("match");
    write_json(w, s.match);
    write_suggestions(w, "suggestions", s.suggestions);
    w.key("notes").begin_array();
    for (const auto& n : s.notes) w.str(n);
    w.end_array();
    w.key("warnings").begin_array();
    for (const auto& n : s.warnings) w.str(n);
    w.end_array();
    w.key("job");
    if (s.job) write_json(w, *s.job);
    else w.null();
    w.key("jobError").opt_str(s.jobError);
    w.key("gainCal");
    if (s.gainCal) write_json(w, *s.gainCal);
    else w.null();
    w.key("gainCalAt").opt_str(s.gainCalAt);
    w.key("readThis").str(kReadThis);
    w.key("vocalSeparation").boolean(true);
    w.end_object();
}

nlohmann::json AssistantState::serialize() const {
    json::TreeWriter w;
    write_json(w, *this);
    return w.take();
}

// Exceptions thrown while writing become an error result here. `serialize` has no such guard and
// lets them through to its caller.
Result<std::string> assistant_state_json(const AssistantState& s) {
    try {
        json::Writer w(json::Layout::Compact, 8192);
        write_json(w, s);
        return w.take();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

nlohmann::json gaincal_status_value(const std::optional<GainCalStatus>& g) {
    if (!g) return nullptr;
    json::TreeWriter w;
    write_json(w, *g);
    return w.take();
}

// Serialises the whole state and copies four keys out. `all` is const, and operator[] on a const
// nlohmann object requires the key to exist, so renaming one of these in the state writer means
// renaming it here too. The list of string/value pairs becomes a JSON object.
nlohmann::json reference_list_value(const AssistantState& s) {
    const nlohmann::json all = s.serialize();
    return nlohmann::json{{"references", all["references"]},
                          {"selected", all["selected"]},
                          {"voice", all["voice"]},
                          {"match", all["match"]}};
}

}  // namespace bnk::assistant
