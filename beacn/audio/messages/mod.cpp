/*
 * Joins the separate message groups into one Message type that can be printed, encoded, decoded
 * and listed. Outgoing calls visit the variant and reach the overload for the group it holds; an
 * incoming reply is dispatched on its first byte and the result is lifted back into a Message.
 * Printing first builds a small tree of nodes, which is then written in a compact or an indented
 * layout. Getter lists are gathered group by group for a device type and firmware.
 */
#include "beacn/audio/messages/mod.hpp"

#include <charconv>
#include <cmath>

namespace beacn {

// --- enumeration names -----------------------------------------------------------

#define BEACN_NAMES(Name, ...)                                                                   \
    std::string_view enum_member_name_##Name(std::uint32_t code) {                               \
        struct E {                                                                               \
            std::uint32_t code;                                                                  \
            std::string_view name;                                                               \
        };                                                                                       \
        static constexpr E table[] = {__VA_ARGS__};                                              \
        for (const auto& e : table)                                                              \
            if (e.code == code) return e.name;                                                   \
        return {};                                                                               \
    }                                                                                            \
    bool enum_valid_##Name(std::uint32_t code) { return !enum_member_name_##Name(code).empty(); }

// Each use defines a name lookup and a validity test over one table. An unlisted code gives an
// empty name, which is also what marks it invalid, so a listed name must not be empty. Codes may
// have gaps, as the table is searched, not indexed.
BEACN_NAMES(ProcessingMode, {0, "Simple"}, {1, "Advanced"})
BEACN_NAMES(EQBand, {0, "Band1"}, {1, "Band2"}, {2, "Band3"}, {3, "Band4"}, {4, "Band5"}, {5, "Band6"}, {6, "Band7"},
            {7, "Band8"}, {8, "Band9"})
BEACN_NAMES(HeadphoneSide, {0, "Left"}, {1, "Right"})
BEACN_NAMES(HPEQBand, {0, "Bass"}, {1, "Mids"}, {2, "Treble"})
BEACN_NAMES(EQBandType, {0, "NotSet"}, {1, "LowPassFilter"}, {2, "HighPassFilter"}, {3, "NotchFilter"},
            {4, "BellBand"}, {5, "LowShelf"}, {6, "HighShelf"})
BEACN_NAMES(BassPreset, {0, "Preset1"}, {1, "Preset2"}, {2, "Preset3"}, {3, "Preset4"})
BEACN_NAMES(LightingMode, {0, "Solid"}, {1, "Spectrum"}, {2, "Gradient"}, {5, "ReactiveRing"}, {6, "ReactiveMeterUp"},
            {7, "ReactiveMeterDown"}, {10, "SparkleRandom"}, {11, "SparkleMeter"})
BEACN_NAMES(StudioLightingMode, {0, "Solid"}, {5, "PeakMeter"}, {13, "SolidSpectrum"})
BEACN_NAMES(LightingMeterSource, {0, "Microphone"}, {1, "Headphones"})
BEACN_NAMES(LightingMuteMode, {0, "Nothing"}, {1, "Solid"}, {2, "Off"})
BEACN_NAMES(LightingSuspendMode, {0, "Nothing"}, {1, "Off"}, {2, "Brightness"})
BEACN_NAMES(SuppressorStyle, {0, "Instant"}, {1, "Adaptive"}, {2, "Snapshot"})
BEACN_NAMES(HeadphoneOutputType, {0, "LineLevel"}, {1, "NormalPower"}, {2, "HighImpedance"}, {3, "InEarMonitors"})

// --- numbers ------------------------------------------------------------------------

