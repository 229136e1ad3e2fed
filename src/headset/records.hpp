#pragma once
// The records of headset detection: what one pass gathers, the report the analysis
// makes of it, and the report's JSON form (the "headset:state" payload and the
// headset commands' answer).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices.hpp"
#include "headset/finding.hpp"
#include "routing/sessions.hpp"

namespace bnk::headset {

using EndpointRef = routing::Endpoint;

// One headset; members in their JSON order.
struct HeadsetEntry {
    std::string key;  // the endpoints' container, or the name without one
    std::string name;
    std::optional<std::string> stereo;     // name of the stereo render endpoint
    std::optional<std::string> handsFree;  // name of the Hands-Free render endpoint
    std::optional<EndpointRef> mic;
    bool leAudio = false;
    bool callMode = false;
    std::vector<std::string> callApps;
    std::vector<std::string> idleApps;
    std::vector<std::string> appExes;
    bool engineUsesMic = false;
    bool defaultMic = false;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint16_t> channels;
    bool operator==(const HeadsetEntry&) const = default;
};

struct HeadsetReport {
    std::vector<HeadsetEntry> headsets;
    std::optional<EndpointRef> otherMic;
    bool leAudioOs = false;
    std::vector<Finding> findings;
    bool operator==(const HeadsetReport&) const = default;
};

// One capture session reduced for the analysis.
struct MicSession {
    std::string exe;
    std::string displayName;
    std::string endpointId;
    bool active = false;
};

// The snapshot one pass hands to the analysis.
struct HeadsetInputs {
    std::vector<platform::EndpointInfo> endpoints;  // render first, then capture
    std::vector<MicSession> sessions;
    std::optional<std::string> engineInputDevice;
    std::optional<std::string> defaultCaptureId;
    std::optional<std::string> defaultCommsCaptureId;
    std::optional<EndpointRef> voiceEndpoint;
    std::uint32_t windowsBuild = 0;
    bool engineRunning = false;
};

// Compact JSON: {"headsets","otherMic","leAudioOs","findings"}; absent values null.
std::string write_headset_report(const HeadsetReport& report);

}  // namespace bnk::headset
