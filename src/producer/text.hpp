#pragma once
// Text helpers for what the producer sends the language model.
#include <cstddef>
#include <string>
#include <string_view>

namespace bnk::producer {

// Cut at the last character boundary at or before `max_bytes`, with "…" appended when
// anything was cut; a text that fits is returned whole.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);
// A name as it may enter a prompt: control characters (C0, DEL, C1) become spaces and
// invalid UTF-8 bytes become U+FFFD, so a name can neither start a line nor break a line.
std::string prompt_safe_name(std::string_view name);
// The shortest decimal text that reads back as the same 32-bit float, without exponent
// (120, 0.3, -90).
std::string plain_number(float v);
// The text without white space at either end.
std::string trim(std::string_view s);

}  // namespace bnk::producer
