#pragma once
// What wakes `bnk-meters` from its sleep while nothing is measured: every push, reset,
// watch and settings change moves one process-wide count (the meter bank is one per
// process too). The suite notes when it has nothing left to send; its thread's sleep
// then waits for the count to move instead of ticking.
#include <cstdint>
#include <optional>

namespace bnk::engine {

std::uint64_t meter_activity();
void note_meter_activity();
// Blocks until the count differs from `seen`.
void wait_for_meter_activity(std::uint64_t seen);

// The suite found nothing live, watched or new as of the count `seen`; any other pass clears it.
void note_suite_quiet(std::optional<std::uint64_t> seen);
// Takes what the last pass noted (the thread's sleep asks once per sleep).
std::optional<std::uint64_t> take_suite_quiet();

}  // namespace bnk::engine
