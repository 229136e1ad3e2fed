#pragma once

namespace beacn {

// Whether a code point is a letter or a digit in the Unicode sense, whatever the locale.
bool is_unicode_alnum(char32_t cp);

}  // namespace beacn
