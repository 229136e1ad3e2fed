#pragma once
// The one rule for quoting a name or value that came from a file or a caller in a log
// line or an error text: a few dozen characters, so that a line stays short whatever
// the file or the caller sent.
#include <cstddef>
#include <string>
#include <string_view>

namespace bnk::json {

inline constexpr std::size_t kExcerptChars = 80;
// For a path a caller gave: longer than any path a person types or a dialog returns,
// so that only what names no file is cut.
inline constexpr std::size_t kExcerptPathChars = 400;

// `text` when it holds at most `max_chars` characters (UTF-8), else its first
// `max_chars` characters followed by "…". A cut never splits a character.
std::string excerpt(std::string_view text, std::size_t max_chars = kExcerptChars);

}  // namespace bnk::json
