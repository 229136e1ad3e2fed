/*
 * Gives speech backends their shared pieces: the natural-voice test, the failure text and a WAV
 * file assembled in memory.
 */
#include "platform/voices.hpp"

#include <cstring>

namespace bnk::platform {

bool voice_is_natural(std::string_view name, std::string_view description) {
    return name.find("Natural") != std::string_view::npos || description.find("Natural") != std::string_view::npos;
}

std::string speech_failure(std::string_view fixed, std::string_view cause) {
    // A cause made only of white space shrinks to nothing, and the result then ends in ": ".
    while (!cause.empty() && (cause.back() == ' ' || cause.back() == '\n' || cause.back() == '\r' ||
                              cause.back() == '\t'))
        cause.remove_suffix(1);
    return std::string(fixed) + ": " + std::string(cause);
}

std::vector<std::byte> pcm16_wav(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::byte> out(44 + data);
    std::size_t at = 0;
    // Copies without a bounds check: the header fields must add up to 44 bytes and the samples to
    // data bytes, which fills out exactly.
    auto put = [&](const void* p, std::size_t n) {
        std::memcpy(out.data() + at, p, n);
        at += n;
    };
    auto u32 = [&](std::uint32_t v) {
        // Shifting fixes little-endian order on any host: 44100 (0xAC44) becomes 44 AC 00 00.
        const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        put(b, 4);
    };
    auto u16 = [&](std::uint16_t v) {
        const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
        put(b, 2);
    };
    put("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 + data - 8.
    u32(36 + data);
    put("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    put("data", 4);
    u32(data);
    for (std::int16_t s : samples) u16(static_cast<std::uint16_t>(s));
    return out;
}

}  // namespace bnk::platform
