#pragma once
// The endpoints of the three virtual microphones: which render endpoint feeds each one
// (the product's own driver or a VB-Audio cable) and which capture endpoint other
// applications record it from. Pure functions of the names they are given; names are
// compared as exact byte strings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::routing {

struct VmicEndpointRow {
    std::string_view id;
    std::string_view label;
    std::string_view feed;            // render endpoint name prefix
    std::string_view capture_prefix;  // capture endpoint name prefix
    std::array<std::string_view, 4> cables;  // empty entries: no cable candidate
};

// Index order 0 main, 1 stream, 2 chat.
inline constexpr std::array<VmicEndpointRow, 3> VMIC_ENDPOINTS{{
    {"main", "Microphone", "Brannock Microphone (Input)", "Brannock Microphone", {}},
    {"stream", "Stream Mic", "Brannock Stream Mic (Input)", "Brannock Stream Mic", {"CABLE-A", "CABLE-B", "CABLE-C", "CABLE-D"}},
    {"chat", "Chat Mic", "Brannock Chat Mic (Input)", "Brannock Chat Mic", {"CABLE-B", "CABLE-A", "CABLE-D", "CABLE-C"}},
}};

struct VmicEndpoint {
    std::string id;
    std::string label;
    std::string backend;  // "none", "driver", "vbcable", "other"
    std::optional<std::string> render;
    std::optional<std::string> capture;
    std::uint64_t index = 0;
    bool operator==(const VmicEndpoint&) const = default;
};

// What brings the device of a virtual mic that has none: on the sound server Brannock adds
// its own extra mics when it starts (`added_at_start`); another machine has none to give.
std::string_view missing_vmic_device_remedy(bool added_at_start);

// The capture endpoint that belongs to a feed endpoint.
std::optional<std::string> paired_capture_name(std::string_view feed, const std::vector<std::string>& captures);
// Three matches in table order; `in_use` names may not be taken as a stream or chat feed.
std::vector<VmicEndpoint> match_vmic_endpoints(const std::vector<std::string>& render_names,
                                               const std::vector<std::string>& capture_names,
                                               const std::optional<std::string>& engine_output,
                                               std::vector<std::string> in_use);

}  // namespace bnk::routing
