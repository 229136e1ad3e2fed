#pragma once
// A scenario for the simulated machine, read from a JSON file so that tests of the
// running program (browser tests of pages) see live audio: microphones fed from a WAV
// file or a tone, processes playing into sessions. Sources are only read while a
// stream pulls from them, so a scenario costs nothing while no stream is open.
//
//   {
//     "microphones": [
//       {"endpoint": "Microphone (USB Audio Device)", "wav": "voice.wav", "loop": true},
//       {"tone": {"frequency": 220, "amplitude": 0.3, "onS": 0.8, "offS": 0.4}}
//     ],
//     "guests": [{"name": "Guest Mic (USB PnP Audio)", "clockPpm": 120, "tone": {"frequency": 300}}],
//     "processes": [
//       {"pid": 4100, "image": "C:\\Apps\\Spotify.exe", "name": "Spotify", "endpoint": null,
//        "tone": {"frequency": 440, "amplitude": 0.2}}
//     ],
//     "faults": ["appPolicy"],
//     "unplugged": [{"endpoint": "{0.0.1.00000000}.{sim-cable-output}", "returnAfterS": 3}]
//   }
//
// "endpoint" is an endpoint id or friendly name (default: the default endpoint of the
// flow); "image" is the executable's path (the application is known by its file name,
// "spotify.exe"); "wav" is relative to the scenario file's folder; a tone with "onS" and "offS"
// sounds in bursts, like speech with pauses. Every entry takes either "wav" or "tone"
// (a guest may take neither: its mic hears silence). "guests" adds USB capture endpoints
// "{0.0.1.00000000}.{sim-guest-N}" (N from 1, so "unplugged" can name them) whose clock
// runs "clockPpm" parts per million fast.
// "faults" switches simulated failures on for the run: "appPolicy" (no per-application
// policy interface), "processLoopback" (per-process capture refused). "unplugged" takes
// endpoints (by id) away at start and brings each back after its seconds of real time.
// "systemFacts" scripts the Windows facts the anti-cheat checks read: {"startOptions":
// " TESTSIGNING", "driverStore": <the driver store's listing of sound drivers>,
// "services": {"vgk": true}} (a service named is present; true: it runs).
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace bnk::platform::sim {

class SimAudio;

// The test-only environment variable naming the scenario file.
inline constexpr std::string_view kScenarioEnv = "BRANNOCK_SIM_SCENARIO";

// Applies a parsed scenario; `base` is the folder relative "wav" paths start from.
// Checks the whole scenario before changing the machine.
Status apply_scenario(SimAudio& audio, const nlohmann::json& scenario, const std::filesystem::path& base);
Status load_scenario(SimAudio& audio, const std::filesystem::path& file);
// Loads the file the environment variable names, if any; a failure is logged.
void load_scenario_from_env(SimAudio& audio);

}  // namespace bnk::platform::sim
