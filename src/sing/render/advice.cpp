/*
 * Turns a language model's answer into checked changes to a take's vocal and space settings. The
 * prompt, the value reading and the applying step all work from one knob table, so the model is
 * told about the same names that are later accepted. ask_render_advice builds the messages, makes
 * the call and hands the answer text to read_advice_reply, which judges its shape but not its knob
 * names or values. Those are checked in apply_render_advice, on copies of the settings. Apart from
 * the mutex-guarded endpoint nothing here changes between calls.
 */
#include "sing/render/advice.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "assistant/catalogue.hpp"
#include "json/reader.hpp"
#include "producer/prompt.hpp"
#include "producer/text.hpp"
#include "sing/render/report.hpp"

namespace bnk::sing::render {

using nlohmann::json;

// Each row pairs the name the model sees with the catalogue name used for limits and validation,
// then a plain description. The two names differ for the space knobs: "space.reverbMix" is checked
// as "monitorFx.reverb.mix". An id also has to appear in vocal_knob or space_knob, or be
// kDivisionKnob; otherwise its value reads as null and no change to it can be stored. Row order is
// the order of both lists in the user message.
const std::array<RenderKnob, 16> RENDER_KNOBS = {{
    {"compressor.threshold", "compressor.threshold", "how early the voice gets evened out (dB)"},
    {"compressor.ratio", "compressor.ratio", "how firmly the voice is evened out"},
    {"compressor.attack", "compressor.attack", "how fast the evening-out reacts (ms)"},
    {"compressor.release", "compressor.release", "how fast it lets go (ms)"},
    {"compressor.makeupGain", "compressor.makeupGain", "level added back after evening out (dB)"},
    {"deesser.amount", "deesser.amount", "how much harsh 's' sounds are softened (0..0.9)"},
    {"deesser.frequency", "deesser.frequency", "where the 's' sounds are (Hz)"},
    {"tone.tiltDb", "tone.tiltDb", "brighter (+) or darker (\u2212) overall (dB)"},
    {"tone.presenceDb", "tone.presenceDb", "clarity in the upper mids (dB)"},
    {"tone.warmthDb", "tone.warmthDb", "warmth in the low mids (dB)"},
    {"enhance.exciter.amount", "enhance.exciter.amount", "sparkle added to the highs (0..1)"},
    {"space.reverbMix", "monitorFx.reverb.mix", "amount of reverb (0..1)"},
    {"space.reverbDecay", "monitorFx.reverb.decay", "reverb length (s)"},
    {"space.echoMix", "voice.echo.mix", "amount of echo (0..1)"},
    {"space.echoFeedback", "voice.echo.feedback", "how many echo repeats (0..0.9)"},
    {"space.echoDivision", "voice.echo.division", "echo timing as a note value (1/4, 1/8, 1/8d, 1/8t, 1/16)"},
}};

namespace {

// The one knob whose value is text, so it has no float field and is handled apart wherever values
// are read or stored.
constexpr std::string_view kDivisionKnob = "space.echoDivision";
// read_advice_reply puts this before its errors, including those from read_change, which come
// without it.
constexpr const char* kUnreadable = "The producer's answer could not be read: ";

// Guards g_endpoint, which stays empty until set_render_llm_endpoint is first called.
std::mutex g_endpoint_m;
std::optional<producer::LlmEndpoint> g_endpoint;

const RenderKnob* find_knob(std::string_view id) {
    for (const auto& k : RENDER_KNOBS)
        if (k.id == id) return &k;
    return nullptr;
}

// The pointer leads into s and lasts only as long as s does. Null means the id is not a numeric
// space knob, which includes the echo division.
float* space_knob(SpaceSettings& s, std::string_view id) {
    if (id == "space.reverbMix") return &s.reverbMix;
    if (id == "space.reverbDecay") return &s.reverbDecayS;
    if (id == "space.echoMix") return &s.echoMix;
    if (id == "space.echoFeedback") return &s.echoFeedback;
    return nullptr;
}

// The first `count` characters (UTF-8 code points) of s.
std::string first_chars(const std::string& s, std::size_t count) {
    // i counts bytes and seen counts characters, so the cut never splits a well-formed character.
    // With "aé" and a count of 2, i goes from 0 to 1, then the lead byte 0xC3 gives a length of 2
    // and i ends at 3.
    std::size_t i = 0, seen = 0;
    while (i < s.size()) {
        if (seen == count) break;
        const auto c = static_cast<unsigned char>(s[i]);
        // A byte that cannot start a character counts as one character of length 1, so malformed
        // text still moves the loop forward.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // The limit matters when the text ends in the middle of a multi-byte character.
        i = std::min(s.size(), i + len);
        ++seen;
    }
    return s.substr(0, i);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // An empty search text matches at every position, so the loop below would never end.
    if (from.empty()) return;
    // The search goes on after the inserted text, so a replacement that contains the searched text
    // is not replaced again.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The knob's current value as JSON: text for the echo division, a number for the others, null when
// no field matches or the field is not finite.
json knob_value(const VocalSettings& v, const SpaceSettings& s, const RenderKnob& k) {
    if (k.id == kDivisionKnob) return std::string(s.echoDivision);
    // The lookups take non-const references because apply_render_advice writes through them, so
    // reading goes through copies.
    VocalSettings vc = v;
    SpaceSettings sc = s;
    const float* f = vocal_knob(vc, k.id);
    if (!f) f = space_knob(sc, k.id);
    if (!f || !std::isfinite(*f)) return json();
    return bnk::json::f32_number(*f);
}

std::string value_text(const VocalSettings& v, const SpaceSettings& s, const RenderKnob& k) {
    if (k.id == kDivisionKnob) return std::string(s.echoDivision);
    const json value = knob_value(v, s, k);
    return value.is_number() ? producer::plain_number(value.get<float>()) : "null";
}

// Accepts {"path": "tone.warmthDb", "value": 1.5} and also the pair ["tone.warmthDb", 1.5]. The
// value is kept as it came, whatever its type; whether it suits the knob is decided in
// apply_render_advice.
Result<AdviceChange> read_change(const json& c) {
    AdviceChange out;
    if (c.is_object()) {
        const auto p = c.find("path"), v = c.find("value");
        if (p == c.end() || v == c.end()) return fail("a change needs a path and a value");
        if (!p->is_string()) return fail("a change's path must be text");
        out.path = p->get<std::string>();
        out.value = *v;
        return out;
    }
    if (c.is_array() && c.size() == 2 && c[0].is_string()) {
        out.path = c[0].get<std::string>();
        out.value = c[1];
        return out;
    }
    return fail("a change must be an object with a path and a value");
}

}  // namespace

// Null for an id that is not a vocal knob, which callers take as the cue to try space_knob. The
// pointer leads into s, so writing through it changes the caller's settings.
float* vocal_knob(VocalSettings& s, std::string_view id) {
    if (id == "compressor.threshold") return &s.compThresholdDb;
    if (id == "compressor.ratio") return &s.compRatio;
    if (id == "compressor.attack") return &s.compAttackMs;
    if (id == "compressor.release") return &s.compReleaseMs;
    if (id == "compressor.makeupGain") return &s.compMakeupDb;
    if (id == "deesser.amount") return &s.deessAmount;
    if (id == "deesser.frequency") return &s.deessHz;
    if (id == "tone.tiltDb") return &s.tiltDb;
    if (id == "tone.presenceDb") return &s.presenceDb;
    if (id == "tone.warmthDb") return &s.warmthDb;
    if (id == "enhance.exciter.amount") return &s.exciterAmount;
    return nullptr;
}

// The limits asked for here are only a request to the model; apply_render_advice is what validates
// the answer. The knob list it mentions comes at the end of the user message.
std::string advice_system_text() {
    return "You are the producer inside Brannock's Sing mode. Someone who is not an audio engineer has sung a song; an "
           "automatic pass already chose settings for their vocal from a style preset and an analysis of their voice. "
           "You may adjust those settings, only through the knobs listed, each within its range and by at most its "
           "largest step. Change only what the analysis or the singer's note gives you a reason to change; returning "
           "no changes is fine. Then explain what you did in one or two short, plain sentences a non-engineer "
           "understands (no jargon such as LUFS, dB, compressor, de-esser, EQ). Never claim to have done anything that "
           "is not in your list of changes.";
}

std::string advice_user_message(const AdviceContext& c) {
    std::string analysis = "not available (a short take)";
    // Without an analysis the text above stays, so the model is told why the figures are absent.
    if (c.analysis) {
        const VoiceAnalysis& a = *c.analysis;
        analysis = "tilt " + fixed(a.tilt, 1) + " dB/octave (a sung vocal sits near " + producer::plain_number(-4.5f) +
                   "), low mids " + signed_fixed(a.lowMids, 1) + " dB over 1-2 kHz (about +6 is usual), sibilance " +
                   fixed(a.sibilance, 1) + " dB, crest " + fixed(a.crest, 1) + " dB, " + fixed(a.seconds, 0) + " s";
    }
    // One "id = value" line per table row, under the same ids the model must use in its reply.
    std::string current;
    for (const auto& k : RENDER_KNOBS) {
        if (!current.empty()) current += '\n';
        current += std::string(k.id) + " = " + value_text(c.vocal, c.space, k);
    }
    const std::string note_trim = trimmed(c.note);
    // Trimmed before it is cut, so leading blanks don't use up the kNoteChars allowance and a note
    // of blanks alone becomes "(none)".
    const std::string note = note_trim.empty() ? "(none)" : first_chars(note_trim, kNoteChars);
    const std::string tempo = c.tempo ? fixed(*c.tempo, 0) + " BPM" : "unknown";
    std::string knobs;
    for (const auto& k : RENDER_KNOBS) {
        const assistant::ChainParam* p = assistant::find_chain_param(k.param);
        // A knob the catalogue doesn't know is left out of the movable list, though its current
        // value is still shown above.
        if (!p) continue;
        if (p->kind == assistant::ChainParamKind::Choice) {
            std::string choices;
            for (auto o : p->choices) choices += (choices.empty() ? "" : ", ") + std::string(o);
            knobs += fmt::format("- {}: {} \u2014 one of {}\n", k.id, k.description, choices);
        } else {
            knobs += fmt::format("- {}: {} \u2014 range {}..{}, at most {} per change\n", k.id, k.description,
                                 producer::plain_number(p->min), producer::plain_number(p->max),
                                 producer::plain_number(p->max_step));
        }
    }
    return fmt::format("Style: {}\nThe singer's note: {}\nSong tempo: {}\nVoice analysis: {}\nCurrent settings:\n{}\n"
                       "Knobs you may move:\n{}",
                       c.style, note, tempo, analysis, current, knobs);
}

json advice_schema() {
    // nlohmann reads a brace list as an object only when each element is a pair starting with a
    // string, so {"path", "value"} becomes an array of two names. The value may be a number or a
    // string because the echo division is text.
    const json change = {{"type", "object"},
                         {"additionalProperties", false},
                         {"required", {"path", "value"}},
                         {"properties",
                          {{"path", {{"type", "string"}}},
                           {"value", {{"anyOf", json::array({{{"type", "number"}}, {{"type", "string"}}})}}}}}};
    return {{"type", "object"},
            {"additionalProperties", false},
            {"required", {"changes", "explanation"}},
            {"properties", {{"changes", {{"type", "array"}, {"items", change}}}, {"explanation", {{"type", "string"}}}}}};
}

// Looser than the schema: a missing changes or explanation member leaves that part of the reply
// empty, and a two-element array is read as changes, then explanation. A member that is present
// with the wrong type, null included, fails, and one malformed change fails the whole reply.
Result<AdviceReply> read_advice_reply(std::string_view text) {
    json v;
    try {
        v = producer::parse_unique(text);
    } catch (const std::exception& e) {
        return fail(std::string(kUnreadable) + e.what());
    }
    // Both point into v, so v has to stay alive and unmodified until the reply is filled.
    const json* changes = nullptr;
    const json* explanation = nullptr;
    if (v.is_object()) {
        if (auto it = v.find("changes"); it != v.end()) changes = &*it;
        if (auto it = v.find("explanation"); it != v.end()) explanation = &*it;
    } else if (v.is_array() && v.size() == 2) {
        changes = &v[0];
        explanation = &v[1];
    } else {
        return fail(std::string(kUnreadable) + "the answer is not an object");
    }
    AdviceReply reply;
    if (changes) {
        if (!changes->is_array()) return fail(std::string(kUnreadable) + "changes must be a list");
        for (const json& c : *changes) {
            auto change = read_change(c);
            if (!change) return fail(std::string(kUnreadable) + change.error());
            reply.changes.push_back(std::move(*change));
        }
    }
    if (explanation) {
        if (!explanation->is_string()) return fail(std::string(kUnreadable) + "the explanation must be text");
        reply.explanation = explanation->get<std::string>();
    }
    return reply;
}

Result<AdviceReply> ask_render_advice(const std::string& key, const AdviceContext& c,
                                      const producer::LlmEndpoint& endpoint, const std::string& model) {
    producer::LlmRequest r;
    r.system = advice_system_text();
    r.user = advice_user_message(c);
    r.outputSchema = advice_schema();
    r.model = model;
    r.effort = "low";
    r.maxTokens = 1200;
    auto answer = producer::call_llm_messages(key, r, endpoint);
    // A failed call passes its own error on, without the "could not be read" prefix.
    if (!answer) return fail(answer.error());
    return read_advice_reply(answer->text);
}

// Each change ends up in exactly one of applied or refused, in the order given, and a refusal
// doesn't stop the ones after it. For "space.reverbMix" set to 0.3, the row is found, the value is
// validated as "monitorFx.reverb.mix", vocal_knob gives null and space_knob gives the field to
// write.
AppliedAdvice apply_render_advice(const VocalSettings& vocal, const SpaceSettings& space,
                                  const std::vector<AdviceChange>& changes) {
    AppliedAdvice out{vocal, space, {}, {}};
    static const std::vector<std::string> kNoCurves;
    for (const AdviceChange& c : changes) {
        const RenderKnob* k = find_knob(c.path);
        if (!k) {
            out.refused.push_back(fmt::format("{}: not something Sing mode lets the producer move", c.path));
            continue;
        }
        // Read from out rather than from the arguments, so a second change to the same knob starts
        // from the result of the first.
        const json before = knob_value(out.vocal, out.space, *k);
        if (auto ok = producer::validate_producer_change(k->param, before, c.value, kNoCurves); !ok) {
            std::string why = ok.error();
            // The validator knows the knob by its catalogue name; the refusal should show the name
            // used in the prompt.
            replace_all(why, k->param, k->id);
            out.refused.push_back(std::move(why));
            continue;
        }
        // Stays false when a value passed validation but its type doesn't fit the knob or it isn't
        // finite, so nothing is listed as applied that wasn't written.
        bool stored = false;
        if (k->id == kDivisionKnob) {
            if (c.value.is_string()) {
                const auto& text = c.value.get_ref<const std::string&>();
                for (auto d : kEchoDivisions) {
                    if (d == text) {
                        // Stores the matching entry of kEchoDivisions, not the reply's string, so
                        // the setting doesn't depend on how long the change list lives.
                        out.space.echoDivision = d;
                        stored = true;
                    }
                }
            }
        } else if (c.value.is_number()) {
            float* field = vocal_knob(out.vocal, k->id);
            if (!field) field = space_knob(out.space, k->id);
            // Narrowed before the finite check, so the check covers the very float that would be
            // stored.
            const auto v = static_cast<float>(c.value.get<double>());
            if (field && std::isfinite(v)) {
                *field = v;
                stored = true;
            }
        }
        if (!stored) {
            out.refused.push_back(fmt::format("{}: the value {} was not usable", k->id, c.value.dump()));
            continue;
        }
        // The new value is read back from the settings, so the entry shows what was stored, not
        // what was asked for.
        out.applied.push_back({std::string(k->id), std::string(k->description), before,
                               knob_value(out.vocal, out.space, *k)});
    }
    return out;
}

void set_render_llm_endpoint(producer::LlmEndpoint endpoint) {
    std::lock_guard g(g_endpoint_m);
    g_endpoint = std::move(endpoint);
}

// Returns a copy made under the lock, or a default endpoint when none was set.
producer::LlmEndpoint render_llm_endpoint() {
    std::lock_guard g(g_endpoint_m);
    return g_endpoint.value_or(producer::LlmEndpoint{});
}

// The shared endpoint is read once, here; setting another one later doesn't affect an advisor that
// already exists.
RenderAdvisor::RenderAdvisor(std::string key) : RenderAdvisor(std::move(key), render_llm_endpoint()) {}

RenderAdvisor::RenderAdvisor(std::string key, producer::LlmEndpoint endpoint, std::string model)
    : key_(std::move(key)), endpoint_(std::move(endpoint)), model_(std::move(model)) {}

Result<AdviceReply> RenderAdvisor::ask(const AdviceContext& c) const {
    return ask_render_advice(key_, c, endpoint_, model_);
}

}  // namespace bnk::sing::render
