/*
 * Translates the three-band headphone equaliser used before late firmware, which shares group
 * number 3 with the nine-band one. The band travels inside the param byte next to a code for
 * amount or enabled, and is kept in addr1.
 */
#include "beacn/audio/messages/eq_headphones_legacy.hpp"

#include "beacn/audio/messages/codec.hpp"

namespace beacn {
namespace {
using EqHpLegacyKind = EQHPLegacy::Kind;
constexpr std::uint8_t kEqHpLegacyGroup = 3;
constexpr std::uint8_t kAmountCode = 2, kEnabledCode = 5;
}  // namespace

Result<std::uint32_t> parameter_key(const EQHPLegacy& m, const FirmwareVersion&) {
    // No sub byte is passed here; band and code together identify the parameter.
    return codec::make_key(kEqHpLegacyGroup, codec::with_addr(m.addr1, m.param() == 0 ? kAmountCode : kEnabledCode));
}

Result<std::uint32_t> parameter_value(const EQHPLegacy& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attempted to Set a Getter");
    if (m.param() == 0) return codec::set_f32(m.f32(), -12, 12);
    return codec::set_bool(m.raw);
}

Result<EQHPLegacy> decode_eq_hp_legacy(std::uint8_t param, std::uint8_t sub, std::uint32_t value) {
    const std::uint8_t band = codec::addr_of(param), code = codec::code_of(param);
    // Bands 0 to 2 and codes 2 and 5 are accepted. Beyond this check, a code other than
    // kAmountCode can be taken as Enabled.
    if (band > 2 || (code != kAmountCode && code != kEnabledCode))
        return refuse("Unexpected Key: " + codec::key_number(param, sub));
    auto v = code == kAmountCode ? codec::get_f32(value, -12, 12) : codec::get_bool(value);
    if (!v) return std::unexpected(v.error());
    return EQHPLegacy{code == kAmountCode ? EqHpLegacyKind::Amount : EqHpLegacyKind::Enabled, band, 0, *v};
}

std::vector<EQHPLegacy> eq_hp_legacy_getters(const FirmwareVersion& fw) {
    // Late firmware reads group 3 as the nine-band equaliser, so nothing is requested here.
    if (late_firmware(fw)) return {};
    std::vector<EQHPLegacy> out;
    for (auto band : {HPEQBand::Bass, HPEQBand::Mids, HPEQBand::Treble}) {
        out.push_back(EQHPLegacy::GetEnabled(band));
        out.push_back(EQHPLegacy::GetAmount(band));
    }
    return out;
}

}  // namespace beacn
