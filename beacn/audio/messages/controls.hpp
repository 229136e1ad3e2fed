#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

#define BEACN_CONTROLS_PARAMS(X)     \
    X(Mono, None, bool)              \
    X(Balance, None, beacn::Balance)

BEACN_GROUP(Controls, BEACN_CONTROLS_PARAMS)

Result<std::uint32_t> parameter_key(const Controls& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const Controls& m, std::uint32_t major, std::uint32_t minor);
Result<Controls> decode_controls(std::uint8_t param, std::uint8_t sub, std::uint32_t value);
std::vector<Controls> controls_getters(const FirmwareVersion& fw);

}  // namespace beacn
