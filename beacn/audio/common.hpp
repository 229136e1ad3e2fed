#pragma once
// Fetching and setting parameters: the device-kind and firmware checks, and the
// firmware version parser.
#include <string_view>

#include "beacn/audio/messages/mod.hpp"
#include "beacn/types.hpp"

namespace beacn {

// Never fails: pieces that are not unsigned decimal numbers count as 0.
FirmwareVersion parse_firmware_version(std::string_view text);

// The device kinds that refuse a message (the kind-specific parameters).
bool message_valid_for_kind(const Message& m, DeviceType kind);

struct FirmwareBounds {
    FirmwareVersion lowest;
    FirmwareVersion highest;
};
FirmwareBounds firmware_bounds(const Message& m);

}  // namespace beacn
