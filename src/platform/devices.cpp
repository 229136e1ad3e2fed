/*
 * Turns the audio system's endpoints into plain lists and finds devices in them. Both full
 * listings run through one walk, each_named_endpoint, and store canonical names, so later lookups
 * see a renamed cable under its stock name. The capture list and the output kinds are filtered
 * from those listings. A flow that cannot be listed is an error, while a single endpoint without a
 * readable id or name is left out.
 */
#include "platform/devices.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace bnk::platform {

using platform::Flow;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter is needed: std::tolower is undefined for negative values other
    // than EOF, which bytes of UTF-8 names can be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool icontains(std::string_view hay, std::string_view needle) { return lower(hay).find(lower(needle)) != std::string::npos; }

Result<std::shared_ptr<platform::DeviceEnumerator>> open_enumerator(platform::AudioSystem& audio) {
    auto e = audio.create_enumerator();
    if (!e) return fail("Could not open the audio device enumerator: " + e.error().describe());
    return *e;
}

}  // namespace

// The callback runs only when friendly_name is set, so callers dereference it without a check; it
// may still be an empty string. Endpoints skipped on the way do not change the returned status.
Status each_named_endpoint(DeviceEnumerator& enumerator, Flow flow, const NamedEndpointFn& each) {
    auto list = enumerator.endpoints(flow, platform::kStateActive);
    if (!list) return fail("Could not list audio devices: " + list.error().describe());
    for (auto& device : *list) {
        if (!device) continue;
        auto id = device->id();
        if (!id) continue;
        auto props = device->properties();
        if (!props || !props->friendly_name) continue;
        each(*id, *device, *props);
    }
    return {};
}

nlohmann::json device_entry_to_value(const DeviceEntry& e) {
    return nlohmann::json{{"id", e.id}, {"name", e.name}, {"direction", e.direction}, {"isDefault", e.is_default}};
}

Result<std::vector<DeviceEntry>> enumerate_audio_devices(platform::AudioSystem& audio) {
    auto enumerator = open_enumerator(audio);
    if (!enumerator) return fail(enumerator.error());
    std::vector<DeviceEntry> out;
    for (auto flow : {Flow::Capture, Flow::Render}) {
        // The default is read once per flow, before the walk. If there is none or it cannot be
        // read, the flow is still listed and no entry is marked as default.
        std::optional<std::string> default_id;
        if (auto d = (*enumerator)->default_endpoint(flow, platform::Role::Console); d && *d)
            if (auto id = (*d)->id()) default_id = *id;
        auto listed = each_named_endpoint(**enumerator, flow, [&](const std::string& id, AudioEndpoint&, const EndpointProperties& props) {
            out.push_back({id, canonical_endpoint_name(*props.friendly_name), std::string(platform::flow_text(flow)),
                           default_id && *default_id == id});
        });
        if (!listed) return fail(listed.error());
    }
    return out;
}

// The given map is asked first, which avoids opening an enumerator. The live lookup can fail at
// each step, and every such failure ends in the neutral wording, so the caller always has text to
// show.
std::string endpoint_name_or_word(platform::AudioSystem& audio, const std::map<std::string, std::string>& names,
                                  const std::string& id) {
    if (auto n = names.find(id); n != names.end()) return n->second;
    if (auto en = audio.create_enumerator())
        if (auto d = (*en)->device(id); d && *d)
            if (auto props = (*d)->properties(); props && props->friendly_name && !props->friendly_name->empty())
                return canonical_endpoint_name(*props->friendly_name);
    return "another device";
}

std::vector<OutputKind> list_output_kinds(platform::AudioSystem& audio) {
    std::vector<OutputKind> out;
    auto list = list_render_and_capture_endpoints(audio);
    // A failed listing gives an empty result instead of an error; output_kind_of then answers
    // "unknown" for every id.
    if (!list) return out;
    for (const auto& e : *list) {
        if (e.flow != "render") continue;
        namespace ff = platform::form_factor;
        const std::uint32_t f = e.form_factor;
        // Headsets count as headphones, and form factors other than these three become "unknown".
        out.push_back({e.id, f == ff::Speakers ? "speakers" : f == ff::Headphones || f == ff::Headset ? "headphones" : "unknown"});
    }
    return out;
}

