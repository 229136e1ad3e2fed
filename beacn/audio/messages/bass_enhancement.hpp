#pragma once
#include <vector>

#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

#define BEACN_BASS_ENHANCEMENT_PARAMS(X)   \
    X(Drive, None, beacn::BassDrive)        \
    X(Mix, None, beacn::Percent)            \
    X(Enabled, None, bool)                  \
    X(Preset, None, beacn::BassPreset)      \
    X(Amount, None, beacn::BassAmount)      \
    X(Attack, None, beacn::TimeFrame)       \
    X(Release, None, beacn::TimeFrame)      \
    X(Threshold, None, beacn::BassThreshold) \
    X(Knee, None, beacn::BassKnee)          \
    X(MakeupGain, None, beacn::MakeUpGain)  \
    X(Ratio, None, beacn::BassRatio)        \
    X(Cutoff, None, beacn::BassCutoff)      \
    X(Q, None, beacn::BassQ)                \
    X(LowerCutoff, None, beacn::BassCutoff) \
    X(LowerQ, None, beacn::BassQ)

BEACN_GROUP(BassEnhancement, BEACN_BASS_ENHANCEMENT_PARAMS)

Result<std::uint32_t> parameter_key(const BassEnhancement& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const BassEnhancement& m, std::uint32_t major, std::uint32_t minor);
Result<BassEnhancement> decode_bass_enhancement(std::uint8_t param, std::uint8_t sub, std::uint32_t value,
                                                const FirmwareVersion& fw);
std::vector<BassEnhancement> bass_enhancement_getters(const FirmwareVersion& fw);

std::vector<BassEnhancement> bass_amount_messages(float amount, std::uint32_t major, std::uint32_t minor);
std::vector<BassEnhancement> bass_preset_messages(BassPreset preset, std::uint32_t major, std::uint32_t minor);

}  // namespace beacn
