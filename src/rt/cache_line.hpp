#pragma once
// Alignment that keeps data written by different threads on different cache lines.
// A fixed 64 rather than std::hardware_destructive_interference_size, whose value g++
// warns may differ between translation units compiled for different CPUs.
#include <cstddef>

namespace bnk::rt {

inline constexpr std::size_t cache_line = 64;

}  // namespace bnk::rt
