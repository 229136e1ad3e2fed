#pragma once
// Name rules for the product's own virtual endpoints and the VB-Audio cables that can
// stand in for them: roles, short labels, tests for real microphones and outputs, the
// lookups of "Brannock Mic" and "Brannock Speakers", the set-up pickers and the plan
// for naming the cables. All comparisons are byte for byte and case-sensitive.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bnk::platform {

struct DeviceEntry;

// The two parts of an endpoint label, cut at the first " (": the device part and the
// rest (which starts with " ("); without " (" the rest is empty.
std::pair<std::string_view, std::string_view> split_endpoint_label(std::string_view label);

enum class VirtualEndpointRole { VirtualMic, VirtualMicFeed, VirtualMicFeed16, VirtualSpeakers, VirtualSpeakersReturn };

struct CableRow {
    VirtualEndpointRole role;
    std::string_view label;       // the product's name for the role
    std::string_view stock_name;  // the cable endpoint's own name
    bool capture;                 // flow of that cable endpoint
};

// The cable table, in its fixed order.
const std::vector<CableRow>& cable_table();

// A VB-Audio cable label that carries one of the product's names, given back under the
// cable's stock name ("Brannock Mic (VB-Audio Virtual Cable)" gives
// "CABLE Output (VB-Audio Virtual Cable)"); every other label unchanged.
std::string canonical_endpoint_name(std::string_view name);

std::optional<VirtualEndpointRole> virtual_endpoint_role(std::string_view name);
// The role's short label, or the name itself.
std::string virtual_device_display_name(std::string_view name);
bool is_own_virtual_device(std::string_view name);
bool is_real_output(std::string_view name);
bool is_real_microphone(std::string_view name);

// The one name the pages give a device: one of the product's own under what it is
// ("Brannock Mic feed", "Brannock Stream Mic"), any other (an outside cable too) under its own.
std::string own_device_label(std::string_view name);
// Why a device that is not a real output cannot be where the user listens (the master,
// the monitor, the speakers chain's output, the headphones), and why one that is not a
// real microphone cannot be the chain's input: what Brannock plays would come back into it
// (or into the cable standing in for one of its devices).
// "\"<name>\" is one of Brannock's own devices", or "... is a virtual cable".
std::string what_device_is(std::string_view name);
std::string not_an_output_text(std::string_view name);
std::string not_a_microphone_text(std::string_view name);

// `safe_mode`: the anti-cheat safe mode is in force, so only the VB-Audio cables count
// as the product's virtual devices.
std::optional<DeviceEntry> find_virtual_mic_endpoint(const std::vector<DeviceEntry>& devices, bool safe_mode);
std::optional<DeviceEntry> find_virtual_speakers_endpoint(const std::vector<DeviceEntry>& devices, bool safe_mode);
std::optional<DeviceEntry> find_real_output(const std::vector<DeviceEntry>& devices, std::string_view key);

// The headphones the user picked, as the settings keep them.
struct RememberedDevice {
    std::string id;
    std::string name;
};

// One entry of the set-up page's microphone and headphones pickers.
struct SetupDevice {
    std::string id;
    std::string name;
    std::string label;
    bool is_default = false;
    std::string kind;  // "headphones", "speakers" or "unknown"
};

struct OutputKind {
    std::string id;
    std::string kind;
};

std::vector<SetupDevice> list_mic_choices(const std::vector<DeviceEntry>& devices);
std::vector<SetupDevice> list_output_choices(const std::vector<DeviceEntry>& devices,
                                             const std::vector<OutputKind>& kinds);
// "headphones", "speakers" or "unknown" for an endpoint id.
std::string_view output_kind_of(const std::vector<OutputKind>& kinds, std::string_view id);
// The name of the output tests and previews play on, or none. Without remembered
// headphones the first output of the ranked picker list is taken, so a plugged-in
// headset comes before the default speakers when the kinds are known.
std::optional<std::string> resolve_listen_device(const std::optional<RememberedDevice>& listen,
                                                 const std::vector<DeviceEntry>& devices,
                                                 const std::vector<OutputKind>& kinds = {});

// One endpoint as the naming helper lists it: the device description as name and the
// audio interface's name.
struct EndpointName {
    std::string id;
    std::string flow;  // "render" or "capture"
    std::string name;
    std::string interface_name;
};

// One rename order.
struct Rename {
    std::string id;
    std::string flow;
    std::string from;
    std::string to;
};

std::vector<Rename> plan_cable_renames(const std::vector<EndpointName>& endpoints);
bool carries_product_name(const std::vector<EndpointName>& endpoints, const DeviceEntry& entry);

}  // namespace bnk::platform
