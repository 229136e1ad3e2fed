/*
 * Turns a nanosecond timestamp into calendar fields by plain arithmetic, so one conversion serves
 * both normal code and signal handlers. local_civil asks localtime_r just for the UTC offset and
 * stores it in a shared atomic. local_civil_cached reads that atomic instead of consulting the
 * time zone rules, and works with offset 0 until a first local_civil call has run.
 */
#include "crash/local_time.hpp"

#include <atomic>
#include <chrono>
#include <ctime>

namespace bnk::crash::detail {

namespace {

std::atomic<long> g_last_offset{0};

CivilTime civil_from(std::int64_t local_ns, long offset) noexcept {
    using namespace std::chrono;
    const std::int64_t ns_per_s = 1'000'000'000;
    std::int64_t secs = local_ns / ns_per_s;
    std::int64_t rem = local_ns % ns_per_s;
    // Division truncates toward zero, so times before 1970 need flooring: -1 ns gives secs 0 and
    // rem -1, corrected to secs -1 and rem 999999999, which becomes 23:59:59 on 1969-12-31.
    if (rem < 0) {
        rem += ns_per_s;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    CivilTime c{};
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<unsigned>(ymd.month());
    c.day = static_cast<unsigned>(ymd.day());
    c.hour = static_cast<unsigned>(sod / 3600);
    c.minute = static_cast<unsigned>(sod / 60 % 60);
    c.second = static_cast<unsigned>(sod % 60);
    c.nanos = static_cast<std::uint32_t>(rem);
    c.utc_offset_s = offset;
    return c;
}

}  // namespace

CivilTime local_civil(platform::SystemTime t) {
    const std::int64_t ns = t.time_since_epoch().count();
    std::int64_t secs = ns / 1'000'000'000;
    if (ns % 1'000'000'000 < 0) --secs;
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    long offset = 0;
    if (::localtime_r(&tt, &tm)) offset = tm.tm_gmtoff;
    g_last_offset.store(offset, std::memory_order_relaxed);
    return civil_from(ns + std::int64_t{offset} * 1'000'000'000, offset);
}

CivilTime local_civil_cached(platform::SystemTime t) noexcept {
    const long offset = g_last_offset.load(std::memory_order_relaxed);
    return civil_from(t.time_since_epoch().count() + std::int64_t{offset} * 1'000'000'000, offset);
}

CivilTime utc_civil(platform::SystemTime t) noexcept { return civil_from(t.time_since_epoch().count(), 0); }

}  // namespace bnk::crash::detail
