/*
 * Translates suppressor messages to and from a wire key and a 32-bit value, with one numbering
 * whatever the firmware. Encoding finds the code through param(), while decode_suppressor spells
 * the same codes out in its switch, so a change to kSuppCodes must be made in both places.
 */
#include "beacn/audio/messages/suppressor.hpp"

#include "beacn/audio/messages/codec.hpp"

namespace beacn {
namespace {
using SuppKind = Suppressor::Kind;
// Indexed by param(), in table row order: Style is row 2 and has code 4.
constexpr std::uint8_t kSuppCodes[] = {0, 2, 4, 5, 8};
}  // namespace

Result<std::uint32_t> parameter_key(const Suppressor& m, const FirmwareVersion&) {
    // The 9 is a wire number, unrelated to the Group enumeration, where Suppressor stands at 12.
    return codec::make_key(9, kSuppCodes[m.param()]);
}

Result<std::uint32_t> parameter_value(const Suppressor& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attempted to Set a Getter");
    switch (m.kind) {
        case SuppKind::Enabled: return codec::set_bool(m.raw);
        case SuppKind::Amount: return codec::set_f32(m.f32(), 0, 100);
        case SuppKind::Style: return codec::set_int(m.raw, 0, 2);
        case SuppKind::Sensitivity: return codec::set_f32(m.f32(), -120, -60);
        // Only AdaptTime arrives here, because Get kinds were refused before the switch.
        default: return codec::set_f32(m.f32(), 100, 5000);
    }
}

Result<Suppressor> decode_suppressor(std::uint8_t param, std::uint8_t sub, std::uint32_t value) {
    Result<std::uint32_t> v;
    // Left without a value: each case below either assigns it or returns.
    SuppKind k;
    switch (param) {
        case 0: k = SuppKind::Enabled; v = codec::get_bool(value); break;
        case 2: k = SuppKind::Amount; v = codec::get_f32(value, 0, 100); break;
        case 4:
            // `value` is unsigned, so this one comparison enforces the range 0 to 2 that
            // parameter_value uses for Style.
            if (value > 2) return refuse("Could not Find Value");
            k = SuppKind::Style;
            v = value;
            break;
        case 5: k = SuppKind::Sensitivity; v = codec::get_f32(value, -120, -60); break;
        case 8: k = SuppKind::AdaptTime; v = codec::get_f32(value, 100, 5000); break;
        default: return refuse("Unexpected Key " + codec::key_number(param, sub));
    }
    if (!v) return std::unexpected(v.error());
    return Suppressor{k, 0, 0, *v};
}

std::vector<Suppressor> suppressor_getters() {
    return {Suppressor::GetEnabled(), Suppressor::GetAmount(), Suppressor::GetStyle(), Suppressor::GetSensitivity(),
            Suppressor::GetAdaptTime()};
}

}  // namespace beacn
