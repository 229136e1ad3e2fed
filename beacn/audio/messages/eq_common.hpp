#pragma once
// What the two nine-band equalisers share: the band parameters Type, Gain,
// Frequency, Q and Enabled (positions 1 to 5 of both groups) and their values.
#include "beacn/audio/messages/codec.hpp"

namespace beacn::eq {

inline constexpr std::uint8_t kBands = 9;

struct BandRow {
    float lo, hi;
};
// Indexed by band parameter (0 Type, 1 Gain, 2 Frequency, 3 Q, 4 Enabled).
inline constexpr BandRow kBandRows[] = {{0, 6}, {-12, 12}, {20, 20000}, {0.1f, 10}, {0, 1}};

inline Result<std::uint32_t> band_value(std::size_t band_param, std::uint32_t raw, float as_float) {
    switch (band_param) {
        case 0: return codec::set_int(raw, 0, 6);
        case 4: return codec::set_bool(raw);
        default: return codec::set_f32(as_float, kBandRows[band_param].lo, kBandRows[band_param].hi);
    }
}

inline Result<std::uint32_t> read_band_value(std::size_t band_param, std::uint32_t value) {
    switch (band_param) {
        case 0:
            if (value > 6) return refuse("Unable to Locate Value " + std::to_string(value));
            return value;
        case 4: return codec::get_bool(value);
        default: return codec::get_f32(value, kBandRows[band_param].lo, kBandRows[band_param].hi);
    }
}

}  // namespace beacn::eq
