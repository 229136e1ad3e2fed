/*
 * Declares the expander group: a processing mode, and five parameters kept separately for each
 * mode.
 */
#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

// The position selects a row in kExpanderRows, and Mode and Enabled are also recognised by
// position (0 and 3), so a change here needs the same change there.
#define BEACN_EXPANDER_PARAMS(X)                 \
    X(Mode, None, beacn::ProcessingMode)         \
    X(Threshold, Mode, beacn::ExpanderThreshold) \
    X(Ratio, Mode, beacn::ExpanderRatio)         \
    X(Enabled, Mode, bool)                       \
    X(Attack, Mode, beacn::TimeFrame)            \
    X(Release, Mode, beacn::TimeFrame)

BEACN_GROUP(Expander, BEACN_EXPANDER_PARAMS)

Result<std::uint32_t> parameter_key(const Expander& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const Expander& m, std::uint32_t major, std::uint32_t minor);
Result<Expander> decode_expander(std::uint8_t param, std::uint8_t sub, std::uint32_t value);
std::vector<Expander> expander_getters();

}  // namespace beacn
