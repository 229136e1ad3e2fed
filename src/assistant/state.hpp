/*
 * Value records for everything the front-end shows of the assistant, together with the templated
 * writers for the smaller ones. build_assistant_state fills an AssistantState from the shared
 * data, and assistant_state_json or serialize then walks that copy. The writers emit an optional's
 * key whether or not it holds a value, so the set of keys stays the same from one state to the
 * next. A new field needs a line in its writer as well, since nothing here is reflected
 * automatically.
 */
#pragma once
// The assistant's whole state as the front-end sees it, and its two writers: compact
// text in declared key order (command replies) and a value tree with sorted keys and
// widened numbers (the "assistant:state" event and the control API).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/library.hpp"
#include "json/writer.hpp"
#include "result.hpp"

namespace bnk::assistant {

// One parameter that a macro moves. `base` is the value stored for the path, or the current one
// when none is stored; `offset` is what the macro contributes at its present value. `base` and
// `now` are JSON because they carry whatever type the parameter has.
struct MacroMoveView {
    std::string path;
    nlohmann::json base;
    nlohmann::json now;
    float offset = 0.0f;
    float atPlus = 0.0f;
    float atMinus = 0.0f;
};

struct MacroView {
    std::string id, label, low, high;
    float value = 0.0f;
    std::vector<MacroMoveView> moves;
};

// Settings of the tone match, filled from the engine parameters, plus `targetDb` and `skippedHz`,
// which come from the assistant's own tone match and keep their defaults when there is none.
struct ToneMatchView {
    bool enabled = false;
    float amount = 0.0f;
    std::optional<std::string> reference;
    std::vector<float> gains;
    std::optional<std::vector<float>> targetDb;
    std::vector<float> skippedHz;
};

// A proposed parameter change. `from` and `to` are JSON so that one list can hold switches (false
// to true) and numbers; `to` is handed to the host unchanged when the suggestion is applied.
struct Suggestion {
    std::string param;
    nlohmann::json from;
    nlohmann::json to;
    std::string reason;
};

struct AssistantJob {
    std::string kind;
    std::string label;
    std::string message;
    float progress = 0.0f;
};

// The order matters: gaincal_running compares with `analysing`, so read, loud and analysing (0 to
// 2) count as running, and done, cancelled and failed (3 to 5) as ended. A new step has to be
// placed on the right side of `analysing` and given a name in gaincal_step_name.
enum class GainCalStep : std::uint8_t { read, loud, analysing, done, cancelled, failed };
std::string_view gaincal_step_name(GainCalStep s);
inline bool gaincal_running(GainCalStep s) { return s <= GainCalStep::analysing; }

struct GainCalHardware {
    std::uint32_t current = 0;
    std::uint32_t proposed = 0;
    bool operator==(const GainCalHardware&) const = default;
};

// The defaulted comparison covers every field and compares floats exactly, so two results that
// differ by a rounding step are unequal. `hardware` is empty when there is no hardware gain to
// report.
struct GainCalResult {
    float readRmsDb = 0.0f;
    float readPeakDb = 0.0f;
    float loudPeakDb = 0.0f;
    bool clipped = false;
    float neededDb = 0.0f;
    std::optional<GainCalHardware> hardware;
    float trimDb = 0.0f;
    float trimBeforeDb = 0.0f;
    float expectedPeakDb = 0.0f;
    std::vector<std::string> notes;
    bool applied = false;
    bool operator==(const GainCalResult&) const = default;
};

inline constexpr std::string_view kGainCalSentence =
    "The quick brown fox jumps over the lazy dog, and the five boxing wizards jump quickly.";

// Starts out as a fresh run: first step, no progress, and the sentence copied in. `result` and
// `error` are separate optionals, so readers should test each one rather than infer one from the
// other.
struct GainCalStatus {
    GainCalStep step = GainCalStep::read;
    float progress = 0.0f;
    float secondsLeft = 0.0f;
    std::string message;
    std::string sentence = std::string(kGainCalSentence);
    float targetPeakDb = -12.0f;
    std::optional<GainCalResult> result;
    std::optional<std::string> error;
};

// Adjacent literals are joined without a separator, so the space at the end of each piece keeps
// the words apart.
inline constexpr std::string_view kReadThis =
    "Read this at your usual distance and level, the way you talk on stream. The weather turned while we were "
    "out, so we packed the picnic and ran for the car. She sells seashells by the seashore; six thick thistle "
    "sticks. Next week we test the new microphone setup.";

// summary_of fills this by position, not by name. Swapping two neighbours of the same type, such
// as `crestDb` and `lra`, would still compile and would silently exchange their values.
struct ReferenceSummary {
    std::string name;
    bool builtin = false;
    std::string kind, source, created;
    std::vector<float> bandsDb;
    float crestDb = 0.0f, lra = 0.0f, sibilanceDb = 0.0f, seconds = 0.0f;
    std::optional<std::string> music;
};

// A snapshot that is built under the assistant's lock and can be written out after the lock is
// released. `jobError` sits beside `job` rather than inside it, so an error can be shown while no
// job is set.
struct AssistantState {
    std::vector<MacroView> macros;
    bool centred = true;
    std::optional<std::string> baseAt;
    std::vector<ReferenceSummary> references;
    std::optional<std::string> selected;
    std::optional<VoiceTake> voice;
    ToneMatchView match;
    std::vector<Suggestion> suggestions;
    std::vector<std::string> notes;
    std::vector<std::string> warnings;
    std::optional<AssistantJob> job;
    std::optional<std::string> jobError;
    std::optional<GainCalStatus> gainCal;
    std::optional<std::string> gainCalAt;

