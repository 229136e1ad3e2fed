/*
 * Prepares text for a prompt by cutting it to a byte limit, cleaning names, printing floats and
 * trimming. The functions hold no state and return new strings. Cleaning decodes each character
 * strictly, whereas cutting only looks for continuation bytes and so relies on its input being
 * UTF-8.
 */
#include "producer/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace bnk::producer {

namespace {

// The length of the valid UTF-8 sequence at `i`, 0 when it is not one.
std::size_t seq_len(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length; a stray continuation byte gives 0.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}

}  // namespace

std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // text[end] is in range because the text is longer than max_bytes. With "aé" and a limit of 2,
    // end falls inside é and steps back to 1, giving "a…". The ellipsis comes on top of the limit.
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the character that straddles the cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

std::string prompt_safe_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = seq_len(name, i);
        if (n == 0) {
            out += "\uFFFD";
            // Advancing a single byte gives each bad byte its own mark and lets a valid character
            // right after it survive.
            ++i;
            continue;
        }
        const auto b = static_cast<unsigned char>(name[i]);
        const bool c0 = n == 1 && (b < 0x20 || b == 0x7F);
        // C1 controls are encoded as C2 80 to C2 9F; C2 A0, the no-break space, is kept.
        const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
        const bool line_sep = n == 3 && name.substr(i, 3) == "\u2028";
        const bool para_sep = n == 3 && name.substr(i, 3) == "\u2029";
        if (c0 || c1 || line_sep || para_sep) out.push_back(' ');
        else out.append(name.substr(i, n));
        i += n;
    }
    return out;
}

std::string plain_number(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    // to_chars writes no terminating zero, so the length comes from r.ptr.
    return std::string(buf, r.ptr);
}

std::string trim(std::string_view s) {
    const auto* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    // Text of white space alone must leave here, before the length is computed from b.
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace bnk::producer
