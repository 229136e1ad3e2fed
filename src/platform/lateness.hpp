#pragma once
// How late the program's own audio threads ran. A thread on the audio's way finds, as it
// wakes, how long after it was due it runs (it was signalled, or its wait ran out, that
// long before) and says so here. A loss the sound server tells is then the program's when
// its audio path ran late enough just before it to have caused it (more buffer would have
// saved it), else the server's own (it stood still, or ran late itself, while the program
// waited on it). Lock- and allocation-free: the audio threads call it.
#include "platform/clock.hpp"

namespace bnk::platform {

// Less than this is kept by nobody: any thread on a busy machine comes that late now and then.
inline constexpr Nanos kProgramLate = std::chrono::milliseconds(5);

// The calling thread ran `late` after it was due, now (steady clock).
void note_program_late(Nanos late) noexcept;
// The most the program's audio path ran late within `window` before `now` (steady clock),
// of the latenesses of kProgramLate or more; 0 for none.
Nanos program_late_within(SteadyTime now, Nanos window) noexcept;

}  // namespace bnk::platform
