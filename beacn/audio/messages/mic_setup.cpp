/*
 * Translates microphone gain and phantom power to and from the words of parameter group 10.
 */
#include "beacn/audio/messages/mic_setup.hpp"

#include "beacn/audio/messages/codec.hpp"

namespace beacn {
namespace {
using MicSetupKind = MicSetup::Kind;
}

Result<std::uint32_t> parameter_key(const MicSetup& m, const FirmwareVersion&) {
    // Both gains use code 0, as a device has one or the other; phantom power, at position 2, uses
    // code 2.
    return codec::make_key(10, m.param() == 2 ? 2 : 0);
}

Result<std::uint32_t> parameter_value(const MicSetup& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attempted to Set a Getter");
    switch (m.kind) {
        case MicSetupKind::MicGain: return codec::set_int(m.u32(), 3, 20);
        case MicSetupKind::StudioMicGain: return codec::set_int(m.u32(), 0, 69);
        default: return codec::set_bool(m.raw);
    }
}

Result<MicSetup> decode_mic_setup(std::uint8_t param, std::uint8_t, std::uint32_t value, bool studio) {
    Result<std::uint32_t> v;
    MicSetupKind k;
    if (param == 0) {
        // Kind and bounds must be picked by the same flag: 3 to 20 for the microphone, 0 to 69 for
        // the studio device. A gain of 40 fits just the second.
        k = studio ? MicSetupKind::StudioMicGain : MicSetupKind::MicGain;
        v = studio ? codec::get_unsigned(value, 0, 69) : codec::get_unsigned(value, 3, 20);
    } else if (param == 2) {
        k = MicSetupKind::StudioPhantomPower;
        v = codec::get_bool(value);
    } else {
        // Leaving here means k has been set on each path that reaches the final return.
        return refuse("Unknown Key");
    }
    if (!v) return std::unexpected(v.error());
    return MicSetup{k, 0, 0, *v};
}

Result<std::vector<MicSetup>> mic_setup_getters(DeviceType kind) {
    if (!is_audio_device(kind)) return refuse("This isn't an Audio Device!");
    // Phantom power is requested from the studio device alone.
    if (kind == DeviceType::BeacnMic) return std::vector<MicSetup>{MicSetup::GetMicGain()};
    return std::vector<MicSetup>{MicSetup::GetStudioMicGain(), MicSetup::GetStudioPhantomPower()};
}

}  // namespace beacn
