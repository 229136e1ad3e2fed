#include "producer/prompt.hpp"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "assistant/catalogue.hpp"
#include "assistant/curves.hpp"
#include "json/excerpt.hpp"
#include "producer/producer.hpp"
#include "producer/text.hpp"

namespace bnk::producer {

// A parse that refuses an object member given twice, at any depth.
nlohmann::json parse_unique(std::string_view text) {
    using nlohmann::json;
    std::vector<std::set<std::string>> open;
    auto cb = [&open](int /*depth*/, json::parse_event_t ev, json& parsed) {
        switch (ev) {
            case json::parse_event_t::object_start: open.emplace_back(); break;
            case json::parse_event_t::object_end: open.pop_back(); break;
            case json::parse_event_t::key: {
                const auto& k = parsed.get_ref<const std::string&>();
                if (!open.empty() && !open.back().insert(k).second)
                    throw std::runtime_error(fmt::format("duplicate member \"{}\"", k));
                break;
            }
            default: break;
        }
        return true;
    };
    return json::parse(text, cb);
}

namespace {

using assistant::ChainParam;
using assistant::ChainParamKind;
using nlohmann::json;

constexpr std::string_view kSystemHead =
    "You are the producer for Brannock, a live microphone processing chain for one podcast/streaming voice. Every "
    "20 s you get a short telemetry summary and may adjust a few parameters. Goals, in order: no clipping, speech "
    "held near the loudness target, noise floor below -60 dBFS, natural tone (spectral tilt near {:+.1f} dB/oct), "
    "controlled sibilance (index ~0.12), no plosive thumps. A fast deterministic loop already handles "
    "moment-to-moment gain, gate threshold, de-esser amount, HPF corner and a proximity low shelf; you handle the "
    "slower judgement calls (compressor shape, EQ balance, gain target, gate depth, de-esser band).\n"
    "\n"
    "Rules:\n"
    "- Change nothing unless the telemetry shows a problem the current settings are not fixing. An empty changes "
    "list is the normal answer.\n"
    "- At most 3 changes per reply. Each moves one parameter by a small step; the step limits below are enforced "
    "and anything outside them is dropped.\n"
    "- Use exactly the parameter paths below. `from` is the current value you were shown, `to` the new value. "
    "Booleans only for `.enabled` paths.\n"
    "- Never touch hardware paths (`mic.*`) unless the software gain has saturated for a long time.\n"
    "- If the telemetry lists other noise suppression on this voice (`stacked processing`), never raise "
    "denoise.strength, enable denoise or raise the mic's suppressor: two suppressors chop consonants. Never set "
    "denoise.strength above the `ceiling` shown, and leave suppression alone when it says `locked`.\n"
    "- Live Tune (`tune.*`) and the session's key / scale / tempo (`music.*`) are for singing: change them only "
    "when the user asks (\"put it in A minor\", \"harder autotune\", \"120 bpm\"). A lower `tune.speedMs` is a "
    "stronger, harder correction (0 = hard tune); `music.key` is a whole number (0 = C, 2 = D, 9 = A).\n"
    "- Harmony (`harmony.*`), the doubler (`doubler.*`), Live Tune's pitch pattern (`tune.pattern.*`) and the "
    "megaphone / vocoder (`voice.megaphone.*`, `voice.vocoder.*`) follow the same rule: only on the user's request "
    "(\"add a harmony a third up\", \"double my voice\", \"make it a choir\", \"vocoder on\"). `harmony.preset` is "
    "third, fifth, thirdFifth, octaveDown or choir.\n"
    "- The music analyser (`music.analyser.*`), follow music (`music.source` = followMusic: the key, scale and "
    "tempo come from the song playing) and the echo (`voice.echo.*`, repeats on the tempo) are the same: only on "
    "request (\"follow the song\", \"lock the key\", \"add an eighth-note echo\"). The `music analyser` line says "
    "what it hears; use it for context, never as a reason to change anything by itself.\n"
    "- The user's VST3 / CLAP plugins (`plugins` line) may be moved only when the user asks for it in plain words "
    "(\"less reverb on my plugin\", \"bypass the compressor plugin\"): `plugin.<rack>.<key>.<param id>` is a value "
    "0..1 (the plugin's own normalised range), `plugin.<rack>.<key>.bypass` true|false. Use only the paths the "
    "`plugins` line shows.\n"
    "- The `loudness` line is the meter suite (EBU R128) against the user's target: use it to judge the gain "
    "target and the limiter, never as a reason to change more than the step limits allow. The wet monitor "
    "(`monitorFx.*`, reverb / delay in the user's headphones) is the user's choice: change it only on request.\n"
    "- The assistant (`assistant` line) is your toolbox for plain-language tone requests: `macro.shape` (darker "
    "-1 .. +1 brighter), `macro.intensity` (gentler .. more compressed and de-essed), `macro.presence` (softer .. "
    "clearer upper mids), `macro.warmth` (leaner .. warmer low mids) each move several parameters at once from the "
    "user's baseline (0 = the sound as it was); prefer them to single EQ or compressor moves when the user asks "
    "for a feel (\"warmer\", \"more punch\", \"less harsh\", \"brighter\"). Reference matching: "
    "`reference.profile` picks a reference by name from the `assistant` line, `reference.enabled` true applies the "
    "match EQ (it needs a voice take: if the line says none, say so in `summary`), `reference.amount` 0..1 is how "
    "much (\"sound like Warm broadcast\", \"match my reference at half strength\"). The tone stage (`tone.*`), the "
    "exciter / bass enhancer (`enhance.*`) and the input trim (`gain.trimDb`) are there for precise requests. All "
    "of these only on the user's request.\n"
    "- When the user asks to compare, hear before and after, or A/B your change, set `compare: true`: Brannock "
    "keeps the settings from before your changes as A and yours as B, level-matched, so they can switch between "
    "them.\n"
    "- `confidence` is 0..1. `summary` is one sentence for the user, plain and specific.\n"
    "\n"
    "Parameters (path: range, max step per change):\n";

constexpr std::string_view kAssistantRows[] = {"macro.shape",       "macro.intensity",   "macro.presence",
                                               "macro.warmth",      "reference.profile", "reference.enabled",
                                               "reference.amount"};

std::string joined(const auto& items, std::string_view sep) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}

std::string number_line(const ChainParam& r) {
    return fmt::format("{}: {}..{} {}, max step {} per change", r.path, plain_number(r.min), plain_number(r.max),
                       r.unit, plain_number(r.max_step));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Result<ProposalChange> read_change(const json& v) {
    if (!v.is_object()) return fail("a change must be an object");
    ProposalChange c;
    auto param = v.find("param");
    if (param == v.end()) return fail("a change misses \"param\"");
    if (!param->is_string()) return fail("\"param\" must be a string");
    c.param = param->get<std::string>();
    auto to = v.find("to");
    if (to == v.end()) return fail("a change misses \"to\"");
    c.to = *to;
    if (auto from = v.find("from"); from != v.end()) c.from = *from;
    if (auto reason = v.find("reason"); reason != v.end()) {
        if (!reason->is_string()) return fail("\"reason\" must be a string");
        c.reason = reason->get<std::string>();
    }
    return c;
}

Status read_member(Proposals& out, std::string_view key, const json& v) {
    if (key == "changes") {
        auto c = read_proposal_changes(v);
        if (!c) return fail(c.error());
        out.changes = std::move(*c);
    } else if (key == "confidence") {
        if (!v.is_number()) return fail("\"confidence\" must be a number");
        out.confidence = v.get<float>();
    } else if (key == "summary") {
        if (v.is_null()) out.summary.reset();
        else if (v.is_string()) out.summary = v.get<std::string>();
        else return fail("\"summary\" must be a string or null");
    } else if (key == "compare") {
        if (v.is_null()) out.compare.reset();
        else if (v.is_boolean()) out.compare = v.get<bool>();
        else return fail("\"compare\" must be true, false or null");
    }
    return {};
}

}  // namespace

std::string parameter_catalogue_text() {
    std::string out;
    for (const auto& r : assistant::CHAIN_PARAMS) {
        switch (r.kind) {
            case ChainParamKind::Number: out += number_line(r); break;
            case ChainParamKind::Frequency:
                out += fmt::format("{}: {}..{} Hz, max step {} octave(s) per change", r.path, plain_number(r.min),
                                   plain_number(r.max), plain_number(r.max_step));
                break;
            case ChainParamKind::Switch: out += fmt::format("{}: true|false", r.path); break;
            case ChainParamKind::Choice: out += fmt::format("{}: one of {}", r.path, joined(r.choices, "|")); break;
        }
        if (r.hardware) out += " [hardware, persists to the mic's flash: only when clearly needed]";
        out += '\n';
    }
    for (auto path : kAssistantRows) {
        const ChainParam& r = *assistant::find_chain_param(path);
        if (r.kind == ChainParamKind::Switch) out += fmt::format("{}: true|false", r.path);
        else if (r.kind == ChainParamKind::Choice) out += fmt::format("{}: a reference name from the `assistant` line", r.path);
        else out += number_line(r);
        out += ", only on the user's request\n";
    }
    out += "plugin.<rack>.<key>.<param id>: 0..1 (the plugin's normalised range), only on the user's request\n";
    out += "plugin.<rack>.<key>.bypass: true|false, only on the user's request\n";
    return out;
}

std::string producer_system_text() {
    return fmt::format(fmt::runtime(kSystemHead), kTiltGoal) + parameter_catalogue_text();
}

std::string slow_user_message(std::string_view context) {
    return fmt::format("Telemetry:\n{}\n\nReply with the JSON object.", context);
}

std::string typed_user_message(std::string_view request, std::string_view context) {
    std::string r;
    const auto* ws = " \t\r\n\v\f";
    const auto b = request.find_first_not_of(ws);
    if (b != std::string_view::npos) r = std::string(request.substr(b, request.find_last_not_of(ws) - b + 1));
    for (char& c : r)
        if (c == '"') c = '\'';
    return fmt::format(
        "The user typed this request: \"{}\"\n\nMap it onto parameter changes (up to 3, within the step limits; you "
        "may use several replies over time, so do not overshoot). If the request is not about the sound, change "
        "nothing and say so in `summary`.\n\nTelemetry:\n{}\n\nReply with the JSON object.",
        r, context);
}

json proposal_schema() {
    const json v = {{"anyOf", json::array({{{"type", "number"}}, {{"type", "boolean"}}, {{"type", "string"}}})}};
    const json item = {{"type", "object"},
                       {"additionalProperties", false},
                       {"required", {"param", "from", "to", "reason"}},
                       {"properties", {{"param", {{"type", "string"}}}, {"from", v}, {"to", v}, {"reason", {{"type", "string"}}}}}};
    return json{{"type", "object"},
                {"additionalProperties", false},
                {"required", {"changes", "confidence", "summary"}},
                {"properties",
                 {{"changes", {{"type", "array"}, {"items", item}}},
                  {"confidence", {{"type", "number"}}},
                  {"summary", {{"type", "string"}}},
                  {"compare", {{"type", "boolean"}}}}}};
}

Result<std::vector<ProposalChange>> read_proposal_changes(const json& changes) {
    if (!changes.is_array()) return fail("\"changes\" must be an array");
    std::vector<ProposalChange> out;
    out.reserve(changes.size());
    for (const auto& c : changes) {
        auto r = read_change(c);
        if (!r) return fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

Result<Proposals> read_proposals(std::string_view text) {
    json v;
    try {
        v = parse_unique(text);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    Proposals out;
    if (v.is_object()) {
        for (const auto& [key, value] : v.items())
            if (auto st = read_member(out, key, value); !st) return fail(st.error());
        return out;
    }
    if (v.is_array()) {
        static constexpr std::string_view kOrder[] = {"changes", "confidence", "summary", "compare"};
        if (v.size() > 4) return fail("the reply array holds more than four values");
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto st = read_member(out, kOrder[i], v[i]); !st) return fail(st.error());
        return out;
    }
    return fail("the reply is neither an object nor an array");
}

std::vector<std::string> target_curve_names(const AssistantTarget* assistant) {
    if (assistant && assistant->curve_names) return assistant->curve_names();
    std::vector<std::string> out;
    for (const auto& c : assistant::builtin_target_curves()) out.push_back(c.name);
    return out;
}

Result<CheckedChange> validate_producer_change(std::string_view path, const json& current, const json& proposed,
                                               const std::vector<std::string>& curve_names) {
    const ChainParam* r = assistant::find_chain_param(path);
    if (!r) return fail(fmt::format("{}: not a parameter the producer may change", path));
    const bool plugin = r->path.starts_with("plugin.");
    const CheckedChange ok{r, plugin ? WatchKind::Music : watch_kind_for(path)};
    switch (r->kind) {
        case ChainParamKind::Number:
        case ChainParamKind::Frequency: {
            if (!proposed.is_number() || !std::isfinite(proposed.get<double>()))
                return fail(fmt::format("{}: needs a number", path));
            const float to = static_cast<float>(proposed.get<double>());
            if (to < r->min || to > r->max)
                return fail(fmt::format("{}: {} is outside {}..{} {}", path, plain_number(to), plain_number(r->min),
                                        plain_number(r->max), r->unit));
            double cur = 0.0;
            if (current.is_number()) cur = current.get<double>();
            else if (current.is_boolean()) cur = current.get<bool>() ? 1.0 : 0.0;
            else return ok;
            if (!std::isfinite(cur)) return ok;
            const bool freq = r->kind == ChainParamKind::Frequency;
            const double step = freq ? std::fabs(std::log2(std::max<double>(to, 0.001) / std::max(cur, 0.001)))
                                     : std::fabs(static_cast<double>(to) - cur);
            if (step > static_cast<double>(r->max_step) + 0.0001)
                return fail(fmt::format("{}: {} \u2192 {} moves {:.2f} {}, more than the {:.2f} allowed in one step",
                                        path, plain_number(static_cast<float>(cur)), plain_number(to), step,
                                        freq ? std::string_view("octaves") : r->unit, r->max_step));
            return ok;
        }
        case ChainParamKind::Switch:
            if (!proposed.is_boolean()) return fail(fmt::format("{}: needs true or false", path));
            return ok;
        case ChainParamKind::Choice:
            if (path == "reference.profile") {
                if (!proposed.is_string())
                    return fail(fmt::format("{}: needs a reference name ({})", path, joined(curve_names, ", ")));
                const auto& t = proposed.get_ref<const std::string&>();
                for (const auto& n : curve_names)
                    if (ascii_iequal(n, t)) return ok;
                return fail(
                    fmt::format("{}: \"{}\" is not one of {}", path, bnk::json::excerpt(t), joined(curve_names, ", ")));
            }
            if (!proposed.is_string()) return fail(fmt::format("{}: needs one of {}", path, joined(r->choices, ", ")));
            for (auto o : r->choices)
                if (o == proposed.get_ref<const std::string&>()) return ok;
            return fail(fmt::format("{}: \"{}\" is not one of {}", path,
                                    bnk::json::excerpt(proposed.get_ref<const std::string&>()),
                                    joined(r->choices, ", ")));
    }
    return ok;
}

Result<CheckedChange> validate_producer_change(std::string_view path, const json& current, const json& proposed,
                                               const AssistantTarget* assistant) {
    static const std::vector<std::string> kNone;
    if (path != "reference.profile") return validate_producer_change(path, current, proposed, kNone);
    return validate_producer_change(path, current, proposed, target_curve_names(assistant));
}

}  // namespace bnk::producer
