/*
 * Declares the Suppressor message group from a parameter table, with the functions that encode,
 * decode and list its messages.
 */
#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

// Rows must stay in step with kSuppCodes, which is indexed by row.
#define BEACN_SUPPRESSOR_PARAMS(X)                       \
    X(Enabled, None, bool)                               \
    X(Amount, None, beacn::Percent)                      \
    X(Style, None, beacn::SuppressorStyle)               \
    X(Sensitivity, None, beacn::SuppressorSensitivity)   \
    X(AdaptTime, None, beacn::SuppressorAdaptTime)

// A default-constructed Suppressor is kind 0, the Set variant of Enabled with value false, and not
// an empty message.
BEACN_GROUP(Suppressor, BEACN_SUPPRESSOR_PARAMS)

Result<std::uint32_t> parameter_key(const Suppressor& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const Suppressor& m, std::uint32_t major, std::uint32_t minor);
// Takes no firmware version, as the codes are the same for all.
Result<Suppressor> decode_suppressor(std::uint8_t param, std::uint8_t sub, std::uint32_t value);
std::vector<Suppressor> suppressor_getters();

}  // namespace beacn
