#pragma once
// MIDI output ports: the machine's list and a connection that sends whole messages.
// Linux: RtMidi on the ALSA sequencer (no sequencer: no ports). Sim: ports scripted by
// tests, each keeping every message it was sent with the clock time it left at.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::platform {

struct MidiOutPort {
    std::optional<std::string> name;  // none when the layer cannot read it
};

class MidiOutConnection {
public:
    virtual ~MidiOutConnection() = default;
    virtual Status send(std::span<const std::uint8_t> message) = 0;
};

class MidiOutputs {
public:
    virtual ~MidiOutputs() = default;
    // The ports in the layer's order.
    virtual std::vector<MidiOutPort> ports() = 0;
    // Opens the port at `position` of the current list; "invalid port" when there is none.
    virtual Result<std::unique_ptr<MidiOutConnection>> connect(std::size_t position) = 0;
};

class Platform;

// The platform's MIDI outputs: RtMidi on the ALSA sequencer on linux, the process-wide
// scripted ports on sim (shared by all sim platforms of the process, so tests reach them).
std::shared_ptr<MidiOutputs> midi_outputs(Platform& platform);
std::shared_ptr<MidiOutputs> alsa_midi_outputs();

// One message as a sim port received it.
struct SentMidi {
    std::vector<std::uint8_t> bytes;
    std::int64_t steady_ns = 0;
};

class SimMidiOutputs final : public MidiOutputs {
public:
    explicit SimMidiOutputs(Clock* clock = nullptr) : clock_(clock) {}
    std::vector<MidiOutPort> ports() override;
    Result<std::unique_ptr<MidiOutConnection>> connect(std::size_t position) override;

    // Scripting: add a port (name none: unreadable), make opening or sending fail.
    void add_port(std::optional<std::string> name);
    void clear_ports();
    void set_open_error(std::optional<std::string> text);
    void set_send_error(std::optional<std::string> text);
    void set_clock(Clock* clock);
    // Every message sent to the port at `position` so far.
    std::vector<SentMidi> sent(std::size_t position);

private:
    friend class SimMidiConnection;
    struct Port {
        std::optional<std::string> name;
        std::vector<SentMidi> sent;
    };
    std::mutex m_;
    Clock* clock_;
    std::vector<std::shared_ptr<Port>> ports_;
    std::optional<std::string> open_error_, send_error_;
};

std::shared_ptr<SimMidiOutputs> sim_midi_outputs();

}  // namespace bnk::platform
