/*
 * Converts text between UTF-8 and UTF-16 little-endian bytes and picks the effects facility that
 * belongs to a platform. Neither converter can report an error: a lone surrogate or a stray byte
 * turns into U+FFFD and the conversion carries on. The facilities are shared objects, so callers
 * for the same kind of machine see the same state.
 */
#include "platform/endpoint_effects.hpp"

#include "json/utf8.hpp"
#include "platform/platform.hpp"

namespace bnk::platform {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

}  // namespace

std::string utf16le_to_utf8(std::string_view bytes) {
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        // The cast to unsigned char comes first, as a byte of 0x80 or more could otherwise widen
        // with its sign and fill the upper bits.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
    };
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units) {
                const std::uint32_t low = unit(i + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of i
                    // skips the low half; after an unpaired high half the next unit is decoded by
                    // itself.
                    json::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
            json::append_utf8(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            json::append_utf8(out, kReplacement);
        } else {
            json::append_utf8(out, u);
        }
    }
    return out;
}

std::string utf8_to_utf16le(std::string_view text) {
    std::string out;
    auto put = [&](std::uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = kReplacement;
        // A stray byte, or a lead byte too near the end for its sequence, keeps these defaults:
        // one U+FFFD and one byte forward, so the loop always advances.
        std::size_t len = 1;
        if (c < 0x80) cp = c;
        else if ((c >> 5) == 6 && i + 1 < text.size()) cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F), len = 2;
        else if ((c >> 4) == 14 && i + 2 < text.size())
            cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F), len = 3;
        else if ((c >> 3) == 30 && i + 3 < text.size())
            cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F),
            len = 4;
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

std::shared_ptr<EndpointEffects> endpoint_effects(Platform& platform) {
    if (platform.kind() == Kind::Sim) return sim::sim_endpoint_effects();
    // Built once, on the first call for a machine that is not simulated, and shared by later
    // calls.
    static const std::shared_ptr<EndpointEffects> linux = make_linux_endpoint_effects();
    return linux;
}

}  // namespace bnk::platform
