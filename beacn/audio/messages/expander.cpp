/*
 * Translates expander messages to and from the words of parameter group 8. One table, indexed by
 * parameter position, gives the code and float range for both directions. Mode stands apart with
 * key 0; the other parameters exist once for each processing mode, which is packed into the param
 * byte.
 */
#include "beacn/audio/messages/expander.hpp"

#include "beacn/audio/messages/codec.hpp"

namespace beacn {
namespace {
using ExpanderKind = Expander::Kind;
constexpr std::uint8_t kExpanderGroup = 8;
struct ExpanderRow {
    std::uint8_t code;
    float lo, hi;
};
// Rows follow the declaration order, not the code order: Attack is position 4 but has code 1. The
// zero ranges of Mode and Enabled are not used, as both are handled before a range is looked up.
constexpr ExpanderRow kExpanderRows[] = {{0, 0, 0}, {3, -90, 0}, {4, 1, 10}, {5, 0, 0}, {1, 1, 2000}, {2, 1, 2000}};
constexpr std::size_t kExpanderMode = 0, kExpanderEnabled = 3;
}  // namespace

Result<std::uint32_t> parameter_key(const Expander& m, const FirmwareVersion&) {
    if (m.param() == kExpanderMode) return codec::make_key(kExpanderGroup, 0);
    return codec::make_key(kExpanderGroup, codec::with_addr(m.addr1, kExpanderRows[m.param()].code));
}

Result<std::uint32_t> parameter_value(const Expander& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attempted to Set a Getter");
    const std::size_t p = m.param();
    if (p == kExpanderMode) return codec::set_int(m.raw, 0, 1);
    if (p == kExpanderEnabled) return codec::set_bool(m.raw);
    return codec::set_f32(m.f32(), kExpanderRows[p].lo, kExpanderRows[p].hi);
}

Result<Expander> decode_expander(std::uint8_t param, std::uint8_t sub, std::uint32_t value) {
    if (param == 0 && sub == 0) {
        if (value > 1) return refuse("Unable to Locate Value");
        return Expander::Mode(static_cast<ProcessingMode>(value));
    }
    const std::uint8_t mode = codec::addr_of(param), code = codec::code_of(param);
    // Zero doubles as "not found". The search starts at row 1, so the Mode row with code 0 cannot
    // match.
    std::size_t p = 0;
    for (std::size_t i = 1; i < Expander::param_count; ++i)
        if (kExpanderRows[i].code == code) p = i;
    // An unknown code leaves p at 0 and is refused, as is a mode above 1.
    if (mode > 1 || p == 0) return refuse("Unexpected Key: " + codec::key_number(param, sub));
    // Raw stays 0 until the value has been checked; on failure this object is dropped.
    Expander out{static_cast<ExpanderKind>(p), mode, 0, 0};
    auto v = p == kExpanderEnabled ? codec::get_bool(value) : codec::get_f32(value, kExpanderRows[p].lo, kExpanderRows[p].hi);
    if (!v) return std::unexpected(v.error());
    out.raw = *v;
    return out;
}

std::vector<Expander> expander_getters() {
    std::vector<Expander> out{Expander::GetMode()};
    // Five parameters in two modes plus Mode itself make 11 getters.
    for (auto mode : {ProcessingMode::Simple, ProcessingMode::Advanced}) {
        out.push_back(Expander::GetThreshold(mode));
        out.push_back(Expander::GetRatio(mode));
        out.push_back(Expander::GetEnabled(mode));
        out.push_back(Expander::GetAttack(mode));
        out.push_back(Expander::GetRelease(mode));
    }
    return out;
}

}  // namespace beacn
