#pragma once
// Text helpers of the mixer: names are trimmed and folded the way the rest of the
// program does it, numbers in messages are printed in their shortest form.
#include <string>
#include <string_view>

namespace bnk::mixer {

// Unicode white space removed at both ends.
std::string trim_text(std::string_view s);
// Simple Unicode lower-case mapping.
std::string lower_text(std::string_view s);
// The first character upper-cased, the rest unchanged.
std::string upper_first(std::string_view s);
// A float as messages print it: "1.5", "2", "NaN", "inf".
std::string num_text(float v);
// v × 100 with no decimals ("80").
std::string percent_text(float v);

}  // namespace bnk::mixer
