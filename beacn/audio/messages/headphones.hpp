/*
 * Declares the headphone group, in which several parameters belong to just one of the two audio
 * devices.
 */
#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

// Each row's position is an index into kHpCodes. A row inserted in the middle shifts the codes of
// those after it unless that table changes too.
#define BEACN_HEADPHONES_PARAMS(X)                      \
    X(HeadphoneLevel, None, beacn::HPLevel)             \
    X(MicMonitor, None, beacn::HPMicMonitorLevel)       \
    X(StudioMicMonitor, None, beacn::HPMicMonitorLevel) \
    X(MicChannelsLinked, None, bool)                    \
    X(StudioChannelsLinked, None, bool)                 \
    X(MicOutputGain, None, beacn::HPMicOutputGain)      \
    X(HeadphoneType, None, beacn::HeadphoneOutputType)  \
    X(FXEnabled, None, bool)                            \
    X(StudioDriverless, None, bool)                     \
    X(MicClassCompliant, None, bool)                    \
    X(MicFromLoopback, None, bool)

BEACN_GROUP(Headphones, BEACN_HEADPHONES_PARAMS)

Result<std::uint32_t> parameter_key(const Headphones& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const Headphones& m, std::uint32_t major, std::uint32_t minor);
// The studio flag settles codes 7 and 20, which the two devices share.
Result<Headphones> decode_headphones(std::uint8_t param, std::uint8_t sub, std::uint32_t value, bool studio);
// Returns an error, not an empty list, when the device is not an audio device.
Result<std::vector<Headphones>> headphones_getters(DeviceType kind, const FirmwareVersion& fw);

}  // namespace beacn
