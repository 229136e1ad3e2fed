/*
 * Declares the three-band headphone equaliser group and its translation functions.
 */
#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

// Amount must stay first: encoding treats param() 0 as the amount and the other position as the
// switch.
#define BEACN_EQ_HP_LEGACY_PARAMS(X)    \
    X(Amount, HPBand, beacn::HPEQValue) \
    X(Enabled, HPBand, bool)

BEACN_GROUP(EQHPLegacy, BEACN_EQ_HP_LEGACY_PARAMS)

Result<std::uint32_t> parameter_key(const EQHPLegacy& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const EQHPLegacy& m, std::uint32_t major, std::uint32_t minor);
Result<EQHPLegacy> decode_eq_hp_legacy(std::uint8_t param, std::uint8_t sub, std::uint32_t value);
std::vector<EQHPLegacy> eq_hp_legacy_getters(const FirmwareVersion& fw);

}  // namespace beacn
