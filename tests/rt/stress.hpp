#pragma once
// Sizes of the threaded stress runs: the ThreadSanitizer build runs far slower, so it
// moves fewer items (it looks for races, not for lost items at volume).
#include <cstddef>

namespace bnk::rt::test {

#ifdef BNK_RT_TSAN
inline constexpr std::size_t stress_divisor = 20;
#else
inline constexpr std::size_t stress_divisor = 1;
#endif

constexpr std::size_t stress_count(std::size_t n) { return n / stress_divisor; }

}  // namespace bnk::rt::test
