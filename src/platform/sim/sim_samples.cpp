/*
 * Converts between float samples and the raw byte formats of a Layout, and builds a signal source
 * from a WAVE file. wav_source reads the whole file, walks its chunks until it has a format and
 * then the data, decodes each sample with load_sample and passes the floats to samples_source.
 * Samples are copied bytewise, so the byte pointers need no alignment.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "platform/sim/sim_machine.hpp"

namespace bnk::platform::sim {

void store_sample(std::byte* p, const Layout& l, float v) {
    if (l.is_float) {
        // Float samples pass through unclamped; only the integer formats below limit the value to
        // -1 to 1.
        std::memcpy(p, &v, 4);
        return;
    }
    const double c = std::clamp(static_cast<double>(v), -1.0, 1.0);
    if (l.bytes == 2) {
        // Storing scales by 32767, so 1.0 gives 32767 and -1.0 gives -32767. Loading divides by
        // 32768, so full scale comes back as about 0.99997 and the lowest value, -32768, as
        // exactly -1.0.
        auto s = static_cast<std::int16_t>(std::lround(c * 32767.0));
        std::memcpy(p, &s, 2);
    } else if (l.bytes == 3) {
        auto s = static_cast<std::int32_t>(std::lround(c * 8388607.0));
        p[0] = static_cast<std::byte>(s & 0xFF);
        p[1] = static_cast<std::byte>((s >> 8) & 0xFF);
        p[2] = static_cast<std::byte>((s >> 16) & 0xFF);
    } else {
        auto s = static_cast<std::int32_t>(std::clamp(std::llround(c * 2147483647.0), -2147483648ll, 2147483647ll));
        std::memcpy(p, &s, 4);
    }
}

float load_sample(const std::byte* p, const Layout& l) {
    if (l.is_float) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    if (l.bytes == 2) {
        std::int16_t s;
        std::memcpy(&s, p, 2);
        return static_cast<float>(s) / 32768.0f;
    }
    if (l.bytes == 3) {
        std::int32_t s = static_cast<std::int32_t>(std::to_integer<std::uint32_t>(p[0]) |
                                                   (std::to_integer<std::uint32_t>(p[1]) << 8) |
                                                   (std::to_integer<std::uint32_t>(p[2]) << 16));
        // Copies the sign bit of the 24-bit value into the top byte: the bytes FF FF FF form
        // 0xFFFFFF, which becomes -1 instead of 16777215.
        if (s & 0x800000) s |= ~0xFFFFFF;
        return static_cast<float>(s) / 8388608.0f;
    }
    std::int32_t s;
    std::memcpy(&s, p, 4);
    return static_cast<float>(static_cast<double>(s) / 2147483648.0);
}

Result<std::shared_ptr<SignalSource>> wav_source(const std::string& path, bool loop) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("Could not read {}: the file cannot be opened", path));
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](std::size_t o) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[o]) |
                                          (static_cast<unsigned char>(bytes[o + 1]) << 8));
    };
    auto u32 = [&](std::size_t o) { return static_cast<std::uint32_t>(u16(o) | (u16(o + 2) << 16)); };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return fail(fmt::format("Could not read {}: not a WAVE file", path));
    std::size_t off = 12;
    std::optional<Layout> layout;
    std::vector<float> samples;
    while (off + 8 <= bytes.size()) {
        const std::uint32_t size = u32(off + 4);
        const std::size_t body = off + 8;
        // A chunk may claim more bytes than the file holds, so the data is read only as far as the
        // file goes.
        const std::size_t end = std::min<std::size_t>(bytes.size(), body + size);
        if (std::memcmp(bytes.data() + off, "fmt ", 4) == 0 && size >= 16) {
            const auto tag = u16(body);
            Layout l{u16(body + 2), static_cast<std::uint32_t>(u16(body + 14) / 8), tag == 3};
            // The extensible format keeps its real format tag in the sub-format field at offset
            // 24, where 3 again means float.
            if (tag == 0xFFFE && size >= 40) l.is_float = u16(body + 24) == 3;
            layout = l;
        } else if (std::memcmp(bytes.data() + off, "data", 4) == 0 && layout) {
            // Data is decoded only once a fmt chunk has been seen, and a partial sample at the end
            // is dropped.
            const std::size_t stride = layout->bytes;
            for (std::size_t p = body; p + stride <= end; p += stride)
                samples.push_back(load_sample(reinterpret_cast<const std::byte*>(bytes.data() + p), *layout));
            break;
        }
        // Chunks are padded to an even length: a size of 5 moves on by 6 bytes past the body.
        off = body + size + (size & 1);
    }
    if (!layout || layout->channels == 0 || layout->bytes == 0)
        return fail(fmt::format("Could not read {}: no usable fmt chunk", path));
    return samples_source(std::move(samples), layout->channels, loop);
}

}  // namespace bnk::platform::sim
