#include "beacn/audio/messages/controls.hpp"

#include "beacn/audio/messages/codec.hpp"

namespace beacn {

Result<std::uint32_t> parameter_key(const Controls& m, const FirmwareVersion&) {
    return codec::make_key(12, m.param() == 0 ? 1 : 0);
}

Result<std::uint32_t> parameter_value(const Controls& m, std::uint32_t, std::uint32_t) {
    if (!m.is_set()) return refuse("Attempting to Set value for Getter");
    if (m.param() == 0) return codec::set_bool(m.raw);
    // The balance is an integer but travels as a float.
    auto v = codec::set_int(m.i32(), -100, 100);
    if (!v) return v;
    return std::bit_cast<std::uint32_t>(static_cast<float>(m.i32()));
}

Result<Controls> decode_controls(std::uint8_t param, std::uint8_t sub, std::uint32_t value) {
    if (param == 0) {
        auto v = codec::get_signed(value, -100, 100);
        if (!v) return std::unexpected(v.error());
        return Controls{Controls::Kind::Balance, 0, 0, *v};
    }
    if (param == 1) {
        auto v = codec::get_bool(value);
        if (!v) return std::unexpected(v.error());
        return Controls{Controls::Kind::Mono, 0, 0, *v};
    }
    return refuse("Unexpected Key: " + codec::key_number(param, sub));
}

std::vector<Controls> controls_getters(const FirmwareVersion& fw) {
    if (!new_numbering(fw)) return {};
    return {Controls::GetMono(), Controls::GetBalance()};
}

}  // namespace beacn
