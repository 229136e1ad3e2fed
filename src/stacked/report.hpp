#pragma once
// The records of the double-processing check: one finding, what the rules look at, a
// chat app's voice settings, an OBS filter, an endpoint's probe, a recorded change and
// the report of one check, with the report's JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headset/finding.hpp"

namespace bnk::json {
class Writer;
}

namespace bnk::stacked {

inline constexpr std::string_view kStackedLog = "brannock_lib::stacked";
inline constexpr std::string_view kProbeLog = "brannock_lib::stacked::probe";
inline constexpr std::string_view kReportEvent = "stacked:report";

using FixAction = headset::FixAction;

struct Detection {
    std::string id;
    std::string app;
    std::string kind;      // "suppression", "echo", "agc", "bypass", "gate", "enhancements", "ducking", "ok"
    std::string severity;  // "high", "medium", "low", "ok"
    std::string certainty; // "confirmed", "likely"
    std::string title;
    std::string detail;
    std::string fix;
    std::optional<FixAction> action;
    bool suppressor = false;
    bool operator==(const Detection&) const = default;
};

// On, off or unknown.
using Switch = std::optional<bool>;

struct ChatAppVoiceSettings {
    std::string name;
    std::optional<std::string> inputDeviceId;
    Switch noiseCancellation;
    Switch noiseSuppression;
    Switch echoCancellation;
    Switch automaticGainControl;
    bool operator==(const ChatAppVoiceSettings&) const = default;
};

struct ObsFilterFinding {
    std::string collection;
    std::string source;
    std::string deviceId;
    std::string filter;
    std::string kind;  // "suppression" or "gate"
    std::optional<std::string> method;
    bool operator==(const ObsFilterFinding&) const = default;
};

struct EndpointProbe {
    std::string role;
    std::string id;
    std::string name;
    std::vector<std::string> apos;
    std::optional<std::vector<std::string>> effects;
    bool sysfxWritable = false;
    std::optional<bool> sysfxEnabled;
    bool operator==(const EndpointProbe&) const = default;
};

struct Change {
    std::string target;
    std::string label;
    std::optional<std::uint32_t> original;
    std::string changedAt;
    bool operator==(const Change&) const = default;
};

struct Endpoint {
    std::string id;
    std::string name;
    bool operator==(const Endpoint&) const = default;
};

struct CaptureSession {
    std::string exe;
    std::string endpointId;
};

enum class Tri { No, Yes, Unknown };

struct StackedInputs {
    std::vector<std::string> running;
    std::vector<CaptureSession> captureSessions;
    std::vector<ChatAppVoiceSettings> chatApps;
    std::vector<std::string> chatErrors;
    std::vector<ObsFilterFinding> obsFilters;
    std::vector<EndpointProbe> endpoints;
    std::optional<Endpoint> mic;
    std::optional<Endpoint> virtualMic;
    std::optional<std::string> defaultCaptureId;
    std::optional<std::string> defaultCommunicationsCaptureId;
    std::optional<std::uint32_t> duckingPreference;
    // The system has a communications ducking choice at all (Linux has none).
    bool duckingSetting = true;
    bool denoiseEnabled = false;
    bool echoCancellerRunning = false;
    Tri listeningOnSpeakers = Tri::Unknown;
};

struct StackedReport {
    std::uint64_t checkedAtMs = 0;
    std::vector<Detection> detections;
    std::vector<std::string> suppressors;
    std::vector<Change> changes;
    std::vector<ChatAppVoiceSettings> discord;
    std::vector<EndpointProbe> endpoints;
    std::vector<std::string> errors;
    bool operator==(const StackedReport&) const = default;
};

void write_detection(json::Writer& w, const Detection& d);
void write_change(json::Writer& w, const Change& c);
void write_chat_app(json::Writer& w, const ChatAppVoiceSettings& c);
void write_endpoint_probe(json::Writer& w, const EndpointProbe& e);
// The compact JSON of a report, keys in their fixed order.
std::string serialize_stacked_report(const StackedReport& r);
void write_stacked_report(json::Writer& w, const StackedReport& r);

// The detections as the sound check's findings (id, severity, title, detail, fix, action).
std::vector<headset::Finding> detections_as_findings(const std::vector<Detection>& detections);

}  // namespace bnk::stacked
