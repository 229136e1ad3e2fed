#pragma once
// The advice of a headset report: per headset a few findings with their texts,
// severities and fix actions, sorted most severe first.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headset/records.hpp"

namespace bnk::headset {

// "headset-{prefix}-{key with only its ASCII letters and digits}".
std::string headset_finding_id(std::string_view key, std::string_view prefix);
// The "headsetFix" action that switches the user to the other microphone; none
// without one.
std::optional<FixAction> use_other_mic_action(const std::optional<EndpointRef>& other_mic,
                                              const HeadsetEntry& headset);
// The findings of the sorted entries, sorted by severity (stable).
std::vector<Finding> build_headset_findings(const std::vector<HeadsetEntry>& headsets,
                                            const std::optional<EndpointRef>& other_mic, bool le_audio_os,
                                            const std::optional<EndpointRef>& voice_endpoint);

// "Bluetooth Classic cannot do stereo sound ..." with the LE Audio advice for this system.
std::string classic_advice(bool le_audio_os);
// "A", "A and B", "A, B and C".
std::string join_names(const std::vector<std::string>& names);
// The text between the first "(" and the last ")" after it, when not empty.
std::optional<std::string_view> bracketed_part(std::string_view name);

}  // namespace bnk::headset
