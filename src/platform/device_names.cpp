/*
 * Classifies audio endpoints by their names and uses the result to label, pick, rank and rename
 * them. A label is split at its first " ("; when the rest mentions VB-Audio the base is looked up
 * in the cable table, otherwise the Brannock prefixes decide. That role lookup feeds the display
 * names and the tests for real outputs and microphones, which in turn filter the pickers. Prefix
 * tests go from the longer to the shorter, since the first match wins. Nothing is remembered
 * between calls.
 */
#include "platform/device_names.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/devices.hpp"

namespace bnk::platform {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

constexpr std::string_view kVbAudio = "VB-Audio";
constexpr std::string_view kCableOutput = "CABLE Output (VB-Audio Virtual Cable)";
constexpr std::string_view kCableAInput = "CABLE-A Input";
constexpr std::string_view kOwnDriver = "(Brannock Virtual Audio)";

}  // namespace

// "CABLE Output (VB-Audio Virtual Cable)" gives "CABLE Output" and " (VB-Audio Virtual Cable)".
// Joining the parts restores the label, which canonical_endpoint_name relies on. Both views point
// into the caller's text and must not outlive it.
std::pair<std::string_view, std::string_view> split_endpoint_label(std::string_view label) {
    const auto i = label.find(" (");
    if (i == std::string_view::npos) return {label, std::string_view{}};
    return {label.substr(0, i), label.substr(i)};
}

// Each role has one row, so a search by role has a single answer. Names are compared whole, which
// keeps "CABLE Input" and "CABLE In 16ch" apart.
const std::vector<CableRow>& cable_table() {
    static const std::vector<CableRow> table = {
        {VirtualEndpointRole::VirtualMic, "Brannock Mic", "CABLE Output", true},
        {VirtualEndpointRole::VirtualMicFeed, "Brannock Mic feed", "CABLE Input", false},
        {VirtualEndpointRole::VirtualMicFeed16, "Brannock Mic feed 16ch", "CABLE In 16ch", false},
        {VirtualEndpointRole::VirtualSpeakers, "Brannock Speakers", "CABLE-A Input", false},
        {VirtualEndpointRole::VirtualSpeakersReturn, "Brannock Speakers return", "CABLE-A Output", true},
    };
    return table;
}

std::string canonical_endpoint_name(std::string_view name) {
    const auto [base, rest] = split_endpoint_label(name);
    // The VB-Audio condition matters because "Brannock Speakers" is both a cable label and the
    // start of the product's own device names; without it "Brannock Speakers (Brannock Virtual
    // Audio)" would turn into a cable name.
    if (contains(rest, kVbAudio)) {
        for (const auto& row : cable_table())
            if (base == row.label) return std::string(row.stock_name) + std::string(rest);
    }
    return std::string(name);
}

std::optional<VirtualEndpointRole> virtual_endpoint_role(std::string_view name) {
    const auto [base, rest] = split_endpoint_label(name);
    if (contains(rest, kVbAudio)) {
        for (const auto& row : cable_table())
            if (base == row.stock_name || base == row.label) return row.role;
        // A cable whose base is not in the table has no role, and stopping here keeps the prefix
        // tests below from giving it one.
        return std::nullopt;
    }
    // The "(Input)" and "(Loopback)" names must be tested before the bare prefixes, which they
    // also match: the feed would otherwise count as the microphone.
    if (name.starts_with("Brannock Microphone (Input)")) return VirtualEndpointRole::VirtualMicFeed;
    if (name.starts_with("Brannock Speakers (Loopback)")) return VirtualEndpointRole::VirtualSpeakersReturn;
    if (name.starts_with("Brannock Speakers") && contains(name, kOwnDriver)) return VirtualEndpointRole::VirtualSpeakers;
    if (name.starts_with("Brannock Microphone")) return VirtualEndpointRole::VirtualMic;
    return std::nullopt;
}

std::string virtual_device_display_name(std::string_view name) {
    if (auto role = virtual_endpoint_role(name)) {
        for (const auto& row : cable_table())
            if (row.role == *role) return std::string(row.label);
    }
    return std::string(name);
}