std::string float_text(float v) {
    // The special values go first because their text has no exponent for the parsing below to
    // find.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Negative zero compares equal to zero, so the sign bit has to be asked for.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision argument to_chars writes the shortest digits that read back as the same
    // float, so 0.1f prints as 0.1 and not as a long expansion.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    // The sign moves to the output first, so the steps below deal with bare digits.
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    // Split into digits and exponent: 1234.5 arrives as 1.2345e+03 and becomes digits "12345" with
    // exp 3.
    const auto e_pos = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(s.data() + e_pos + 1 + (s[e_pos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
    const float mag = std::fabs(v);
    // Very large and very small magnitudes keep an exponent, without plus sign or padding: 1e20
    // gives "1e20" and 0.000015 gives "1.5e-5".
    if (mag >= 1e16f || mag < 1e-4f) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(exp);
        return out;
    }
    if (exp >= 0) {
        const auto int_len = static_cast<std::size_t>(exp) + 1;
        // Too few digits to reach the point, so zeros are added: 600 has digit "6" and exp 2,
        // int_len 3, giving "600.0". The ".0" keeps whole floats distinct from integers.
        if (digits.size() <= int_len) {
            out += digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            // With exp 3 the point goes after four digits, so "12345" becomes "1234.5".
            out += digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    } else {
        // An exponent of -2 needs one zero after the point: 0.05 is digit "5", giving "0.05".
        out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return out;
}

// --- text form ----------------------------------------------------------------------

namespace {

// One piece of the printed form: a head text, optionally followed by bracketed children. Both
// layouts are written from the same tree, so they cannot differ in content.
struct Node {
    std::string head;
    std::vector<Node> kids;
    bool list = false;   // written with brackets even when empty
    bool brace = false;  // a record: "Name { a: 1 }"
};

Node leaf(std::string s) { return Node{std::move(s), {}, false, false}; }

// Writes a node on one line, children separated by commas. Children of a node without the list
// flag are not printed.
void compact(const Node& n, std::string& out) {
    out += n.head;
    if (!n.list) return;
    out += n.brace ? " { " : "(";
    for (std::size_t i = 0; i < n.kids.size(); ++i) {
        if (i) out += ", ";
        compact(n.kids[i], out);
    }
    out += n.brace ? " }" : ")";
}

// Writes one child per line, with a comma after the last one too. The caller has already indented
// the head, so only child lines and the closing bracket get padding here.
void expanded(const Node& n, std::string& out, std::size_t indent) {
    out += n.head;
    if (!n.list) return;
    out += n.brace ? " {\n" : "(\n";
    for (const auto& k : n.kids) {
        out += std::string(indent + 4, ' ');
        expanded(k, out, indent + 4);
        out += ",\n";
    }
    out += std::string(indent, ' ');
    out += n.brace ? "}" : ")";
}

// Falls back to the number, so an unlisted code still shows up in the text.
std::string name_or_number(EnumNameFn fn, std::uint32_t code) {
    auto n = fn(code);
    return n.empty() ? std::to_string(code) : std::string(n);
}

Node rgba_node(RGBA c) {
    return Node{"RGBA",
                {leaf("red: " + std::to_string(c.red)), leaf("green: " + std::to_string(c.green)),
                 leaf("blue: " + std::to_string(c.blue)), leaf("alpha: " + std::to_string(c.alpha))},
                true,
                true};
}

// Raw is the same 32-bit word for each kind of value, and p.kind decides how the bits are read.
// Numbers are wrapped in their type name, while booleans and enumerations stand alone.
Node value_node(const ParamInfo& p, std::uint32_t raw) {
    switch (p.kind) {
        case ValueKind::F32: return Node{std::string(p.type_name), {leaf(float_text(std::bit_cast<float>(raw)))}, true};
        case ValueKind::I32:
            return Node{std::string(p.type_name), {leaf(std::to_string(static_cast<std::int32_t>(raw)))}, true};
        case ValueKind::U32: return Node{std::string(p.type_name), {leaf(std::to_string(raw))}, true};
        case ValueKind::Bool: return leaf(raw != 0 ? "true" : "false");
        case ValueKind::Enum: return leaf(name_or_number(p.enum_name, raw));
        case ValueKind::Rgba: return rgba_node(ValueTraits<RGBA>::from(raw));
    }
    return leaf("?");
}

template <class G>
Node group_node(const G& g) {
    const ParamInfo& p = g.info();
    Node n{std::string(g.is_set() ? p.set_name : p.get_name), {}, false};
    // Address parts come before the value, addr1 ahead of addr2; the shape says how many there are
    // and which enumeration names them.
    switch (p.shape) {
        case AddrShape::None: break;
        case AddrShape::Mode: n.kids.push_back(leaf(name_or_number(&enum_member_name_ProcessingMode, g.addr1))); break;
        case AddrShape::ModeBand:
            n.kids.push_back(leaf(name_or_number(&enum_member_name_ProcessingMode, g.addr1)));
            n.kids.push_back(leaf(name_or_number(&enum_member_name_EQBand, g.addr2)));
            break;
        case AddrShape::SideBand:
            n.kids.push_back(leaf(name_or_number(&enum_member_name_HeadphoneSide, g.addr1)));
            n.kids.push_back(leaf(name_or_number(&enum_member_name_EQBand, g.addr2)));
            break;
        case AddrShape::HPBand: n.kids.push_back(leaf(name_or_number(&enum_member_name_HPEQBand, g.addr1))); break;
    }
    // A getter carries no value, so its raw word is left out of the text.
    if (g.is_set()) n.kids.push_back(value_node(p, g.raw));
    // With neither address nor value the node prints as a bare name, without empty brackets.
    n.list = !n.kids.empty();
    return n;
}

Node message_node(const Message& m) {
    return std::visit([](const auto& g) { return Node{std::string(g.name), {group_node(g)}, true}; }, m);
}

// Indexed by the Group number, so the order must follow that enumeration; the counts in
// set_variant_count rely on the same order.
constexpr std::string_view kGroupNames[] = {"BassEnhancement", "Compressor", "DeEsser",   "EQMicrophone", "EQHeadphones",
                                            "EQHPLegacy",      "Exciter",    "Expander",  "Headphones",   "Lighting",
                                            "MicSetup",        "Subwoofer",  "Suppressor", "Controls"};

}  // namespace

std::string_view to_string(Group g) { return kGroupNames[static_cast<std::size_t>(g)]; }

std::string to_string(const Message& m) {
    std::string out;
    compact(message_node(m), out);
    return out;
}

std::string to_string_expanded(const Message& m) {
    std::string out;
    expanded(message_node(m), out, 0);
    return out;
}

std::string to_string(RGBA c) {
    std::string out;
    compact(rgba_node(c), out);
    return out;
}

// The index covers set and get forms of a group: the set forms come first, then the getters.
std::size_t variant_index(const Message& m) {
    return std::visit([](const auto& g) { return g.index(); }, m);
}

std::size_t set_variant_count(Group g) {
    static constexpr std::size_t counts[] = {
        BassEnhancement::param_count, Compressor::param_count, DeEsser::param_count,   EQMicrophone::param_count,
        EQHeadphones::param_count,    EQHPLegacy::param_count, Exciter::param_count,   Expander::param_count,
        Headphones::param_count,      Lighting::param_count,   MicSetup::param_count,  Subwoofer::param_count,
        Suppressor::param_count,      Controls::param_count};
    return counts[static_cast<std::size_t>(g)];
}

// Expander has 6 parameters, so its indices 0 to 5 are set forms and those from 6 on are getters.
bool is_set(const Message& m) { return variant_index(m) < set_variant_count(group_of(m)); }

// Gives the set name for a getter too, so both forms of a parameter share one name.
std::string_view parameter_name(const Message& m) {
    return std::visit([](const auto& g) { return g.info().set_name; }, m);
}

// --- translation ----------------------------------------------------------------------

Result<std::uint32_t> parameter_key(const Message& m, const FirmwareVersion& fw) {
    // The lambda is instantiated for each group type, and overload resolution picks that group's
    // own function.
    return std::visit([&](const auto& g) { return parameter_key(g, fw); }, m);
}

Result<std::uint32_t> parameter_value(const Message& m, std::uint32_t major, std::uint32_t minor) {
    return std::visit([&](const auto& g) { return parameter_value(g, major, minor); }, m);
}

namespace {
template <class G>
Result<Message> lift(Result<G> r) {
    // Keeps the group decoder's error text; a success is wrapped in the common type.
    if (!r) return std::unexpected(r.error());
    return Message(*r);
}
}  // namespace

Result<Message> decode_reply(std::span<const std::uint8_t> reply, bool studio, const FirmwareVersion& fw) {
    // The length is checked before any indexing, since a span does no bounds check of its own
    // here.
    if (reply.size() != 8) return refuse("Invalid Response Length Received");
    const std::uint8_t group = reply[0], param = reply[1], sub = reply[2];
    // The value is little-endian in bytes 4 to 7, and byte 3 is not read. Bytes 00 00 C8 42 give
    // 0x42C80000, which is 100.0 as a float. Widening each byte first keeps the shift by 24 out of
    // the sign bit of int.
    const std::uint32_t value = std::uint32_t(reply[4]) | std::uint32_t(reply[5]) << 8 | std::uint32_t(reply[6]) << 16 |
                                std::uint32_t(reply[7]) << 24;
    switch (group) {
        case 0: return lift(decode_headphones(param, sub, value, studio));
        case 1: return lift(decode_lighting(param, sub, value, studio));
        case 2: return lift(decode_eq_microphone(param, sub, value, fw));
        case 3:
            // Two groups share number 3, and the firmware alone tells them apart: late versions
            // use the nine-band equaliser, earlier ones the three-band one.
            if (late_firmware(fw)) return lift(decode_eq_headphones(param, sub, value));
            return lift(decode_eq_hp_legacy(param, sub, value));
        case 4: return lift(decode_bass_enhancement(param, sub, value, fw));
        case 5: return lift(decode_compressor(param, sub, value));
        case 6: return lift(decode_deesser(param, sub, value));
        case 7: return lift(decode_exciter(param, sub, value));
        case 8: return lift(decode_expander(param, sub, value));
        case 9: return lift(decode_suppressor(param, sub, value));
        case 10: return lift(decode_mic_setup(param, sub, value, studio));
        case 11: return lift(decode_subwoofer(param, sub, value, fw));
        case 12: return lift(decode_controls(param, sub, value));
        default: return refuse("Not Found!");
    }
}

namespace {
template <class G>
std::vector<Message> lift_list(const std::vector<G>& v) {
    // Converts element by element, as a vector of one group is not a vector of Message.
    return std::vector<Message>(v.begin(), v.end());
}
template <class G>
Result<std::vector<Message>> lift_list(const Result<std::vector<G>>& v) {
    // The overload for lists that may fail: the error is passed on, and a good list goes through
    // the plain version.
    if (!v) return std::unexpected(v.error());
    return lift_list(*v);
}
}  // namespace

Result<std::vector<Message>> beacn_getter_list(Group g, DeviceType kind, const FirmwareVersion& fw) {
    // Some lists are fixed, while others depend on the device, the firmware or both. An empty list
    // is a success and means the group has nothing to request.
    switch (g) {
        case Group::BassEnhancement: return lift_list(bass_enhancement_getters(fw));
        case Group::Compressor: return lift_list(compressor_getters());
        case Group::DeEsser: return lift_list(deesser_getters());
        case Group::EQMicrophone: return lift_list(eq_microphone_getters());
        case Group::EQHeadphones: return lift_list(eq_headphones_getters(fw));
        case Group::EQHPLegacy: return lift_list(eq_hp_legacy_getters(fw));
        case Group::Exciter: return lift_list(exciter_getters());
        case Group::Expander: return lift_list(expander_getters());
        case Group::Headphones: return lift_list(headphones_getters(kind, fw));
        case Group::Lighting: return lift_list(lighting_getters(kind));
        case Group::MicSetup: return lift_list(mic_setup_getters(kind));
        case Group::Subwoofer: return lift_list(subwoofer_getters(fw));
        case Group::Suppressor: return lift_list(suppressor_getters());
        case Group::Controls: return lift_list(controls_getters(fw));
    }
    // Reached only for a number that is not a named group; it yields an empty list.
    return std::vector<Message>{};
}

Result<std::vector<Message>> whole_device_getters(DeviceType kind, const FirmwareVersion& fw) {
    std::vector<Message> out;
    // Walks the groups in enumeration order, which is therefore the order of the requests.
    for (std::size_t i = 0; i < kGroupCount; ++i) {
        auto list = beacn_getter_list(static_cast<Group>(i), kind, fw);
        // One refusal discards what was gathered so far. For a device that is not an audio device
        // the headphone list refuses, so the whole call fails.
        if (!list) return std::unexpected(list.error());
        out.insert(out.end(), list->begin(), list->end());
    }
    return out;
}

}  // namespace beacn
