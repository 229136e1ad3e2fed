// Value readers and text helpers of the parameter path patchers.
#include "engine/params/params_detail.hpp"
#include "json/excerpt.hpp"
#include "json/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cfloat>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <locale.h>

namespace bnk::engine::detail {

using bnk::json::append_utf8;

using nlohmann::json;

// Splits on each dot and keeps empty pieces: "eq.0.gain" gives "eq", "0" and "gain", "a..b" has an
// empty middle piece, and an empty path gives one empty piece, so the list is never empty. The
// pieces are views into the text behind path and last only as long as it does.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        if (dot == std::string_view::npos) {
            out.push_back(path.substr(start));
            return out;
        }
        out.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

// Writes a float for a message with the fewest digits that read back as the same float, and never
// with an exponent: 0.1f gives "0.1", not the longer digits of its exact value.
std::string msg_num(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // -0.0f compares equal to 0.0f, so only the sign bit tells them apart.
    if (v == 0.0f) return std::signbit(v) ? "-0" : "0";
    // Shortest round-trip digits, then spelled out in plain notation.
    char buf[64];
    // The scientific form has one digit before the point, so the exponent alone tells where the
    // point belongs: 1500 comes out as "1.5e+03".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    // to_chars writes a plus sign before exponents of zero and up, which from_chars does not
    // accept, so it is stepped over; a minus sign is parsed.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    const int n = static_cast<int>(digits.size());
    // 0.05f has the digits "5" and the exponent -2, so one zero goes in after the point.
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else if (exp < n - 1) {
        // 12.5f has the digits "125" and the exponent 1, so two digits stand before the point.
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp + 1));
    } else {
        out += digits;
        // 1500 has the digits "15" and the exponent 3, so 3 - 2 + 1 = 2 zeros follow.
        out.append(static_cast<std::size_t>(exp - n + 1), '0');
    }
    return out;
}

std::unexpected<std::string> unknown(std::string_view path) {
    return std::unexpected(fmt::format("Unknown parameter {}", bnk::json::excerpt(path)));
}

Result<bool> read_bool(std::string_view path, const json& v) {
    if (!v.is_boolean()) return fail(fmt::format("{} needs true or false", path));
    return v.get<bool>();
}

// Narrows a JSON number to float. The value must already be known to be a number, as get<double>
// throws on a string; both readers that call this check first. Integers go straight to float, so
// they are rounded once and not twice.
float number_as_f32(const json& v) {
    // is_number_integer is also true for unsigned values, so this test comes first; read as int64,
    // the largest ones would turn negative.
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    const double d = v.get<double>();
    if (std::isnan(d)) return NAN;
    // Values from half an ulp above FLT_MAX on round to infinity.
    constexpr double limit = static_cast<double>(FLT_MAX) + 0x1p103;
    // C++ leaves the cast of a double outside float's range undefined, so 1e39 is made an infinity
    // by hand, which the callers then refuse.
    if (std::fabs(d) >= limit) return d < 0 ? -INFINITY : INFINITY;
    return static_cast<float>(d);
}

// Both limits are allowed values, and the check runs after narrowing: a JSON 0.1 passes a lower
// limit of 0.1f, though as a double it lies just below it.
Result<float> read_f32(std::string_view path, const json& v, float lo, float hi) {
    if (!v.is_number()) return fail(fmt::format("{} needs a number", path));
    const float f = number_as_f32(v);
    // NaN makes both range comparisons false and would pass them, so it is refused here first.
    if (!std::isfinite(f)) return fail(fmt::format("{} needs a finite number", path));
    if (f < lo || f > hi)
        return fail(fmt::format("{} must be between {} and {} (got {})", path, msg_num(lo), msg_num(hi), msg_num(f)));
    return f;
}

// Accepts 3.0 as 3 and refuses 2.5. The limits pass through float, which holds each whole number
// exactly only up to 16777216, so they should stay within that.
Result<std::int32_t> read_whole(std::string_view path, const json& v, std::int32_t lo, std::int32_t hi) {
    auto f = read_f32(path, v, static_cast<float>(lo), static_cast<float>(hi));
    if (!f) return fail(std::move(f.error()));
    if (std::trunc(*f) != *f) return fail(fmt::format("{} must be a whole number (got {})", path, msg_num(*f)));
    return static_cast<std::int32_t>(*f);
}

Result<std::uint32_t> read_ms10(std::string_view path, const json& v, std::uint32_t lo, std::uint32_t hi) {
    auto f = read_f32(path, v, static_cast<float>(lo), static_cast<float>(hi));
    if (!f) return fail(std::move(f.error()));
    // The whole-number test comes first, or 20.5 would be cut to 20 and pass as a multiple of 10.
    // Negative values were refused by read_f32, since lo is unsigned.
    if (std::trunc(*f) != *f || static_cast<std::uint32_t>(*f) % 10 != 0)
        return fail(fmt::format("{} must be a multiple of 10 ms (got {})", path, msg_num(*f)));
    return static_cast<std::uint32_t>(*f);
}

