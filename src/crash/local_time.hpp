#pragma once
// Local civil time for log lines and crash reports.
#include <cstdint>

#include "platform/clock.hpp"

namespace bnk::crash::detail {

struct CivilTime {
    int year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanos;
    long utc_offset_s;  // local minus UTC
};

// Through the C library's time zone rules; also remembers the offset it found
// for local_civil_cached.
CivilTime local_civil(platform::SystemTime t);

// Async-signal-safe: no locks, no allocation, no files. Uses the offset of the last
// local_civil call (made by every log record and at crash handler installation).
CivilTime local_civil_cached(platform::SystemTime t) noexcept;

// UTC civil time (offset 0); async-signal-safe.
CivilTime utc_civil(platform::SystemTime t) noexcept;

}  // namespace bnk::crash::detail
