/*
 * Declares the microphone equaliser group, with a processing mode and five parameters for each
 * mode and band.
 */
#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

// Mode must stay first and the band parameters in kBandRows order, since codes and ranges are
// found by position.
#define BEACN_EQ_MICROPHONE_PARAMS(X)           \
    X(Mode, None, beacn::ProcessingMode)        \
    X(Type, ModeBand, beacn::EQBandType)        \
    X(Gain, ModeBand, beacn::EQGain)            \
    X(Frequency, ModeBand, beacn::EQFrequency)  \
    X(Q, ModeBand, beacn::EQQ)                  \
    X(Enabled, ModeBand, bool)

BEACN_GROUP(EQMicrophone, BEACN_EQ_MICROPHONE_PARAMS)

Result<std::uint32_t> parameter_key(const EQMicrophone& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const EQMicrophone& m, std::uint32_t major, std::uint32_t minor);
// Needs the firmware version because band codes start at a different number on late firmware.
Result<EQMicrophone> decode_eq_microphone(std::uint8_t param, std::uint8_t sub, std::uint32_t value,
                                          const FirmwareVersion& fw);
std::vector<EQMicrophone> eq_microphone_getters();

}  // namespace beacn
