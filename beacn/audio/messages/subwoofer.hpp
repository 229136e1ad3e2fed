/*
 * Declares the Subwoofer message group from a parameter table, with the functions that encode,
 * decode and list its messages.
 */
#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

// Row order sets each parameter's index, which the code tables depend on: Amount is row 4 counting
// from 0, so GetAmount is kind 9 (4 + 5 rows).
#define BEACN_SUBWOOFER_PARAMS(X)                      \
    X(MakeupGain, None, beacn::SubwooferMakeupGain)    \
    X(Ratio, None, beacn::SubwooferRatio)              \
    X(Mix, None, beacn::Percent)                       \
    X(Enabled, None, bool)                             \
    X(Amount, None, beacn::SubwooferAmount)

BEACN_GROUP(Subwoofer, BEACN_SUBWOOFER_PARAMS)

Result<std::uint32_t> parameter_key(const Subwoofer& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const Subwoofer& m, std::uint32_t major, std::uint32_t minor);
// Yields a Set variant on success; `sub` appears only in the error text.
Result<Subwoofer> decode_subwoofer(std::uint8_t param, std::uint8_t sub, std::uint32_t value, const FirmwareVersion& fw);
std::vector<Subwoofer> subwoofer_getters(const FirmwareVersion& fw);
std::vector<Subwoofer> subwoofer_amount_messages(std::uint8_t amount, std::uint32_t major, std::uint32_t minor);

}  // namespace beacn
