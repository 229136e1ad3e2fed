#include "platform/app_names.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace bnk::platform {

namespace {

// The first character in upper case (full mapping: it may become several), the rest
// unchanged; text that is not UTF-8 stays as it is.
std::string upper_first(std::string_view s) {
    if (s.empty()) return {};
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
    if (c < 0) return std::string(s);
    icu::UnicodeString first(c);
    first.toUpper(icu::Locale::getRoot());
    std::string out;
    first.toUTF8String(out);
    out.append(s.substr(static_cast<std::size_t>(i)));
    return out;
}

}  // namespace

std::string app_label_from_exe(std::string_view exe) {
    if (exe == kKaraokePlayerExe) return "Karaoke backing";
    std::string_view rest = exe;
    if (rest.ends_with(".exe")) rest.remove_suffix(4);
    // Nothing before the suffix: the name stays as it is (".exe" is no app's label).
    if (rest.empty()) return std::string(exe);
    return upper_first(rest);
}

}  // namespace bnk::platform