bool is_own_virtual_device(std::string_view name) {
    return name.starts_with("Brannock Microphone (Input)") || name.starts_with("Brannock Stream Mic (Input)") ||
           name.starts_with("Brannock Chat Mic (Input)") || name.starts_with("CABLE") || contains(name, kVbAudio);
}

// The tests overlap on purpose of coverage: "CABLE-B Input (VB-Audio Cable B)" has no role in the
// table, yet its "CABLE" start and its VB-Audio part both rule it out.
bool is_real_output(std::string_view name) {
    return !(is_own_virtual_device(name) || name.starts_with("Brannock ") || contains(name, kOwnDriver) ||
             virtual_endpoint_role(name).has_value());
}

// VB-Audio is looked for only after the first " (" here, while the output test searches the whole
// name.
bool is_real_microphone(std::string_view name) {
    return !(virtual_endpoint_role(name).has_value() || contains(split_endpoint_label(name).second, kVbAudio) ||
             name.starts_with("Brannock ") || contains(name, kOwnDriver) || name.starts_with("CABLE"));
}

std::string own_device_label(std::string_view name) {
    // Cables leave early with their full label, so a cable named "Brannock Speakers (VB-Audio
    // ...)" is not shortened like the product's own device.
    if (contains(split_endpoint_label(name).second, kVbAudio)) return std::string(name);
    static constexpr std::pair<std::string_view, std::string_view> kOwn[] = {
        {"Brannock Microphone (Input)", "Brannock Mic feed"}, {"Brannock Microphone", "Brannock Mic"},
        {"Brannock Speakers (Loopback)", "Brannock Speakers return"}, {"Brannock Speakers", "Brannock Speakers"},
        {"Brannock Stream Mic (Input)", "Brannock Stream Mic feed"}, {"Brannock Stream Mic", "Brannock Stream Mic"},
        {"Brannock Chat Mic (Input)", "Brannock Chat Mic feed"}, {"Brannock Chat Mic", "Brannock Chat Mic"},
    };
    for (const auto& [prefix, label] : kOwn)
        if (name.starts_with(prefix)) return std::string(label);
    return std::string(name);
}

std::string what_device_is(std::string_view name) {
    // A cable goes by the product's name for what it stands in for.
    const bool cable = name.starts_with("CABLE") || contains(split_endpoint_label(name).second, kVbAudio);
    if (cable) return fmt::format("\"{}\" is a virtual cable", virtual_device_display_name(name));
    return fmt::format("\"{}\" is one of Brannock's own devices", own_device_label(name));
}

std::string not_an_output_text(std::string_view name) {
    return what_device_is(name) + ", not something you can hear. Pick your headphones or speakers.";
}

std::string not_a_microphone_text(std::string_view name) {
    return what_device_is(name) + ", not a microphone you talk into. Pick your microphone.";
}

// Outside safe mode the product's own microphone wins wherever it stands in the list, and the
// cable is only the fallback. The cable must match its full stock name; a renamed one still does
// when the list holds canonical names, as enumerate_audio_devices fills it.
std::optional<DeviceEntry> find_virtual_mic_endpoint(const std::vector<DeviceEntry>& devices, bool safe_mode) {
    auto cable = [&]() -> std::optional<DeviceEntry> {
        for (const auto& d : devices)
            if (d.direction == "capture" && d.name == kCableOutput) return d;
        return std::nullopt;
    };
    if (safe_mode) return cable();
    for (const auto& d : devices)
        if (d.direction == "capture" && d.name.starts_with("Brannock Microphone") &&
            !d.name.starts_with("Brannock Microphone (Input)"))
            return d;
    return cable();
}

std::optional<DeviceEntry> find_virtual_speakers_endpoint(const std::vector<DeviceEntry>& devices, bool safe_mode) {
    auto cable = [&]() -> std::optional<DeviceEntry> {
        // A prefix is enough here, so the text in parentheses may vary, unlike the exact match for
        // the microphone cable.
        for (const auto& d : devices)
            if (d.direction == "render" && d.name.starts_with(kCableAInput)) return d;
        return std::nullopt;
    };
    if (safe_mode) return cable();
    for (const auto& d : devices)
        if (d.direction == "render" && d.name.starts_with("Brannock Speakers") &&
            !d.name.starts_with("Brannock Speakers (Loopback)"))
            return d;
    return cable();
}