Result<std::string> read_enum(std::string_view path, const json& v, Names names) {
    return read_enum(path, v, std::span<const std::string_view>(names.begin(), names.size()));
}

// Names must match whole and in the same letter case; the refusal lists them in the order given.
Result<std::string> read_enum(std::string_view path, const json& v, std::span<const std::string_view> names) {
    if (!v.is_string()) return fail(fmt::format("{} needs a string", path));
    const auto& s = v.get_ref<const std::string&>();
    for (auto n : names)
        if (n == s) return s;
    return fail(fmt::format("{} must be one of {}", path, fmt::join(names, ", ")));
}

// Null and an empty string both succeed with an empty optional, meaning no device. The name is not
// compared with the devices present.
Result<std::optional<std::string>> read_device(std::string_view path, const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(fmt::format("{} needs a device name or null", path));
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{s};
}

// Null and an empty string succeed with no name. The limit counts UTF-8 bytes, not characters, so
// 80 bytes hold 40 two-byte letters.
Result<std::optional<std::string>> read_file_name(std::string_view path, const json& v, std::size_t max_bytes) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(fmt::format("{} needs a name or null", path));
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return std::optional<std::string>{};
    auto bad = [&] { return fail(fmt::format("{} must be a plain file name", path)); };
    // "." and ".." name directories and would pass the character check below, which allows dots.
    if (s.size() > max_bytes || s == "." || s == "..") return bad();
    const auto cps = decode_utf8(s);
    if (!cps) return bad();
    for (char32_t c : *cps) {
        if (is_control(c)) return bad();
        switch (c) {
            case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
                return bad();
            default: break;
        }
    }
    return std::optional<std::string>{s};
}

// Differs from read_f32 only in its messages: an infinite or NaN number gets the range message
// too, and the value is not quoted.
Result<float> read_slot_f32(std::string_view path, const json& v, float lo, float hi) {
    if (!v.is_number()) return fail(fmt::format("{} needs a number", path));
    const float f = number_as_f32(v);
    if (!std::isfinite(f) || f < lo || f > hi)
        return fail(fmt::format("{} must be between {} and {}", path, msg_num(lo), msg_num(hi)));
    return f;
}

// Strict decoding: one bad sequence refuses the whole text, with no replacement character. Empty
// text gives an empty list, not nullopt.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        int len;
        char32_t cp;
        // The top bits of the lead byte give the length and the mask keeps the rest: C3 A9 starts
        // as 3 and becomes (3 << 6) | 0x29 = 0xE9. A continuation byte in this place matches no
        // case and is refused.
        if (b0 < 0x80) { len = 1; cp = b0; }
        else if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
        else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
        else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
        else return std::nullopt;
        // A sequence cut off by the end of the text is refused before its bytes are read.
        if (i + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
        for (int k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses a code point written longer than it needs: C0 AF would give 0x2F, a slash, which
        // is below the two-byte minimum of 0x80. Surrogates and values past the Unicode range go
        // too.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

namespace {

// Length in bytes of the UTF-8 sequence starting with lead byte b.
std::size_t seq_len(unsigned char b) {
    // Expects the lead byte of text that decode_utf8 has accepted, so whatever is left at the end
    // is a four-byte lead.
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    return 4;
}


}  // namespace

// Returns a view into s without copying. Malformed UTF-8 comes back untrimmed, and text made of
// spaces alone gives an empty view.
std::string_view trim_unicode(std::string_view s) {
    const auto cps = decode_utf8(s);
    if (!cps) return s;
    std::size_t first = 0, pos = 0;
    std::size_t lead = 0, trail = cps->size();
    while (lead < trail && is_unicode_space((*cps)[lead])) {
        // Bytes and code points advance together: one U+3000 moves pos by three bytes and lead by
        // one.
        pos += seq_len(static_cast<unsigned char>(s[pos]));
        ++lead;
    }
    first = pos;
    std::size_t last = s.size();
    while (trail > lead && is_unicode_space((*cps)[trail - 1])) {
        // Step back over one sequence.
        std::size_t k = last - 1;
        while (k > first && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        last = k;
        --trail;
    }
    return s.substr(first, last - first);
}

// Maps one code point to one code point, though the byte length may change. In malformed UTF-8
// only the ASCII letters are lowered and other bytes stay as they are.
std::string to_lower_utf8(std::string_view s) {
    // Made once and kept for the life of the process, so the result does not depend on the
    // program's current locale. If it cannot be made, letters outside ASCII are left unchanged.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    const auto cps = decode_utf8(s);
    std::string out;
    if (!cps) {
        for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    }
    out.reserve(s.size());
    for (char32_t c : *cps) {
        char32_t l = c;
        if (c >= U'A' && c <= U'Z') l = c - U'A' + U'a';
        else if (c >= 0x80 && utf8) l = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        append_utf8(out, l);
    }
    return out;
}

}  // namespace bnk::engine::detail
