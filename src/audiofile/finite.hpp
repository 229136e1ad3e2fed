#pragma once
// Samples that are not numbers (NaN, infinities) carry no sound. Every reader of audio
// files reads them as silence, so one such sample in a take or a sound neither poisons a
// filter, meter or mix downstream nor turns a whole file into a reason to refuse it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bnk::audiofile {

// Sets every sample that is not a finite number to 0. Allocation-free and branch-free,
// so a reader on any thread may call it on each block it reads.
inline void silence_non_finite(std::span<float> samples) noexcept {
    for (float& s : samples) {
        // All exponent bits set: an infinity or a NaN.
        const bool finite = (std::bit_cast<std::uint32_t>(s) & 0x7F800000u) != 0x7F800000u;
        s = finite ? s : 0.0f;
    }
}

}  // namespace bnk::audiofile
