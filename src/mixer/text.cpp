/*
 * Text helpers that lean on the engine's UTF-8 functions and on the C locale functions for
 * upper-casing. Apart from one locale object made on first use, they keep no state.
 */
#include "mixer/text.hpp"

#include <fmt/format.h>

#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>
#include <locale.h>

#include "engine/params/params_detail.hpp"

namespace bnk::mixer {

namespace ed = bnk::engine::detail;

std::string trim_text(std::string_view s) { return std::string(ed::trim_unicode(s)); }

std::string lower_text(std::string_view s) { return ed::to_lower_utf8(s); }

// Text that is empty or does not decode comes back unchanged. For example, "game" gives "Game".
std::string upper_first(std::string_view s) {
    auto cps = ed::decode_utf8(s);
    if (!cps || cps->empty()) return std::string(s);
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    char32_t c = (*cps)[0];
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    else if (c >= 0x80 && utf8) c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
    // Encoded back through the UTF-8 locale.
    char buf[MB_LEN_MAX];
    std::mbstate_t st{};
    // wcrtomb encodes by the calling thread's locale, so that is switched for this one call and
    // put back before any return.
    const locale_t old = utf8 ? uselocale(utf8) : static_cast<locale_t>(nullptr);
    const std::size_t n = std::wcrtomb(buf, static_cast<wchar_t>(c), &st);
    if (old) uselocale(old);
    if (n == static_cast<std::size_t>(-1)) return std::string(s);
    std::string out(buf, n);
    // The lead byte of the old character tells how many bytes to skip: 0xC3 means two.
    std::size_t first_len = 1;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b >= 0xF0) first_len = 4;
    else if (b >= 0xE0) first_len = 3;
    else if (b >= 0xC0) first_len = 2;
    out.append(s.substr(first_len));
    return out;
}

std::string num_text(float v) { return ed::msg_num(v); }

std::string percent_text(float v) { return fmt::format("{:.0f}", static_cast<double>(v) * 100.0); }

}  // namespace bnk::mixer
