#pragma once
// MIDI input ports: list them by name, open one with a callback per message. The
// callback runs on the layer's own thread and must never block.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "result.hpp"

namespace bnk::platform {

// One message as a port delivered it: at most its first three bytes, and a stamp in
// microseconds on the port's own time base.
struct RawMidiMessage {
    std::shared_ptr<const std::string> device;
    std::uint64_t stamp = 0;
    std::array<std::uint8_t, 3> data{};
    std::uint8_t length = 0;
};

using MidiInSink = std::function<void(RawMidiMessage)>;

// An open port; dropping it closes the port.
class MidiInConnection {
public:
    virtual ~MidiInConnection() = default;
};

class MidiInput {
public:
    virtual ~MidiInput() = default;
    // Port names in the layer's order; an unreadable name is "MIDI input", repeated
    // names get " #2", " #3" after the first.
    virtual Result<std::vector<std::string>> list_input_ports() = 0;
    // Opens a port by its listed name. System-exclusive and active-sensing messages are
    // not delivered. Errors: "{} is not plugged in", "{} went away", the layer's texts.
    virtual Result<std::unique_ptr<MidiInConnection>> open_input_port(const std::string& name, MidiInSink sink) = 0;
};

// The listed names for raw port names: empty becomes "MIDI input", repeats are numbered.
std::vector<std::string> name_midi_ports(const std::vector<std::string>& raw);

// RtMidi on the ALSA sequencer.
std::shared_ptr<MidiInput> make_alsa_midi_input();

class Platform;
// The machine's MIDI inputs: the scriptable ports on sim, RtMidi on ALSA on linux.
std::shared_ptr<MidiInput> midi_input_of(Platform& platform);

}  // namespace bnk::platform
