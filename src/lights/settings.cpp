/*
 * Defines how the lights settings are read from JSON, checked, repaired and saved. Each
 * record_descriptor ties a record's keys to their rules, and keys with side effects or formats of
 * their own point to the small functions above them. Bad input is met in two ways: the key
 * functions and parsers refuse it with a message, while normalise quietly drops it or puts a
 * usable value in its place. Both ways check device addresses with parse_lan_address, which
 * accepts only this machine and local networks. On saving, the Hue username goes to the key store
 * and is left out of the file text.
 */
#include "lights/settings.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "json/key_rules.hpp"
#include "json/reader.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "platform/credentials.hpp"
#include "settings_files/files.hpp"

namespace bnk::lights {

using nlohmann::json;

namespace {

// std::clamp would return NaN as it is, so NaN becomes the lower bound.
float clampf(float v, float lo, float hi) {
    if (std::isnan(v)) return lo;
    return std::clamp(v, lo, hi);
}

bool host_ok(const std::string& h) { return parse_lan_address(h).has_value(); }

std::string trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Accepts 10/8, 127/8, 169.254/16, 172.16/12 and 192.168/16. The shifts need host byte order,
// hence ntohl. For 172.20.x.x the top 12 bits are 0xAC1 and match; 172.32.x.x gives 0xAC2 and does
// not.
bool v4_on_lan(const in_addr& a) {
    const std::uint32_t x = ntohl(a.s_addr);
    return (x >> 24) == 10 || (x >> 24) == 127 || (x >> 16) == 0xA9FE || (x >> 20) == 0xAC1 || (x >> 16) == 0xC0A8;
}

}  // namespace

namespace bj = bnk::json;

// ---- what each key takes ----

namespace {

// A number as sent, within the range.
constexpr bj::KeyTexts kRange{"{0} must be a number", "{0} must be between {1} and {2}"};

Result<std::vector<OscTarget>> targets_value(std::string_view, const json& v) {
    if (!v.is_array()) return fail("osc.targets must be a list like [\"127.0.0.1:9000\"]");
    // Tested before any entry is parsed. normalise uses the same limit but cuts the list instead
    // of refusing it.
    if (v.size() > 8) return fail("at most 8 OSC targets");
    return parse_osc_targets(v);
}

// The bounds come from the rule given in the descriptor, 1024 to 65535, so the cast cannot
// overflow 16 bits. A fraction is cut off: 9000.7 becomes 9000.
Result<std::uint16_t> port_value(const bj::KeyRule& r, std::string_view path, const json& v) {
    auto n = bj::number_value(r, path, v);
    if (!n) return fail(n.error());
    return static_cast<std::uint16_t>(std::trunc(*n));
}

// "colour" and "color" take the same text, kept in lower case.
Status set_colour(LightSettings& l, const bj::KeyRule&, const bj::KeyCall& c) {
    std::optional<std::array<std::uint8_t, 3>> rgb;
    if (c.value.is_string()) rgb = parse_colour(c.value.get<std::string>());
    if (!rgb) return fail("lights.colour must be \"#rrggbb\"");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "#";
    for (auto ch : *rgb) {
        // Each byte is written as its high and then its low four bits: 179 is 0xb3 and gives "b3".
        // Building the text from the parsed bytes is what turns upper case into lower case.
        text += kHex[ch >> 4];
        text += kHex[ch & 15];
    }
    l.colour = text;
    return {};
}

// Another bridge forgets the pairing and the chosen lights; the same one keeps them.
Status set_bridge(HueSettings& h, const bj::KeyRule&, const bj::KeyCall& c) {
    if (c.value.is_null()) {
        // Null drops the address, the username and the lights together but keeps the discovery
        // address. With no bridge set, nothing is touched.
        if (h.bridge) h = HueSettings{{}, {}, {}, h.discovery};
        return {};
    }
    if (!c.value.is_string()) return fail("lights.hue.bridge must be an IP address or null");
    auto a = parse_lan_address(c.value.get<std::string>());
    if (!a) return fail(a.error());
    const std::string text = address_text(*a);
    if (h.bridge == text) return {};
    // The username and light ids were issued by the old bridge and mean nothing to another one.
    h = HueSettings{text, std::nullopt, {}, h.discovery};
    return {};
}

Result<std::optional<std::string>> discovery_value(std::string_view, const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail("lights.hue.discovery must be an https address (or null)");
    auto a = parse_discovery_address(v.get<std::string>());
    if (!a) return fail(a.error());
    return std::optional<std::string>(std::move(*a));
}

Result<std::vector<std::string>> light_ids_value(std::string_view, const json& v) {
    if (!v.is_array()) return fail("lights.hue.lights must be a list of light ids");
    return parse_light_ids(v);
}

Status forget_device(GoveeSettings& g, const bj::KeyRule&, const bj::KeyCall& c) {
    if (!c.value.is_string()) return fail("lights.govee.forget takes the device's IP address");
    const auto ip = c.value.get<std::string>();
    // Matches the stored text exactly. An address that is not in the list is no error, so
    // repeating the request does no harm.
    std::erase_if(g.devices, [&](const GoveeDevice& d) { return d.ip == ip; });
    return {};
}

// "devices.<ip>": switches a known device, or adds one by its address.
Status set_device(GoveeSettings& g, const bj::KeyRule& r, const bj::KeyCall& c) {
    auto on = bj::flag_value(r, c.path, c.value);
    if (!on) return fail(on.error());
    const std::string ip(c.rest);
    // Known devices are looked up first, which keeps their sku and device texts when they are
    // switched; only an address not yet in the list is parsed and added.
    for (auto& d : g.devices)
        if (d.ip == ip) {
            d.enabled = *on;
            return {};
        }
    if (auto a = parse_lan_address(ip); !a) return fail(a.error());
    g.devices.push_back({ip, "", "", *on});
    return {};
}

}  // namespace

// Every lights record reads from an object alone; a member left out keeps its default.
const bj::RecordDesc<ReactiveSettings>& record_descriptor(std::type_identity<ReactiveSettings>) {
    // Both tables are static: they are built on the first call, and the returned reference stays
    // valid afterwards. The type_identity parameter carries no data; it only selects the overload
    // for a record type, and the descriptors below follow the same pattern.
    static const bj::FieldDesc<ReactiveSettings> fields[] = {
        bj::field<&ReactiveSettings::enabled>("enabled", bj::Presence::Defaulted, bj::flag()),
        bj::field<&ReactiveSettings::rateHz>("rateHz", bj::Presence::Defaulted, bj::number(10, 60, kRange)),
    };
    static const bj::RecordDesc<ReactiveSettings> desc{"struct ReactiveSettings", "", [] { return ReactiveSettings{}; }, fields, bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<OscTarget>& record_descriptor(std::type_identity<OscTarget>) {
    // These fields carry no rules of their own. Targets that arrive through parse_osc_target are
    // checked by check_target afterwards, and normalise removes unusable ones from a whole
    // settings object.
    static const bj::FieldDesc<OscTarget> fields[] = {
        bj::field<&OscTarget::host>("host", bj::Presence::Defaulted),
        bj::field<&OscTarget::port>("port", bj::Presence::Defaulted),
        bj::field<&OscTarget::enabled>("enabled", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<OscTarget> desc{"struct OscTarget", "", [] { return OscTarget{}; }, fields, bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<OscInSettings>& record_descriptor(std::type_identity<OscInSettings>) {
    // The lower port bound is the one normalise uses, so a port accepted here is not replaced
    // there.
    static const bj::FieldDesc<OscInSettings> fields[] = {
        bj::field<&OscInSettings::enabled>("enabled", bj::Presence::Defaulted, bj::flag()),
        bj::field<&OscInSettings::port>(
            "port", bj::Presence::Defaulted, bj::own<&port_value>(bj::number(1024, 65535, kRange))),
        bj::field<&OscInSettings::lan>("lan", bj::Presence::Defaulted, bj::flag()),
    };
    static const bj::RecordDesc<OscInSettings> desc{"struct OscInSettings", "", [] { return OscInSettings{}; }, fields, bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<OscSettings>& record_descriptor(std::type_identity<OscSettings>) {
    static const bj::FieldDesc<OscSettings> fields[] = {
        bj::field<&OscSettings::enabled>("enabled", bj::Presence::Defaulted, bj::flag()),
        bj::field<&OscSettings::rateHz>("rateHz", bj::Presence::Defaulted, bj::number(5, 60, kRange)),
        bj::field<&OscSettings::targets>("targets", bj::Presence::Defaulted, bj::own<&targets_value>()),
        bj::field<&OscSettings::in>("in", bj::Presence::Defaulted, bj::sub()),
    };
    static const bj::RecordDesc<OscSettings> desc{"struct OscSettings", "", [] { return OscSettings{}; }, fields, bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<HueSettings>& record_descriptor(std::type_identity<HueSettings>) {
    // The bridge rule receives the whole HueSettings because a new address also clears the
    // username and lights. The rules for lights and discovery only return a value for their own
    // field.
    static const bj::FieldDesc<HueSettings> fields[] = {
        bj::field<&HueSettings::bridge>("bridge", bj::Presence::Defaulted, bj::own<&set_bridge>()),
        bj::field<&HueSettings::username>("username", bj::Presence::Defaulted),
        bj::field<&HueSettings::lights>("lights", bj::Presence::Defaulted, bj::own<&light_ids_value>()),
        bj::field<&HueSettings::discovery>("discovery", bj::Presence::Defaulted, bj::own<&discovery_value>()),
    };
    static const bj::RecordDesc<HueSettings> desc{"struct HueSettings", "", [] { return HueSettings{}; }, fields, bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<GoveeDevice>& record_descriptor(std::type_identity<GoveeDevice>) {
    static const bj::FieldDesc<GoveeDevice> fields[] = {
        bj::field<&GoveeDevice::ip>("ip", bj::Presence::Defaulted),
        bj::field<&GoveeDevice::sku>("sku", bj::Presence::Defaulted),
        bj::field<&GoveeDevice::device>("device", bj::Presence::Defaulted),
        bj::field<&GoveeDevice::enabled>("enabled", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<GoveeDevice> desc{"struct GoveeDevice", "", [] { return GoveeDevice{}; }, fields, bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<GoveeSettings>& record_descriptor(std::type_identity<GoveeSettings>) {
    // Entries below "devices" are handled one address at a time by set_device, so a single device
    // can be switched without sending the whole list.
    static const bj::FieldDesc<GoveeSettings> fields[] = {
        bj::field<&GoveeSettings::devices>("devices", bj::Presence::Defaulted, bj::below<&set_device>(bj::flag())),
    };
    // "forget" is an action with no field behind it, which is why it sits in a separate table from
    // the fields.
    static const bj::FieldDesc<GoveeSettings> keys[] = {
        bj::set_only<GoveeSettings>("forget", bj::own<&forget_device>()),
    };
    static const bj::RecordDesc<GoveeSettings> desc{"struct GoveeSettings", "", [] { return GoveeSettings{}; }, fields, bj::Forms::ObjectOnly, keys};
    return desc;
}

const bj::RecordDesc<LightSettings>& record_descriptor(std::type_identity<LightSettings>) {
    // The numeric ranges here repeat those in normalise; change both together, or a value accepted
    // by one will be altered by the other.
    static const bj::FieldDesc<LightSettings> fields[] = {
        bj::field<&LightSettings::enabled>("enabled", bj::Presence::Defaulted, bj::flag()),
        bj::field<&LightSettings::preset>(
            "preset", bj::Presence::Defaulted, bj::one_of(kPresets, {"{0} must be a name", "\"{2}\" is not a preset ({1})"})),
        bj::field<&LightSettings::colour>("colour", bj::Presence::Defaulted, bj::own<&set_colour>()),
        bj::field<&LightSettings::brightness>("brightness", bj::Presence::Defaulted, bj::number(0, 1, kRange)),
        bj::field<&LightSettings::safe>("safe", bj::Presence::Defaulted, bj::flag()),
        bj::field<&LightSettings::maxFlashHz>("maxFlashHz", bj::Presence::Defaulted, bj::number(0.5, 8, kRange)),
        bj::field<&LightSettings::muteRed>("muteRed", bj::Presence::Defaulted, bj::flag()),
        bj::field<&LightSettings::hue>("hue", bj::Presence::Defaulted, bj::sub()),
        bj::field<&LightSettings::govee>("govee", bj::Presence::Defaulted, bj::sub()),
    };
    // The second spelling has no field of its own and changes colour through the same function.
    static const bj::FieldDesc<LightSettings> keys[] = {
        bj::set_only<LightSettings>("color", bj::own<&set_colour>()),
    };
    static const bj::RecordDesc<LightSettings> desc{"struct LightSettings", "", [] { return LightSettings{}; }, fields, bj::Forms::ObjectOnly, keys};
    return desc;
}

const bj::RecordDesc<LightsSettings>& record_descriptor(std::type_identity<LightsSettings>) {
    static const bj::FieldDesc<LightsSettings> fields[] = {
        bj::field<&LightsSettings::reactive>("reactive", bj::Presence::Defaulted, bj::sub()),
        bj::field<&LightsSettings::osc>("osc", bj::Presence::Defaulted, bj::sub()),
        bj::field<&LightsSettings::lights>("lights", bj::Presence::Defaulted, bj::sub()),
    };
    static const bj::RecordDesc<LightsSettings> desc{"struct LightsSettings", "", [] { return LightsSettings{}; }, fields, bj::Forms::ObjectOnly};
    return desc;
}

// The keys are taken from the descriptor, so a setting added there is included without a second
// list to maintain.
settings::RecordFile lights_record_file() {
    return {"lights.json", bnk::json::field_keys(record_descriptor(std::type_identity<LightsSettings>{}))};
}

json LightsSettings::serialize(const LightsSettings& s) { return bj::record_tree(s); }

// Turns the reader's error into a plain message. It does not call normalise, which remains a
// separate step.
Result<LightsSettings> LightsSettings::deserialize(const json& v) {
    auto s = bj::Codec<LightsSettings>::value(v);
    if (!s) return fail(s.error().message());
    return std::move(*s);
}

// Searches the same table that the "preset" key is checked against, so both accept the same names.
bool is_preset(std::string_view name) {
    return std::find(std::begin(kPresets), std::end(kPresets), name) != std::end(kPresets);
}

// Takes exactly seven characters with either letter case; short forms such as "#fff" are refused.
// In "#ffb347" the second pass reads "b3", and 11 * 16 + 3 gives 179.
std::optional<std::array<std::uint8_t, 3>> parse_colour(std::string_view t) {
    if (t.size() != 7 || t[0] != '#') return std::nullopt;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
        const int hi = hex(t[1 + 2 * i]), lo = hex(t[2 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

// Accepts https with any host, but http only for the loopback names. The scheme must be in lower
// case, and the text is returned unchanged.
Result<std::string> parse_discovery_address(std::string_view text) {
    static constexpr std::string_view kRefused = "lights.hue.discovery must be an https address (or null)";
    std::string_view rest;
    bool local_only = false;
    if (text.starts_with("https://")) rest = text.substr(8);
    else if (text.starts_with("http://")) {
        rest = text.substr(7);
        local_only = true;
    } else {
        return fail(std::string(kRefused));
    }
    // Everything up to the path, query or fragment, including a port if there is one.
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    // In a URL the part before "@" is login data, and the cut at ":" further down could take it
    // for the host name.
    if (host.empty() || host.find_first_of(" \t\r\n@") != std::string_view::npos) return fail(std::string(kRefused));
    if (local_only) {
        // Plain http carries no proof of who answers: only a service on this machine.
        std::string_view name = host;
        // An IPv6 host contains colons itself, so it is cut after the bracket instead: "[::1]:80"
        // gives "[::1]". If the closing bracket is absent, npos + 1 wraps to 0, the name is empty
        // and the address is refused.
        if (name.starts_with("[")) name = name.substr(0, name.find(']') + 1);
        else name = name.substr(0, name.find(':'));
        if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return fail(std::string(kRefused));
    }
    return std::string(text);
}

// Repairs a whole settings object in place instead of reporting errors, so one bad value does not
// cost the user the others.
void LightsSettings::normalise() {
    osc.rateHz = clampf(osc.rateHz, 5.0f, 60.0f);
    reactive.rateHz = clampf(reactive.rateHz, 10.0f, 60.0f);
    // Unusable targets go before the list is cut to 8, so they take no places: of ten entries with
    // three bad ones, all seven good ones stay.
    std::erase_if(osc.targets, [](const OscTarget& t) { return t.port == 0 || !host_ok(t.host); });
    if (osc.targets.size() > 8) osc.targets.resize(8);
    // Only the lower bound needs a test, since a 16-bit port cannot exceed 65535.
    if (osc.in.port < 1024) osc.in.port = 9001;
    if (!is_preset(lights.preset)) lights.preset = "voiceGlow";
    if (!parse_colour(lights.colour)) lights.colour = "#ffb347";
    lights.brightness = clampf(lights.brightness, 0.0f, 1.0f);
    lights.maxFlashHz = clampf(lights.maxFlashHz, 0.5f, 8.0f);
    // A username or light ids without their bridge are useless, so they are dropped with it, as
    // set_bridge does for null.
    if (lights.hue.bridge && !host_ok(*lights.hue.bridge)) {
        lights.hue.bridge.reset();
        lights.hue.username.reset();
        lights.hue.lights.clear();
    }
    if (lights.hue.discovery && !parse_discovery_address(*lights.hue.discovery)) lights.hue.discovery.reset();
    std::erase_if(lights.govee.devices, [](const GoveeDevice& d) { return !host_ok(d.ip); });
}

std::string lights_file_text(const LightsSettings& s) {
    // Works on a copy, so the caller keeps the username while the text for the file has none.
    LightsSettings file = s;
    file.lights.hue.username.reset();
    return bj::record_text(file, bnk::json::Layout::Pretty, 1024);
}

Status save_lights_settings(const std::optional<std::filesystem::path>& path, const LightsSettings& s,
                            const KeyStore& keys) {
    // Without a path nothing is saved at all, and the key store is not touched either.
    if (!path) return {};
    if (keys) {
        const std::string name(platform::secret_name::kHue);
        auto held = keys->read(name);
        // A store that cannot be read looks like one holding no key, so a username in the settings
        // is then written again.
        const std::optional<std::string> now = held ? *held : std::nullopt;
        // Writes only when the stored key differs, so saving other settings does not rewrite it.
        if (s.lights.hue.username && now != s.lights.hue.username) {
            auto w = keys->write(name, *s.lights.hue.username);
            // A refused write stops the save before the file changes. A store that is unavailable
            // only gives a warning, and the other settings are still saved.
            if (!w && !w.error().unavailable) return fail("Could not store the Hue bridge key: " + w.error().message);
            if (!w) log::warn(kLog, "lights: {}", w.error().message);
        } else if (!s.lights.hue.username && (now || !held)) {
            // Reached when a key is held, or when the read failed and one might be. An empty store
            // that could be read is left alone.
            auto r = keys->remove(name);
            if (!r && !r.error().unavailable) return fail("Could not remove the Hue bridge key: " + r.error().message);
        }
    }
    // Comes last, so an error from the key store returns with the old file still in place.
    return settings::write_json_text_atomically(*path, lights_file_text(s));
}

// ---- value rules ----

bool address_on_lan(const IpAddress& a) {
    if (!a.v6) return v4_on_lan(a.v4);
    const auto* b = a.six.s6_addr;
    static const std::uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The IPv6 loopback address, ::1.
    if (std::memcmp(b, loop, 16) == 0) return true;
    // Link-local fe80::/10: only the top two bits of the second byte count, so fe80 to febf pass
    // and fec0 does not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
    // Unique local fc00::/7; the mask ignores the lowest bit, so both fc and fd match.
    if ((b[0] & 0xfe) == 0xfc) return true;
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address inside an IPv6 one is judged by the IPv4 ranges; otherwise a local address
    // in this form would be refused. The last four bytes are already in network order, as
    // v4_on_lan expects.
    if (std::memcmp(b, mapped, 12) == 0) {
        in_addr v4{};
        std::memcpy(&v4.s_addr, b + 12, 4);
        return v4_on_lan(v4);
    }
    return false;
}

std::string address_text(const IpAddress& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!a.v6) {
        inet_ntop(AF_INET, &a.v4, buf, sizeof buf);
        return buf;
    }
    // glibc writes the RFC 5952 form, IPv4-mapped as ::ffff:a.b.c.d.
    inet_ntop(AF_INET6, &a.six, buf, sizeof buf);
    return buf;
}

std::string socket_text(const IpAddress& a, std::uint16_t port) {
    // The brackets keep the colons of the address apart from the one before the port, as in
    // [::1]:9000.
    if (a.v6) return "[" + address_text(a) + "]:" + std::to_string(port);
    return address_text(a) + ":" + std::to_string(port);
}

Result<IpAddress> parse_lan_address(std::string_view text) {
    // Surrounding spaces are accepted here, but the caller's own text is not changed.
    const std::string t = trim(text);
    IpAddress a;
    std::string lower = t;
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") {
        inet_pton(AF_INET, "127.0.0.1", &a.v4);
        return a;
    }
    // inet_pton takes exactly dotted-quad IPv4 and the standard IPv6 texts (no zone).
    if (inet_pton(AF_INET, t.c_str(), &a.v4) == 1) {
        a.v6 = false;
    } else if (inet_pton(AF_INET6, t.c_str(), &a.six) == 1) {
        a.v6 = true;
    } else {
        return fail("\"" + bnk::json::excerpt(t) +
                    "\" is not an IP address (use this PC's 127.0.0.1 or a LAN address)");
    }
    if (!address_on_lan(a)) return fail(address_text(a) + " is not on this PC or the local network");
    return a;
}

// Applies the rule and message texts the descriptors use, so a number checked on its own gets the
// same wording.
Result<double> require_number_in_range(std::string_view name, const json& v, double lo, double hi) {
    return bj::number_value(bj::number(lo, hi, kRange).rule, name, v);
}

namespace {

// Both forms of a target pass through here. The address is parsed only as a test; the target keeps
// its host text as given.
Result<OscTarget> check_target(OscTarget t) {
    if (auto a = parse_lan_address(t.host); !a) return fail(a.error());
    if (t.port == 0) return fail("port 0 is not a port");
    return t;
}

}  // namespace

Result<OscTarget> parse_osc_target(const json& v) {
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // The last colon is the separator, because an IPv6 host has colons too: "[::1]:9000"
        // splits into "[::1]" and "9000", and the loops below strip the brackets.
        const auto colon = s.rfind(':');
        if (colon == std::string::npos) return fail("\"" + bnk::json::excerpt(s) + "\" is not host:port");
        std::string host = s.substr(0, colon);
        while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
        while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
        const std::string part = s.substr(colon + 1);
        std::string_view digits = part;
        // One leading plus sign is allowed, so "+9000" reads as 9000.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint32_t port = 0;
        // Five digits reach at most 99999, which fits easily in 32 bits; the test after the loop
        // then refuses anything above 65535. For longer text ok is already false, so a wrapped sum
        // does not matter.
        bool ok = !digits.empty() && digits.size() <= 5;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (!ok || port > 65535) return fail("\"" + bnk::json::excerpt(part) + "\" is not a port");
        OscTarget t;
        t.host = host;
        t.port = static_cast<std::uint16_t>(port);
        t.enabled = true;
        return check_target(std::move(t));
    }
    if (v.is_object()) {
        // Members left out of the object take the defaults of OscTarget, and the result still has
        // to pass check_target.
        auto t = bj::Codec<OscTarget>::value(v);
        if (!t) return fail("bad target: " + t.error().message());
        return check_target(std::move(*t));
    }
    return fail("a target is \"host:port\" or {host, port, enabled}");
}

// The first bad entry fails the whole list, so no partly read list is returned. An empty array
// gives an empty list.
Result<std::vector<OscTarget>> parse_osc_targets(const json& v) {
    std::vector<OscTarget> out;
    for (const auto& e : v) {
        auto t = parse_osc_target(e);
        if (!t) return fail(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

// Accepts text as it is and whole numbers from 0 up, so 3 and "3" give the same id. Negative and
// fractional numbers are refused.
Result<std::string> parse_light_id(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    // nlohmann keeps a signed type for values built from signed integers, so a non-negative number
    // can arrive without passing the unsigned test.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::to_string(v.get<std::int64_t>());
    return fail("a light id is a string like \"3\"");
}

// Keeps the order and any duplicates, and stops at the first id that is not usable.
Result<std::vector<std::string>> parse_light_ids(const json& v) {
    std::vector<std::string> out;
    for (const auto& e : v) {
        auto id = parse_light_id(e);
        if (!id) return fail(id.error());
        out.push_back(std::move(*id));
    }
    return out;
}

}  // namespace bnk::lights