Result<std::vector<EndpointInfo>> list_render_and_capture_endpoints(platform::AudioSystem& audio) {
    auto enumerator = open_enumerator(audio);
    if (!enumerator) return fail(enumerator.error());
    std::vector<EndpointInfo> out;
    for (auto flow : {Flow::Render, Flow::Capture}) {
        auto listed = each_named_endpoint(**enumerator, flow, [&](const std::string& id, AudioEndpoint&, const EndpointProperties& props) {
            EndpointInfo info;
            info.id = id;
            info.name = canonical_endpoint_name(*props.friendly_name);
            info.flow = std::string(platform::flow_text(flow));
            info.enumerator = props.enumerator_name.value_or("");
            info.adapter = props.interface_name.value_or("");
            info.container = props.container_id;
            info.form_factor = props.form_factor.value_or(platform::form_factor::Unknown);
            // This test reads the name, enumerator and adapter, so it has to follow their
            // assignments. A client is activated for Bluetooth endpoints only; if any step fails,
            // the endpoint is still listed and its mix fields keep their initial values.
            if (is_bluetooth_endpoint(info)) {
                if (auto again = (*enumerator)->device(id); again && *again) {
                    if (auto client = (*again)->activate_client(false)) {
                        if (auto mix = (*client)->mix_format()) {
                            info.mix_rate = mix->sample_rate;
                            info.mix_channels = mix->channels;
                        }
                    }
                }
            }
            out.push_back(std::move(info));
        });
        if (!listed) return fail(listed.error());
    }
    return out;
}

Result<std::vector<DeviceIdName>> list_capture_devices(platform::AudioSystem& audio) {
    auto all = enumerate_audio_devices(audio);
    if (!all) return fail(all.error());
    std::vector<DeviceIdName> out;
    for (auto& d : *all)
        if (d.direction == "capture") out.push_back({d.id, d.name});
    return out;
}

// Makes names comparable when they differ only in case, outer blanks or the index put before a
// duplicate device: "Headset (2- USB Audio)" and "Headset (USB Audio)" both become "headset (usb
// audio)".
std::string strip_duplicate_index(std::string_view name) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    std::string out;
    out.reserve(name.size());
    // At the start and right after every "(": drop "<digits>- ".
    bool at_start = true;
    std::size_t i = 0;
    while (i < name.size()) {
        if (at_start) {
            std::size_t j = i;
            while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
            // Digits are dropped only when "- " follows, so "(7.1 Surround)" keeps its 7. One
            // index is removed per position: "(2- 3- X)" becomes "(3- x)".
            if (j > i && j + 1 < name.size() && name[j] == '-' && name[j + 1] == ' ') i = j + 2;
            at_start = false;
            continue;
        }
        out.push_back(name[i]);
        if (name[i] == '(') at_start = true;
        ++i;
    }
    return lower(out);
}

// Goes from strict to loose, with a full pass over the list for each step, so an exact match
// further down beats a loose one near the top. A device that returns under a new id is still found
// by name, and one whose index changed by the last pass. If several differ only by index, that
// pass takes the first listed.
std::optional<DeviceEntry> find_output_device_by_name(const std::optional<RememberedDevice>& remembered,
                                                      const std::vector<DeviceEntry>& devices) {
    if (!remembered || devices.empty()) return std::nullopt;
    // An empty remembered id is skipped, so it cannot match an entry whose id is empty too.
    if (!remembered->id.empty())
        for (const auto& d : devices)
            if (d.direction == "render" && d.id == remembered->id) return d;
    for (const auto& d : devices)
        if (d.direction == "render" && d.name == remembered->name) return d;
    const auto wanted = strip_duplicate_index(remembered->name);
    for (const auto& d : devices)
        if (d.direction == "render" && strip_duplicate_index(d.name) == wanted) return d;
    return std::nullopt;
}

std::optional<std::string> default_endpoint_id(platform::DeviceEnumerator& enumerator, platform::Role role) {
    auto d = enumerator.default_endpoint(Flow::Render, role);
    // The call can fail or succeed with a null endpoint, and both mean there is no default.
    if (!d || !*d) return std::nullopt;
    auto id = (*d)->id();
    if (!id) return std::nullopt;
    return *id;
}

// One sign is enough. The enumerator is lowercased first, so "BTHENUM" passes the "bth" test, and
// "hands-free" is matched in any case within the name or the adapter.
bool is_bluetooth_endpoint(const EndpointInfo& info) {
    return lower(info.enumerator).starts_with("bth") || icontains(info.name, "hands-free") ||
           icontains(info.adapter, "hands-free");
}

}  // namespace bnk::platform
