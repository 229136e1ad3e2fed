#pragma once
// The simulated machine's MIDI inputs, scripted by tests: ports that appear, vanish or
// refuse to open, a listing that fails, and messages sent into an open port (single,
// a clock at a tempo with jitter, floods).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/midi_in.hpp"

namespace bnk::platform::sim {

class SimMidiIn final : public MidiInput {
public:
    Result<std::vector<std::string>> list_input_ports() override;
    Result<std::unique_ptr<MidiInConnection>> open_input_port(const std::string& name, MidiInSink sink) override;

    // Ports by raw name (repeats allowed: listed as "Keys", "Keys #2").
    void add_port(std::string raw_name);
    void remove_port(const std::string& raw_name);
    // Opening the port (listed name) fails with `text` until cleared with none.
    void fail_open(const std::string& name, std::optional<std::string> text);
    // Listing fails with `text` until cleared with none.
    void fail_listing(std::optional<std::string> text);

    // Delivers one message to the open port `name`; false when it is not open.
    bool send(const std::string& name, std::span<const std::uint8_t> bytes, std::uint64_t stamp_us);
    // `ticks` timing clocks (0xF8) at `bpm`, each stamp moved by up to ±jitter_us
    // (a fixed pseudo-random sequence); answers the stamp after the last tick.
    std::uint64_t send_clock(const std::string& name, double bpm, int ticks, std::uint64_t start_us,
                             std::uint32_t jitter_us = 0);
    // `count` control changes of controller `cc` on channel 0, values sweeping 0..127,
    // stamps `step_us` apart; answers how many were delivered.
    std::size_t flood(const std::string& name, std::uint8_t cc, std::size_t count, std::uint64_t start_us,
                      std::uint64_t step_us);
    // How many connections are open right now.
    std::size_t open_count() const;
    bool is_open(const std::string& name) const;

private:
    struct Port;
    struct Link;
    class Connection;
    mutable std::mutex m_;
    std::vector<std::string> raw_;
    std::map<std::string, std::string> open_errors_;
    std::optional<std::string> listing_error_;
    std::map<std::string, std::shared_ptr<Link>> open_;
    void close(const std::string& name, const Link* link);
};

}  // namespace bnk::platform::sim
