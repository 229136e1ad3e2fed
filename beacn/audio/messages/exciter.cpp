/*
 * Translates the exciter's three parameters to and from the words of parameter group 7.
 */
#include "beacn/audio/messages/exciter.hpp"

#include "beacn/audio/messages/codec.hpp"

namespace beacn {
namespace {
using ExciterKind = Exciter::Kind;
}

Result<std::uint32_t> parameter_key(const Exciter& m, const FirmwareVersion&) {
    // Codes are the declaration position plus 1: Amount 1, Frequency 2, Enabled 3.
    return codec::make_key(7, static_cast<std::uint8_t>(m.param() + 1));
}

Result<std::uint32_t> parameter_value(const Exciter& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attempted to Set a Getter");
    switch (m.kind) {
        case ExciterKind::Amount: return codec::set_f32(m.f32(), 0, 100);
        // The bounds here must match those in decode_exciter, or a value that was sent could be
        // refused when read back.
        case ExciterKind::Frequency: return codec::set_f32(m.f32(), 600, 5000);
        default: return codec::set_bool(m.raw);
    }
}

Result<Exciter> decode_exciter(std::uint8_t param, std::uint8_t sub, std::uint32_t value) {
    Result<std::uint32_t> v;
    switch (param) {
        case 1: v = codec::get_f32(value, 0, 100); break;
        case 2: v = codec::get_f32(value, 600, 5000); break;
        case 3: v = codec::get_bool(value); break;
        // Returning here keeps the cast of param - 1 below within the three declared kinds.
        default: return refuse("Couldn't Find Key " + codec::key_number(param, sub));
    }
    if (!v) return std::unexpected(v.error());
    return Exciter{static_cast<ExciterKind>(param - 1), 0, 0, *v};
}

std::vector<Exciter> exciter_getters() { return {Exciter::GetAmount(), Exciter::GetFrequency(), Exciter::GetEnabled()}; }

}  // namespace beacn
