#pragma once
// The MIDI host thread `bnk-midi`: keeps the input ports open as the configuration
// says, drains the raw queue in batches, decodes, follows the clock, handles channel
// messages (activity, learn, mappings, chop pads, note routing) and paces the outputs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "midi/mod.hpp"

namespace bnk::platform {
class MidiInput;
}

namespace bnk::midi {

enum class EventKind : std::uint8_t { NoteOn, NoteOff, Cc, Program, Aftertouch, PolyAftertouch, PitchBend };
std::string_view event_kind_name(EventKind k);

struct MidiEvent {
    std::string device;
    std::uint8_t channel = 0;
    EventKind kind = EventKind::Cc;
    std::optional<std::uint8_t> number;
    std::uint16_t value = 0;
};

// A channel message from raw bytes, or none (system, malformed, running status).
std::optional<MidiEvent> decode_channel_message(const platform::RawMidiMessage& raw);

// One decoded channel message (main lock held; the bridge attached).
void handle_channel_message(HostState& s, MidiHostBridge& bridge, const MidiEvent& e, Instant now);

// One raw message: clock, start, or a channel message while MIDI is on (main lock held).
void dispatch_raw(HostState& s, MidiHostBridge& bridge, const platform::RawMidiMessage& raw, Instant now);

// One port scan (no MIDI lock held on entry).
void scan_ports(MidiHost& host, platform::MidiInput& layer);

// One pass of the loop: scan when due, wait for a message until the next scan or paced
// output is due (or a wake-up), handle a batch, pace.
// `last_scan` is the thread's memory of its last scan.
void midi_host_pass(MidiHost& host, platform::MidiInput& layer, std::optional<Instant>& last_scan);

// The thread body; runs until `stop` is set (the process's end).
void midi_host_loop(std::shared_ptr<MidiHost> host, std::shared_ptr<platform::MidiInput> layer,
                    std::shared_ptr<std::atomic<bool>> stop);

}  // namespace bnk::midi
