#pragma once
// The tempo of an incoming MIDI clock: a least-squares fit over the last 97 tick
// stamps (four quarter notes at 24 pulses each), restarted by a pause of over a second.
#include <cstdint>
#include <string>

#include "midi/mod.hpp"

namespace bnk::midi {

// One 0xF8 from port `device` stamped `stamp_us` (main lock held).
void clock_tick(HostState& s, const std::string& device, std::uint64_t stamp_us, Instant now);

}  // namespace bnk::midi
