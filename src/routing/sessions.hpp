#pragma once
// The system's view of which applications play or record sound: every audio session of
// every active capture and render endpoint, the process lookups behind them, and the
// capture endpoints routing needs by role (the processed voice, the physical mic).
// Everything here is synchronous and meant for worker threads.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace bnk::platform {
class AudioSystem;
}
namespace bnk::json {
class Writer;
}

namespace bnk::routing {

// An endpoint as the pair of its id and friendly name.
struct Endpoint {
    std::string id;
    std::string name;
    bool operator==(const Endpoint&) const = default;
};

// One audio session of one endpoint.
struct AudioSession {
    std::uint32_t pid = 0;
    // The app: the lower-case image file name, with the stream's own name for an app of a
    // shared runtime ("python3 (calibre)"); empty when the image is unreadable.
    std::string exe;
    std::optional<std::string> exePath;  // none for pid 0, gone or unreadable processes
    std::string displayName;
    std::optional<std::string> iconPath;
    std::string state;  // "active", "inactive", "expired"
    std::string flow;   // "capture", "render"
    std::string endpointId;
    std::string endpointName;
    bool systemSounds = false;
    bool operator==(const AudioSession&) const = default;
};

using EndpointNames = std::map<std::string, std::string>;

// Endpoint id to friendly name over every listed device, or the device list's error.
Result<EndpointNames> map_endpoint_ids_to_names(platform::AudioSystem& audio);
// Every session of every active capture, then render endpoint, sorted by flow, exe, pid,
// endpoint name. Errors: "could not open the audio device enumerator: ...",
// "could not list endpoints: ...".
Result<std::vector<AudioSession>> enumerate_audio_sessions(platform::AudioSystem& audio, const EndpointNames& names);

// The image file name of a path: the text after the last "\" or "/", lower-cased.
std::string exe_of_path(std::string_view path);
std::optional<std::string> process_exe_path(platform::AudioSystem& audio, std::uint32_t pid);
// (lower-case exe, pid) of every other process whose exe contains one of the names.
// Names empty after trimming are ignored: they would match every process.
std::vector<std::pair<std::string, std::uint32_t>> find_pids_by_exe_names(platform::AudioSystem& audio,
                                                                          const std::vector<std::string>& names);

// The capture side of the endpoint the engine plays its processed voice into.
std::optional<Endpoint> find_voice_capture_endpoint(const std::vector<Endpoint>& captures,
                                                    const std::optional<std::string>& output_device);
// The capture endpoint of the user's physical microphone.
std::optional<Endpoint> find_raw_mic_endpoint(const std::vector<Endpoint>& captures,
                                              const std::optional<std::string>& input_device);
// The active capture endpoints in the device list's order, or its error.
Result<std::vector<Endpoint>> capture_endpoints(platform::AudioSystem& audio);

// The four system default endpoints: capture console, capture communications, render
// console, render communications (each none when unset or unreadable).
struct DefaultEndpoints {
    std::optional<Endpoint> capture;
    std::optional<Endpoint> captureCommunications;
    std::optional<Endpoint> render;
    std::optional<Endpoint> renderCommunications;
};
Result<DefaultEndpoints> windows_default_endpoints(platform::AudioSystem& audio, const EndpointNames& names);

// JSON forms (keys in record order).
void serialize_endpoint_ref(json::Writer& w, const std::optional<Endpoint>& e);
void write_audio_session(json::Writer& w, const AudioSession& s);
void write_audio_sessions(json::Writer& w, const std::vector<AudioSession>& list);
std::string write_audio_sessions_json(const std::vector<AudioSession>& list);
// A list read back from an event payload: every key but exePath and iconPath required;
// a repeated key, a missing key or a wrong type refuses the whole list.
Result<std::vector<AudioSession>> read_audio_sessions(std::string_view text);

// The watcher's digest of a list: pid, exe, flow, endpoint id and state of each session.
std::uint64_t sessions_digest(const std::vector<AudioSession>& list);

// The fingerprint slot of the stacked-processing checker: the last capture-session
// fingerprint, and the wake-up that makes the checker look again (never blocks).
struct CaptureSessionSlot {
    std::mutex m;
    std::uint64_t fingerprint = 0;
    std::uint32_t own_pid = 0;
    std::function<void()> wake;
};
// SipHash-1-3 with a zero key.
std::uint64_t siphash13(std::string_view bytes);
// The listener body on "routing:sessions": stores the fingerprint of the other
// applications' live capture sessions and wakes the checker when it changed.
void capture_session_trigger(CaptureSessionSlot& slot, std::string_view payload);

}  // namespace bnk::routing
