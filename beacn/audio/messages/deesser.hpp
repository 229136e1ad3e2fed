/*
 * Declares the de-esser message group and the functions that translate its two parameters to and
 * from key and value words.
 */
#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

// Neither parameter has an address, hence None in both rows.
#define BEACN_DEESSER_PARAMS(X)      \
    X(Amount, None, beacn::Percent)  \
    X(Enabled, None, bool)

BEACN_GROUP(DeEsser, BEACN_DEESSER_PARAMS)

Result<std::uint32_t> parameter_key(const DeEsser& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const DeEsser& m, std::uint32_t major, std::uint32_t minor);
Result<DeEsser> decode_deesser(std::uint8_t param, std::uint8_t sub, std::uint32_t value);
std::vector<DeEsser> deesser_getters();

}  // namespace beacn
