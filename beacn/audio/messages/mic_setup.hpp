/*
 * Declares the microphone setup group and its translation functions.
 */
#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

// StudioPhantomPower must stay at position 2, which parameter_key tests for. The two gains may
// share a code because the device type tells them apart.
#define BEACN_MIC_SETUP_PARAMS(X)                  \
    X(MicGain, None, beacn::MicGain)               \
    X(StudioMicGain, None, beacn::StudioMicGain)   \
    X(StudioPhantomPower, None, bool)

BEACN_GROUP(MicSetup, BEACN_MIC_SETUP_PARAMS)

Result<std::uint32_t> parameter_key(const MicSetup& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const MicSetup& m, std::uint32_t major, std::uint32_t minor);
Result<MicSetup> decode_mic_setup(std::uint8_t param, std::uint8_t sub, std::uint32_t value, bool studio);
Result<std::vector<MicSetup>> mic_setup_getters(DeviceType kind);

}  // namespace beacn