    // The value tree (keys sorted, numbers widened).
    nlohmann::json serialize() const;
};

// The command reply: compact text in declared key order.
Result<std::string> assistant_state_json(const AssistantState& s);
// Sub-record values for the control API.
nlohmann::json gaincal_status_value(const std::optional<GainCalStatus>& g);
nlohmann::json reference_list_value(const AssistantState& s);

// ---- writers shared by both forms ----
template <class W>
void write_json(W& w, const GainCalResult& r) {
    w.begin_object();
    w.key("readRmsDb").f32(r.readRmsDb);
    w.key("readPeakDb").f32(r.readPeakDb);
    w.key("loudPeakDb").f32(r.loudPeakDb);
    w.key("clipped").boolean(r.clipped);
    w.key("neededDb").f32(r.neededDb);
    w.key("hardware");
    if (r.hardware) {
        w.begin_object();
        w.key("current").u64(r.hardware->current);
        w.key("proposed").u64(r.hardware->proposed);
        w.end_object();
    } else {
        w.null();
    }
    w.key("trimDb").f32(r.trimDb);
    w.key("trimBeforeDb").f32(r.trimBeforeDb);
    w.key("expectedPeakDb").f32(r.expectedPeakDb);
    w.key("notes").begin_array();
    for (const auto& n : r.notes) w.str(n);
    w.end_array();
    w.key("applied").boolean(r.applied);
    w.end_object();
}

// `step` goes out as its name, not its number, so reordering the enum does not change the JSON.
template <class W>
void write_json(W& w, const GainCalStatus& g) {
    w.begin_object();
    w.key("step").str(gaincal_step_name(g.step));
    w.key("progress").f32(g.progress);
    w.key("secondsLeft").f32(g.secondsLeft);
    w.key("message").str(g.message);
    w.key("sentence").str(g.sentence);
    w.key("targetPeakDb").f32(g.targetPeakDb);
    w.key("result");
    if (g.result) write_json(w, *g.result);
    else w.null();
    w.key("error").opt_str(g.error);
    w.end_object();
}

template <class W>
void write_json(W& w, const AssistantJob& j) {
    w.begin_object();
    w.key("kind").str(j.kind);
    w.key("label").str(j.label);
    w.key("progress").f32(j.progress);
    w.key("message").str(j.message);
    w.end_object();
}

// Writes its own key, so it must be called inside an open object.
template <class W>
void write_suggestions(W& w, std::string_view key, const std::vector<Suggestion>& list) {
    w.key(key).begin_array();
    for (const auto& s : list) {
        w.begin_object();
        w.key("param").str(s.param);
        w.key("from").value(s.from);
        w.key("to").value(s.to);
        w.key("reason").str(s.reason);
        w.end_object();
    }
    w.end_array();
}

// Writes only the array; the caller has to write the key first.
template <class W>
void write_references(W& w, const std::vector<ReferenceSummary>& refs) {
    w.begin_array();
    for (const auto& r : refs) {
        w.begin_object();
        w.key("name").str(r.name);
        w.key("builtin").boolean(r.builtin);
        w.key("kind").str(r.kind);
        w.key("source").str(r.source);
        w.key("created").str(r.created);
        w.key("bandsDb").f32_list(r.bandsDb);
        w.key("crestDb").f32(r.crestDb);
        w.key("lra").f32(r.lra);
        w.key("sibilanceDb").f32(r.sibilanceDb);
        w.key("seconds").f32(r.seconds);
        w.key("music").opt_str(r.music);
        w.end_object();
    }
    w.end_array();
}

// Only declared here. The bodies of this one and the next are in state.cpp, so other code should
// go through serialize or assistant_state_json instead of calling them with a writer of its own.
template <class W>
void write_json(W& w, const ToneMatchView& m);

template <class W>
void write_json(W& w, const AssistantState& s);

}  // namespace bnk::assistant
