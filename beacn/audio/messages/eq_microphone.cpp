/*
 * Translates microphone equaliser messages to and from the words of parameter group 2. The band
 * codes depend on the firmware, so encoding and decoding must be given the same version. Values go
 * through the range table shared with the headphone equaliser.
 */
#include "beacn/audio/messages/eq_microphone.hpp"

#include "beacn/audio/messages/eq_common.hpp"

namespace beacn {
namespace {
using EqMicKind = EQMicrophone::Kind;
constexpr std::uint8_t kEqMicGroup = 2;
// The first band parameter code: 1 on firmware up to 1.3.0 build 0, then 2.
std::uint8_t first_code(const FirmwareVersion& fw) { return late_firmware(fw) ? 2 : 1; }
}  // namespace

Result<std::uint32_t> parameter_key(const EQMicrophone& m, const FirmwareVersion& fw) {
    // Mode has the fixed key 0, 0 on any firmware; only the band codes move.
    if (m.param() == 0) return codec::make_key(kEqMicGroup, 0, 0);
    // Gain has param() 2, so its code is 1 + 2 - 1 = 2 on early firmware and 3 on late firmware.
    const auto code = static_cast<std::uint8_t>(first_code(fw) + m.param() - 1);
    return codec::make_key(kEqMicGroup, codec::with_addr(m.addr2, code), m.addr1);
}

Result<std::uint32_t> parameter_value(const EQMicrophone& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attempted to Set a Getter");
    if (m.param() == 0) return codec::set_int(m.raw, 0, 1);
    return eq::band_value(m.param() - 1, m.raw, m.f32());
}

Result<EQMicrophone> decode_eq_microphone(std::uint8_t param, std::uint8_t sub, std::uint32_t value,
                                          const FirmwareVersion& fw) {
    if (param == 0 && sub == 0) {
        if (value > 1) return refuse("Unable to Locate Value");
        return EQMicrophone::Mode(static_cast<ProcessingMode>(value));
    }
    // Here the sub byte is the processing mode, 0 simple or 1 advanced, that the band setting
    // belongs to.
    if (sub > 1) return refuse("Unable to Locate Value");
    const std::uint8_t band = codec::addr_of(param), code = codec::code_of(param), d = first_code(fw);
    // Five consecutive codes are valid, from 1 or from 2. Code 2 means Gain on early firmware but
    // Type on late, so a wrong version yields a wrong parameter without an error.
    if (band >= eq::kBands || code < d || code > d + 4) return refuse("Unexpected Key: " + codec::key_number(param, sub));
    const std::size_t band_param = code - d;
    auto v = eq::read_band_value(band_param, value);
    if (!v) return std::unexpected(v.error());
    // Adding 1 steps over Mode, which holds position 0 in the parameter list.
    return EQMicrophone{static_cast<EqMicKind>(band_param + 1), sub, band, *v};
}

std::vector<EQMicrophone> eq_microphone_getters() {
    // Each mode stores its own bands, so the list holds 1 + 2 * 9 * 5 = 91 getters.
    std::vector<EQMicrophone> out{EQMicrophone::GetMode()};
    for (auto mode : {ProcessingMode::Simple, ProcessingMode::Advanced}) {
        for (std::uint8_t b = 0; b < eq::kBands; ++b) {
            const auto band = static_cast<EQBand>(b);
            out.push_back(EQMicrophone::GetType(mode, band));
            out.push_back(EQMicrophone::GetGain(mode, band));
            out.push_back(EQMicrophone::GetFrequency(mode, band));
            out.push_back(EQMicrophone::GetQ(mode, band));
            out.push_back(EQMicrophone::GetEnabled(mode, band));
        }
    }
    return out;
}

}  // namespace beacn
