#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

#define BEACN_COMPRESSOR_PARAMS(X)                 \
    X(Mode, None, beacn::ProcessingMode)           \
    X(Attack, Mode, beacn::TimeFrame)              \
    X(Release, Mode, beacn::TimeFrame)             \
    X(Threshold, Mode, beacn::CompressorThreshold) \
    X(Ratio, Mode, beacn::CompressorRatio)         \
    X(MakeupGain, Mode, beacn::MakeUpGain)         \
    X(Enabled, Mode, bool)

BEACN_GROUP(Compressor, BEACN_COMPRESSOR_PARAMS)

Result<std::uint32_t> parameter_key(const Compressor& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const Compressor& m, std::uint32_t major, std::uint32_t minor);
Result<Compressor> decode_compressor(std::uint8_t param, std::uint8_t sub, std::uint32_t value);
std::vector<Compressor> compressor_getters();

}  // namespace beacn
