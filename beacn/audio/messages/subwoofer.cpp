/*
 * Translates subwoofer messages to and from a wire key and a 32-bit value under two numberings,
 * with new_numbering choosing between them. parameter_key and parameter_value encode a message,
 * decode_subwoofer reverses both, and the two list builders use only parameters that have a code
 * in the numbering at hand. Key and value must be made for the same firmware, because the
 * numbering also decides how Amount is encoded.
 */
#include "beacn/audio/messages/subwoofer.hpp"

#include <cmath>

#include "beacn/audio/messages/codec.hpp"

namespace beacn {
namespace {
using SubKind = Subwoofer::Kind;
constexpr std::uint8_t kSubGroup = 11;
// This table and kNew are indexed by param(), so both must keep the row order of
// BEACN_SUBWOOFER_PARAMS; -1 marks a parameter that has no code.
constexpr int kOld[] = {4, 5, 11, 12, 14};
constexpr int kNew[] = {-1, -1, -1, 3, 4};
}  // namespace

Result<std::uint32_t> parameter_key(const Subwoofer& m, const FirmwareVersion& fw) {
    // param() is the same for a Set and its Get, so they share a key: Amount and GetAmount both
    // give code 14 in the old numbering and 4 in the new.
    const int code = new_numbering(fw) ? kNew[m.param()] : kOld[m.param()];
    if (code < 0) return refuse("Attempted to Get a Setter");
    return codec::make_key(kSubGroup, static_cast<std::uint8_t>(code));
}

Result<std::uint32_t> parameter_value(const Subwoofer& m, std::uint32_t major, std::uint32_t minor) {
    // Get kinds have to be turned away first, or they would reach the default case and be encoded
    // as an Amount.
    if (!m.is_set()) return refuse("Attempted to Set a Getter");
    switch (m.kind) {
        case SubKind::MakeupGain:
        case SubKind::Ratio: return codec::set_f32(m.f32(), 0, 12);
        case SubKind::Mix: return codec::set_f32(m.f32(), 0, 100);
        case SubKind::Enabled: return codec::set_bool(m.raw);
        default: {
            auto v = codec::set_int(m.i32(), 0, 10);
            if (!v) return v;
            // The new numbering carries the amount as float bits, so 7 goes out as 0x40E00000; the
            // range was already checked on the integer.
            if (new_numbering(major, minor)) return std::bit_cast<std::uint32_t>(static_cast<float>(m.i32()));
            return v;
        }
    }
}

Result<Subwoofer> decode_subwoofer(std::uint8_t param, std::uint8_t sub, std::uint32_t value, const FirmwareVersion& fw) {
    const bool fresh = new_numbering(fw);
    const int* codes = fresh ? kNew : kOld;
    // param_count stands for "not found"; a -1 entry can't match, since param is unsigned.
    std::size_t p = Subwoofer::param_count;
    for (std::size_t i = 0; i < Subwoofer::param_count; ++i)
        if (codes[i] == param) p = i;
    if (p == Subwoofer::param_count) return refuse("Unexpected Key: " + codec::key_number(param, sub));
    const auto k = static_cast<SubKind>(p);
    Result<std::uint32_t> v;
    switch (k) {
        case SubKind::MakeupGain:
        case SubKind::Ratio: v = codec::get_f32(value, 0, 12); break;
        case SubKind::Mix: v = codec::get_f32(value, 0, 100); break;
        case SubKind::Enabled: v = codec::get_bool(value); break;
        default:
            if (fresh) {
                v = codec::get_f32(value, 0, 10);
                // Converted only once get_f32 has accepted the value, then cut toward zero, so 7.9
                // is stored as the integer 7.
                if (v) v = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::trunc(std::bit_cast<float>(value))));
            } else {
                v = codec::get_unsigned(value, 0, 10);
            }
    }
    if (!v) return std::unexpected(v.error());
    return Subwoofer{k, 0, 0, *v};
}

std::vector<Subwoofer> subwoofer_getters(const FirmwareVersion& fw) {
    if (new_numbering(fw)) return {Subwoofer::GetEnabled(), Subwoofer::GetAmount()};
    return {Subwoofer::GetEnabled(), Subwoofer::GetRatio(), Subwoofer::GetAmount(), Subwoofer::GetMakeupGain(),
            Subwoofer::GetMix()};
}

// Amounts 0 to 10 keep the derived values within what parameter_value accepts: 10 gives mix 100,
// ratio 2 and makeup 11, while 5 gives mix 50, ratio 7 and makeup 2.
std::vector<Subwoofer> subwoofer_amount_messages(std::uint8_t amount, std::uint32_t major, std::uint32_t minor) {
    if (new_numbering(major, minor)) return {Subwoofer::Amount(SubwooferAmount{amount})};
    // Derived values in unsigned 8-bit arithmetic, as the device's own software does.
    const auto mix = static_cast<std::uint8_t>(amount * 10);
    const auto ratio = static_cast<std::uint8_t>(12 - amount);
    const auto makeup = static_cast<std::uint8_t>(amount >= 6 ? amount + 1 : 2);
    return {Subwoofer::Amount(SubwooferAmount{amount}), Subwoofer::Mix(Percent{static_cast<float>(mix)}),
            Subwoofer::Ratio(SubwooferRatio{static_cast<float>(ratio)}),
            Subwoofer::MakeupGain(SubwooferMakeupGain{static_cast<float>(makeup)})};
}

}  // namespace beacn
