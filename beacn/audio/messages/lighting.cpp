/*
 * Translates lighting messages to and from the words of parameter group 1. Numbers are range
 * checked, colours are repacked byte by byte, and incoming mode codes are compared with a list of
 * accepted ones. The two devices share the key of the main mode but not its set of codes, so
 * decoding takes a studio flag.
 */
#include "beacn/audio/messages/lighting.hpp"

#include "beacn/audio/messages/codec.hpp"

namespace beacn {
namespace {
using LightKind = Lighting::Kind;
constexpr std::uint8_t kLightGroup = 1;
// Indexed by param(). Mode and StudioMode share code 0, and codes 3 and 10 are not used, so
// decoding refuses them.
constexpr std::uint8_t kLightCodes[] = {0, 0, 1, 2, 4, 5, 6, 7, 8, 9, 11, 12};

// Wire form of a colour: red << 16 | green << 8 | blue; alpha is not sent.
std::uint32_t colour_out(RGBA c) { return std::uint32_t(c.red) << 16 | std::uint32_t(c.green) << 8 | c.blue; }
// A reply holds blue, green, red, alpha from the low byte up.
RGBA colour_in(std::uint32_t v) {
    // Each cast keeps the low eight bits of its shift: 0xFF102030 gives red 0x10, green 0x20, blue
    // 0x30 and alpha 0xFF.
    return RGBA{std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v), std::uint8_t(v >> 24)};
}
// Turns a checked number into a set message and forwards a failed check as it is.
Result<Lighting> with(LightKind k, Result<std::uint32_t> v) {
    if (!v) return std::unexpected(v.error());
    return Lighting{k, 0, 0, *v};
}
// Accepts a code only if it is listed. A plain upper bound would not do, since the mode codes have
// gaps, such as 3 and 4.
Result<Lighting> mode_of(LightKind k, std::uint32_t value, std::initializer_list<std::uint32_t> allowed) {
    for (auto a : allowed)
        if (a == value) return Lighting{k, 0, 0, value};
    return refuse("Unable to Find Mode");
}
}  // namespace

Result<std::uint32_t> parameter_key(const Lighting& m, const FirmwareVersion&) {
    return codec::make_key(kLightGroup, kLightCodes[m.param()]);
}

Result<std::uint32_t> parameter_value(const Lighting& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attempting to Set a Get");
    switch (m.kind) {
        case LightKind::Colour1:
        case LightKind::Colour2:
        case LightKind::MuteColour: return colour_out(m.rgba());
        // Speed is read as signed because its range goes below zero; the brightness values never
        // do.
        case LightKind::Speed: return codec::set_int(m.i32(), -10, 10);
        case LightKind::Brightness: return codec::set_int(m.i32(), 0, 100);
        case LightKind::SuspendBrightness: return codec::set_int(m.u32(), 0, 100);
        case LightKind::MeterSensitivity: return codec::set_f32(m.f32(), 0, 10);
        default: return m.raw;  // enumeration codes
    }
}

Result<Lighting> decode_lighting(std::uint8_t param, std::uint8_t sub, std::uint32_t value, bool studio) {
    switch (param) {
        case 0:
            // The same number can name different modes: 5 is PeakMeter on the studio device and
            // ReactiveRing on the microphone.
            if (studio) return mode_of(LightKind::StudioMode, value, {0, 5, 13});
            return mode_of(LightKind::Mode, value, {0, 1, 2, 5, 6, 7, 10, 11});
        case 1: return Lighting::Colour1(colour_in(value));
        case 2: return Lighting::Colour2(colour_in(value));
        // The signed reader pairs with the signed write of Speed; an unsigned one would see
        // negative speeds as huge numbers.
        case 4: return with(LightKind::Speed, codec::get_signed(value, -10, 10));
        case 5: return with(LightKind::Brightness, codec::get_unsigned(value, 0, 100));
        case 6: return mode_of(LightKind::MeterSource, value, {0, 1});
        case 7: return with(LightKind::MeterSensitivity, codec::get_f32(value, 0, 10));
        case 8: return mode_of(LightKind::MuteMode, value, {0, 1, 2});
        case 9: return Lighting::MuteColour(colour_in(value));
        case 11: return mode_of(LightKind::SuspendMode, value, {0, 1, 2});
        case 12: return with(LightKind::SuspendBrightness, codec::get_unsigned(value, 0, 100));
        default: return refuse("Unexpected Key: " + codec::key_number(param, sub));
    }
}

Result<std::vector<Lighting>> lighting_getters(DeviceType kind) {
    if (!is_audio_device(kind)) return refuse("This isn't an Audio Device!");
    // The first entry depends on the device; the ten added below are the same for both, 11 in
    // total.
    std::vector<Lighting> out{kind == DeviceType::BeacnMic ? Lighting::GetMode() : Lighting::GetStudioMode()};
    for (auto k : {LightKind::GetColour1, LightKind::GetColour2, LightKind::GetSpeed, LightKind::GetBrightness,
                   LightKind::GetMeterSource, LightKind::GetMeterSensitivity, LightKind::GetMuteMode,
                   LightKind::GetMuteColour, LightKind::GetSuspendMode, LightKind::GetSuspendBrightness})
        out.push_back(Lighting{k, 0, 0, 0});
    return out;
}

}  // namespace beacn
