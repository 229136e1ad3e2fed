#pragma once
// The hardware-write gate: nothing changes the microphone unless the user allows it.
#include <string_view>

namespace bnk::device {

inline constexpr std::string_view kWritesRefused =
    "hardware writes disabled (turn on \"Allow hardware writes\" in Settings, or set BRANNOCK_ALLOW_HW_WRITES=1 in "
    "the environment)";

// BRANNOCK_ALLOW_HW_WRITES (read afresh) when set and valid Unicode: allowed exactly when
// it is "1" after trimming; otherwise the process-wide copy of hwWritesAllowed.
bool hw_writes_allowed();

}  // namespace bnk::device
