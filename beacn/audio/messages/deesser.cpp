#include "beacn/audio/messages/deesser.hpp"

#include "beacn/audio/messages/codec.hpp"

namespace beacn {

Result<std::uint32_t> parameter_key(const DeEsser& m, const FirmwareVersion&) {
    return codec::make_key(6, m.param() == 0 ? 3 : 4);
}

Result<std::uint32_t> parameter_value(const DeEsser& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attmpted to Set a Get");
    if (m.param() == 0) return codec::set_f32(m.f32(), 0, 100);
    return codec::set_bool(m.raw);
}

Result<DeEsser> decode_deesser(std::uint8_t param, std::uint8_t sub, std::uint32_t value) {
    Result<std::uint32_t> v;
    DeEsser::Kind k;
    if (param == 3) {
        k = DeEsser::Kind::Amount;
        v = codec::get_f32(value, 0, 100);
    } else if (param == 4) {
        k = DeEsser::Kind::Enabled;
        v = codec::get_bool(value);
    } else {
        return refuse("Unexpected Key: " + codec::key_number(param, sub));
    }
    if (!v) return std::unexpected(v.error());
    return DeEsser{k, 0, 0, *v};
}

std::vector<DeEsser> deesser_getters() { return {DeEsser::GetAmount(), DeEsser::GetEnabled()}; }

}  // namespace beacn
