/*
 * Translates headphone equaliser messages to and from the key and value words of parameter group
 * 3. Encoding and decoding share the range table in eq_common.hpp, which knows nothing of Linked,
 * so band parameter positions are shifted by one on the way in and out. The getter list asks for
 * the whole equaliser.
 */
#include "beacn/audio/messages/eq_headphones.hpp"

#include "beacn/audio/messages/eq_common.hpp"

namespace beacn {
namespace {
using EqHpKind = EQHeadphones::Kind;
constexpr std::uint8_t kEqHpGroup = 3;
constexpr std::uint8_t kFirstCode = 2;
}  // namespace

Result<std::uint32_t> parameter_key(const EQHeadphones& m, const FirmwareVersion&) {
    if (m.param() == 0) return codec::make_key(kEqHpGroup, 1, 0);
    // Band codes run from 2 in declaration order: Gain has param() 2, so its code is 2 + 2 - 1 =
    // 3.
    const auto code = static_cast<std::uint8_t>(kFirstCode + m.param() - 1);
    return codec::make_key(kEqHpGroup, codec::with_addr(m.addr2, code), m.addr1);
}

Result<std::uint32_t> parameter_value(const EQHeadphones& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attempted to Set a Getter");
    if (m.param() == 0) return codec::set_bool(m.raw);
    // Linked holds position 0, so Type (1) must become row 0 of the band table.
    return eq::band_value(m.param() - 1, m.raw, m.f32());
}

Result<EQHeadphones> decode_eq_headphones(std::uint8_t param, std::uint8_t sub, std::uint32_t value) {
    if (param == 1 && sub == 0) {
        auto v = codec::get_bool(value);
        if (!v) return std::unexpected(v.error());
        return EQHeadphones::Linked(*v != 0);
    }
    // The sub byte carries the side, 0 left or 1 right, and ends up in addr1.
    if (sub > 1) return refuse("Unable to Locate Value");
    const std::uint8_t band = codec::addr_of(param), code = codec::code_of(param);
    // Codes 2 to 6 pass, which keeps band_param within the five rows of kBandRows.
    if (band >= eq::kBands || code < kFirstCode || code > kFirstCode + 4)
        return refuse("Unexpected Key: " + codec::key_number(param, sub));
    const std::size_t band_param = code - kFirstCode;
    auto v = eq::read_band_value(band_param, value);
    if (!v) return std::unexpected(v.error());
    return EQHeadphones{static_cast<EqHpKind>(band_param + 1), sub, band, *v};
}

std::vector<EQHeadphones> eq_headphones_getters(const FirmwareVersion& fw) {
    // An empty list means there is nothing to ask on this firmware; it is not an error.
    if (!new_numbering(fw)) return {};
    // One link getter plus 2 sides of 9 bands with 5 parameters gives 91 messages.
    std::vector<EQHeadphones> out{EQHeadphones::GetLinked()};
    for (auto side : {HeadphoneSide::Left, HeadphoneSide::Right}) {
        for (std::uint8_t b = 0; b < eq::kBands; ++b) {
            const auto band = static_cast<EQBand>(b);
            out.push_back(EQHeadphones::GetType(side, band));
            out.push_back(EQHeadphones::GetGain(side, band));
            out.push_back(EQHeadphones::GetFrequency(side, band));
            out.push_back(EQHeadphones::GetQ(side, band));
            out.push_back(EQHeadphones::GetEnabled(side, band));
        }
    }
    return out;
}

}  // namespace beacn
