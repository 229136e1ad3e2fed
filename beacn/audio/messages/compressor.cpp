#include "beacn/audio/messages/compressor.hpp"

#include "beacn/audio/messages/codec.hpp"

namespace beacn {
namespace {
using CompKind = Compressor::Kind;
constexpr std::uint8_t kCompGroup = 5;
struct CompRow {
    std::uint8_t code;
    float lo, hi;
};
// Indexed by parameter position; Mode (position 0) has parameter byte 0.
constexpr CompRow kCompRows[] = {{0, 0, 0}, {1, 1, 2000}, {2, 1, 2000}, {3, -40, 0}, {6, 1, 16}, {5, 0, 12}, {7, 0, 0}};
constexpr std::size_t kCompMode = 0, kCompEnabled = 6;
}  // namespace

Result<std::uint32_t> parameter_key(const Compressor& m, const FirmwareVersion&) {
    if (m.param() == kCompMode) return codec::make_key(kCompGroup, 0);
    return codec::make_key(kCompGroup, codec::with_addr(m.addr1, kCompRows[m.param()].code));
}

Result<std::uint32_t> parameter_value(const Compressor& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attempted to Set on a Get");
    const std::size_t p = m.param();
    if (p == kCompMode) return codec::set_int(m.raw, 0, 1);
    if (p == kCompEnabled) return codec::set_bool(m.raw);
    return codec::set_f32(m.f32(), kCompRows[p].lo, kCompRows[p].hi);
}

Result<Compressor> decode_compressor(std::uint8_t param, std::uint8_t sub, std::uint32_t value) {
    if (param == 0 && sub == 0) {
        if (value > 1) return refuse("Unable to Locate Value");
        return Compressor::Mode(static_cast<ProcessingMode>(value));
    }
    const std::uint8_t mode = codec::addr_of(param), code = codec::code_of(param);
    std::size_t p = 0;
    for (std::size_t i = 1; i < Compressor::param_count; ++i)
        if (kCompRows[i].code == code) p = i;
    if (mode > 1 || p == 0) return refuse("Unexpected Key: " + codec::key_number(param, sub));
    Compressor out{static_cast<CompKind>(p), mode, 0, 0};
    auto v = p == kCompEnabled ? codec::get_bool(value) : codec::get_f32(value, kCompRows[p].lo, kCompRows[p].hi);
    if (!v) return std::unexpected(v.error());
    out.raw = *v;
    return out;
}

std::vector<Compressor> compressor_getters() {
    std::vector<Compressor> out{Compressor::GetMode()};
    for (auto mode : {ProcessingMode::Simple, ProcessingMode::Advanced}) {
        out.push_back(Compressor::GetAttack(mode));
        out.push_back(Compressor::GetRelease(mode));
        out.push_back(Compressor::GetThreshold(mode));
        out.push_back(Compressor::GetRatio(mode));
        out.push_back(Compressor::GetMakeupGain(mode));
        out.push_back(Compressor::GetEnabled(mode));
    }
    return out;
}

}  // namespace beacn
