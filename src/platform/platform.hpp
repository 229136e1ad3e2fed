#pragma once
// The seam between the program and the machine it runs on. Two kinds exist:
// "sim", a deterministic in-memory machine (tests, and the fallback when no real
// backend answers), and "linux", the real backends.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace bnk::platform {

class AudioSystem;
class Credentials;
class Elevation;
class Desktop;
class ForegroundWindow;
class GlobalShortcuts;
class PowerEvents;
class SpeechVoices;

enum class Kind { Sim, Linux };

std::string_view kind_name(Kind k);

// The outcome of the start-up choice, with the sentence that start-up logs.
struct Choice {
    Kind kind;
    std::string reason;
};

// BRANNOCK_PLATFORM=sim|linux decides; unset (or empty) picks linux when a sound
// server answers `sound_server_answers`, else sim. An unknown value falls back the
// same way, and the reason says so.
Choice choose_kind(std::optional<std::string_view> env_value,
                   const std::function<bool()>& sound_server_answers);

// Whether a PulseAudio-compatible server (PulseAudio or PipeWire) is reachable.
bool sound_server_reachable();

// Everything the modules reach of the machine. Later facilities (audio endpoints,
// sessions, MIDI, USB, voices, processes, credentials, elevated runs) hang off this object.
class Platform {
public:
    virtual ~Platform() = default;
    virtual Kind kind() const = 0;
    virtual Clock& clock() = 0;
    // Endpoints, streams, sessions and audio policies of the machine.
    virtual AudioSystem& audio() = 0;
    virtual std::shared_ptr<AudioSystem> audio_ptr() = 0;
    // Folders, links, start-with-login, sound settings, system facts, program updates.
    virtual Desktop& desktop() = 0;
    // System-wide keyboard shortcuts, and the system's sleep and wake notices.
    virtual GlobalShortcuts& shortcuts() = 0;
    virtual PowerEvents& power() = 0;
    // Which application's window is in front.
    virtual ForegroundWindow& foreground() = 0;
    // The speech voices: espeak-ng on linux, the scriptable set on sim.
    virtual std::shared_ptr<SpeechVoices> voices();
    // Named secrets: the session's Secret Service on linux, memory on sim.
    Credentials& credentials();
    std::shared_ptr<Credentials> credentials_ptr();
    // Steps run with administrator rights, their input handed over on standard input.
    Elevation& elevation();
    std::shared_ptr<Elevation> elevation_ptr();

private:
    void make_facilities();
    std::once_flag facilities_once_;
    std::shared_ptr<Credentials> credentials_;
    std::shared_ptr<Elevation> elevation_;
};

// Builds the platform for a choice. The sim platform also installs its clock as the
// process clock only when asked (tests do; the program keeps real time).
std::shared_ptr<Platform> make_platform(Kind kind);

}  // namespace bnk::platform
