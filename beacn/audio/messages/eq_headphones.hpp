/*
 * Declares the headphone equaliser group: one link switch plus five parameters for each side and
 * band, with their translation functions.
 */
#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

// The order is part of the protocol mapping: codes are computed from the position, and Type to
// Enabled must stay in the order of kBandRows.
#define BEACN_EQ_HEADPHONES_PARAMS(X)           \
    X(Linked, None, bool)                       \
    X(Type, SideBand, beacn::EQBandType)        \
    X(Gain, SideBand, beacn::EQGain)            \
    X(Frequency, SideBand, beacn::EQFrequency)  \
    X(Q, SideBand, beacn::EQQ)                  \
    X(Enabled, SideBand, bool)

BEACN_GROUP(EQHeadphones, BEACN_EQ_HEADPHONES_PARAMS)

Result<std::uint32_t> parameter_key(const EQHeadphones& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const EQHeadphones& m, std::uint32_t major, std::uint32_t minor);
Result<EQHeadphones> decode_eq_headphones(std::uint8_t param, std::uint8_t sub, std::uint32_t value);
std::vector<EQHeadphones> eq_headphones_getters(const FirmwareVersion& fw);

}  // namespace beacn