std::optional<DeviceEntry> find_real_output(const std::vector<DeviceEntry>& devices, std::string_view key) {
    for (const auto& d : devices) {
        if (d.direction != "render") continue;
        // The key may be a name or an id. A match that is not a real output is passed over and the
        // search goes on.
        if ((d.name == key || d.id == key) && is_real_output(d.name)) return d;
    }
    return std::nullopt;
}

std::optional<std::string> resolve_listen_device(const std::optional<RememberedDevice>& listen,
                                                 const std::vector<DeviceEntry>& devices,
                                                 const std::vector<OutputKind>& kinds) {
    // A remembered device that is present wins over the ranking, even if it would rank last.
    if (auto found = find_output_device_by_name(listen, devices)) return found->name;
    const auto ranked = list_output_choices(devices, kinds);
    if (ranked.empty()) return std::nullopt;
    return ranked.front().name;
}

std::string_view output_kind_of(const std::vector<OutputKind>& kinds, std::string_view id) {
    for (const auto& k : kinds)
        if (k.id == id) return k.kind;
    return "unknown";
}

std::vector<SetupDevice> list_mic_choices(const std::vector<DeviceEntry>& devices) {
    std::vector<SetupDevice> out;
    // Inputs get no kind and keep the list's order; the label is the plain name.
    for (const auto& d : devices)
        if (d.direction == "capture" && is_real_microphone(d.name))
            out.push_back({d.id, d.name, d.name, d.is_default, "unknown"});
    return out;
}

std::vector<SetupDevice> list_output_choices(const std::vector<DeviceEntry>& devices,
                                             const std::vector<OutputKind>& kinds) {
    std::vector<SetupDevice> out;
    for (const auto& d : devices) {
        if (d.direction != "render" || !is_real_output(d.name)) continue;
        std::string kind = "unknown";
        for (const auto& k : kinds)
            if (k.id == d.id) {
                kind = k.kind;
                break;
            }
        out.push_back({d.id, d.name, virtual_device_display_name(d.name), d.is_default, kind});
    }
    // Lower groups come first. With default speakers, a headset that is not the default, an output
    // of unknown kind and a second pair of speakers, the groups are 1, 0, 2 and 3, so the headset
    // leads.
    auto group = [](const SetupDevice& s) {
        if (s.kind == "headphones") return 0;
        if (s.is_default) return 1;
        if (s.kind == "unknown") return 2;
        return 3;
    };
    // The sort has to be stable to keep the device list's order within a group.
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return group(a) < group(b); });
    return out;
}

std::vector<Rename> plan_cable_renames(const std::vector<EndpointName>& endpoints) {
    std::vector<Rename> out;
    for (const auto& e : endpoints) {
        if (!contains(e.interface_name, kVbAudio)) continue;
        for (const auto& row : cable_table()) {
            // Only stock names match, so an endpoint that already carries its label yields no
            // order and planning again after the renames gives an empty plan. The flow must agree
            // too: a capture endpoint called "CABLE Input" is left alone.
            if (e.name == row.stock_name && e.flow == (row.capture ? "capture" : "render")) {
                out.push_back({e.id, e.flow, std::string(row.stock_name), std::string(row.label)});
                break;
            }
        }
    }
    return out;
}

bool carries_product_name(const std::vector<EndpointName>& endpoints, const DeviceEntry& entry) {
    if (entry.name.starts_with("Brannock ") || contains(entry.name, kOwnDriver)) return true;
    // The entry of a renamed cable can show the stock name, because enumeration maps it back, so
    // the endpoint's own description is looked up by id. The first entry with that id decides.
    for (const auto& e : endpoints)
        if (e.id == entry.id) return e.name.starts_with("Brannock");
    return false;
}

}  // namespace bnk::platform
