#pragma once
// How late the program's own audio threads ran. A thread on the audio's way finds, as it
// wakes, how long after it was due it runs (it was signalled, or its wait ran out, that
// long before) and says so here. A loss the sound server tells is then the program's when
// its audio path was late just before it (more buffer would have saved it), else the
// server's own (it stood still, or ran late itself, while the program waited on it).
// Lock- and allocation-free: the audio threads call it.
#include <optional>

#include "platform/clock.hpp"

namespace bnk::platform {

// A lateness that uses up a good part of what an output keeps ahead of its device.
inline constexpr Nanos kProgramLate = std::chrono::milliseconds(5);

// The calling thread ran `late` after it was due, now (steady clock); kept where it is at
// least kProgramLate.
void note_program_late(Nanos late) noexcept;
// When the program's audio path last ran kProgramLate or more late (steady clock); none
// since the process began.
std::optional<SteadyTime> program_late_at() noexcept;

}  // namespace bnk::platform
