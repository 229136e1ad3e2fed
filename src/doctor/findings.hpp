#pragma once
// The sound check's findings: what it measured turned into a short list of advice,
// most severe first. A pure function of its input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/devices.hpp"
#include "doctor/live.hpp"
#include "headset/finding.hpp"
#include "platform/probes.hpp"
#include "platform/realtime.hpp"

namespace bnk::doctor {

using headset::Finding;
using headset::FixAction;

struct FindingsInput {
    std::optional<platform::JitterResult> jitter;
    std::vector<DeviceRow> devices;
    std::vector<GlitchCounts> glitches;  // the kept rows
    platform::PowerInfo power;
    std::vector<Finding> stackedIssues;  // the double-processing report's issues
    std::vector<Finding> headsetFindings;
    std::uint64_t neuralMissed = 0;
    std::optional<std::string> neuralDevice;
    float durationS = 0.0f;
    float chainLoad = 0.0f;
    std::uint32_t safetyMs = 0;
    bool autoTune = true;
    bool engineRunning = false;
    bool speakersRunning = false;
    bool heavyDenoiser = false;
    std::optional<Finding> realtime;  // realtime_finding of the audio threads
};

bool severity_exceeds(std::string_view a, std::string_view b);
FixAction open_sound_settings_action(const EndpointInfo& e);
std::vector<Finding> stacked_issues_as_findings(const std::vector<Finding>& issues);
// "48 kHz", "44.1 kHz".
std::string rate_text(std::uint32_t rate);
std::vector<Finding> doctor_build_findings(const FindingsInput& in);
// A finding as a notice, "<title>. <fix>": shown above any page, so what the report has
// "below" it is named by its page instead.
std::string finding_notice_text(const Finding& f);
// "realtime" when the audio threads' latest request for real-time scheduling left them
// at normal priority: why, and what gives it on this system; none otherwise.
std::optional<Finding> realtime_finding(const platform::RealtimeTally& tally);

}  // namespace bnk::doctor
