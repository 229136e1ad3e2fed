/*
 * Declares the lighting group and its translation functions.
 */
#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

// Position selects the code in kLightCodes, so rows and table must change together. Mode and
// StudioMode are separate rows because their enumerations differ, although both go out under the
// same code.
#define BEACN_LIGHTING_PARAMS(X)                                \
    X(Mode, None, beacn::LightingMode)                          \
    X(StudioMode, None, beacn::StudioLightingMode)              \
    X(Colour1, None, beacn::RGBA)                               \
    X(Colour2, None, beacn::RGBA)                               \
    X(Speed, None, beacn::LightingSpeed)                        \
    X(Brightness, None, beacn::LightingBrightness)              \
    X(MeterSource, None, beacn::LightingMeterSource)            \
    X(MeterSensitivity, None, beacn::LightingMeterSensitivty)   \
    X(MuteMode, None, beacn::LightingMuteMode)                  \
    X(MuteColour, None, beacn::RGBA)                            \
    X(SuspendMode, None, beacn::LightingSuspendMode)            \
    X(SuspendBrightness, None, beacn::LightingSuspendBrightness)

BEACN_GROUP(Lighting, BEACN_LIGHTING_PARAMS)

Result<std::uint32_t> parameter_key(const Lighting& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const Lighting& m, std::uint32_t major, std::uint32_t minor);
// Without the studio flag a reply for code 0 could not be assigned to Mode or StudioMode.
Result<Lighting> decode_lighting(std::uint8_t param, std::uint8_t sub, std::uint32_t value, bool studio);
// Fails for a device that is not an audio device; otherwise picks the mode getter that suits it.
Result<std::vector<Lighting>> lighting_getters(DeviceType kind);

}  // namespace beacn
