/*
 * Translates headphone and monitoring messages to and from the words of parameter group 0. The
 * microphone and the studio device use some of the same codes for different parameters, so
 * decoding needs to know which device replied. The getter list is likewise built for one device
 * type and firmware.
 */
#include "beacn/audio/messages/headphones.hpp"

#include "beacn/audio/messages/codec.hpp"

namespace beacn {
namespace {
using HpKind = Headphones::Kind;
constexpr std::uint8_t kHpGroup = 0;
// Indexed by param(). Codes 7 and 20 appear twice: 7 is StudioMicMonitor or MicChannelsLinked, 20
// is StudioDriverless or MicClassCompliant.
constexpr std::uint8_t kHpCodes[] = {4, 6, 7, 7, 8, 16, 17, 18, 20, 20, 15};

// Wraps a checked value as a set message, or passes the error on unchanged.
Result<Headphones> with(HpKind k, Result<std::uint32_t> v) {
    if (!v) return std::unexpected(v.error());
    return Headphones{k, 0, 0, *v};
}
}  // namespace

Result<std::uint32_t> parameter_key(const Headphones& m, const FirmwareVersion&) {
    return codec::make_key(kHpGroup, kHpCodes[m.param()]);
}

Result<std::uint32_t> parameter_value(const Headphones& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attempted to get Value on Setter");
    switch (m.kind) {
        case HpKind::HeadphoneLevel: return codec::set_f32(m.f32(), -70, 0);
        case HpKind::MicMonitor:
        case HpKind::StudioMicMonitor: return codec::set_f32(m.f32(), -100, 6);
        case HpKind::MicOutputGain: return codec::set_f32(m.f32(), 0, 12);
        case HpKind::HeadphoneType: return codec::set_int(m.raw, 0, 3);
        // Both switches under code 20 are inverted: true sends 0. False sends 1 for the studio
        // device and 2 for the microphone.
        case HpKind::StudioDriverless: return m.boolean() ? 0u : 1u;
        case HpKind::MicClassCompliant: return m.boolean() ? 0u : 2u;
        default: return codec::set_bool(m.raw);
    }
}

Result<Headphones> decode_headphones(std::uint8_t param, std::uint8_t sub, std::uint32_t value, bool studio) {
    switch (param) {
        case 4: return with(HpKind::HeadphoneLevel, codec::get_f32(value, -70, 0));
        case 6: return with(HpKind::MicMonitor, codec::get_f32(value, -100, 6));
        case 7:
            // The same code is a float level on the studio device and a boolean on the microphone,
            // so a wrong flag would misread the bits.
            if (studio) return with(HpKind::StudioMicMonitor, codec::get_f32(value, -100, 6));
            return with(HpKind::MicChannelsLinked, codec::get_bool(value));
        case 8: return with(HpKind::StudioChannelsLinked, codec::get_bool(value));
        case 15: return with(HpKind::MicFromLoopback, codec::get_bool(value));
        case 16: return with(HpKind::MicOutputGain, codec::get_f32(value, 0, 12));
        case 17:
            if (value > 3) return refuse("Could not Find Value");
            return Headphones{HpKind::HeadphoneType, 0, 0, value};
        case 18: return with(HpKind::FXEnabled, codec::get_bool(value));
        case 20:
            if (value > 2) return refuse("Could not Find Value");
            // Any accepted value but the device's own "off" number reads as true: studio 0 and 2
            // give true and 1 false, microphone 0 and 1 give true and 2 false.
            if (studio) return Headphones::StudioDriverless(value != 1);
            return Headphones::MicClassCompliant(value != 2);
        default: return refuse("Unexpected Key: " + codec::key_number(param, sub));
    }
}

Result<std::vector<Headphones>> headphones_getters(DeviceType kind, const FirmwareVersion& fw) {
    if (!is_audio_device(kind)) return refuse("This isn't an Audio Device!");
    // These five are requested from both kinds of device.
    std::vector<Headphones> out{Headphones::GetHeadphoneLevel(), Headphones::GetMicOutputGain(),
                                Headphones::GetHeadphoneType(), Headphones::GetFXEnabled(),
                                Headphones::GetMicFromLoopback()};
    if (kind == DeviceType::BeacnMic) {
        out.push_back(Headphones::GetMicMonitor());
        out.push_back(Headphones::GetMicChannelsLinked());
        if (fw >= FirmwareVersion{1, 2, 0, 188}) out.push_back(Headphones::GetMicClassCompliant());
    } else {
        out.push_back(Headphones::GetStudioMicMonitor());
        out.push_back(Headphones::GetStudioChannelsLinked());
        out.push_back(Headphones::GetStudioDriverless());
    }
    return out;
}

}  // namespace beacn
