#pragma once
// The audio device list: which render and capture endpoints exist and which is the
// default, asked afresh on every call.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_names.hpp"
#include "platform/audio.hpp"
#include "result.hpp"

namespace bnk::platform {

// One endpoint of the shared device list.
struct DeviceEntry {
    std::string id;
    std::string name;       // friendly name through canonical_endpoint_name
    std::string direction;  // "capture" or "render"
    bool is_default = false;

    bool operator==(const DeviceEntry&) const = default;
};

// {"id", "name", "direction", "isDefault"}
nlohmann::json device_entry_to_value(const DeviceEntry& e);

// One endpoint of the detailed list (headset detection, the set-up's output kinds).
struct EndpointInfo {
    std::string id;
    std::string name;
    std::string flow;
    std::string enumerator;
    std::string adapter;
    std::optional<std::string> container;
    std::optional<std::uint32_t> mix_rate;
    std::optional<std::uint16_t> mix_channels;
    std::uint32_t form_factor = platform::form_factor::Unknown;
};

struct DeviceIdName {
    std::string id;
    std::string name;
};

// Calls `each` for every active endpoint of `flow` whose id and friendly name read (the
// others are left out). Error: "Could not list audio devices: ...".
using NamedEndpointFn =
    std::function<void(const std::string& id, AudioEndpoint& device, const EndpointProperties& props)>;
Status each_named_endpoint(DeviceEnumerator& enumerator, Flow flow, const NamedEndpointFn& each);

// Every active capture endpoint, then every active render endpoint.
Result<std::vector<DeviceEntry>> enumerate_audio_devices(platform::AudioSystem& audio);
// What a page calls an endpoint: its name in `names` (the listed devices), else the
// device's own name (a monitor, a device the lists leave out), else "another device";
// never its id.
std::string endpoint_name_or_word(platform::AudioSystem& audio, const std::map<std::string, std::string>& names,
                                  const std::string& id);
// Every active render endpoint, then every active capture endpoint, in detail.
Result<std::vector<EndpointInfo>> list_render_and_capture_endpoints(platform::AudioSystem& audio);
Result<std::vector<DeviceIdName>> list_capture_devices(platform::AudioSystem& audio);
// The kind of every output from its form factor ("headphones" for headphones and
// headsets, "speakers", else "unknown"); empty when the endpoints cannot be listed.
std::vector<OutputKind> list_output_kinds(platform::AudioSystem& audio);
// The render entry matching a remembered device: by id, then exact name, then the name
// without the duplicate index Windows prefixes.
std::optional<DeviceEntry> find_output_device_by_name(const std::optional<RememberedDevice>& remembered,
                                                      const std::vector<DeviceEntry>& devices);
// The id of the default render endpoint for a role (empty text when it reads empty).
std::optional<std::string> default_endpoint_id(platform::DeviceEnumerator& enumerator, platform::Role role);
bool is_bluetooth_endpoint(const EndpointInfo& info);

// A name trimmed, lower-cased and rid of the "2- " style index Windows puts in front
// of the name of a second identical device (also right after an opening parenthesis).
std::string strip_duplicate_index(std::string_view name);

}  // namespace bnk::platform
