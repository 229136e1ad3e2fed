/*
 * Maps MicState to and from JSON and answers dotted paths such as "eq.simple.bands.2.gain" with
 * single values. One descriptor per record names its keys, and both reading and writing run from
 * those descriptors, so the two directions share one list of fields. Path look-ups have a quick
 * route, path_value(), which reads members directly, and a slow one, get_path(), which builds the
 * whole JSON tree and walks it; the quick one falls back on the slow one for paths it does not
 * know. path_values() flattens a state into a list of path and value pairs, whose length depends
 * on the firmware version and on whether controls is present. The keys written by hand in the path
 * code have to stay in step with the descriptors.
 */
#include "device/mic_state.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <type_traits>

#include "beacn/audio/common.hpp"
#include "device/codes.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"

namespace bnk::device {

using json::Presence;
using json::field;

// ---- reading ----------------------------------------------------------------------------

const json::RecordDesc<Rgb>& record_descriptor(std::type_identity<Rgb>) {
    // The table and the descriptor are function-local statics: built once on the first call, even
    // with several threads, and alive until the program ends, so the returned reference can be
    // kept. The type_identity parameter only selects the overload; no Rgb object is needed to ask
    // for its descriptor. The same pattern repeats for every record below.
    static const json::FieldDesc<Rgb> f[] = {
        field<&Rgb::r>("r", Presence::Required),
        field<&Rgb::g>("g", Presence::Required),
        field<&Rgb::b>("b", Presence::Required),
    };
    // The record name and the element count are plain text that nothing ties to the table above.
    // Adding or removing a field means correcting the count by hand, here "3 elements" for r, g
    // and b.
    static const json::RecordDesc<Rgb> d{"struct Rgb", "struct Rgb with 3 elements", [] { return Rgb{}; }, f};
    return d;
}

// All five keys are Required. A new key marked the same way would be missing from JSON written
// before it was added, so the choice between Required and Defaulted matters for stored states.
const json::RecordDesc<Suppressor>& record_descriptor(std::type_identity<Suppressor>) {
    static const json::FieldDesc<Suppressor> f[] = {
        field<&Suppressor::enabled>("enabled", Presence::Required),
        field<&Suppressor::amount>("amount", Presence::Required),
        field<&Suppressor::style>("style", Presence::Required),
        field<&Suppressor::sensitivity>("sensitivity", Presence::Required),
        field<&Suppressor::adaptTime>("adaptTime", Presence::Required),
    };
    static const json::RecordDesc<Suppressor> d{"struct Suppressor", "struct Suppressor with 5 elements",
                                                [] { return Suppressor{}; }, f};
    return d;
}

const json::RecordDesc<Expander>& record_descriptor(std::type_identity<Expander>) {
    static const json::FieldDesc<Expander> f[] = {
        field<&Expander::enabled>("enabled", Presence::Required),
        field<&Expander::threshold>("threshold", Presence::Required),
        field<&Expander::ratio>("ratio", Presence::Required),
        field<&Expander::attack>("attack", Presence::Required),
        field<&Expander::release>("release", Presence::Required),
    };
    static const json::RecordDesc<Expander> d{"struct Expander", "struct Expander with 5 elements",
                                              [] { return Expander{}; }, f};
    return d;
}

// Has the Expander keys plus makeupGain. That one extra field is why dynamics_value() below needs
// a compile-time branch.
const json::RecordDesc<Compressor>& record_descriptor(std::type_identity<Compressor>) {
    static const json::FieldDesc<Compressor> f[] = {
        field<&Compressor::enabled>("enabled", Presence::Required),
        field<&Compressor::threshold>("threshold", Presence::Required),
        field<&Compressor::ratio>("ratio", Presence::Required),
        field<&Compressor::attack>("attack", Presence::Required),
        field<&Compressor::release>("release", Presence::Required),
        field<&Compressor::makeupGain>("makeupGain", Presence::Required),
    };
    static const json::RecordDesc<Compressor> d{"struct Compressor", "struct Compressor with 6 elements",
                                                [] { return Compressor{}; }, f};
    return d;
}

// One template serves both the expander and the compressor pair. The text name is "struct
// DynamicsPair" for either, so the name alone does not tell which of the two a message concerns.
// The simple and advanced sets are both Required whichever one mode selects.
template <class S>
const json::RecordDesc<DynamicsPair<S>>& record_descriptor(std::type_identity<DynamicsPair<S>>) {
    using P = DynamicsPair<S>;
    static const json::FieldDesc<P> f[] = {
        field<&P::mode>("mode", Presence::Required),
        field<&P::simple>("simple", Presence::Required),
        field<&P::advanced>("advanced", Presence::Required),
    };
    static const json::RecordDesc<P> d{"struct DynamicsPair", "struct DynamicsPair with 3 elements", [] { return P{}; },
                                       f};
    return d;
}

const json::RecordDesc<EqBand>& record_descriptor(std::type_identity<EqBand>) {
    static const json::FieldDesc<EqBand> f[] = {
        field<&EqBand::enabled>("enabled", Presence::Required),
        field<&EqBand::kind>("kind", Presence::Required),
        field<&EqBand::frequency>("frequency", Presence::Required),
        field<&EqBand::gain>("gain", Presence::Required),
        field<&EqBand::q>("q", Presence::Required),
    };
    static const json::RecordDesc<EqBand> d{"struct EqBand", "struct EqBand with 5 elements", [] { return EqBand{}; },
                                            f};
    return d;
}

// A record with a single key, which adds a level to the JSON: the list sits at eq.simple.bands,
// not at eq.simple. Paths to one band therefore have five segments, as in
// "eq.simple.bands.0.gain".
const json::RecordDesc<EqBands>& record_descriptor(std::type_identity<EqBands>) {
    static const json::FieldDesc<EqBands> f[] = {field<&EqBands::bands>("bands", Presence::Required)};
    static const json::RecordDesc<EqBands> d{"struct EqBands", "struct EqBands with 1 element",
                                             [] { return EqBands{}; }, f};
    return d;
}

// Has the same three keys as DynamicsPair but is a type of its own, since its sets hold lists of
// bands instead of plain numbers. The path code handles it apart for the same reason.
const json::RecordDesc<EqState>& record_descriptor(std::type_identity<EqState>) {
    static const json::FieldDesc<EqState> f[] = {
        field<&EqState::mode>("mode", Presence::Required),
        field<&EqState::simple>("simple", Presence::Required),
        field<&EqState::advanced>("advanced", Presence::Required),
    };
    static const json::RecordDesc<EqState> d{"struct EqState", "struct EqState with 3 elements",
                                             [] { return EqState{}; }, f};
    return d;
}

const json::RecordDesc<DeEsser>& record_descriptor(std::type_identity<DeEsser>) {
    static const json::FieldDesc<DeEsser> f[] = {
        field<&DeEsser::enabled>("enabled", Presence::Required),
        field<&DeEsser::amount>("amount", Presence::Required),
    };
    static const json::RecordDesc<DeEsser> d{"struct DeEsser", "struct DeEsser with 2 elements",
                                             [] { return DeEsser{}; }, f};
    return d;
}

const json::RecordDesc<Exciter>& record_descriptor(std::type_identity<Exciter>) {
    static const json::FieldDesc<Exciter> f[] = {
        field<&Exciter::enabled>("enabled", Presence::Required),
        field<&Exciter::amount>("amount", Presence::Required),
        field<&Exciter::frequency>("frequency", Presence::Required),
    };
    static const json::RecordDesc<Exciter> d{"struct Exciter", "struct Exciter with 3 elements",
                                             [] { return Exciter{}; }, f};
    return d;
}

// All fifteen keys are read and written whatever the firmware. path_values() is narrower and lists
// twelve of them only for older firmware. A field added here is still reachable through
// path_value() by way of its fallback, but path_values() will not list it until it is added there.
const json::RecordDesc<BassEnhancement>& record_descriptor(std::type_identity<BassEnhancement>) {
    using B = BassEnhancement;
    static const json::FieldDesc<B> f[] = {
        field<&B::enabled>("enabled", Presence::Required),
        field<&B::preset>("preset", Presence::Required),
        field<&B::amount>("amount", Presence::Required),
        field<&B::drive>("drive", Presence::Required),
        field<&B::mix>("mix", Presence::Required),
        field<&B::attack>("attack", Presence::Required),
        field<&B::release>("release", Presence::Required),
        field<&B::threshold>("threshold", Presence::Required),
        field<&B::knee>("knee", Presence::Required),
        field<&B::makeupGain>("makeupGain", Presence::Required),
        field<&B::ratio>("ratio", Presence::Required),
        field<&B::cutoff>("cutoff", Presence::Required),
        field<&B::q>("q", Presence::Required),
        field<&B::lowerCutoff>("lowerCutoff", Presence::Required),
        field<&B::lowerQ>("lowerQ", Presence::Required),
    };
    static const json::RecordDesc<B> d{"struct BassEnhancement", "struct BassEnhancement with 15 elements",
                                       [] { return B{}; }, f};
    return d;
}

// ratio, makeupGain and mix belong to the JSON form in all cases, though path_values() lists them
// only for older firmware.
const json::RecordDesc<Subwoofer>& record_descriptor(std::type_identity<Subwoofer>) {
    static const json::FieldDesc<Subwoofer> f[] = {
        field<&Subwoofer::enabled>("enabled", Presence::Required),
        field<&Subwoofer::amount>("amount", Presence::Required),
        field<&Subwoofer::ratio>("ratio", Presence::Required),
        field<&Subwoofer::makeupGain>("makeupGain", Presence::Required),
        field<&Subwoofer::mix>("mix", Presence::Required),
    };
    static const json::RecordDesc<Subwoofer> d{"struct Subwoofer", "struct Subwoofer with 5 elements",
                                               [] { return Subwoofer{}; }, f};
    return d;
}

const json::RecordDesc<HeadphoneEqBand>& record_descriptor(std::type_identity<HeadphoneEqBand>) {
    static const json::FieldDesc<HeadphoneEqBand> f[] = {
        field<&HeadphoneEqBand::enabled>("enabled", Presence::Required),
        field<&HeadphoneEqBand::amount>("amount", Presence::Required),
    };
    static const json::RecordDesc<HeadphoneEqBand> d{"struct HeadphoneEqBand", "struct HeadphoneEqBand with 2 elements",
                                                     [] { return HeadphoneEqBand{}; }, f};
    return d;
}

// Three bands of one type under fixed names, not an array, so a path uses the name:
// "headphones.eq.mids.amount" has four segments and no index.
const json::RecordDesc<HeadphoneEq>& record_descriptor(std::type_identity<HeadphoneEq>) {
    static const json::FieldDesc<HeadphoneEq> f[] = {
        field<&HeadphoneEq::bass>("bass", Presence::Required),
        field<&HeadphoneEq::mids>("mids", Presence::Required),
        field<&HeadphoneEq::treble>("treble", Presence::Required),
    };
    static const json::RecordDesc<HeadphoneEq> d{"struct HeadphoneEq", "struct HeadphoneEq with 3 elements",
                                                 [] { return HeadphoneEq{}; }, f};
    return d;
}

// eq is the one key here marked Defaulted instead of Required. The count of 9 in the text still
// includes it.
const json::RecordDesc<Headphones>& record_descriptor(std::type_identity<Headphones>) {
    using H = Headphones;
    static const json::FieldDesc<H> f[] = {
        field<&H::level>("level", Presence::Required),
        field<&H::micOutputGain>("micOutputGain", Presence::Required),
        field<&H::headphoneType>("headphoneType", Presence::Required),
        field<&H::fxEnabled>("fxEnabled", Presence::Required),
        field<&H::micFromLoopback>("micFromLoopback", Presence::Required),
        field<&H::micMonitor>("micMonitor", Presence::Required),
        field<&H::micChannelsLinked>("micChannelsLinked", Presence::Required),
        field<&H::micClassCompliant>("micClassCompliant", Presence::Required),
        field<&H::eq>("eq", Presence::Defaulted),
    };
    static const json::RecordDesc<H> d{"struct Headphones", "struct Headphones with 9 elements", [] { return H{}; }, f};
    return d;
}

const json::RecordDesc<Controls>& record_descriptor(std::type_identity<Controls>) {
    static const json::FieldDesc<Controls> f[] = {
        field<&Controls::mono>("mono", Presence::Required),
        field<&Controls::balance>("balance", Presence::Required),
    };
    static const json::RecordDesc<Controls> d{"struct Controls", "struct Controls with 2 elements",
                                              [] { return Controls{}; }, f};
    return d;
}

// The three colours are nested Rgb records, each an object with r, g and b. colour_value() builds
// that same shape by hand for the path code, so a change to the Rgb keys has to be made in both
// places.
const json::RecordDesc<Lighting>& record_descriptor(std::type_identity<Lighting>) {
    using L = Lighting;
    static const json::FieldDesc<L> f[] = {
        field<&L::mode>("mode", Presence::Required),
        field<&L::colour1>("colour1", Presence::Required),
        field<&L::colour2>("colour2", Presence::Required),
        field<&L::speed>("speed", Presence::Required),
        field<&L::brightness>("brightness", Presence::Required),
        field<&L::meterSource>("meterSource", Presence::Required),
        field<&L::meterSensitivity>("meterSensitivity", Presence::Required),
        field<&L::muteMode>("muteMode", Presence::Required),
        field<&L::muteColour>("muteColour", Presence::Required),
        field<&L::suspendMode>("suspendMode", Presence::Required),
        field<&L::suspendBrightness>("suspendBrightness", Presence::Required),
    };
    static const json::RecordDesc<L> d{"struct Lighting", "struct Lighting with 11 elements", [] { return L{}; }, f};
    return d;
}

// The top-level record, which pulls in the descriptors above through its member types.
// hwWritesEnabled, subwoofer and controls are Defaulted and the other thirteen keys Required; the
// text counts all 16. The three identity keys connected, firmware and serial are part of the JSON
// but do not appear in path_values().
const json::RecordDesc<MicState>& record_descriptor(std::type_identity<MicState>) {
    using M = MicState;
    static const json::FieldDesc<M> f[] = {
        field<&M::connected>("connected", Presence::Required),
        field<&M::firmware>("firmware", Presence::Required),
        field<&M::serial>("serial", Presence::Required),
        field<&M::hwWritesEnabled>("hwWritesEnabled", Presence::Defaulted),
        field<&M::micGain>("micGain", Presence::Required),
        field<&M::suppressor>("suppressor", Presence::Required),
        field<&M::expander>("expander", Presence::Required),
        field<&M::compressor>("compressor", Presence::Required),
        field<&M::eq>("eq", Presence::Required),
        field<&M::deesser>("deesser", Presence::Required),
        field<&M::exciter>("exciter", Presence::Required),
        field<&M::bass>("bass", Presence::Required),
        field<&M::subwoofer>("subwoofer", Presence::Defaulted),
        field<&M::headphones>("headphones", Presence::Required),
        field<&M::controls>("controls", Presence::Defaulted),
        field<&M::lighting>("lighting", Presence::Required),
    };
    static const json::RecordDesc<M> d{"struct MicState", "struct MicState with 16 elements", [] { return M{}; }, f};
    return d;
}

// Reads one state from a reader the caller already has, so a state can be part of a larger
// document. from_text() below starts from a complete text and uses this for the content.
json::ReadResult<MicState> MicState::from_json(json::TextReader& r) { return json::Codec<MicState>::text(r); }

json::ReadResult<MicState> MicState::from_text(std::string_view text) {
    return json::read_text_document<MicState>(text, [](json::TextReader& r) { return from_json(r); });
}

// ---- writing (from the descriptors above) -------------------------------------------------

namespace {

// Templated over the writer so that the text form and the tree form go through the same codec call
// and cannot come to list different fields.
template <class W>
void write_state(W& w, const MicState& s) {
    json::Codec<MicState>::write(w, s);
}

}  // namespace

void write_json(json::Writer& w, const MicState& s) { write_state(w, s); }
void write_json(json::TreeWriter& w, const MicState& s) { write_state(w, s); }

// Appends to `out` and keeps what is already there; a caller that reuses a string has to clear it
// first. The JSON is built in a separate writer, so if writing throws, `out` is left as it was.
void MicState::to_json_compact(std::string& out) const {
    json::Writer w(json::Layout::Compact, 4096);
    write_state(w, *this);
    out += w.text();
}

std::string MicState::to_json_compact() const {
    std::string out;
    to_json_compact(out);
    return out;
}

nlohmann::json MicState::to_value() const { return json::record_tree(*this); }

// Takes red from the lowest byte, then green, then blue, and ignores the top byte. For example
// 0x00FF8040 gives r = 0x40 = 64, g = 0x80 = 128 and b = 0xFF = 255.
nlohmann::json colour_value(std::uint32_t packed) {
    nlohmann::json o = nlohmann::json::object();
    o["r"] = packed & 0xFF;
    o["g"] = (packed >> 8) & 0xFF;
    o["b"] = (packed >> 16) & 0xFF;
    return o;
}

// ---- paths ------------------------------------------------------------------------------

namespace {

// Decimal digits with an optional leading plus, nothing else.
std::optional<std::uint64_t> array_index(std::string_view s) {
    // One plus is dropped, so "+2" means 2, while "+" alone leaves nothing and is refused, as is
    // "++2". Leading zeros pass: "007" is 7.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, because an unsigned sum would wrap silently and
        // could land on a valid index. The largest value is 18446744073709551615: with v =
        // 1844674407370955161 a next digit of 5 gives a limit equal to v and passes, while 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// JSON has no form for NaN or infinity, so those become null. Other values are widened to double
// exactly, which means 0.1f is stored as about 0.100000001 and does not compare equal to the
// double 0.1.
nlohmann::json f32_value(float v) { return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(); }

// The reverse of colour_value(): r = 64, g = 128, b = 255 packs to 0xFF8040. The two must agree on
// the byte order, since the lighting paths run every colour through both.
std::uint32_t pack(const Rgb& c) { return std::uint32_t(c.r) | std::uint32_t(c.g) << 8 | std::uint32_t(c.b) << 16; }

}  // namespace

// Walks the tree one dotted segment at a time: a segment is a key in an object and a decimal index
// in an array. The result points into `root`, so it is valid only while `root` lives and is not
// changed; null means the path leads nowhere. A key that itself contains a dot cannot be reached.
const nlohmann::json* find_path(const nlohmann::json& root, std::string_view path) {
    const nlohmann::json* cur = &root;
    std::size_t start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        // The last segment runs to the end of the path. An empty path, or two dots in a row,
        // yields an empty segment, which is looked up as an empty key and is refused as an array
        // index.
        const std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (cur->is_object()) {
            auto it = cur->find(seg);
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else if (cur->is_array()) {
            auto idx = array_index(seg);
            // The index is compared at 64 bits before it is narrowed to size_t, so a huge index is
            // refused instead of being cut down to a small one.
            if (!idx || *idx >= cur->size()) return nullptr;
            cur = &(*cur)[static_cast<std::size_t>(*idx)];
        } else {
            // A number, string, boolean or null has nothing below it, yet a segment is still to be
            // resolved, as with "micGain.x".
            return nullptr;
        }
        // Checked after the step, so the last segment is resolved before the value is returned.
        if (dot == std::string_view::npos) return cur;
        start = dot + 1;
    }
}

// Converts the whole state for one value, which makes it the costly route, but it can reach
// whatever the descriptors write, including whole sections such as "lighting". A failed conversion
// gives none, the same answer as an unknown path.
std::optional<nlohmann::json> MicState::get_path(std::string_view path) const {
    nlohmann::json root;
    try {
        root = to_value();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Returns a copy, since the tree that the pointer leads into is destroyed when this function
    // ends.
    if (const auto* v = find_path(root, path)) return *v;
    return std::nullopt;
}

namespace {

// Splits on dots and returns at least one element: an empty path gives one empty segment and "a."
// gives "a" and an empty one. The caller may therefore read seg[0] without a check. The views
// borrow from `path`, which has to outlive them.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        out.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// Reads one field of the simple or advanced set, for the expander and the compressor alike. None
// means the set or the field name is not known here, and the caller then goes on to the general
// look-up.
template <class Set>
std::optional<nlohmann::json> dynamics_value(const DynamicsPair<Set>& p, std::string_view set, std::string_view f) {
    const Set* s = set == "simple" ? &p.simple : set == "advanced" ? &p.advanced : nullptr;
    if (!s) return std::nullopt;
    if (f == "enabled") return nlohmann::json(s->enabled);
    if (f == "threshold") return f32_value(s->threshold);
    if (f == "ratio") return f32_value(s->ratio);
    if (f == "attack") return f32_value(s->attack);
    if (f == "release") return f32_value(s->release);
    // The branch has to be decided at compile time: Expander has no makeupGain, so an ordinary
    // `if` would not compile for it.
    if constexpr (std::is_same_v<Set, Compressor>) {
        if (f == "makeupGain") return f32_value(s->makeupGain);
    }
    return std::nullopt;
}

}  // namespace

// Sorts paths by their number of segments and then by section, reading members directly so that a
// common look-up does not build a tree. What matches no case falls out of the branches to
// get_path() at the end. Two cases return none at once instead: absent controls and a band index
// that is out of range.
std::optional<nlohmann::json> MicState::path_value(std::string_view path) const {
    using nlohmann::json;
    const auto seg = segments(path);
    const std::string_view head = seg[0];
    if (seg.size() == 1 && head == "micGain") return json(micGain);
    // Two segments name a field directly inside a section. A name not matched here, such as
    // "eq.simple", which is a whole record, drops through to the general look-up.
    if (seg.size() == 2) {
        const std::string_view f = seg[1];
        if (head == "suppressor") {
            if (f == "enabled") return json(suppressor.enabled);
            if (f == "amount") return f32_value(suppressor.amount);
            if (f == "style") return json(suppressor.style);
            if (f == "sensitivity") return f32_value(suppressor.sensitivity);
            if (f == "adaptTime") return f32_value(suppressor.adaptTime);
        } else if (f == "mode" && head == "expander") {
            return json(expander.mode);
        } else if (f == "mode" && head == "compressor") {
            return json(compressor.mode);
        } else if (f == "mode" && head == "eq") {
            return json(eq.mode);
        } else if (head == "deesser") {
            if (f == "enabled") return json(deesser.enabled);
            if (f == "amount") return f32_value(deesser.amount);
        } else if (head == "exciter") {
            if (f == "enabled") return json(exciter.enabled);
            if (f == "amount") return f32_value(exciter.amount);
            if (f == "frequency") return f32_value(exciter.frequency);
        } else if (head == "bass") {
            const auto& b = bass;
            if (f == "enabled") return json(b.enabled);
            if (f == "preset") return json(b.preset);
            // The thirteen float fields share one table of names and values in place of a chain of
            // tests. It covers them for every firmware, unlike path_values().
            const std::pair<std::string_view, float> floats[] = {
                {"amount", b.amount}, {"drive", b.drive}, {"mix", b.mix}, {"attack", b.attack},
                {"release", b.release}, {"threshold", b.threshold}, {"knee", b.knee}, {"makeupGain", b.makeupGain},
                {"ratio", b.ratio}, {"cutoff", b.cutoff}, {"q", b.q}, {"lowerCutoff", b.lowerCutoff}, {"lowerQ", b.lowerQ}};
            for (const auto& [k, v] : floats)
                if (k == f) return f32_value(v);
        } else if (head == "subwoofer") {
            if (f == "enabled") return json(subwoofer.enabled);
            // Given to json as stored, while the amounts of suppressor, deesser, exciter and bass
            // go through f32_value().
            if (f == "amount") return json(subwoofer.amount);
            if (f == "ratio") return f32_value(subwoofer.ratio);
            if (f == "makeupGain") return f32_value(subwoofer.makeupGain);
            if (f == "mix") return f32_value(subwoofer.mix);
        } else if (head == "headphones") {
            const auto& h = headphones;
            if (f == "level") return f32_value(h.level);
            if (f == "micOutputGain") return f32_value(h.micOutputGain);
            if (f == "headphoneType") return json(h.headphoneType);
            if (f == "fxEnabled") return json(h.fxEnabled);
            if (f == "micFromLoopback") return json(h.micFromLoopback);
            if (f == "micMonitor") return f32_value(h.micMonitor);
            if (f == "micChannelsLinked") return json(h.micChannelsLinked);
            if (f == "micClassCompliant") return json(h.micClassCompliant);
        } else if (head == "controls") {
            // The reads below dereference controls, so an empty one has to leave first.
            if (!controls) return std::nullopt;
            if (f == "mono") return json(controls->mono);
            if (f == "balance") return json(controls->balance);
        } else if (head == "lighting") {
            const auto& l = lighting;
            if (f == "mode") return json(l.mode);
            // Packing and unpacking gives the object form with r, g and b. A single channel, as in
            // "lighting.colour1.r", has three segments, is not matched here and is answered by the
            // general look-up.
            if (f == "colour1") return colour_value(pack(l.colour1));
            if (f == "colour2") return colour_value(pack(l.colour2));
            if (f == "speed") return json(l.speed);
            if (f == "brightness") return json(l.brightness);
            if (f == "meterSource") return json(l.meterSource);
            if (f == "meterSensitivity") return f32_value(l.meterSensitivity);
            if (f == "muteMode") return json(l.muteMode);
            if (f == "muteColour") return colour_value(pack(l.muteColour));
            if (f == "suspendMode") return json(l.suspendMode);
            if (f == "suspendBrightness") return json(l.suspendBrightness);
        }
    } else if (seg.size() == 3 && (head == "expander" || head == "compressor")) {
        // For "compressor.advanced.ratio", seg[1] picks the set and seg[2] the field. An empty
        // result is not returned, so the general look-up gets its turn.
        if (auto v = head == "expander" ? dynamics_value(expander, seg[1], seg[2]) : dynamics_value(compressor, seg[1], seg[2]))
            return v;
    } else if (seg.size() == 4 && head == "headphones" && seg[1] == "eq") {
        // An unknown band name leaves a null pointer, and both tests below check it before use.
        const HeadphoneEqBand* b = seg[2] == "bass" ? &headphones.eq.bass : seg[2] == "mids" ? &headphones.eq.mids
                                   : seg[2] == "treble" ? &headphones.eq.treble : nullptr;
        if (b && seg[3] == "enabled") return json(b->enabled);
        if (b && seg[3] == "amount") return f32_value(b->amount);
    } else if (seg.size() == 5 && head == "eq" && seg[2] == "bands" && (seg[1] == "simple" || seg[1] == "advanced")) {
        const auto& list = (seg[1] == "simple" ? eq.simple : eq.advanced).bands;
        auto idx = array_index(seg[3]);
        // The list's own size is the limit here, not kEqBands. For "eq.simple.bands.3.gain" the
        // list needs at least four bands.
        if (!idx || *idx >= list.size()) return std::nullopt;
        const EqBand& b = list[static_cast<std::size_t>(*idx)];
        const std::string_view f = seg[4];
        if (f == "enabled") return json(b.enabled);
        if (f == "kind") return json(b.kind);
        if (f == "frequency") return f32_value(b.frequency);
        if (f == "gain") return f32_value(b.gain);
        if (f == "q") return f32_value(b.q);
    }
    // Keeps path_value() complete: a field that is in the descriptors but has no direct case above
    // is found here, only more slowly.
    return get_path(path);
}

// Only the major and minor numbers enter the decision, so versions that differ further down are
// treated alike. The boundary itself is kept in beacn::new_numbering().
bool firmware_older_than_1_3(std::string_view firmware) {
    const auto v = beacn::parse_firmware_version(firmware);
    return !beacn::new_numbering(v.major, v.minor);
}

// Lists the settings as pairs in a fixed order, with each mode after the sets it belongs to and a
// band's enabled after its other fields. A caller that walks the list sees that order, so moving a
// line changes it. The list is narrower than path_value(): besides the identity fields and
// hwWritesEnabled, it leaves out headphones.micClassCompliant.
std::vector<PathValue> MicState::path_values() const {
    const bool older = firmware_older_than_1_3(firmware);
    std::vector<PathValue> out;
    // Only a reservation, not a limit. Without bands there are 61 entries when controls is
    // present, and 82 for older firmware; each band adds five.
    out.reserve(180);
    // Taking json by value lets booleans, numbers and enabled flags convert on the call. Floats
    // are passed through f32_value() first, so a non-finite one arrives as a real null.
    auto add = [&](std::string path, nlohmann::json v) { out.emplace_back(std::move(path), std::move(v)); };

    add("micGain", micGain);
    add("suppressor.enabled", suppressor.enabled);
    add("suppressor.amount", f32_value(suppressor.amount));
    add("suppressor.style", suppressor.style);
    add("suppressor.sensitivity", f32_value(suppressor.sensitivity));
    add("suppressor.adaptTime", f32_value(suppressor.adaptTime));

    // std::pair deduces const char* for the names, so "simple" and "advanced" give the same pair
    // type despite their different lengths, which the braced list needs. The sets are held by
    // pointer and not copied.
    for (const auto& [name, set] : {std::pair{"simple", &expander.simple}, std::pair{"advanced", &expander.advanced}}) {
        const std::string p = std::string("expander.") + name + ".";
        add(p + "enabled", set->enabled);
        add(p + "threshold", f32_value(set->threshold));
        add(p + "ratio", f32_value(set->ratio));
        add(p + "attack", f32_value(set->attack));
        add(p + "release", f32_value(set->release));
    }
    add("expander.mode", expander.mode);

    for (const auto& [name, set] :
         {std::pair{"simple", &compressor.simple}, std::pair{"advanced", &compressor.advanced}}) {
        const std::string p = std::string("compressor.") + name + ".";
        add(p + "enabled", set->enabled);
        add(p + "threshold", f32_value(set->threshold));
        add(p + "ratio", f32_value(set->ratio));
        add(p + "attack", f32_value(set->attack));
        add(p + "release", f32_value(set->release));
        add(p + "makeupGain", f32_value(set->makeupGain));
    }
    add("compressor.mode", compressor.mode);

    for (const auto& [name, set] : {std::pair{"simple", &eq.simple}, std::pair{"advanced", &eq.advanced}}) {
        // Both limits count: a short list yields only the bands it has, and bands past kEqBands
        // are left out even though path_value() would still answer for them.
        for (std::size_t i = 0; i < set->bands.size() && i < kEqBands; ++i) {
            const auto& band = set->bands[i];
            // The index is written in plain decimal from zero, as in "eq.advanced.bands.0.", which
            // is the form array_index() reads back.
            const std::string p = std::string("eq.") + name + ".bands." + std::to_string(i) + ".";
            add(p + "kind", band.kind);
            add(p + "frequency", f32_value(band.frequency));
            add(p + "gain", f32_value(band.gain));
            add(p + "q", f32_value(band.q));
            add(p + "enabled", band.enabled);
        }
    }
    add("eq.mode", eq.mode);

    add("deesser.enabled", deesser.enabled);
    add("deesser.amount", f32_value(deesser.amount));
    add("exciter.enabled", exciter.enabled);
    add("exciter.amount", f32_value(exciter.amount));
    add("exciter.frequency", f32_value(exciter.frequency));

    add("bass.enabled", bass.enabled);
    add("bass.preset", bass.preset);
    add("bass.amount", f32_value(bass.amount));
    // Newer firmware gets only enabled, preset and amount for this section; these twelve detail
    // values are added for older firmware alone. They remain in the state and in its JSON either
    // way.
    if (older) {
        add("bass.attack", f32_value(bass.attack));
        add("bass.release", f32_value(bass.release));
        add("bass.threshold", f32_value(bass.threshold));
        add("bass.knee", f32_value(bass.knee));
        add("bass.makeupGain", f32_value(bass.makeupGain));
        add("bass.ratio", f32_value(bass.ratio));
        add("bass.cutoff", f32_value(bass.cutoff));
        add("bass.q", f32_value(bass.q));
        add("bass.lowerCutoff", f32_value(bass.lowerCutoff));
        add("bass.lowerQ", f32_value(bass.lowerQ));
        add("bass.drive", f32_value(bass.drive));
        add("bass.mix", f32_value(bass.mix));
    }

    add("subwoofer.enabled", subwoofer.enabled);
    add("subwoofer.amount", subwoofer.amount);
    // The same split as for bass: three further values for older firmware only.
    if (older) {
        add("subwoofer.ratio", f32_value(subwoofer.ratio));
        add("subwoofer.makeupGain", f32_value(subwoofer.makeupGain));
        add("subwoofer.mix", f32_value(subwoofer.mix));
    }

    const auto& h = headphones;
    add("headphones.level", f32_value(h.level));
    add("headphones.micOutputGain", f32_value(h.micOutputGain));
    add("headphones.headphoneType", h.headphoneType);
    add("headphones.fxEnabled", h.fxEnabled);
    add("headphones.micFromLoopback", h.micFromLoopback);
    add("headphones.micMonitor", f32_value(h.micMonitor));
    add("headphones.micChannelsLinked", h.micChannelsLinked);
    // Adds six entries, enabled and amount for each of the three bands, again only for older
    // firmware.
    if (older) {
        for (const auto& [name, band] : {std::pair{"bass", &h.eq.bass}, std::pair{"mids", &h.eq.mids},
                                         std::pair{"treble", &h.eq.treble}}) {
            add(std::string("headphones.eq.") + name + ".enabled", band->enabled);
            add(std::string("headphones.eq.") + name + ".amount", f32_value(band->amount));
        }
    }

    // Without controls there are no entries at all, not entries holding null, so a caller cannot
    // count on finding these two paths.
    if (controls) {
        add("controls.mono", controls->mono);
        add("controls.balance", controls->balance);
    }

    const auto& l = lighting;
    add("lighting.mode", l.mode);
    // A colour is one entry whose value is an object with r, g and b, so the three channels always
    // travel together.
    add("lighting.colour1", colour_value(pack(l.colour1)));
    add("lighting.colour2", colour_value(pack(l.colour2)));
    add("lighting.speed", l.speed);
    add("lighting.brightness", l.brightness);
    add("lighting.meterSource", l.meterSource);
    add("lighting.meterSensitivity", f32_value(l.meterSensitivity));
    add("lighting.muteMode", l.muteMode);
    add("lighting.muteColour", colour_value(pack(l.muteColour)));
    add("lighting.suspendMode", l.suspendMode);
    add("lighting.suspendBrightness", l.suspendBrightness);
    return out;
}
}  // namespace bnk::device
