/*
 * Declares the exciter group and its translation functions.
 */
#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

// Reordering these rows changes the codes sent, because the key is computed from the position
// while decode_exciter has the numbers written out.
#define BEACN_EXCITER_PARAMS(X)             \
    X(Amount, None, beacn::Percent)         \
    X(Frequency, None, beacn::ExciterFreq)  \
    X(Enabled, None, bool)

BEACN_GROUP(Exciter, BEACN_EXCITER_PARAMS)

Result<std::uint32_t> parameter_key(const Exciter& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const Exciter& m, std::uint32_t major, std::uint32_t minor);
Result<Exciter> decode_exciter(std::uint8_t param, std::uint8_t sub, std::uint32_t value);
std::vector<Exciter> exciter_getters();

}  // namespace beacn
