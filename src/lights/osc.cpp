/*
 * Converts between OscMessage values and the OSC wire format, in which every field fills a
 * multiple of 4 bytes and numbers are big-endian. The writer emits the address, a type tag string
 * and then the argument data. The reader walks the same order with a cursor that moves only after
 * a successful read, and calls itself for the elements of a bundle. Lengths are checked before
 * bytes are read, so malformed input ends in an error text.
 */
#include "lights/osc.hpp"

#include <bit>
#include <cstring>

#include "json/tree.hpp"

namespace bnk::lights {

namespace {

void put_string(std::string& out, std::string_view s) {
    out.append(s);
    // Gives 1 to 4 NULs, never 0, since the text needs a terminator even when its length is
    // already a multiple of 4: "/ab" takes 4 bytes, "/abc" takes 8.
    const std::size_t pad = 4 - (s.size() % 4);
    out.append(pad, '\0');
}

void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// Does no bounds check: the caller makes sure that 4 bytes exist from `at` on. The casts to
// unsigned char stop bytes from 0x80 up from being sign-extended into the higher ones.
std::uint32_t get_u32(std::string_view b, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

Result<std::uint32_t> read4(std::string_view b, std::size_t& cursor) {
    if (cursor + 4 > b.size()) return fail("truncated argument");
    const auto v = get_u32(b, cursor);
    cursor += 4;
    return v;
}

// The next Unicode character of a valid UTF-8 text, as its bytes.
std::string_view next_char(std::string_view s, std::size_t& i) {
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. Taking whole characters keeps
    // the "unsupported type tag" text valid UTF-8. The text must have been validated, as
    // read_osc_string does.
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    const std::string_view out = s.substr(i, n);
    i += n;
    return out;
}

}  // namespace

std::string encode_osc_message(const OscMessage& m) {
    std::string out;
    put_string(out, m.address);
    std::string tags = ",";
    for (const auto& a : m.args) {
        // The numbers are the positions in the OscArg variant, so reordering its types would
        // silently change the tags.
        switch (a.index()) {
            case 0: tags += 'i'; break;
            case 1: tags += 'f'; break;
            case 2: tags += 's'; break;
            case 3: tags += 'T'; break;
            default: tags += 'F'; break;
        }
    }
    put_string(out, tags);
    // True and false are complete in their tag and add no data. For example, "/a" with the int 1
    // becomes "/a" and 2 NULs, ",i" and 2 NULs, then 00 00 00 01: 12 bytes.
    for (const auto& a : m.args) {
        if (const auto* i = std::get_if<std::int32_t>(&a)) put_u32(out, static_cast<std::uint32_t>(*i));
        else if (const auto* f = std::get_if<float>(&a)) put_u32(out, std::bit_cast<std::uint32_t>(*f));
        else if (const auto* s = std::get_if<std::string>(&a)) put_string(out, *s);
    }
    return out;
}

Result<std::string> read_osc_string(std::string_view b, std::size_t& cursor) {
    const std::size_t nul = b.find('\0', cursor);
    if (nul == std::string_view::npos) return fail("an OSC-string without its NUL");
    const std::string_view text = b.substr(cursor, nul - cursor);
    if (!bnk::json::is_valid_utf8(text)) return fail("an OSC-string that is not UTF-8");
    // Mirrors put_string: a text of 3 bytes moves the cursor by 4, one of 4 bytes by 8. The cursor
    // is left alone on failure.
    const std::size_t next = cursor + (text.size() / 4) * 4 + 4;
    if (next > b.size()) return fail("truncated padding");
    cursor = next;
    return std::string(text);
}

Status decode_osc_packet(std::string_view b, int depth, std::vector<OscMessage>& messages) {
    // Bounds the recursion, so a crafted packet cannot exhaust the stack. Starting from depth 0,
    // levels 0 to 4 are accepted.
    if (depth >= 5) return fail("bundles nested too deep");
    if (b.empty() || b.size() % 4 != 0) return fail("an OSC packet is a non-empty multiple of 4 bytes");
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("#bundle\0", 8)) {
        // Skips the 8-byte "#bundle" marker and the 8-byte time tag. Each element is then a 4-byte
        // size followed by that many bytes.
        std::size_t cursor = 16;
        while (cursor < b.size()) {
            if (b.size() - cursor < 4) return fail("truncated argument");
            const auto size = static_cast<std::int32_t>(get_u32(b, cursor));
            if (size < 0) return fail("negative bundle element size");
            const std::size_t end = cursor + 4 + static_cast<std::size_t>(size);
            if (end > b.size()) return fail("truncated bundle element");
            // The element is checked like a packet of its own, so an empty one or one whose size
            // is not a multiple of 4 fails the whole bundle. Messages from earlier elements are by
            // then already in `messages`.
            if (auto r = decode_osc_packet(b.substr(cursor + 4, static_cast<std::size_t>(size)), depth + 1, messages); !r)
                return r;
            cursor = end;
        }
        return {};
    }
    std::size_t cursor = 0;
    auto address = read_osc_string(b, cursor);
    if (!address) return fail(address.error());
    if (address->empty() || address->front() != '/') return fail("an address starts with /");
    OscMessage m;
    m.address = std::move(*address);
    // An address with nothing after it is accepted as a message without arguments.
    if (cursor < b.size()) {
        auto tags = read_osc_string(b, cursor);
        if (!tags) return fail(tags.error());
        if (tags->empty() || tags->front() != ',') return fail("the type tag string starts with ,");
        // Starts after the comma. Tags and data advance separately: `i` walks the tags while
        // `cursor` walks the data, and T and F leave `cursor` where it is.
        std::size_t i = 1;
        while (i < tags->size()) {
            const std::string_view tag = next_char(*tags, i);
            if (tag == "i") {
                auto v = read4(b, cursor);
                if (!v) return fail(v.error());
                m.args.emplace_back(static_cast<std::int32_t>(*v));
            } else if (tag == "f") {
                auto v = read4(b, cursor);
                if (!v) return fail(v.error());
                m.args.emplace_back(std::bit_cast<float>(*v));
            } else if (tag == "s") {
                auto s = read_osc_string(b, cursor);
                if (!s) return fail(s.error());
                m.args.emplace_back(std::move(*s));
            } else if (tag == "T") {
                m.args.emplace_back(OscTrue{});
            } else if (tag == "F") {
                m.args.emplace_back(OscFalse{});
            } else {
                return fail("unsupported type tag '" + std::string(tag) + "'");
            }
        }
    }
    messages.push_back(std::move(m));
    return {};
}

}  // namespace bnk::lights
