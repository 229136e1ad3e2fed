#pragma once
// The device probe of the sound check: the endpoints in the user's audio path with
// their stream formats, and the lookup of the output the user listens on.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace bnk::json {
class Writer;
}
namespace bnk::platform {
class AudioSystem;
class AudioEndpoint;
struct EndpointProperties;
}

namespace bnk::doctor {

struct DeviceFormat {
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::uint16_t validBits = 0;
    bool isFloat = false;
    bool operator==(const DeviceFormat&) const = default;
};

struct EndpointInfo {
    std::string id;
    std::string name;
    std::string flow;  // "capture" or "render"
    std::optional<DeviceFormat> format;
    bool operator==(const EndpointInfo&) const = default;
};

struct DeviceRow {
    std::string role;
    std::string label;
    std::string name;
    std::optional<EndpointInfo> endpoint;
    bool operator==(const DeviceRow&) const = default;
};
void write_device_row(json::Writer& w, const DeviceRow& r);

// The configured names the rows are looked up by: the mic engine's devices, and the
// speakers chain's while it runs.
struct ConfiguredDevices {
    std::optional<std::string> mic;
    std::optional<std::string> virtualMicIn;
    std::optional<std::string> monitor;
    std::optional<std::string> speakersSource;
    std::optional<std::string> speakersOut;
};

// Appends the row of a role: the first entry of the flow whose name or id is the
// configured name (or none).
void add_device_row(std::vector<DeviceRow>& rows, const std::vector<EndpointInfo>& entries, std::string role,
                    std::string label, const std::string& configured, const std::string& flow);

// Rows from the endpoint entries (capture first, then render) and the default render
// endpoint's id: the configured roles, the virtual mic's other side, the default output.
std::vector<DeviceRow> device_rows(const std::vector<EndpointInfo>& entries, const ConfiguredDevices& configured,
                                   const std::optional<std::string>& default_render_id);

// The first "Input" of a name turned into "Output"; the name itself without one.
std::string counterpart_output_name(const std::string& name);

// Calls `each` for every active endpoint whose id and friendly name read, capture first,
// then render. Errors: "Could not open the audio device enumerator: ...", "Could not
// list audio devices: ..." (nothing more is called after one).
struct ActiveEndpoint {
    std::string id;
    std::string friendly_name;
    std::string flow;
    platform::AudioEndpoint* device = nullptr;
    const platform::EndpointProperties* props = nullptr;
};
Status for_each_active_endpoint(platform::AudioSystem& audio, const std::function<void(const ActiveEndpoint&)>& each,
                                std::optional<std::string>* default_render_id = nullptr);

// Lists the endpoints with their formats and builds the rows. Errors:
// "Could not open the audio device enumerator: ..." and "Could not list audio devices: ...".
Result<std::vector<DeviceRow>> probe_devices(platform::AudioSystem& audio, const ConfiguredDevices& configured);

inline constexpr const char* kNoListeningOutput =
    "No headphones or speakers found. Plug them in, then pick them in Audio setup.";
// The output the user listens on: the chosen headphones, else the default real output,
// else the first real output.
Result<std::string> find_listening_output(platform::AudioSystem& audio);
// Sing mode's headphone check asks the same: the name, or the one error sentence above
// (also when the endpoints cannot be listed).
Result<std::string> doctor_check_outputs(platform::AudioSystem& audio);

}  // namespace bnk::doctor
