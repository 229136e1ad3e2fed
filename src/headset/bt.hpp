#pragma once
// Bluetooth headset analysis: groups the endpoints of each headset, tells stereo,
// Hands-Free and LE Audio apart, attributes the applications on each headset's
// microphone, decides call mode and picks another microphone to suggest. Pure: it
// reads no device and changes nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headset/records.hpp"

namespace bnk::headset {

// The lowest system build that offers LE Audio.
inline constexpr std::uint32_t kLeAudioBuild = 26100;

HeadsetReport analyse_headsets(const HeadsetInputs& inputs);

// From `pos` on, the next endpoint that may be suggested as the other microphone (a
// capture endpoint that is not Bluetooth and not a virtual or processing device);
// `pos` moves past it. Null at the end.
const platform::EndpointInfo* next_other_mic_candidate(const std::vector<platform::EndpointInfo>& endpoints,
                                                         std::size_t& pos);

// The build number of a "major.minor.build" version text; 0 when unknown or malformed.
std::uint32_t system_build_of(const std::optional<std::string>& version);

// The headset name an endpoint gives: its adapter or bracketed name without the
// profile suffixes.
std::string headset_base_name(const platform::EndpointInfo& endpoint);

}  // namespace bnk::headset
